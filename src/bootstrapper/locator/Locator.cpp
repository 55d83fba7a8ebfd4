/*
 * Works out where the bootstrapper's folders and archives are, and which locale, product and
 * install media it is dealing with. A Locator keeps its answers as members: setters store a value
 * and clear caches that depend on it, and getters that derive a value fill an empty cache when
 * asked. A folder set with `force` survives later calls without it, so defaults can be passed down
 * from the base folder. One recursive mutex guards the members, which lets methods call each other
 * while holding it. Media folder and tome path must be set before DetectMedia, which probes once.
 */
#include "bootstrapper/locator/Locator.h"

#include <climits>
#include <cstdlib>

#include "bootstrapper/locator/FileProbe.h"
#include "bootstrapper/locator/KnownFolders.h"
#include "bootstrapper/locator/Pattern.h"
#include "bootstrapper/settings/AppGlobals.h"
#include "bootstrapper/settings/Personality.h"
#include "bootstrapper/settings/Settings.h"
#include "foundation/log/Log.h"
#include "foundation/text/String.h"
#include "tessary/TessaryConfig.h"
#include "tessary/api/Enumerator.h"
#include "tessary/api/FileApi.h"
#include "tessary/archive/Archive.h"

namespace Bootstrapper {
namespace {

using Veltrane::Tessary::ArchiveHandle;

qmch::log::LogSource& Log() {
    return qmch::log::GetMainSource();
}

constexpr uint32_t SETUP_ARCHIVE_PRIORITY = 1;
constexpr uint32_t SETUP_ARCHIVE_FLAGS = 0x800;
constexpr uint32_t CLIENT_FILES_ENUM_FLAGS = 6;
// "Setup.db" is a few lines; anything far larger is not one.
constexpr size_t SETUP_DB_LIMIT = 1 << 20;

ArchiveHandle OpenArchiveAt(const std::string& path) {
    if (path.empty()) return 0;
    ArchiveHandle handle = 0;
    if (!Veltrane::Tessary::ZFileOpenArchive(&handle, path.c_str(), SETUP_ARCHIVE_PRIORITY,
                                             SETUP_ARCHIVE_FLAGS)) {
        return 0;
    }
    return handle;
}

// "SetupWin.tsr" in the folder, else the executable itself as an archive.
ArchiveHandle OpenBesideOrSelf(const std::string& folder, const std::string& executable, std::string& name) {
    std::string path = JoinFolder(folder, SETUP_ARCHIVE_NAME);
    ArchiveHandle handle = OpenArchiveAt(path);
    if (handle == 0) {
        path = executable;
        handle = OpenArchiveAt(path);
    }
    // `name` is written on success alone, so a failed attempt leaves the caller free to try the
    // next place.
    if (handle != 0) name = path;
    return handle;
}

// "SetupWin.tsr" inside the tome of the folder, opened as an archive over the open member.
ArchiveHandle OpenWithinTome(const std::string& folder, std::string& name) {
    const std::string tomePath = JoinFolder(folder, TOME_NAME);
    const ArchiveHandle tome = OpenArchiveAt(tomePath);
    if (tome == 0) return 0;
    ArchiveHandle nested = 0;
    Veltrane::Tessary::HZFILERecord* member = nullptr;
    if (Veltrane::Tessary::ZFileOpenFile(tome, SETUP_ARCHIVE_NAME, 0, &member) !=
            Veltrane::Tessary::ZFILE_OPEN_FAILED &&
        member != nullptr) {
        if (!Veltrane::Tessary::ZFileOpenArchiveFromFile(*member, SETUP_ARCHIVE_NAME, SETUP_ARCHIVE_PRIORITY,
                                                         SETUP_ARCHIVE_FLAGS, &nested)) {
            nested = 0;
        }
    }
    // Member and tome are closed on success too, member first; the nested handle has to serve
    // without them.
    if (member != nullptr) Veltrane::Tessary::ZFileCloseFile(member);
    (void)Veltrane::Tessary::ZFileCloseArchive(tome);
    if (nested != 0) {
        name = tomePath;
        QMCH_LOG(Log(), qmch::log::LEVEL_INFO)
            << "Setup archive (" << SETUP_ARCHIVE_NAME << ") opened from within " << tomePath;
    }
    return nested;
}

// The locale file's 4 letters when it is one.
std::optional<std::string> ReadLocaleFile(const std::string& path) {
    // Four is both the limit and the exact size: a file holding "enUS" and a line break has at
    // least five bytes and gives nothing.
    const std::optional<std::string> bytes = ReadSmallFile(path, 4);
    if (!bytes || bytes->size() != 4) return std::nullopt;
    return LocaleFromFileBytes(*bytes);
}

// The archive member "Launcher.db" as a locale; a member of any other size, or one that fails to read, gives
// nothing.
std::optional<std::string> ReadLocaleMember(ArchiveHandle archive) {
    Veltrane::Tessary::HZFILERecord* file = nullptr;
    if (Veltrane::Tessary::ZFileOpenFile(archive, LOCALE_FILE_NAME, 0, &file) ==
            Veltrane::Tessary::ZFILE_OPEN_FAILED ||
        file == nullptr) {
        return std::nullopt;
    }
    char bytes[5] = {};
    uint32_t got = 0;
    const bool read = Veltrane::Tessary::ZFileReadFile(file, bytes, sizeof bytes, &got);
    Veltrane::Tessary::ZFileCloseFile(file);
    if (!read || got != 4) return std::nullopt;
    return LocaleFromFileBytes(std::string(bytes, 4));
}

// The tome in a folder: the extended one first.
bool FindTome(const std::string& folder, std::string& path, int32_t& kind) {
    // `path` and `kind` stay as they were when nothing is found, which lets DetectMedia set the
    // default kind beforehand.
    if (folder.empty()) return false;
    std::string candidate = JoinFolder(folder, TOME_EXTENDED_NAME);
    if (IsExistingFile(candidate)) {
        path = candidate;
        kind = TOME_KIND_TSRE;
        return true;
    }
    candidate = JoinFolder(folder, TOME_NAME);
    if (IsExistingFile(candidate)) {
        path = candidate;
        kind = TOME_KIND_TSR;
        return true;
    }
    return false;
}

}  // namespace

// Accepts exactly four ASCII letters and corrects their case by position: the first two go lower,
// the last two upper, so "ENus" becomes "enUS". A digit or other byte refuses the whole text. No
// list of known locales is consulted, so "xxYY" passes.
std::optional<std::string> LocaleFromFileBytes(const std::string& bytes) {
    if (bytes.size() != 4) return std::nullopt;
    std::string out = bytes;
    for (size_t i = 0; i < 4; ++i) {
        char& c = out[i];
        const bool upper = c >= 'A' && c <= 'Z';
        const bool lower = c >= 'a' && c <= 'z';
        if (!upper && !lower) return std::nullopt;
        if (i < 2 && upper) c = static_cast<char>(c - 'A' + 'a');
        if (i >= 2 && lower) c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

std::optional<size_t> FindServiceAppsFolder(const std::string& path) {
    // The position is found in the lowered copy but applies to `path`, so lowering must keep the
    // length. The last occurrence counts when there are several.
    const size_t at = ToLowerAscii(path).rfind(ToLowerAscii(SERVICE_APPS_FOLDER));
    if (at == std::string::npos) return std::nullopt;
    return at;
}

Locator::Locator(LocatorContext context) : m_context(std::move(context)) {
    // From here on m_context is read, as `context` has been moved from. A path given in the
    // context takes the place of the running executable.
    m_executablePath = m_context.executablePath.empty() ? GetKnownFolder(KnownFolder::OwnExecutable)
                                                        : m_context.executablePath;
    m_executableFolder = FolderOf(m_executablePath);
    m_executableName = FileNameOf(m_executablePath);
    {
        // This configuration is shared across the process, so the switch reaches beyond this
        // locator. The block releases that lock before SetBaseDir takes the locator's own.
        std::lock_guard<std::recursive_mutex> lock(Veltrane::Tessary::GetTessaryGlobalsLock());
        Veltrane::Tessary::GetTessaryConfig().repairDisabled = 1;
    }
    // Not forced, so a later call can still replace it. It also fills in the setup and agent
    // folders, and may run the crash reporting callback during construction.
    SetBaseDir(JoinFolder(GetKnownFolder(KnownFolder::CommonAppData), BASE_FOLDER_NAME), false);
}

Locator::~Locator() {
    CloseSetupArchive();
}

Personality* Locator::CurrentPersonality() const {
    return m_context.personality ? m_context.personality() : GetPersonality();
}

Settings& Locator::CurrentSettings() const {
    return m_context.settings != nullptr ? m_context.settings->Access() : GetSettings();
}

std::string Locator::ProcessOrExecutableFolder() const {
    // The path decides, not the folder: for a process given as a bare name this is an empty
    // folder, not the executable's.
    return m_processPath.empty() ? m_executableFolder : m_processFolder;
}

// Takes no lock itself; SetProcessPath and OpenSetupArchive call it with m_lock held. Zeroing the
// handle makes a second call harmless and tells OpenSetupArchive to search again.
void Locator::CloseSetupArchive() {
    if (m_setupArchive != 0) (void)Veltrane::Tessary::ZFileCloseArchive(m_setupArchive);
    m_setupArchive = 0;
    m_setupArchiveName.clear();
}

void Locator::SetAgentDir(const std::string& folder, bool force) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    // Once forced, the flag stays set, because a call without `force` no longer gets in here.
    if (force || !m_agentFolderForced) {
        m_agentFolder = folder;
        m_agentFolderForced = force;
        // Runs with m_lock held: the callback may use the locator on this thread, but must not
        // wait for another thread that needs it.
        if (m_context.configureCrashReporting)
            m_context.configureCrashReporting(m_agentFolder, BUILT_IN_BUILD);
    }
    m_agentExecutablePath = JoinFolder(m_agentFolder, AGENT_EXECUTABLE_NAME);
}

void Locator::SetBaseDir(const std::string& folder, bool force) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (!force && m_baseFolderForced) return;
    m_baseFolder = folder;
    m_baseFolderForced = force;
    // Passed on without `force`, so a setup or agent folder forced earlier stays where it is while
    // the base moves.
    SetSetupDir(JoinFolder(m_baseFolder, SETUP_FOLDER_NAME), false);
    SetAgentDir(JoinFolder(m_baseFolder, AGENT_FOLDER_NAME), false);
    m_agentPackagePath.clear();
}

void Locator::SetSetupDir(const std::string& folder, bool force) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (!force && m_setupFolderForced) return;
    m_setupFolder = folder;
    m_setupFolderForced = force;
    // These belong to the old setup folder; left in place, GetSetupExecutablePath would go on
    // returning a path below it.
    m_setupProductFolder.clear();
    m_setupExecutablePath.clear();
    m_setupPackagePath.clear();
    m_installedSetupBuild = -1;
}

