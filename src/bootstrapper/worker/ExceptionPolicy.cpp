// The worker's exception policy: the conversion and routing tables.
#include "bootstrapper/worker/ExceptionPolicy.h"

#include "bootstrapper/errors/ErrorCodes.h"
#include "bootstrapper/worker/BootstrapState.h"
#include "foundation/log/Log.h"

namespace Bootstrapper {
namespace {

// The routing steps share the flags and lead into one another; each answers the route taken.
class Router {
public:
    // Keeps references only: the exception, the progress flags and the function must outlive the
    // router, which RouteException makes for a single call. Changes to the flags stay in the
    // worker's progress and decide how the next failure is routed.
    Router(const BootstrapperException& exception, WorkerProgress& progress,
           const std::function<bool()>& secondaryLogonAvailable)
        : m_exception(exception), m_progress(progress), m_secondaryLogonAvailable(secondaryLogonAvailable) {}

    RouteResult Fatal() const { return Fatal(m_exception); }
    // Takes the exception to end with, so that a step can report another error than the one being
    // routed, as ClientLaunchFailure does.
    static RouteResult Fatal(const BootstrapperException& exception) {
        RouteResult result;
        result.fatal = exception;
        return result;
    }
    static RouteResult Next(int32_t state) {
        RouteResult result;
        result.nextState = state;
        return result;
    }

    // Download the agent again, verified, unless it was downloaded in this run: then update ourselves.
    RouteResult ReinstallAgent() {
        // A second download in the same run is not tried; the failure moves on to the program's
        // own update.
        if (m_progress.agentDownloaded) return RetrySelfUpdate();
        m_progress.verifyAgentDownload = true;
        return Next(STATE_EXTRACT_AGENT);
    }

    RouteResult RetrySelfUpdate() {
        // The last resort before the worker ends. Once the version check is done there is nothing
        // left to try, and a disabled secondary logon is fatal at once.
        if (m_progress.versionCheckDone || m_exception.GetCode() == ERROR_SECONDARY_LOGON_DISABLED)
            return Fatal();
        m_progress.checkSetupUpdate = true;
        return Next(STATE_UPDATE_BOOTSTRAPPER);
    }

    RouteResult AgentUpdateFailure() {
        // The first failed agent update is tolerated and the run goes on to the desktop app's
        // check. The flag stays set, so a second failure leads to ReinstallAgent.
        if (m_progress.agentUpdateFailurePassed) return ReinstallAgent();
        QMCH_LOG(qmch::log::GetMainSource(), qmch::log::LEVEL_WARNING)
            << "Failed to update agent. Continuing on.";
        m_progress.agentUpdateFailurePassed = true;
        return Next(STATE_CHECK_CLIENT);
    }

    RouteResult ClientUpdateFailure() {
        // The first failed update still tries to launch the desktop app; with the flag set, later
        // failures turn to the agent instead.
        if (m_progress.clientRecoveryUsed) return AgentSideRecovery();
        m_progress.clientRecoveryUsed = true;
        return Next(STATE_LAUNCH_CLIENT);
    }

    RouteResult ClientLaunchFailure() {
        // An empty function counts as unavailable, since calling it would throw
        // std::bad_function_call.
        if (!m_secondaryLogonAvailable || !m_secondaryLogonAvailable()) {
            return Fatal(BootstrapperException(ERROR_SECONDARY_LOGON_DISABLED));
        }
        // With secondary logon available, a launch that fails before any update leads to
        // STATE_UPDATE_CLIENT. After an update, both ways below reach AgentSideRecovery, as
        // ClientUpdateFailure passes straight on when its flag is set.
        if (!m_progress.clientUpdated) return Next(STATE_UPDATE_CLIENT);
        if (m_progress.clientRecoveryUsed) return ClientUpdateFailure();
        return AgentSideRecovery();
    }

