// Parsing and applying the command line and the argument file, and the forms passed on to other programs.
#include "bootstrapper/launch/LaunchManager.h"

#include <atomic>
#include <limits>
#include <set>
#include <utility>

#include "bootstrapper/launch/ArgumentFile.h"
#include "bootstrapper/launch/CommandLineOption.h"
#include "bootstrapper/settings/AppGlobals.h"
#include "bootstrapper/settings/Settings.h"
#include "foundation/process/Process.h"
#include "foundation/text/Path.h"
#include "foundation/text/String.h"
#include "foundation/thread/Thread.h"
#include "platform/thread/Clock.h"

namespace Bootstrapper {

namespace {

// Holding the double quote as well as the blanks lets ParseOption take off the quotes that
// FormatArgument puts around a value.
constexpr std::string_view TRIM_SET = " \f\n\r\t\v\"";
constexpr std::string_view JOINED_PREFIX = "--elevated --";
constexpr std::string_view OPTION_DASHES = "--";
constexpr const char* CRASH_THREAD_NAME = "Debug Crash Thread";

bool IsAsciiSpace(char c) {
    return c == ' ' || c == '\f' || c == '\n' || c == '\r' || c == '\t' || c == '\v';
}

// Keeps the crash inside our own code, where the crash path reports it as a fault of this thread.
__attribute__((noinline)) void FaultNow() {
    __builtin_trap();
}

// Sleeps in slices of at most an hour because Sleep is given a uint32_t: the longest delay,
// 2147483647 seconds, is 2147483647000 milliseconds and would be cut short by the cast. A delay of
// zero or less faults at once.
void SleepThenCrash(int64_t delayMilliseconds) {
    constexpr int64_t SLICE = 1000 * 60 * 60;
    while (delayMilliseconds > 0) {
        const int64_t slice = delayMilliseconds < SLICE ? delayMilliseconds : SLICE;
        platform::clock::Sleep(static_cast<uint32_t>(slice));
        delayMilliseconds -= slice;
    }
    FaultNow();
}

// Atomic because the crash thread reads it while another thread may be storing a new action.
std::atomic<LaunchManager::CrashAction> g_crashAction{nullptr};

void* CrashThreadEntry(void* argument) {
    // The delay in seconds travels as the pointer's own value, so there is no memory to keep alive
    // or free. It is widened to 64 bits before the multiplication, which could overflow 32 bits.
    const int64_t delay = static_cast<int64_t>(reinterpret_cast<intptr_t>(argument)) * 1000;
    const LaunchManager::CrashAction action = g_crashAction.load();
    (action != nullptr ? action : &SleepThenCrash)(delay);
    return nullptr;
}

}  // namespace

int32_t ParseDecimal(std::string_view text) {
    size_t at = 0;
    while (at < text.size() && IsAsciiSpace(text[at])) ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        negative = text[at] == '-';
        ++at;
    }
    // The magnitude is capped at that of the int32 minimum, so no input overflows.
    constexpr int64_t LIMIT = -static_cast<int64_t>(std::numeric_limits<int32_t>::min());
    int64_t value = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        // The value is at most 2147483648 before this step, so ten times it plus a digit fits
        // easily in 64 bits. "3000000000" is capped to 2147483648 and returned as 2147483647; with
        // a minus sign it gives -2147483648.
        value = value * 10 + (text[at] - '0');
        if (value > LIMIT) value = LIMIT;
    }
    // Negated while still 64 bits wide, since 2147483648 has no positive int32_t form.
    if (negative) return static_cast<int32_t>(-value);
    return value > std::numeric_limits<int32_t>::max() ? std::numeric_limits<int32_t>::max()
                                                       : static_cast<int32_t>(value);
}

// The settings are held by plain pointer and not owned, so a record passed in must outlive this
// object.
LaunchManager::LaunchManager(std::shared_ptr<LaunchLocator> locator, Settings* settings)
    : m_locator(std::move(locator)), m_settings(settings != nullptr ? settings : &ProcessSettings()) {}