void Locator::SetProcessPath(const std::string& path) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_processPath = path;
    m_processName = FileNameOf(path);
    m_processFolder = FolderOf(path);
    // A detected locale may have come from files beside the old process, so it is dropped; one
    // given through SetLocale stays. The uid and the patch URL can depend on the locale and go
    // with it.
    if (!m_localeForced) m_locale.clear();
    m_gameUid.clear();
    if (!m_patchUrlGiven) m_patchUrl.clear();
    m_discTomePath.clear();
    // The cached archive may be the old process's own; closing it makes the next use search from
    // the new path.
    CloseSetupArchive();
}

void Locator::SetLocale(const std::string& locale) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (locale == m_locale) return;
    m_locale = locale;
    m_localeForced = true;
    // The patch URL and the uid may depend on the locale, so both are built anew, except a URL
    // that was given.
    if (!m_patchUrlGiven) m_patchUrl.clear();
    m_gameUid.clear();
}

void Locator::SetGivenPatchUrl(const std::string& url) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_patchUrl = url;
    // From now on a change of process or locale leaves the URL in place.
    m_patchUrlGiven = true;
}

void Locator::SetTomePath(const std::string& path) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_tomePath = path;
    m_installInformation.clear();
}

void Locator::SetMediaDir(const std::string& folder) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_mediaFolder = folder;
}

