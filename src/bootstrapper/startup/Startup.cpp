// The worker thread's procedure and its start-up steps.
#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "bootstrapper/errors/ErrorCodeRegistry.h"
#include "bootstrapper/errors/ErrorCodes.h"
#include "bootstrapper/locator/Locator.h"
#include "bootstrapper/startup/EmbeddedData.h"
#include "bootstrapper/startup/Startup.h"
#include "bootstrapper/worker/Bootstrap.h"
#include "foundation/file/File.h"
#include "foundation/file/FileErrorState.h"
#include "foundation/hash/Hash.h"
#include "foundation/log/Log.h"
#include "foundation/text/Path.h"

namespace Bootstrapper {
namespace {

// Runs the worker thread from entry to exit. ThreadMain drives the order: it looks for a shared
// apps folder, makes sure the base folder exists, opens the log file, settles the start-up data
// and the session hash, reports the session and enters the main loop. The apps folder step can
// move the base folder, so it has to come before the step that creates it. The steps share the
// session hash, the apps folder mode and the logs folder as worker members. Exceptions caught
// along the way go to the controller as an error code and message, and the controller then hears
// that the worker is done.
qmch::log::LogSource& Log() {
    return qmch::log::GetMainSource();
}
using qmch::log::LEVEL_DEBUG;
using qmch::log::LEVEL_ERROR;
using qmch::log::LEVEL_INFO;
using qmch::log::LEVEL_WARNING;

// Changes only a to z and leaves other bytes alone, so the result does not depend on the C locale
// as std::toupper does.
char UpperAscii(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// ThreadMain makes its call inside the try block, so a missing context there is posted to the
// controller like other start-up errors.
StartupContextPort& Context(const WorkerServices& services) {
    if (!services.startupContext) throw std::invalid_argument("Bootstrap: no start-up context");
    return *services.startupContext;
}

}  // namespace

// UUID texts that differ only in letter case give the same hash. Only the first 64 bytes count,
// which a usual 36-character UUID text never reaches.
std::string MakeSessionHash(const std::string& uuidText) {
    std::string upper = uuidText.substr(0, 64);
    std::transform(upper.begin(), upper.end(), upper.begin(), UpperAscii);
    const uint64_t hash = Veltrane::Hash::Fnv1a64NoCase(upper.data(), upper.size());
    // The largest 64-bit value has 20 decimal digits, so 32 bytes hold every result with its
    // terminator.
    char text[32];
    std::snprintf(text, sizeof(text), "%llu", static_cast<unsigned long long>(hash));
    return text;
}

bool CreateSharedFolder(const std::string& path, bool diskFullException) {
    // Cleared first, so that the kind read after a failure does not come from an earlier file
    // operation on this thread.
    Veltrane::File::ClearThreadErrorState();
    if (Veltrane::File::CreateDirectory(path.c_str(), true)) return true;
    // Read before the type query below, which is a file call as well and could replace the
    // recorded error.
    const uint32_t kind = Veltrane::File::GetThreadErrorState()->kind;
    // Creation can fail because the folder is already there, for example when another process made
    // it after the caller's check. That counts as success, whatever error was recorded.
    if (Veltrane::File::GetFileType(path.c_str()) == Veltrane::File::FILE_TYPE_DIRECTORY) return true;
    if (diskFullException && kind == Veltrane::File::ERROR_KIND_DISK_FULL) {
        throw BootstrapperException(ERROR_DISK_FULL);
    }
    return false;
}

// Has the signature of a POSIX thread routine. The worker must outlive the thread, and the null
// result carries nothing: the outcome reaches the controller through ThreadMain.
void* Bootstrap::ThreadEntry(void* worker) {
    static_cast<Bootstrap*>(worker)->ThreadMain();
    return nullptr;
}

// The running flag is set before the try block and cleared after it, so a handled failure clears
// it too. The folder and logging steps return results that are ignored here: only an exception
// from them ends the start-up, so a run without a log file goes on.
void Bootstrap::ThreadMain() {
    (void)ExchangeRunning(true);
    QMCH_LOG(Log(), LEVEL_DEBUG) << "Bootstrapper thread started";
    try {
        StartupContextPort& context = Context(m_services);

        std::string executablePath;
        // A path of 259 bytes passes and one of 260 is refused. A failed lookup raises the same
        // error, before any folder is created.
        if (!context.GetExecutablePath(executablePath) || executablePath.size() >= EXECUTABLE_PATH_LIMIT) {
            throw BootstrapperException(ERROR_PATH_TOO_LONG);
        }

        (void)DetectAppsFolder();
        (void)CreateBaseDirectory();
        (void)InitializeLogging();

        const bool setupMode = m_launchManager->IsSetupMode();
        QMCH_LOG(Log(), LEVEL_INFO) << "Quillmarch " << (setupMode ? "Setup" : "Launcher") << " "
                                    << BOOTSTRAPPER_VERSION_TEXT << " started. ";
        QMCH_LOG(Log(), LEVEL_INFO) << "Running from: " << executablePath;
        const std::string productCode = context.GetSetupProductCode();
        QMCH_LOG(Log(), LEVEL_INFO) << "Configuration: locale=" << m_locator->GetLocale()
                                    << " uid=" << context.GetGameUid() << " productCode=" << productCode
                                    << " productType=" << context.GetProductType();

        // Both the game path and the game are required; giving just one of them still fails.
        if (m_launchManager->IsSuperstrapper() && !(context.IsGamePathGiven() && context.IsGameGiven())) {
            QMCH_LOG(Log(), LEVEL_ERROR) << "Superstrapper launched without the proper arguments!";
            throw NativeException(ERROR_SUPERSTRAPPER_ARGUMENTS);
        }

        const int32_t errorCode = context.GetErrorCode();
        // Zero and negative values mean that no error was handed over. A positive one is thrown,
        // so it takes the same way to the controller as an error found here, and no session is
        // reported.
        if (errorCode >= 1) {
            QMCH_LOG(Log(), LEVEL_WARNING)
                << "An error code is set via command line argument. Raising that error now";
            if (errorCode == ERROR_CODE_AGENT) throw AgentException(context.GetAgentErrorCode());
            throw BootstrapperException(errorCode);
        }

        if (m_services.environment->IsAdministrator()) {
            QMCH_LOG(Log(), LEVEL_INFO) << "Running as admin";
        }

        // Built even when the command line supplies the metadata, because the session lookup below
        // may still need its "session" entry.
        const EmbeddedData data(context.ReadEmbeddedDataText(), context.GetUtcMilliseconds());
        const std::string metadata = context.GetMetadata();
        if (!metadata.empty()) {
            m_startupData = metadata;
            QMCH_LOG(Log(), LEVEL_INFO) << "Embedded data found on command line: " << metadata;
        } else {
            m_startupData = data.GetBase64();
            // Stored back so that later GetMetadata calls on the context return the same text as
            // m_startupData.
            context.SetMetadata(m_startupData);
            QMCH_LOG(Log(), LEVEL_INFO) << "Embedded data found in binary: " << m_startupData;
        }

        bool newSession = false;
        const std::string session = context.GetSession();
        // A session from the command line is taken as it is and does not count as new. The
        // embedded one is consulted only without it.
        if (!session.empty()) {
            m_sessionHash = session;
            QMCH_LOG(Log(), LEVEL_INFO) << "Session hash found: " << session;
        } else {
            newSession = ResolveSessionHash(data.GetString("session"));
        }

        // Comes after the session hash and the apps folder mode are settled, since both are part
        // of the report.
        context.ReportSessionStart(newSession, m_locator->GetLocale(), m_sessionHash, m_appsFolderMode,
                                   setupMode, productCode);

        MainLoop();
    } catch (const BootstrapperException& exception) {
        // Also receives the exceptions that leave MainLoop, not just those of the start-up steps.
        PostExceptionToController(exception);
    } catch (const std::exception& exception) {
        PostExceptionToController(MakeUnexpectedException(exception));
    }
    (void)ExchangeRunning(false);
    QMCH_LOG(Log(), LEVEL_DEBUG) << "Bootstrapper thread completed";
    // Comes last, after the running flag is cleared, so the flag is already down when the
    // controller is told.
    if (m_controller) m_controller->SetWorkerDone();
}

// In setup mode `given` replaces the stored hash, even when it is empty; otherwise it is ignored
// and a hash already held stays. If the hash is then empty, a new one is made from a fresh UUID,
// the only case that returns true.
bool Bootstrap::ResolveSessionHash(const std::string& given) {
    bool newSession = false;
    if (m_launchManager->IsSetupMode()) m_sessionHash = given;
    if (m_sessionHash.empty()) {
        m_sessionHash = MakeSessionHash(Context(m_services).NewUuidText());
        newSession = true;
        QMCH_LOG(Log(), LEVEL_INFO) << "Session hash generated. hash=" << m_sessionHash;
    } else {
        QMCH_LOG(Log(), LEVEL_INFO) << "Session hash extracted from process. hash=" << m_sessionHash;
    }
    return newSession;
}

// Tries two places: an apps folder that the program's own path runs through, accepted only with
// its flag file, and then an apps folder below the path. A forced base folder skips the search.
bool Bootstrap::DetectAppsFolder() {
    StartupContextPort& context = Context(m_services);
    if (context.IsBaseFolderForced()) return false;
    std::string path = m_locator->GetProcessFolder();
    if (path.empty()) path = m_locator->GetExecutableFolder();
    // The suffix and the flag file path are written with forward slashes, so the path is brought
    // to that form before the search.
    std::replace(path.begin(), path.end(), '\\', '/');
    if (path.size() > APPS_FOLDER_PATH_LIMIT) path.resize(APPS_FOLDER_PATH_LIMIT);

    bool appsFolder = false;
    if (const std::optional<size_t> found = FindServiceAppsFolder(path)) {
        // With "/opt/q/Apps/Quillmarch/bin" and a match at 6, the flag file is "/opt/q/.agent.db"
        // and the path is cut to 6 + 16 = 22 characters, "/opt/q/Apps/Quillmarch".
        const std::string flagFile = path.substr(0, *found) + "/" + APPS_FOLDER_FLAG_FILE;
        path.resize(*found + std::string_view(APPS_FOLDER_SUFFIX).size());
        if (Veltrane::File::GetFileType(flagFile.c_str()) == Veltrane::File::FILE_TYPE_FILE)
            appsFolder = true;
    }
    if (!appsFolder) {
        path = Veltrane::String::JoinPathString(APPS_FOLDER_SUFFIX, path.c_str());
        appsFolder = Veltrane::File::GetFileType(path.c_str()) == Veltrane::File::FILE_TYPE_DIRECTORY;
    }
    // Only local values have changed so far, so returning here leaves the mode and the base folder
    // as they were.
    if (!appsFolder) return false;

    m_appsFolderMode = true;
    context.SetBaseFolder(path);
    context.SetSessionInfo(m_sessionHash, m_appsFolderMode);
    return true;
}

// A file in the folder's place is an error at once, and a full disk throws from
// CreateSharedFolder. Other creation failures ask for an elevated restart where that can help, or
// else throw.
bool Bootstrap::CreateBaseDirectory() {
    const std::string base = m_locator->GetBaseFolder();
    const uint32_t type = Veltrane::File::GetFileType(base.c_str());
    if (type == Veltrane::File::FILE_TYPE_FILE) {
        throw BootstrapperException(ERROR_BASE_FOLDER_IS_FILE, {{"filename", base}});
    }
    if (type == Veltrane::File::FILE_TYPE_NONE && !CreateSharedFolder(base, true)) {
        // The IsElevated test keeps a copy that was already started elevated from asking for
        // elevation again and again.
        if (!m_services.environment->IsAdministrator() && m_services.security->CanElevate() &&
            !m_launchManager->IsElevated()) {
            m_analytics->ReportError(ANALYTICS_ERROR_TYPE_BOOTSTRAPPER, BASE_FOLDER_ERROR_MESSAGE, "");
            TriggerRestart(RESTART_ELEVATE);
        } else {
            throw BootstrapperException(ERROR_BASE_FOLDER_CREATE, {{"directory", base}});
        }
    }
    // Asks the disk again, because the restart branch can arrive here without a folder.
    return Veltrane::File::GetFileType(base.c_str()) == Veltrane::File::FILE_TYPE_DIRECTORY;
}

bool Bootstrap::InitializeLogging() {
    // A folder set earlier is kept; the default is derived only once.
    if (m_logsFolder.empty()) {
        m_logsFolder =
            Veltrane::String::JoinPathString(LOGS_FOLDER_NAME, m_locator->GetSetupProductFolder().c_str());
    }
    if (CheckPermissions(m_logsFolder, 0)) TriggerRestart(RESTART_ELEVATE);

    bool ready = false;
    const uint32_t type = Veltrane::File::GetFileType(m_logsFolder.c_str());
    if (type == Veltrane::File::FILE_TYPE_DIRECTORY) {
        ready = true;
    } else if (type == Veltrane::File::FILE_TYPE_NONE) {
        // Passes false so that a full disk gives a plain failure: the program can run without a
        // log file, but not without its base folder.
        ready = CreateSharedFolder(m_logsFolder, false);
    } else if (Veltrane::File::Delete(m_logsFolder.c_str())) {
        ready = CreateSharedFolder(m_logsFolder, false);
    }
    if (!ready) {
        // Goes to stderr because no log file is open yet.
        std::fprintf(stderr, "Cannot create the logs folder %s; logging to no file.\n", m_logsFolder.c_str());
        return false;
    }
    const std::string fileName =
        m_launchManager->IsSetupMode() ? SETUP_LOG_FILE_NAME : LAUNCHER_LOG_FILE_NAME;
    if (!Context(m_services).StartFileLogging(m_logsFolder, fileName)) {
        std::fprintf(stderr, "Cannot start the log file %s in %s.\n", fileName.c_str(), m_logsFolder.c_str());
        return false;
    }
    return true;
}

// A non-zero agent code takes precedence and selects the agent's code format and message; zero
// selects the setup ones. The error is logged first, so it is recorded even when there is no
// controller.
void Bootstrap::PostExceptionToController(const BootstrapperException& exception) {
    QMCH_LOG(Log(), LEVEL_ERROR) << "Posting exception to controller: " << exception;
    std::string displayCode;
    std::string message;
    if (exception.GetAgentCode() == 0) {
        displayCode = FormatBootstrapperErrorCode(exception.GetCode());
        message = GetSetupErrorMessage(exception.GetCode(), exception.GetParameters());
    } else {
        displayCode = FormatAgentErrorCode(exception.GetAgentCode());
        message = GetAgentErrorMessage(exception.GetAgentCode(), exception.GetParameters());
    }
    if (m_controller) m_controller->PostError(displayCode, message, exception.IsNative());
}

}  // namespace Bootstrapper
