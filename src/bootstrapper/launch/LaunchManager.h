// The launch configuration: the process's arguments and the argument file, turned into flags and values.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bootstrapper/launch/LaunchLocator.h"

namespace Bootstrapper {

class Settings;

// Made once by the worker object, filled by Initialize and read for the rest of the run; only the relaunch
// operations change it afterwards. It has no lock: Initialize runs before the worker thread starts.
class LaunchManager : public std::enable_shared_from_this<LaunchManager> {
public:
    // Options in plain byte order of their keys.
    using OptionMap = std::map<std::string, std::string>;

    // Product types of "--producttype".
    static constexpr int32_t PRODUCT_TYPE_RETAIL = 0;
    static constexpr int32_t PRODUCT_TYPE_BETA = 1;
    static constexpr int32_t PRODUCT_TYPE_PTR = 2;
    // Modes of "--mode".
    static constexpr int32_t MODE_LAUNCHER = 0;
    static constexpr int32_t MODE_SETUP = 1;
    static constexpr int32_t DEFAULT_TRANSPORT = 2;

    // `settings` is the process-wide record unless a test gives its own.
    explicit LaunchManager(std::shared_ptr<LaunchLocator> locator, Settings* settings = nullptr);
    virtual ~LaunchManager();
    LaunchManager(const LaunchManager&) = delete;
    LaunchManager& operator=(const LaunchManager&) = delete;

    // Parses and applies the process's arguments, then (unless spawned) the argument file, reads the
    // settings, settles the mode and starts the "Debug Crash Thread" when asked to.
    void Initialize();
    // The same with the given argument words (the program's path first).
    void Initialize(const std::vector<std::string>& arguments);

    // Removes blanks, form feeds, line feeds, carriage returns, tabs, vertical tabs and double quotes from
    // both ends.
    static std::string TrimArgument(std::string_view text);
    // Stores one option word, split at its first "=" and trimmed; without overwrite an existing entry of
    // exactly that key wins.
    void ParseOption(std::string_view word, bool overwrite);
    // Every word after the program's path, a later duplicate replacing an earlier one; a single word that
    // begins with "--elevated --" is split at each "--" (the form older elevated relaunches used).
    void ParseArguments(const std::vector<std::string>& arguments);
    void ParseJoinedArguments(std::string_view text);
    // Adds the argument file's options that the map does not hold yet.
    void ReadArgumentFile();
    // The same for the file's text: one option per line, without its leading "--".
    void ParseArgumentFileText(std::string_view text);
    // Carries out every option's effect in key order; unknown options go to the pass-through map.
    void ApplyOptions();

    // Each pass-through option as "key" or "key=value", without quotes, in key order.
    std::vector<std::string> GetPassThroughArguments() const;
    // Both add the option's table name = value only when the map has no entry under exactly that name, so
    // that what the program was started with wins.
    void SetArgument(int32_t option, const std::string& text);
    void SetArgumentIfAbsent(int32_t option, const std::string& value);
    // Appends `key` or `key="value"` (both trimmed) to the list; an empty key appends nothing.
    static void FormatArgument(std::vector<std::string>& list, std::string_view key, std::string_view value);
    // Takes "--forceupdate" out of the options passed on; IsForceUpdate keeps its value.
    void ClearForceUpdate();

    bool IsSpawned() const { return m_spawned; }
    bool IsElevated() const { return m_elevated; }
    bool IsRepairPermissions() const { return m_repairPermissions; }
    bool IsForceUpdate() const { return m_forceUpdate; }
    int32_t GetErrorCode() const { return m_errorCode; }
    int32_t GetAgentErrorCode() const { return m_agentErrorCode; }
    int32_t GetCrashDelay() const { return m_crashDelay; }
    const std::string& GetManifestUrl() const { return m_manifestUrl; }
    int32_t GetLatestVersion() const { return m_latestVersion; }
    int32_t GetTransport() const { return m_transport; }
    const std::string& GetSession() const { return m_session; }
    const std::string& GetMetadata() const { return m_metadata; }
    const std::string& GetClientDir() const { return m_clientDir; }
    bool IsGamePathGiven() const { return m_gamePathGiven; }
    bool IsGameGiven() const { return m_gameGiven; }
    const OptionMap& GetOptions() const { return m_options; }
    const OptionMap& GetPassThroughOptions() const { return m_passThrough; }
    const std::shared_ptr<LaunchLocator>& GetLocator() const { return m_locator; }
    int32_t GetProductType() const { return m_productType; }
    bool IsProductTypeGiven() const { return m_productTypeGiven; }
    int32_t GetMode() const { return m_mode; }
    bool IsModeGiven() const { return m_modeGiven; }
    bool IsSetupMode() const { return m_mode == MODE_SETUP; }

    // What the "Debug Crash Thread" does once started, given the delay in milliseconds: sleep, then fault.
    // Tests replace it; null restores the real one.
    using CrashAction = void (*)(int64_t delayMilliseconds);
    static void SetCrashActionForTesting(CrashAction action);

private:
    void Apply(int32_t option, const std::string& value);
    void StartCrashThread();

    bool m_spawned = false;
    bool m_elevated = false;
    bool m_repairPermissions = false;
    bool m_forceUpdate = false;
    int32_t m_errorCode = 0;
    int32_t m_agentErrorCode = 0;
    int32_t m_crashDelay = 0;
    std::string m_manifestUrl;
    int32_t m_latestVersion = 0;
    int32_t m_transport = DEFAULT_TRANSPORT;
    std::string m_session;
    std::string m_metadata;
    std::string m_clientDir;
    bool m_gamePathGiven = false;
    bool m_gameGiven = false;
    OptionMap m_options;
    OptionMap m_passThrough;
    std::shared_ptr<LaunchLocator> m_locator;
    int32_t m_productType = PRODUCT_TYPE_RETAIL;
    bool m_productTypeGiven = false;
    int32_t m_mode = MODE_LAUNCHER;
    bool m_modeGiven = false;
    Settings* m_settings;
};

// Reads a decimal integer as the C library's atoi does (leading blanks, an optional sign, the digits up to
// the first other character; none give 0), saturating at the int32 range instead of overflowing.
int32_t ParseDecimal(std::string_view text);

}  // namespace Bootstrapper