void Locator::SetGamePath(const std::string& folder) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_gamePath = folder;
    if (!m_localeForced) m_locale.clear();
}

std::string Locator::GetProcessPath() const {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_processPath;
}

std::string Locator::GetExecutablePath() const {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_executablePath;
}

std::string Locator::GetExecutableFolder() const {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_executableFolder;
}

std::string Locator::GetExecutableName() const {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_executableName;
}

std::string Locator::GetProcessName() const {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_processName;
}

std::string Locator::GetProcessFolder() const {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_processFolder;
}

std::string Locator::GetBaseFolder() const {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_baseFolder;
}

bool Locator::IsBaseFolderForced() const {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_baseFolderForced;
}

std::string Locator::GetSetupFolder() const {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_setupFolder;
}

std::string Locator::GetAgentFolder() const {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_agentFolder;
}

std::string Locator::GetAgentExecutablePath() const {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_agentExecutablePath;
}

std::string Locator::GetGamePath() const {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_gamePath;
}

std::string Locator::GetTomePath() const {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_tomePath;
}

int32_t Locator::GetTomeKind() const {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_tomeKind;
}

std::string Locator::GetAgentPackagePath() const {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_agentPackagePath;
}

void Locator::SetAgentPackagePath(const std::string& path) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_agentPackagePath = path;
}

