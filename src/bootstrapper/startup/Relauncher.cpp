// The relaunch for every restart reason.
#include "bootstrapper/startup/Relauncher.h"

#include <sstream>
#include <stdexcept>

#include "bootstrapper/errors/ErrorCodes.h"
#include "bootstrapper/launch/CommandLineOption.h"
#include "bootstrapper/launch/LaunchManager.h"
#include "bootstrapper/worker/Bootstrap.h"
#include "foundation/log/Log.h"

namespace Bootstrapper {
namespace {

// Starts the program again for the worker's restart reason. Restart adds what the new process
// needs to the start-up context's options, chooses the path and whether to elevate, and hands over
// to Respawn, which turns the options into arguments and calls the launch function. A successful
// launch moves the worker to the exiting state, and a failed one becomes an exception with an
// error code. The options belong to the shared context, so arguments set in Restart reach Respawn
// without being passed along.
StartupContextPort& Context(Bootstrap& worker) {
    StartupContextPort* context = worker.GetServices().startupContext;
    if (!context) throw std::invalid_argument("Relauncher: no start-up context");
    return *context;
}

// The process path has priority; the locator's executable path is used only when that one is
// empty.
std::string ProcessOrExecutablePath(const StartupContextPort& context) {
    std::string path = context.GetProcessPath();
    return path.empty() ? context.GetLocatorExecutablePath() : path;
}

}  // namespace

// An empty `launch` selects the real process launch; a given function takes its place and receives
// the same path and options.
Relauncher::Relauncher(LaunchFunction launch) : m_launch(std::move(launch)) {
    if (!m_launch) {
        m_launch = [](const std::string& path, const Veltrane::Process::LaunchOptions& options) {
            return Veltrane::Process::Launch(path.c_str(), options);
        };
    }
}

// A list of what may pass: an option not named here, or not recognized, is left out of the
// elevated copy's command line. A new option that the elevated copy needs must be added here.
bool Relauncher::PassesToElevatedCopy(const std::string& key) {
    switch (FindCommandLineOption(key)) {
        case OPTION_TOMEPATH:
        case OPTION_MEDIADIR:
        case OPTION_ELEVATED:
        case OPTION_ERROR:
        case OPTION_AGENTERROR:
        case OPTION_FIXPERMISSIONS:
        case OPTION_FORCEUPDATE:
        case OPTION_TRANSPORT:
        case OPTION_LANG:
        case OPTION_LOCALE:
        case OPTION_SESSION:
        case OPTION_METADATA:
        case OPTION_PRODUCTTYPE:
        case OPTION_MODE:
        case OPTION_CRASHDELAY:
        case OPTION_GAMEPATH:
        case OPTION_GAME:
            return true;
        default:
            return false;
    }
}

void Relauncher::Restart(Bootstrap& worker) {
    StartupContextPort& context = Context(worker);
    LocatorPort& locator = worker.GetLocator();
    if (context.DetectMedia()) {
        context.SetArgumentIfAbsent(OPTION_TOMEPATH, context.GetDiscTomePath());
        context.SetArgumentIfAbsent(OPTION_MEDIADIR, context.GetMediaDir());
    }
    // An empty session hash or empty start-up data adds no option at all, rather than one with an
    // empty value.
    if (!worker.GetSessionHash().empty())
        context.SetArgumentIfAbsent(OPTION_SESSION, worker.GetSessionHash());
    if (!worker.GetStartupData().empty())
        context.SetArgumentIfAbsent(OPTION_METADATA, worker.GetStartupData());

    const WorkerServices& services = worker.GetServices();
    std::string path;
    bool elevate = false;
    switch (worker.GetRestartReason()) {
        case RESTART_RUN_SETUP:
            path = locator.GetSetupExecutablePath();
            context.SetArgumentIfAbsent(OPTION_PROCESSPATH, ProcessOrExecutablePath(context));
            context.SetArgumentIfAbsent(OPTION_LOCALE, locator.GetLocale());
            break;
        case RESTART_RUN_ORIGINAL:
            path = ProcessOrExecutablePath(context);
            context.SetArgumentIfAbsent(OPTION_MFILURL, worker.GetUpdateHandler().GetManifestUrl());
            context.SetArgumentIfAbsent(OPTION_LATESTVERSION,
                                        std::to_string(worker.GetUpdateHandler().GetRemoteSetupBuild()));
            break;
        case RESTART_ELEVATE:
            // Elevating is pointless when this process is already elevated and impossible when it
            // cannot elevate, so no launch is tried and only the error is chosen. A disabled
            // secondary logon is reported ahead of the missing administrator rights.
            if (worker.GetLaunchManager().IsElevated() || !services.security->CanElevate()) {
                if (!services.security->IsSecondaryLogonAvailable()) {
                    throw BootstrapperException(ERROR_SECONDARY_LOGON_DISABLED);
                }
                throw BootstrapperException(services.settings->IsQuelthTool() ? ERROR_ADMIN_INSTALL_REQUIRED
                                                                              : ERROR_ADMIN_REQUIRED);
            }
            // The controller may be absent. It is told to stay hidden before the launch, not after
            // it has succeeded.
            if (worker.GetController()) worker.GetController()->SetKeepHidden();
            path = context.GetLocatorExecutablePath();
            elevate = true;
            break;
        default:
            break;
    }

    // The state changes only after a successful launch; otherwise this process would exit with no
    // successor running.
    if (Respawn(worker, path, elevate)) {
        worker.SetNextState(STATE_EXITING);
        return;
    }
    // A launch without elevation fails with the general error and never asks the security service.
    // The secondary logon is blamed only when elevation was wanted and that service is not
    // available.
    if (!elevate || services.security->IsSecondaryLogonAvailable()) {
        throw BootstrapperException(ERROR_RESTART_FAILED);
    }
    throw BootstrapperException(ERROR_SECONDARY_LOGON_DISABLED);
}

// Returns the launch function's result and leaves it to Restart to choose the error for a failure.
bool Relauncher::Respawn(Bootstrap& worker, const std::string& path, bool elevate) {
    StartupContextPort& context = Context(worker);
    Veltrane::Process::LaunchOptions options;
    if (elevate) {
        // Set before the options are walked below, so that it is among them; PassesToElevatedCopy
        // lets it through, as it does the mode.
        context.SetArgumentIfAbsent(OPTION_ELEVATED, "");
        options.mode = Veltrane::Process::LAUNCH_MODE_ELEVATED;
    }
    context.SetArgumentIfAbsent(OPTION_MODE, worker.GetLaunchManager().IsSetupMode() ? "setup" : "launcher");
    for (const auto& [key, value] : context.GetOptions()) {
        // The filter applies only to an elevated launch; a plain restart passes on every option of
        // the context.
        if (elevate && !PassesToElevatedCopy(key)) continue;
        LaunchManager::FormatArgument(options.arguments, key, value);
    }

    // Builds a log text with numbered words, such as {[0]=a, [1]=b}, so that the bounds of each
    // argument stay visible even when it contains blanks.
    std::ostringstream words;
    words << "{";
    for (size_t i = 0; i < options.arguments.size(); ++i) {
        words << (i ? ", " : "") << "[" << i << "]=" << options.arguments[i];
    }
    words << "}";
    QMCH_LOG(qmch::log::GetMainSource(), qmch::log::LEVEL_INFO)
        << "Respawning bootstrapper: path=" << path << " elevate=" << (elevate ? 1 : 0)
        << " arguments=" << words.str();
    return m_launch(path, options);
}

}  // namespace Bootstrapper