    RouteResult AgentSideRecovery() {
        // The first pass asks for an agent update with its record reset. Later passes go to
        // ReinstallAgent through AgentUpdateFailure if an agent update has already failed,
        // otherwise to the self-update.
        if (!m_progress.trackAgentUpdate) {
            m_progress.trackAgentUpdate = true;
            RouteResult result = Next(STATE_UPDATE_AGENT);
            result.resetAgentRecord = true;
            return result;
        }
        if (m_progress.agentUpdateFailurePassed) return AgentUpdateFailure();
        return RetrySelfUpdate();
    }

    RouteResult RegistrationFailure() {
        // The counter is tested before it is raised, so exactly POLICY_REGISTRATION_RETRIES
        // failures lead back to STATE_CHECK_CLIENT and the next one is fatal.
        if (m_progress.registrationRetries >= POLICY_REGISTRATION_RETRIES) return Fatal();
        ++m_progress.registrationRetries;
        return Next(STATE_CHECK_CLIENT);
    }

private:
    const BootstrapperException& m_exception;
    WorkerProgress& m_progress;
    const std::function<bool()>& m_secondaryLogonAvailable;
};

}  // namespace

// The agent's code is looked at first and the first match wins; the exception's own code counts
// only when the agent code is 0. File-in-use and install failures keep their parameters, while the
// network and launch conversions drop them.
ConversionResult ConvertException(const BootstrapperException& exception, bool launcherMode) {
    const int32_t agentCode = exception.GetAgentCode();
    if (agentCode >= AGENT_ERROR_FOLDER_FIRST && agentCode <= AGENT_ERROR_FOLDER_LAST) {
        return {CONVERSION_FATAL, exception};
    }
    if (agentCode == AGENT_ERROR_FILE_IN_USE) {
        return {CONVERSION_FATAL, BootstrapperException(ERROR_FILE_IN_USE, exception.GetParameters())};
    }
    if (agentCode >= AGENT_ERROR_NETWORK_FIRST && agentCode <= AGENT_ERROR_NETWORK_LAST) {
        return {CONVERSION_CONVERTED, BootstrapperException(ERROR_DOWNLOAD_NETWORK)};
    }
    if (agentCode == AGENT_ERROR_LAUNCH || agentCode == AGENT_ERROR_CRASH) {
        return {CONVERSION_CONVERTED, BootstrapperException(ERROR_AGENT_LAUNCH)};
    }
    if (agentCode == 0 && exception.GetCode() == ERROR_INSTALL_FAILED && launcherMode) {
        return {CONVERSION_CONVERTED,
                BootstrapperException(ERROR_INSTALL_FAILED_LAUNCHER, exception.GetParameters())};
    }
    return {CONVERSION_NONE, exception};
}

RouteResult RouteException(const BootstrapperException& exception, int32_t state, WorkerProgress& progress,
                           const std::function<bool()>& secondaryLogonAvailable) {
    Router router(exception, progress, secondaryLogonAvailable);
    // Tested before the switch, so an agent launch error without an agent code goes to
    // ReinstallAgent whatever the state: in STATE_UPDATE_CLIENT it does not use up the desktop
    // app's recovery.
    if ((exception.GetAgentCode() == 0 && exception.GetCode() == ERROR_AGENT_LAUNCH) ||
        state == STATE_CHECK_CLIENT) {
        return router.ReinstallAgent();
    }
    switch (state) {
        case STATE_UPDATE_BOOTSTRAPPER:
        case STATE_EXTRACT_AGENT:
            return router.RetrySelfUpdate();
        case STATE_UPDATE_AGENT:
            return router.AgentUpdateFailure();
        case STATE_UPDATE_CLIENT:
            return router.ClientUpdateFailure();
        case STATE_LAUNCH_CLIENT:
            return router.ClientLaunchFailure();
        case STATE_CHECK_UNREGISTERED_CLIENT:
            return router.RegistrationFailure();
        // States without a recovery step, such as STATE_START_AGENT or STATE_INSTALL_CLIENT, end
        // the worker with the exception as it came.
        default:
            return router.Fatal();
    }
}

}  // namespace Bootstrapper