std::string Locator::GetSetupPackagePath() const {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_setupPackagePath;
}

void Locator::SetSetupPackagePath(const std::string& path) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_setupPackagePath = path;
}

int32_t Locator::GetInstalledSetupBuild() const {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_installedSetupBuild;
}

void Locator::SetInstalledSetupBuild(int32_t build) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_installedSetupBuild = build;
}

bool Locator::IsLocaleForced() const {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_localeForced;
}

std::string Locator::GetLocale() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (!m_locale.empty()) return m_locale;
    std::string locale = ComputeLocale();
    // Replaced before caching, so a uid or patch URL built from a detected locale sees the Chinese
    // one. A locale passed to SetLocale does not come through here and is kept as given.
    if (Veltrane::String::EqualNoCase(locale, "enCN")) locale = "zhCN";
    if (Veltrane::String::EqualNoCase(locale, "enTW")) locale = "zhTW";
    m_locale = locale;
    return m_locale;
}

// Tries the sources in order of precedence and returns the first answer. GetLocale calls it with
// m_lock held.
std::string Locator::ComputeLocale() {
    if (IsSuperstrapper() && !m_gamePath.empty()) {
        if (auto locale = ReadLocaleFile(JoinFolder(m_gamePath, LOCALE_FILE_NAME))) return *locale;
    }
    if (auto locale = ReadLocaleFile(GetLauncherDbPath())) return *locale;
    // Opening the archive is a lasting side effect: the handle stays cached in the locator after
    // the member is read.
    if (const ArchiveHandle archive = OpenSetupArchive(); archive != 0) {
        if (auto locale = ReadLocaleMember(archive)) return *locale;
    }
    std::string locale = CurrentSettings().GetDefaultLocale();
    if (!locale.empty()) return locale;
    if (const Personality* personality = CurrentPersonality()) {
        const std::string folder = m_gamePath.empty() ? ProcessOrExecutableFolder() : m_gamePath;
        if (personality->DetectLocale(folder, locale) && !locale.empty()) return locale;
    }
    return FALLBACK_LOCALE;
}

std::string Locator::GetGameUid() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (!m_gameUid.empty()) return m_gameUid;
    const Personality* personality = CurrentPersonality();
    // Not cached, so a call made once a personality exists still gets a real uid.
    if (personality == nullptr) return std::string();
    std::string uid = personality->GetProductUid();
    // A product uid "abc" with locale "enUS" ends as "abc_enus".
    if (personality->HasLocaleSpecificUid()) uid += "_" + GetLocale();
    m_gameUid = ToLowerAscii(uid);
    return m_gameUid;
}

std::string Locator::GetSetupProductFolder() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (m_setupProductFolder.empty()) {
        // GetGameUid may need the locale, so the first call can end up reading locale files and
        // opening the setup archive.
        m_setupProductFolder = JoinFolder(
            m_setupFolder, IsSuperstrapper() ? std::string(SUPERSTRAPPER_PRODUCT_FOLDER) : GetGameUid());
    }
    return m_setupProductFolder;
}

std::string Locator::GetSetupExecutablePath() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (m_setupExecutablePath.empty()) {
        const Personality* personality = CurrentPersonality();
        const std::string name =
            personality != nullptr ? personality->GetSetupExecutableName() : std::string();
        m_setupExecutablePath = JoinFolder(GetSetupProductFolder(), name);
    }
    return m_setupExecutablePath;
}

