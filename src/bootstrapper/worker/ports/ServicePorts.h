// The worker's smaller collaborators: permission repair, security helpers, regions, settings, restarts,
// start-up, the string table and the operating system.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace Bootstrapper {

class Bootstrap;

// Checks, and when asked repairs, the owner and access of a folder tree.
class PermissionRepairPort {
public:
    virtual ~PermissionRepairPort() = default;
    // True when the tree has no problem left.
    virtual bool RepairPermissionsTree(const std::string& path, int32_t depth, bool repair) = 0;
};

// The security helpers; each answers false or an empty text on failure and never throws.
class SecurityPort {
public:
    virtual ~SecurityPort() = default;
    // An elevated relaunch is possible.
    virtual bool CanElevate() = 0;
    // The service behind elevated launches is usable.
    virtual bool IsSecondaryLogonAvailable() = 0;
    // The elevation a failed desktop-app launch would need is usable (the exception policy asks this). A
    // launch goes through the agent as the user and needs none.
    virtual bool IsSecondaryLogonAvailableForLaunch() { return true; }
    // The debugger entry of the agent's executable is absent or was removed.
    virtual bool RemoveDebuggerHijack() = 0;
    // The user SID text of this process ("S-1-22-1-<uid>").
    virtual std::string GetProcessUserSid() = 0;
};

// Locale to analytics region.
class RegionPort {
public:
    virtual ~RegionPort() = default;
    virtual std::string GetRegionForLocale(const std::string& locale) = 0;
};

// The product settings and personality.
class SettingsPort {
public:
    virtual ~SettingsPort() = default;
    virtual bool IsQuelthTool() = 0;
    virtual std::string GetClientProductCode() = 0;
};

// The relaunch of the program (the STATE_TRIGGER_RESTART handler).
class RestartPort {
public:
    virtual ~RestartPort() = default;
    // Starts the other copy for the worker's restart reason and sets next state STATE_EXITING; throws
    // BootstrapperException when it cannot.
    virtual void Restart(Bootstrap& worker) = 0;
};

// The worker's start-up services.
class StartupPort {
public:
    virtual ~StartupPort() = default;
    // Installs the crash-report configuration with the error reporter's folder.
    virtual void ConfigureCrashReporting(const std::string& reporterFolder, int32_t build) = 0;
};

// What the worker thread's start-up and the relaunch read and change beyond the other ports: the launch
// configuration, the locator's folders and install media, the personality, the session reports and the
// program's own facts.
class StartupContextPort {
public:
    virtual ~StartupContextPort() = default;
    // The running executable's path in UTF-8; false when it cannot be read.
    virtual bool GetExecutablePath(std::string& path) = 0;
    // The certificate-table entry of type 5 of the running program as text; empty when there is none.
    virtual std::string ReadEmbeddedDataText() = 0;
    // A new UUID in its 8-4-4-4-12 text form.
    virtual std::string NewUuidText() = 0;
    // Milliseconds since 1970-01-01 00:00 UTC.
    virtual int64_t GetUtcMilliseconds() = 0;
    // Starts the log file in the folder and removes old ones; false when the file could not be started.
    virtual bool StartFileLogging(const std::string& folder, const std::string& fileName) = 0;

    // The launch configuration.
    virtual int32_t GetErrorCode() const = 0;
    virtual int32_t GetAgentErrorCode() const = 0;
    virtual std::string GetSession() const = 0;
    virtual std::string GetMetadata() const = 0;
    virtual void SetMetadata(const std::string& metadata) = 0;
    virtual bool IsGamePathGiven() const = 0;
    virtual bool IsGameGiven() const = 0;
    // Every option of the run, key (with its "--") to value, in byte order of the keys.
    virtual std::map<std::string, std::string> GetOptions() const = 0;
    // Adds the option (CommandLineOption index) with the value unless the run holds it under any spelling.
    virtual void SetArgumentIfAbsent(int32_t option, const std::string& value) = 0;

    // The locator.
    virtual bool IsBaseFolderForced() const = 0;
    // Sets the base folder, not forced.
    virtual void SetBaseFolder(const std::string& folder) = 0;
    virtual std::string GetGameUid() const = 0;
    // The copy that started this one ("--processpath"); empty when not known.
    virtual std::string GetProcessPath() const = 0;
    // The running executable's full path as the locator holds it.
    virtual std::string GetLocatorExecutablePath() const = 0;
    // Looks for install media; true when some were found.
    virtual bool DetectMedia() = 0;
    virtual std::string GetDiscTomePath() const = 0;
    virtual std::string GetMediaDir() const = 0;

    // The personality.
    virtual std::string GetSetupProductCode() const = 0;
    virtual int32_t GetProductType() const = 0;

    // The session reports.
    virtual void ReportSessionStart(bool newSession, const std::string& locale,
                                    const std::string& sessionHash, bool appsFolderMode, bool setupMode,
                                    const std::string& productCode) = 0;
    virtual void SetSessionInfo(const std::string& sessionHash, bool appsFolderMode) = 0;
};

// The string table's locale choice.
class StringTablePort {
public:
    virtual ~StringTablePort() = default;
    // Selects the string table's locale from a locale name ("enUS", "de_DE", "German", ...).
    virtual void SelectLocale(const std::string& localeName) = 0;
};

// The operating-system facts and services the worker uses directly.
class EnvironmentPort {
public:
    virtual ~EnvironmentPort() = default;
    // The other running processes whose executable name equals `name`; none when the list cannot be read.
    virtual std::optional<int32_t> CountOtherInstances(const std::string& name) = 0;
    virtual bool IsAdministrator() = 0;
    // Free bytes for us on the volume of the path (or of its nearest existing folder); none when unreadable.
    virtual std::optional<uint64_t> GetFreeSpace(const std::string& path) = 0;
    // A monotonic clock in milliseconds, for the worker's time-outs.
    virtual int64_t GetMonotonicMilliseconds() = 0;
    // Stops the logging library at the worker's end.
    virtual void ShutdownLogging() = 0;
};

}  // namespace Bootstrapper