LaunchManager::~LaunchManager() = default;

std::string LaunchManager::TrimArgument(std::string_view text) {
    const size_t first = text.find_first_not_of(TRIM_SET);
    if (first == std::string_view::npos) return std::string();
    const size_t last = text.find_last_not_of(TRIM_SET);
    return std::string(text.substr(first, last - first + 1));
}

void LaunchManager::ParseOption(std::string_view word, bool overwrite) {
    // Without an "=" the position is npos, so the whole word becomes the key and the value stays
    // empty. Later "=" signs belong to the value: "--metadata=a=b" stores "a=b".
    const size_t equals = word.find('=');
    std::string key = TrimArgument(word.substr(0, equals));
    std::string value =
        equals == std::string_view::npos ? std::string() : TrimArgument(word.substr(equals + 1));
    if (overwrite) {
        // Keys are stored as spelled, so "--Lang" and "--lang" are separate entries here; letter
        // case is first ignored when ApplyOptions looks them up.
        m_options[std::move(key)] = std::move(value);
    } else {
        m_options.emplace(std::move(key), std::move(value));
    }
}

void LaunchManager::ParseArguments(const std::vector<std::string>& arguments) {
    // The size is two because the first argument is the program's path. With further words
    // present, the arguments are taken one by one even if the first of them has this prefix.
    if (arguments.size() == 2 && arguments[1].starts_with(JOINED_PREFIX)) {
        ParseJoinedArguments(arguments[1]);
        return;
    }
    for (size_t i = 1; i < arguments.size(); ++i) ParseOption(arguments[i], true);
}

void LaunchManager::ParseJoinedArguments(std::string_view text) {
    size_t start = text.find(OPTION_DASHES);
    while (start != std::string_view::npos) {
        // In "--elevated --lang=enUS" the first option starts at 0 and the next at 11. The first
        // piece is "--elevated " with its blank, which ParseOption trims off.
        const size_t next = text.find(OPTION_DASHES, start + 1);
        const std::string_view piece =
            text.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start);
        // Searching from start + 1 lets surplus dashes fall away: "----a" yields the pieces "-",
        // "-" and "--a", and just the last is long enough to be stored.
        if (piece.size() > 2) ParseOption(piece, true);
        start = next;
    }
}

void LaunchManager::ReadArgumentFile() {
    std::string text;
    if (ReadArgumentFileText(GetArgumentFilePath(m_locator->GetExecutablePath()), text)) {
        ParseArgumentFileText(text);
    }
}

void LaunchManager::ParseArgumentFileText(std::string_view text) {
    // The command line wins over the file even where it spells an option in other letters.
    std::set<std::string> known;
    // The map compares keys exactly, so its own duplicate check would let a file's "LANG" in
    // beside a given "--lang". The folded names close that gap.
    for (const auto& entry : m_options) known.insert(FoldOptionName(entry.first));

    const std::string body = TrimArgument(text);
    size_t begin = 0;
    // When the last line has no line feed, end is the body's size and begin then passes it, which
    // ends the loop. An empty body makes one pass with an empty word that is skipped.
    while (begin <= body.size()) {
        size_t end = body.find('\n', begin);
        if (end == std::string::npos) end = body.size();
        // Trimming each line also removes the carriage return of a CR LF ending: "lang=enUS\r"
        // becomes "--lang=enUS".
        const std::string word =
            std::string(OPTION_DASHES) + TrimArgument(std::string_view(body).substr(begin, end - begin));
        // A blank line leaves just the two dashes and is dropped before its name is recorded.
        // Since insert reports a name already present, the first of several lines for one option
        // wins, whereas on the command line the last one does.
        if (word.size() > OPTION_DASHES.size() &&
            known.insert(FoldOptionName(TrimArgument(std::string_view(word).substr(0, word.find('=')))))
                .second) {
            ParseOption(word, false);
        }
        begin = end + 1;
    }
}