std::string Locator::GetPatchUrl() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (m_patchUrl.empty()) {
        if (const Personality* personality = CurrentPersonality())
            m_patchUrl = personality->GetPatchUrl(GetLocale());
    }
    return m_patchUrl;
}

std::string Locator::GetLauncherDbPath() const {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return JoinFolder(ProcessOrExecutableFolder(), LOCALE_FILE_NAME);
}

// Looks for build folders beside the agent executable. For "x.exe" the base is "x", and both
// "x.1234" and "x.beta.1234" give build 1234. The result is empty when no folder qualifies or the
// listing fails.
std::optional<int32_t> Locator::ScanBuilds(uint32_t mask) const {
    const std::string folder = FolderOf(m_agentExecutablePath);
    const std::string executable = FileNameOf(m_agentExecutablePath);
    const size_t dot = executable.rfind('.');
    const std::string base = dot == std::string::npos ? executable : executable.substr(0, dot);
    const std::string pattern = "^" + QuotePattern(base) + "\\.(?:\\w+\\.)?(\\d*)$";
    std::optional<int32_t> best;
    ListFolder(folder, [&](const std::string& name, bool isFolder) {
        if (!isFolder) return;
        uint32_t channel = 0;
        // The named channels come first: "x.beta.7" also begins with "x." and would pass for
        // retail if that were tested earlier.
        if (Veltrane::String::StartsWithNoCase(name, base + ".beta.")) {
            channel = CHANNEL_BETA;
        } else if (Veltrane::String::StartsWithNoCase(name, base + ".ptr.")) {
            channel = CHANNEL_PTR;
        } else if (Veltrane::String::StartsWithNoCase(name, base + ".")) {
            channel = CHANNEL_RETAIL;
        }
        // A name that fits no prefix still has channel 0 and is dropped here with the unwanted
        // channels.
        if ((channel & mask) == 0) return;
        if (!IsExistingFile(JoinFolder(JoinFolder(folder, name), base + ".exe"))) return;
        const auto groups = FirstMatch(pattern, name);
        if (!groups || groups->size() < 2) return;
        const std::string& digits = (*groups)[1];
        int64_t build = 0;
        for (char c : digits) {
            // The check after each digit keeps `build` in range for the next multiplication:
            // "2147483648" reaches 214748364 * 10 + 8, one above INT32_MAX, and the folder is
            // skipped. No digits at all give 0.
            build = build * 10 + (c - '0');
            if (build > INT32_MAX) return;  // not a build number we can hold
        }
        if (!best || build > *best) best = static_cast<int32_t>(build);
    });
    return best;
}

int32_t Locator::GetHighestInstalledBuild(uint32_t mask) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    // -1 says there is no agent executable; 0 says it is there but no build above 0 was found.
    if (!IsExistingFile(m_agentExecutablePath)) return -1;
    if (mask == 0) mask = CHANNEL_RETAIL;
    std::optional<int32_t> best = ScanBuilds(mask);
    // Falls back to all three channels: asked for beta with only "x.1234" present, the answer is
    // 1234.
    if (!best) best = ScanBuilds(CHANNEL_RETAIL | CHANNEL_BETA | CHANNEL_PTR);
    return best && *best > 0 ? *best : 0;
}

std::vector<PermissionCheckEntry> Locator::GetPermissionCheckPaths() const {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return {{m_baseFolder, -1},
            {JoinFolder(GetKnownFolder(KnownFolder::CommonAppData), MAKER_DATA_FOLDER_NAME), 2}};
}

// The locator owns the handle and closes it through CloseSetupArchive, so callers must not close
// it.
ArchiveHandle Locator::OpenSetupArchive() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (m_setupArchive != 0 && !m_setupArchiveName.empty()) return m_setupArchive;
    CloseSetupArchive();
    std::string name;
    ArchiveHandle handle = 0;
    if (!m_processPath.empty()) {
        // The process's own archive is preferred over that of the running executable, and a tome
        // is searched in the process's folder but not in the executable's.
        handle = OpenBesideOrSelf(m_processFolder, m_processPath, name);
        if (handle == 0) handle = OpenWithinTome(m_processFolder, name);
    }
    if (handle == 0) handle = OpenBesideOrSelf(m_executableFolder, m_executablePath, name);
    // A failure is not remembered, so the next call searches again.
    if (handle == 0) return 0;
    m_setupArchive = handle;
    m_setupArchiveName = name;
    QMCH_LOG(Log(), qmch::log::LEVEL_INFO)
        << "Setup archive (" << SETUP_ARCHIVE_NAME << ") opened at " << name;
    return m_setupArchive;
}

