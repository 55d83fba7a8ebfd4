// Where and which: the running executable, the base, setup and agent folders, installed agent builds, the
// setup archive, disc media, the patch URL, the product uid and the user's locale.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bootstrapper/launch/LaunchLocator.h"
#include "foundation/util/ProgramVersion.h"
#include "tessary/archive/TsrArchive.h"

namespace Bootstrapper {

class Personality;
class Settings;

inline constexpr const char* LOCALE_FILE_NAME = "Launcher.db";
inline constexpr const char* SETUP_DB_NAME = "Setup.db";
inline constexpr const char* SETUP_ARCHIVE_NAME = "SetupWin.tsr";
inline constexpr const char* BASE_FOLDER_NAME = "Quillmarch";
inline constexpr const char* TOME_NAME = "Installer Tome 1.TSR";
inline constexpr const char* TOME_EXTENDED_NAME = "Installer Tome 1.TSRE";
inline constexpr const char* DISC_ID_NAME = "disc.id";
inline constexpr const char* FALLBACK_LOCALE = "enUS";
inline constexpr const char* SETUP_FOLDER_NAME = "Setup";
inline constexpr const char* AGENT_FOLDER_NAME = "Agent";
inline constexpr const char* AGENT_EXECUTABLE_NAME = "Agent.exe";
inline constexpr const char* SUPERSTRAPPER_PRODUCT_FOLDER = "super.strapper";
inline constexpr const char* MAKER_DATA_FOLDER_NAME = "Veltrane Entertainment";
inline constexpr const char* SERVICE_APPS_FOLDER = "/Apps/Quillmarch";
inline constexpr const char* BUILT_IN_VERSION = Veltrane::Version::kProgramVersionText;
inline constexpr int32_t BUILT_IN_BUILD = Veltrane::Version::kProgramBuild;

// Release channels of GetHighestInstalledBuild's mask.
inline constexpr uint32_t CHANNEL_RETAIL = 1;
inline constexpr uint32_t CHANNEL_BETA = 2;
inline constexpr uint32_t CHANNEL_PTR = 4;

// Tome kinds.
inline constexpr int32_t TOME_KIND_TSR = 1;
inline constexpr int32_t TOME_KIND_TSRE = 2;

// A folder whose permissions are checked, and how deep (-1: the whole tree).
struct PermissionCheckEntry {
    std::string path;
    int32_t depth = 0;
};

// What the locator reads around it. Empty members take the process's own.
struct LocatorContext {
    std::string executablePath;    // empty: the running executable
    Settings* settings = nullptr;  // null: the process-wide settings
    // The personality; null: the installed one. May answer null.
    std::function<Personality*()> personality;
    // Makes the crash-report configuration again with the error reporter's folder and build.
    std::function<void(const std::string& reporterFolder, int32_t build)> configureCrashReporting;
};

// One per run, made by the worker and shared with the launch manager. Every member locks the locator, so
// the few reads of the UI thread are safe too.
class Locator : public LaunchLocator {
public:
    explicit Locator(LocatorContext context = LocatorContext());
    ~Locator() override;
    Locator(const Locator&) = delete;
    Locator& operator=(const Locator&) = delete;

    // LaunchLocator.
    void SetAgentDir(const std::string& folder, bool force) override;
    void SetBaseDir(const std::string& folder, bool force) override;
    void SetSetupDir(const std::string& folder, bool force) override;
    void SetProcessPath(const std::string& path) override;
    void SetLocale(const std::string& locale) override;
    void SetGivenPatchUrl(const std::string& url) override;
    void SetTomePath(const std::string& path) override;
    void SetMediaDir(const std::string& folder) override;
    void SetGamePath(const std::string& folder) override;
    std::string GetProcessPath() const override;
    std::string GetExecutablePath() const override;