void LaunchManager::ApplyOptions() {
    // Key order decides when two options set the same value. In their lower-case spelling
    // "--locale" follows "--lang" and replaces its locale, and "--error" follows both
    // "--agenterror" and "--crashdelay" and replaces the error code they set.
    for (const auto& [key, value] : m_options) {
        const int32_t option = FindCommandLineOption(key);
        if (option == 0) {
            // Assignment, not insertion of a new entry, so a second run of this method leaves one
            // entry per key.
            m_passThrough[key] = value;
        } else {
            Apply(option, value);
        }
    }
}

void LaunchManager::Apply(int32_t option, const std::string& value) {
    switch (option) {
        case OPTION_AGENTDIR:
            m_locator->SetAgentDir(value, true);
            break;
        case OPTION_QMCHDIR:
            m_locator->SetBaseDir(value, true);
            break;
        case OPTION_CLIENTDIR:
            m_clientDir = value;
            break;
        case OPTION_PATCHURL:
            m_locator->SetGivenPatchUrl(value);
            break;
        case OPTION_SETUPDIR:
            m_locator->SetSetupDir(value, true);
            break;
        case OPTION_SPAWNED:
            m_spawned = true;
            break;
        case OPTION_TOMEPATH:
            m_locator->SetTomePath(value);
            break;
        case OPTION_MEDIADIR:
            m_locator->SetMediaDir(value);
            break;
        case OPTION_PROCESSPATH:
            m_locator->SetProcessPath(value);
            // A process path alone marks this copy as spawned, so Initialize skips the argument
            // file even without "--spawned".
            m_spawned = true;
            break;
        case OPTION_ELEVATED:
            m_elevated = true;
            break;
        case OPTION_ERROR:
            m_errorCode = ParseDecimal(value);
            break;
        case OPTION_AGENTERROR:
            m_errorCode = 1000;
            m_agentErrorCode = ParseDecimal(value);
            break;
        case OPTION_MFILURL:
            m_manifestUrl = value;
            break;
        case OPTION_LATESTVERSION:
            m_latestVersion = ParseDecimal(value);
            break;
        case OPTION_FIXPERMISSIONS:
            m_repairPermissions = true;
            break;
        case OPTION_FORCEUPDATE:
            m_forceUpdate = true;
            break;
        case OPTION_TRANSPORT:
            m_transport = ParseDecimal(value);
            break;
        case OPTION_LANG:
        case OPTION_LOCALE:
            m_locator->SetLocale(value);
            break;
        case OPTION_SESSION:
            m_session = value;
            break;
        case OPTION_METADATA:
            m_metadata = value;
            break;
        case OPTION_PRODUCTTYPE:
            // Any other value, the empty one included, means retail and still counts as a given
            // product type.
            m_productType = Veltrane::String::EqualNoCase(value, "beta")  ? PRODUCT_TYPE_BETA
                            : Veltrane::String::EqualNoCase(value, "ptr") ? PRODUCT_TYPE_PTR
                                                                          : PRODUCT_TYPE_RETAIL;
            m_productTypeGiven = true;
            break;
        case OPTION_MODE:
            // An unknown mode changes nothing and leaves m_modeGiven false, so Initialize works
            // the mode out as if the option were absent.
            if (Veltrane::String::EqualNoCase(value, "launcher")) {
                m_mode = MODE_LAUNCHER;
                m_modeGiven = true;
            } else if (Veltrane::String::EqualNoCase(value, "setup")) {
                m_mode = MODE_SETUP;
                m_modeGiven = true;
            }
            break;
        case OPTION_CRASHDELAY:
            m_errorCode = 1;
            // The thread starts later, in Initialize, and just for a positive delay; with
            // "--crashdelay=0" the error code is still set to 1.
            m_crashDelay = ParseDecimal(value);
            break;
        case OPTION_GAMEPATH:
            m_locator->SetGamePath(value);
            m_gamePathGiven = true;
            break;
        case OPTION_GAME:
            // The product key goes to the settings record, not to a member here, so it is in place
            // before Initialize calls Access.
            m_settings->SetRequiredProductKey(value);
            m_gameGiven = true;
            break;
        default:
            break;
    }
}