std::string Locator::GetSetupArchiveName() const {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_setupArchiveName;
}

bool Locator::SetupArchiveHasClientFiles() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    const ArchiveHandle archive = OpenSetupArchive();
    if (archive == 0) return false;
    Veltrane::Tessary::Enumerator* enumerator = nullptr;
    if (!Veltrane::Tessary::ZFileOpenArchiveEnumerator(archive, BASE_FOLDER_NAME, CLIENT_FILES_ENUM_FLAGS,
                                                       &enumerator) ||
        enumerator == nullptr) {
        return false;
    }
    bool found = false;
    char name[1024];
    for (;;) {
        const int32_t step = enumerator->Next(name, sizeof name);
        // Deleted entries are the one reason to go on. Any other step settles the answer, so one
        // live entry is enough and the end of the list means none.
        if (step == Veltrane::Tessary::ENUM_STEP_DELETED) continue;
        // A file or a folder, or a name too long for the buffer: there is an entry.
        found = step == Veltrane::Tessary::ENUM_STEP_FILE || step == Veltrane::Tessary::ENUM_STEP_FOLDER ||
                step == Veltrane::Tessary::ENUM_STEP_BUFFER_TOO_SMALL;
        break;
    }
    Veltrane::Tessary::ZFileCloseEnumerator(enumerator);
    return found;
}

void Locator::DetectMedia() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    // Later changes of the media folder or tome path are not probed again.
    if (m_mediaDetected) return;
    m_mediaDetected = true;
    m_noMedia = 1;
    m_tomeKind = TOME_KIND_TSR;
    if (m_mediaFolder.empty()) m_mediaFolder = ProcessOrExecutableFolder();
    if (IsExistingFile(JoinFolder(m_mediaFolder, DISC_ID_NAME))) {
        m_noMedia = 0;
        m_discIdPresent = true;
    } else if (!m_tomePath.empty()) {
        // A given path that does not exist means no media; the folder is not searched instead.
        if (IsExistingFile(m_tomePath)) {
            m_noMedia = 0;
            m_tomeKind = Veltrane::String::EqualNoCase(FileNameOf(m_tomePath), TOME_EXTENDED_NAME)
                             ? TOME_KIND_TSRE
                             : TOME_KIND_TSR;
        }
    } else if (FindTome(m_mediaFolder, m_tomePath, m_tomeKind)) {
        // FindTome has filled m_tomePath and m_tomeKind, so GetTomePath now returns what was
        // found.
        m_noMedia = 0;
    }
}

bool Locator::HasNoMedia() const {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_noMedia != 0;
}

bool Locator::IsDiscIdPresent() const {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_discIdPresent;
}

std::string Locator::GetDiscTomePath() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (!m_tomePath.empty()) return m_tomePath;
    if (m_discTomePath.empty()) {
        int32_t kind = TOME_KIND_TSR;
        // The kind is not needed here and is thrown away. A miss leaves m_discTomePath empty, and
        // the next call looks again.
        FindTome(ProcessOrExecutableFolder(), m_discTomePath, kind);
    }
    return m_discTomePath;
}

std::string Locator::GetMediaDir() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_mediaFolder;
}

std::string Locator::GetInstallInformation() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (!m_installInformation.empty() || m_mediaFolder.empty()) return m_installInformation;
    const std::optional<std::string> text =
        ReadSmallFile(JoinFolder(m_mediaFolder, SETUP_DB_NAME), SETUP_DB_LIMIT);
    if (!text) return m_installInformation;
    // Group 1 is the key and group 2 the value: "expansion = 2" gives "2".
    const auto groups = FirstMatch("(expansion|majorinstallver)\\s*=\\s*(.*)", *text);
    if (groups && groups->size() > 2) {
        std::string value = (*groups)[2];
        // A line ending in CR LF keeps no CR in the value.
        if (!value.empty() && value.back() == '\r') value.pop_back();
        m_installInformation = value;
    }
    // Without a matching line the cache stays empty and the file is read again next time.
    return m_installInformation;
}

}  // namespace Bootstrapper