    std::string GetExecutableFolder() const;
    std::string GetExecutableName() const;
    std::string GetProcessName() const;
    std::string GetProcessFolder() const;
    std::string GetBaseFolder() const;
    bool IsBaseFolderForced() const;
    std::string GetSetupFolder() const;
    std::string GetAgentFolder() const;
    std::string GetAgentExecutablePath() const;
    std::string GetGamePath() const;
    std::string GetTomePath() const;
    int32_t GetTomeKind() const;

    // The caches the update handler fills.
    std::string GetAgentPackagePath() const;
    void SetAgentPackagePath(const std::string& path);
    std::string GetSetupPackagePath() const;
    void SetSetupPackagePath(const std::string& path);
    // -1 while not read.
    int32_t GetInstalledSetupBuild() const;
    void SetInstalledSetupBuild(int32_t build);

    std::string GetLocale();
    bool IsLocaleForced() const;
    std::string GetGameUid();
    std::string GetSetupProductFolder();
    std::string GetSetupExecutablePath();
    std::string GetPatchUrl();
    std::string GetLauncherDbPath() const;
    // The highest installed agent build of the channels in `mask` (0 counts as retail): -1 without the
    // agent executable, 0 without a build folder.
    int32_t GetHighestInstalledBuild(uint32_t mask);
    std::vector<PermissionCheckEntry> GetPermissionCheckPaths() const;

    // The setup archive, opened on first use; 0 when none is found. It stays open until the process path
    // changes or the locator ends.
    Veltrane::Tessary::ArchiveHandle OpenSetupArchive();
    std::string GetSetupArchiveName() const;
    bool SetupArchiveHasClientFiles();

    void DetectMedia();
    bool HasNoMedia() const;
    bool IsDiscIdPresent() const;
    std::string GetDiscTomePath();
    std::string GetMediaDir();
    std::string GetInstallInformation();

    static std::string GetBuiltInVersion() { return BUILT_IN_VERSION; }

private:
    std::string ComputeLocale();
    Personality* CurrentPersonality() const;
    Settings& CurrentSettings() const;
    std::string ProcessOrExecutableFolder() const;
    void CloseSetupArchive();
    std::optional<int32_t> ScanBuilds(uint32_t mask) const;

    mutable std::recursive_mutex m_lock;
    LocatorContext m_context;

    std::string m_executablePath;
    std::string m_executableFolder;
    std::string m_executableName;
    Veltrane::Tessary::ArchiveHandle m_setupArchive = 0;
    std::string m_setupArchiveName;
    std::string m_baseFolder;
    bool m_baseFolderForced = false;
    std::string m_agentFolder;
    bool m_agentFolderForced = false;
    std::string m_agentPackagePath;
    std::string m_setupFolder;
    bool m_setupFolderForced = false;
    std::string m_setupProductFolder;
    std::string m_setupExecutablePath;
    std::string m_setupPackagePath;
    int32_t m_installedSetupBuild = -1;
    std::string m_locale;
    bool m_localeForced = false;
    std::string m_gameUid;
    std::string m_installInformation;
    std::string m_discTomePath;
    int32_t m_noMedia = 1;
    std::string m_tomePath;
    int32_t m_tomeKind = TOME_KIND_TSR;
    bool m_mediaDetected = false;
    std::string m_gamePath;
    std::string m_mediaFolder;
    bool m_discIdPresent = false;
    std::string m_processPath;
    std::string m_processName;
    std::string m_processFolder;
    std::string m_patchUrl;
    bool m_patchUrlGiven = false;
    std::string m_agentExecutablePath;
};

// Where the last "/Apps/Quillmarch" begins in `path` (letters compared without regard to case); nothing
// when it holds none. Give the path with "/" separators.
std::optional<size_t> FindServiceAppsFolder(const std::string& path);

// A locale file's 4 bytes as a locale: four ASCII letters, written xxYY; nothing otherwise.
std::optional<std::string> LocaleFromFileBytes(const std::string& bytes);

}  // namespace Bootstrapper