void LaunchManager::Initialize() {
    Initialize(Veltrane::Process::GetCommandLineArguments());
}

// The steps depend on their order. Applying the command line first sets m_spawned, which decides
// whether the argument file is read at all. The second ApplyOptions then carries out the command
// line's options again together with the file's, so every effect in Apply must bear being
// repeated.
void LaunchManager::Initialize(const std::vector<std::string>& arguments) {
    ParseArguments(arguments);
    ApplyOptions();
    if (!m_spawned) {
        ReadArgumentFile();
        ApplyOptions();
    }

    Settings& settings = m_settings->Access();
    if (settings.IsGameMapUsed()) SetSuperstrapper(true);

    // Without an explicit mode, a copy started directly follows the settings, while a spawned one
    // goes by a file name.
    if (!m_modeGiven) {
        if (!m_spawned) {
            m_mode = settings.IsLauncher() ? MODE_LAUNCHER : MODE_SETUP;
        } else {
            // The name examined is that of the path given by "--processpath"; this executable's
            // own path stands in when there is none.
            std::string path = m_locator->GetProcessPath();
            if (path.empty()) path = m_locator->GetExecutablePath();
            const char* name = Veltrane::String::GetFileName(path.c_str());
            // Just the file name is searched, so a folder called "setup" does not select setup
            // mode, while "Game-Setup.exe" does. The name points into path, which must stay
            // unchanged until here.
            const bool setup = Veltrane::String::FindNoCaseN(Veltrane::String::Length(name), name, "setup");
            m_mode = setup ? MODE_SETUP : MODE_LAUNCHER;
        }
    }

    if (m_crashDelay > 0) StartCrashThread();
}

void LaunchManager::StartCrashThread() {
    Veltrane::Thread::ThreadRecord* record = nullptr;
    void* argument = reinterpret_cast<void*>(static_cast<intptr_t>(m_crashDelay));
    // If the thread cannot be created, start-up goes on without it. The thread receives just the
    // delay and never this object, so it does not depend on the manager's lifetime.
    if (Veltrane::Thread::Create(record, &CrashThreadEntry, argument, CRASH_THREAD_NAME)) {
        (void)Veltrane::Thread::Release(record);  // the thread keeps its own reference
    }
}

void LaunchManager::SetCrashActionForTesting(CrashAction action) {
    g_crashAction.store(action);
}

std::vector<std::string> LaunchManager::GetPassThroughArguments() const {
    std::vector<std::string> list;
    list.reserve(m_passThrough.size());
    // An option given as "--name=" therefore comes out as "--name", the same as one given without
    // a value.
    for (const auto& [key, value] : m_passThrough) list.push_back(value.empty() ? key : key + "=" + value);
    return list;
}

void LaunchManager::SetArgument(int32_t option, const std::string& text) {
    SetArgumentIfAbsent(option, text);
}

void LaunchManager::SetArgumentIfAbsent(int32_t option, const std::string& value) {
    const std::string_view name = GetCommandLineOptionName(option);
    // An index outside the table has an empty name and is ignored, so no entry with an empty key
    // is made.
    if (name.empty()) return;
    // This changes the map alone; flags and locator values follow it only if ApplyOptions runs
    // again.
    m_options.emplace(std::string(name), value);
}

void LaunchManager::FormatArgument(std::vector<std::string>& list, std::string_view key,
                                   std::string_view value) {
    const std::string trimmedKey = TrimArgument(key);
    if (trimmedKey.empty()) return;
    const std::string trimmedValue = TrimArgument(value);
    // Quotes already around the value were trimmed off above, so they are not doubled: key
    // "--lang" with value "enUS", quoted or not, gives --lang="enUS".
    list.push_back(trimmedValue.empty() ? trimmedKey : trimmedKey + "=\"" + trimmedValue + "\"");
}

void LaunchManager::ClearForceUpdate() {
    m_options.erase(std::string(GetCommandLineOptionName(OPTION_FORCEUPDATE)));
}

}  // namespace Bootstrapper
