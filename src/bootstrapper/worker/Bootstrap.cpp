// The worker object: construction, the main loop and the state handlers.
#include "bootstrapper/worker/Bootstrap.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <utility>

#include "bootstrapper/errors/ErrorCodes.h"
#include "foundation/log/Log.h"
#include "foundation/text/Path.h"
#include "foundation/text/String.h"

namespace Bootstrapper {
namespace {

qmch::log::LogSource& Log() {
    return qmch::log::GetMainSource();
}
using qmch::log::LEVEL_DEBUG;
using qmch::log::LEVEL_ERROR;
using qmch::log::LEVEL_INFO;
using qmch::log::LEVEL_WARNING;

// Folder texts compared as the locator may write them: either separator, with or without a trailing one,
// ASCII letters without regard to case.
bool SameFolder(const std::string& a, const std::string& b) {
    // The copies are normalized, so the arguments stay as they are. "C:\Apps\" and "c:/apps"
    // compare equal; the size test keeps a lone "/" from becoming empty.
    auto normalize = [](std::string text) {
        std::replace(text.begin(), text.end(), '\\', '/');
        while (text.size() > 1 && text.back() == '/') text.pop_back();
        return text;
    };
    return Veltrane::String::EqualNoCase(normalize(a).c_str(), normalize(b).c_str());
}

// Bytes outside A to Z pass unchanged, whatever the process locale is.
std::string ToLowerAscii(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return text;
}

}  // namespace

// Builds the parts, rejects a missing one, then derives the progress flags from the launch data
// and queues the first state. The thread is not started here; StartThread does that.
Bootstrap::Bootstrap(ControllerPort* controller, BootstrapFactory& factory, WorkerServices services)
    : m_services(std::move(services)), m_controller(controller) {
    // The locator comes first because the launch manager, update handler and agent driver are
    // built with it.
    m_locator = factory.MakeLocator();
    m_launchManager = factory.MakeLaunchManager(m_locator);
    m_updateHandler = factory.MakeUpdateHandler(m_locator);
    // Receives this object while it is still under construction: the launch manager and update
    // handler exist by now, the analytics part does not.
    m_agentDriver = factory.MakeAgentDriver(*this, m_locator);
    m_analytics = factory.MakeAnalytics();
    const WorkerServices& v = m_services;
    // Checked before the first use, so the handlers need no null tests for these. The controller
    // is not in the list and may be null.
    if (!m_locator || !m_launchManager || !m_updateHandler || !m_agentDriver || !m_analytics ||
        !v.permissions || !v.security || !v.regions || !v.settings || !v.restart || !v.startup ||
        !v.strings || !v.environment) {
        throw std::invalid_argument("Bootstrap: a part or service is missing");
    }

    // Has to run before the launch flags are read below.
    m_launchManager->Initialize();

    const bool setupMode = m_launchManager->IsSetupMode();
    // A forced update or a given manifest URL asks for the check in any mode; otherwise only a
    // setup run that was not spawned does. A spawned setup copy with neither skips it.
    m_progress.checkSetupUpdate = m_launchManager->HasForceUpdate() ||
                                  !m_launchManager->GetManifestUrl().empty() ||
                                  (!m_launchManager->IsSpawned() && setupMode);
    // ExtractAgent also sets this after a download outside setup mode.
    m_progress.trackAgentUpdate = setupMode;
    m_progress.updateClientFirst = setupMode;

    m_services.strings->SelectLocale(m_locator->GetLocale());
    ErrorCodeRegistry::Build(m_services.errorTexts);
    m_services.startup->ConfigureCrashReporting(m_locator->GetAgentFolder(), BOOTSTRAPPER_BUILD);

    // Queued before any thread exists; the main loop picks it up by the transition count, whenever
    // it starts.
    SetNextState(STATE_CHECK_ENVIRONMENT);
}

// The worker must already be on its way out, by a quit request or the exiting state, or the wait
// does not end.
Bootstrap::~Bootstrap() {
    // Joined before any part is released, because the state handlers run through those parts on
    // that thread.
    if (m_workerThread) {
        (void)Veltrane::Thread::Wait(m_workerThread);  // our own thread: both succeed
        (void)Veltrane::Thread::Release(m_workerThread);
        m_workerThread = nullptr;
    }
    // Stops the agent client; the member release below then finds nothing left to delete.
    m_agentDriver.reset();
    // The personality and its factory stay until the process ends: late log statements and analytics
    // reports on other threads still ask for them.
    QMCH_LOG(Log(), LEVEL_INFO) << "Bootstrapper work completed. Shutting down.";
    ErrorCodeRegistry::Clear();
    // Last, so that the message above can still be written.
    m_services.environment->ShutdownLogging();
}

// One worker thread per object: a second call returns false and leaves the first alone. The entry
// function gets this object as its argument, so the object must outlive the thread.
bool Bootstrap::StartThread(Veltrane::Thread::EntryFunction entry) {
    if (m_workerThread) return false;
    return Veltrane::Thread::Create(m_workerThread, entry, this, "Bootstrapper");
}

// Requests the next state; the handler runs later from the main loop. Writes made before the loop
// looks again merge and the last one wins, which CheckAgent uses to override its default.
void Bootstrap::SetNextState(int32_t state) {
    {
        std::lock_guard<std::mutex> guard(m_transitionLock);
        m_nextState.store(state);
        // The count, not the state's value, marks a transition, so asking for the same state again
        // runs its handler again.
        ++m_transitionCount;
    }
    m_transitionSignal.notify_all();
}

// Returns at once when the count already differs from `seen`, so a state set while a handler was
// running is not lost. False means the slice passed without a new state.
bool Bootstrap::WaitForTransition(uint64_t& seen, int32_t& state) {
    std::unique_lock<std::mutex> guard(m_transitionLock);
    // The slice bounds how late a quit flag set without a state write is noticed.
    if (!m_transitionSignal.wait_for(guard, std::chrono::milliseconds(AGENT_EVENT_WAIT_MS),
                                     [&] { return m_transitionCount != seen; })) {
        return false;
    }
    // Count and state are taken under the same lock that SetNextState holds, so they belong
    // together.
    seen = m_transitionCount;
    state = m_nextState.load();
    return true;
}

bool Bootstrap::IsQuitRequested() const {
    // Without a controller nobody can ask to quit.
    return m_controller && m_controller->IsQuitRequested();
}

// Runs one handler per transition until a quit or the exiting state. Handlers do not call each
// other; they name the successor through SetNextState.
void Bootstrap::MainLoop() {
    QMCH_LOG(Log(), LEVEL_DEBUG) << "Entering main loop.";
    uint64_t seen = 0;
    for (;;) {
        if (IsQuitRequested()) return;
        int32_t state = STATE_INVALID_PROGRESS_STATE;
        // An empty slice goes back to the quit test above.
        if (!WaitForTransition(seen, state)) continue;
        m_currentState.store(state);
        {
            // The name is shared beyond this object, so it is changed only under its own lock.
            std::lock_guard<std::mutex> guard(CurrentStateNameLock);
            CurrentStateName = GetStateName(state);
        }
        QMCH_LOG(Log(), LEVEL_INFO) << "Bootstrapper State: " << GetStateName(state);
        if (state == STATE_EXITING) return;
        if (state < STATE_CHECK_ENVIRONMENT || state > STATE_TRIGGER_RESTART) {
            // Thrown outside the try block, so it leaves the loop and reaches the code that runs
            // the thread.
            throw std::runtime_error(std::string("Invalid transition to state: ") + GetStateName(state));
        }
        // BootstrapperException alone is handled here; other exceptions from a handler end the
        // loop like an invalid state does.
        try {
            RunState(state);
        } catch (const BootstrapperException& exception) {
            HandleException(exception);
        }
    }
}

void Bootstrap::RunState(int32_t state) {
    switch (state) {
        case STATE_CHECK_ENVIRONMENT:
            return CheckEnvironment();
        case STATE_UPDATE_BOOTSTRAPPER:
            return UpdateBootstrapper();
        case STATE_EXTRACT_AGENT:
            return ExtractAgent();
        case STATE_START_AGENT:
            return StartAgent();
        case STATE_CHECK_AGENT:
            return CheckAgent();
        case STATE_UPDATE_AGENT:
            return UpdateAgent();
        case STATE_CHECK_CLIENT:
            return CheckClient();
        case STATE_UPDATE_CLIENT:
            return UpdateClient();
        case STATE_LAUNCH_CLIENT:
            return LaunchClient();
        case STATE_CHECK_UNREGISTERED_CLIENT:
            return CheckUnregisteredClient();
        case STATE_INSTALL_CLIENT:
            return InstallClient();
        case STATE_TRIGGER_RESTART:
            return Restart();
        default:
            return;
    }
}

// The reason is stored before the state is requested, so it is in place when the restart state
// runs.
void Bootstrap::TriggerRestart(int32_t reason) {
    QMCH_LOG(Log(), LEVEL_DEBUG) << "Restart triggered with reason: " << GetRestartReasonName(reason);
    m_restartReason = reason;
    SetNextState(STATE_TRIGGER_RESTART);
}

// True means that a restart with elevation is needed, not that the path is in order. False covers
// both a successful repair and a failure that elevation would not cure.
bool Bootstrap::CheckPermissions(const std::string& path, int32_t depth) {
    if (m_services.permissions->RepairPermissionsTree(path, depth, m_launchManager->IsElevated()))
        return false;
    // An administrator, an already elevated run or a user who cannot elevate gains nothing from a
    // restart; the failure is logged and the run goes on.
    if (m_services.environment->IsAdministrator() || !m_services.security->CanElevate() ||
        m_launchManager->IsElevated()) {
        QMCH_LOG(Log(), LEVEL_WARNING) << "Failed to repair file/folder permissions: path=" << path;
        return false;
    }
    QMCH_LOG(Log(), LEVEL_WARNING) << "Permissions problem detected for path and elevation is required. path="
                                   << path;
    return true;
}

void Bootstrap::CheckEnvironment() {
    const LaunchPort& launch = *m_launchManager;
    // Only a first-hand setup start looks for other instances. A spawned or elevated copy is
    // exempt, since the process that started it may still be running.
    if (!launch.IsSpawned() && !launch.IsElevated() && launch.IsSetupMode() && !launch.IsSuperstrapper()) {
        const std::optional<int32_t> others =
            m_services.environment->CountOtherInstances(m_locator->GetExecutableName());
        // No value means that counting failed, which is different from 0 others; the run then ends
        // without an error.
        if (!others) {
            QMCH_LOG(Log(), LEVEL_ERROR)
                << "Failed to check if another instance of bootstrapper is running. Shutting down...";
            SetNextState(STATE_EXITING);
            return;
        }
        if (*others >= 1) {
            QMCH_LOG(Log(), LEVEL_WARNING) << "Another instance of bootstrapper is running. Shutting down...";
            // Requested before the throw, so the exit is already queued when the exception reaches
            // the main loop. Apps-folder mode leaves quietly.
            SetNextState(STATE_EXITING);
            if (m_appsFolderMode) return;
            throw BootstrapperException(ERROR_ANOTHER_INSTANCE);
        }
    }

    bool elevationRequired = false;
    for (const PermissionCheckPath& entry : m_locator->GetPermissionCheckPaths()) {
        QMCH_LOG(Log(), LEVEL_DEBUG) << "Checking permissions on path: " << entry.path
                                     << " depth=" << entry.depth;
        if (CheckPermissions(entry.path, entry.depth)) {
            elevationRequired = true;
            // One elevated restart serves all paths, so the first that needs it settles the
            // question.
            break;
        }
    }

    if (!launch.IsSpawned() && launch.IsSetupMode()) {
        // Such a setup run needs administrator rights even when the paths were in order, so this
        // comes before the path result is used.
        if (!m_services.environment->IsAdministrator()) {
            TriggerRestart(RESTART_ELEVATE);
            return;
        }
        QMCH_LOG(Log(), LEVEL_DEBUG) << "Elevation is unnecessary. The current user is an administrator.";
    }

    if (elevationRequired) {
        TriggerRestart(RESTART_ELEVATE);
    } else {
        SetNextState(STATE_UPDATE_BOOTSTRAPPER);
    }
}

// Checks for and installs a newer setup program when asked to, then compares builds to decide
// whether this program carries on or hands over to the setup copy.
void Bootstrap::UpdateBootstrapper() {
    UpdatePort& update = *m_updateHandler;
    if (m_progress.checkSetupUpdate) {
        // Tells ExtractAgent that the remote versions were already requested, sparing a second
        // query.
        m_progress.versionCheckDone = true;
        QMCH_LOG(Log(), LEVEL_DEBUG) << "Checking patch service for bootstrapper updates.";
        update.FetchRemoteVersions(m_launchManager->GetManifestUrl(), m_launchManager->GetLatestVersion());
        if (update.IsSetupUpdateNeeded()) {
            // The running program lies in the folder to be replaced, so it has to continue from
            // elsewhere before the files can be exchanged.
            if (SameFolder(m_locator->GetExecutableFolder(), m_locator->GetSetupProductFolder())) {
                QMCH_LOG(Log(), LEVEL_INFO)
                    << "We need to patch the version that is running. Restarting from another location...";
                TriggerRestart(RESTART_RUN_ORIGINAL);
                return;
            }
            if (!update.ReplaceSetup()) {
                // The download stops when the user quits: the run ends without an error.
                if (IsQuitRequested()) {
                    QMCH_LOG(Log(), LEVEL_INFO) << "Setup replacement stopped by quit.";
                    return;
                }
                // Nothing new is in place: no self-patch to report, and the forced update stays pending.
                QMCH_LOG(Log(), LEVEL_ERROR) << "Failed to replace the setup program.";
                throw BootstrapperException(ERROR_SETUP_EXTRACT);
            }
            const VersionNumbers version = update.ReadFileVersion(m_locator->GetSetupExecutablePath());
            m_analytics->ReportSelfPatch(update.GetManifestUrl(), version.parts[3]);
            // Reached only after a successful replacement, so a failed one keeps the forced update
            // pending.
            m_launchManager->ClearForceUpdate();
        } else {
            QMCH_LOG(Log(), LEVEL_INFO) << "We are currently up to date.";
        }
    }
    // The remote build is 0 until a fetch fills it, so without a check the installed build
    // decides.
    const int32_t highest = std::max(update.GetInstalledSetupBuild(), update.GetRemoteSetupBuild());
    // Equal builds carry on here. With own build 100, a highest of 100 extracts the agent and 101
    // restarts into the setup program.
    if (highest < BOOTSTRAPPER_BUILD + 1) {
        SetNextState(STATE_EXTRACT_AGENT);
    } else {
        TriggerRestart(RESTART_RUN_SETUP);
    }
}

// Downloads the agent when it is missing, or when it is outdated in setup mode, then makes sure
// that nothing hinders its start.
void Bootstrap::ExtractAgent() {
    UpdatePort& update = *m_updateHandler;
    // Both are needed: an executable with a readable version, and a build folder; the locator
    // gives 0 when it finds no such folder.
    const bool present = update.ReadFileVersion(m_locator->GetAgentExecutablePath()).IsRead() &&
                         m_locator->GetHighestInstalledBuild() != 0;
    bool download = false;
    if (present) {
        // Outside setup mode an agent that is present is used whatever its age.
        if (m_launchManager->IsSetupMode() && update.IsAgentUpdateNeeded()) {
            QMCH_LOG(Log(), LEVEL_INFO)
                << "The installed agent is older than the one remotely available. Will download Agent.";
            download = true;
        }
    } else {
        QMCH_LOG(Log(), LEVEL_INFO) << "Agent is missing. Will download Agent.";
        download = true;
    }
    if (download) {
        // UpdateBootstrapper fetches only when the setup check was wanted; otherwise the agent's
        // remote build and manifest are still unknown at this point.
        if (!m_progress.versionCheckDone) {
            QMCH_LOG(Log(), LEVEL_DEBUG) << "Checking patch service for agent updates.";
            update.FetchRemoteVersions(m_launchManager->GetManifestUrl(),
                                       m_launchManager->GetLatestVersion());
        }
        m_progress.agentDownloaded = update.InstallAgent(m_progress.verifyAgentDownload);
        m_progress.trackAgentUpdate = true;
    }
    // Elevation is tried only when it could change the outcome. With administrator rights or after
    // an elevated restart the run goes on, which also prevents restarting in a circle.
    if (!m_services.security->RemoveDebuggerHijack() && !m_services.environment->IsAdministrator() &&
        !m_launchManager->IsElevated()) {
        QMCH_LOG(Log(), LEVEL_INFO) << "Elevation required: Restarting to fix Image File Execution options.";
        TriggerRestart(RESTART_ELEVATE);
        return;
    }
    SetNextState(STATE_START_AGENT);
}

void Bootstrap::StartAgent() {
    m_agentDriver->StartAgent(m_launchManager->GetTransport(), m_sessionHash);
    // Not reached when the start throws; the exception goes to the main loop instead.
    SetNextState(STATE_CHECK_AGENT);
}

void Bootstrap::CheckAgent() {
    // The normal successor is set first; the exiting state below replaces it before the main loop
    // looks again.
    SetNextState(STATE_UPDATE_AGENT);
    const std::string agentUser = m_agentDriver->GetAgentUserId();
    // An unknown user, given as empty text, is accepted like a matching one.
    if (agentUser.empty() || agentUser == m_services.security->GetProcessUserSid()) return;
    QMCH_LOG(Log(), LEVEL_WARNING)
        << "Agent is running as another user. We can't safely perform work with agent. Shutting down...";
    SetNextState(STATE_EXITING);
    if (!m_appsFolderMode) throw BootstrapperException(ERROR_AGENT_OTHER_USER);
}

void Bootstrap::UpdateAgent() {
    if (m_progress.trackAgentUpdate && !m_progress.agentUpdateTracked) {
        // Set before the call, so a second pass through this state does not track again, even when
        // the first attempt threw.
        m_progress.agentUpdateTracked = true;
        m_agentDriver->TrackAgentUpdate(m_controller);
    }
    SetNextState(STATE_CHECK_CLIENT);
}

// Registration comes first, installation second: an unregistered client goes through registration
// and back to CheckClient, and if it is still not installed the flag now leads to InstallClient.
void Bootstrap::GoToRegistrationOrInstall() {
    SetNextState(m_progress.clientRegistered ? STATE_INSTALL_CLIENT : STATE_CHECK_UNREGISTERED_CLIENT);
}

// Waits until the agent knows the client's state, then picks the next step: register or install,
// follow a running update or launch, or start one.
void Bootstrap::CheckClient() {
    AgentClientPort* client = m_agentDriver->GetAgentClient();
    std::optional<GameRecord> record = client ? client->GetGame(CLIENT_PRODUCT_UID) : std::nullopt;
    // No agent client and no record for the product are treated alike.
    if (!record) return GoToRegistrationOrInstall();

    // The record is read again after every wake: the agent client hands out snapshots.
    const int64_t deadline = m_services.environment->GetMonotonicMilliseconds() + CHECK_CLIENT_TIMEOUT_MS;
    for (;;) {
        if (IsQuitRequested()) return;
        // An open register operation means that the record is still being filled, so its installed
        // flag is not yet used.
        if (record->stateKnown && !record->HasOpenOperation(AGENT_OPERATION_REGISTER)) break;
        // Measured on the monotonic clock, so changes to the system time do not shift it. It is
        // tested between waits and can be overrun by about one wait slice.
        if (m_services.environment->GetMonotonicMilliseconds() >= deadline) {
            QMCH_LOG(Log(), LEVEL_ERROR)
                << "Timed out waiting for the agent to report the state of the client.";
            throw BootstrapperException(ERROR_AGENT_LAUNCH);
        }
        // The client's error is looked at only after an event, before the fresh snapshot is read.
        if (m_agentDriver->WaitClientEvent(AGENT_EVENT_WAIT_MS)) m_agentDriver->CheckClientRecordError();
        record = client->GetGame(CLIENT_PRODUCT_UID);
        if (!record) return GoToRegistrationOrInstall();
    }

    if (!record->installed) return GoToRegistrationOrInstall();
    // A running update goes before a running launch, and both before the worker's own preference.
    if (m_agentDriver->IsClientUpdateActive()) {
        QMCH_LOG(Log(), LEVEL_DEBUG)
            << "An update is in progress. Transitioning to update state to track the update.";
        SetNextState(STATE_UPDATE_CLIENT);
    } else if (m_agentDriver->IsClientLaunchActive()) {
        SetNextState(STATE_LAUNCH_CLIENT);
    } else {
        // Setup runs update first; other runs go straight to the launch.
        SetNextState(m_progress.updateClientFirst ? STATE_UPDATE_CLIENT : STATE_LAUNCH_CLIENT);
    }
}

void Bootstrap::UpdateClient() {
    if (!m_progress.clientUpdated) {
        // Set before the call, so coming back here, for instance after InstallClient, does not
        // start a second update even if the first one threw.
        m_progress.clientUpdated = true;
        m_agentDriver->UpdateClient(m_controller);
    } else {
        QMCH_LOG(Log(), LEVEL_DEBUG) << "Already updated client. Skipping update";
    }
    SetNextState(STATE_LAUNCH_CLIENT);
}

void Bootstrap::LaunchClient() {
    if (m_controller) m_controller->SetProgress(CONTROLLER_ZONE_DONE, 0.0);
    if (m_launchManager->IsSetupMode() && !m_launchManager->IsSuperstrapper()) {
        m_agentDriver->LaunchClientToInstall();
    } else {
        m_agentDriver->LaunchClient();
    }
    // Full progress is shown only when the launch call returned without an exception.
    if (m_controller) m_controller->SetProgress(CONTROLLER_ZONE_DONE, 1.0);
    SetNextState(STATE_EXITING);
}

// Registers the client by folder when one is known, otherwise by product code. Setup mode leaves
// the folder empty and so takes the second way.
void Bootstrap::CheckUnregisteredClient() {
    std::string folder;
    if (!m_launchManager->IsSetupMode()) {
        if (m_appsFolderMode) {
            // A folder given at launch wins; without one the client folder below the locator's
            // base folder is used.
            folder = m_launchManager->GetClientDir();
            if (folder.empty()) {
                folder =
                    Veltrane::String::JoinPathString(CLIENT_FOLDER_NAME, m_locator->GetBaseFolder().c_str());
            }
        } else if (m_services.settings->IsQuelthTool()) {
            folder = m_locator->GetProcessFolder();
            if (folder.empty()) folder = m_locator->GetExecutableFolder();
        }
    }
    if (!folder.empty()) {
        m_agentDriver->RegisterClientFolder(m_controller, folder);
    } else {
        m_agentDriver->RegisterClientInstructions(m_controller, m_services.settings->GetClientProductCode());
    }
    // Set only after the registration call returned, so one that threw is not taken as done.
    // CheckClient then reads the record anew.
    m_progress.clientRegistered = true;
    SetNextState(STATE_CHECK_CLIENT);
}

void Bootstrap::InstallClient() {
    const std::string locale = m_locator->GetLocale();
    // The region is passed on in lower case: "EU" becomes "eu".
    const std::string region = ToLowerAscii(m_services.regions->GetRegionForLocale(locale));
    std::string tomePath;
    // Stays empty when the setup archive carries no client files.
    if (m_locator->SetupArchiveHasClientFiles()) tomePath = m_locator->GetSetupArchiveName();
    m_agentDriver->InstallClient(m_controller, m_locator->GetPatchUrl(),
                                 m_services.settings->GetClientProductCode(), locale, region,
                                 m_appsFolderMode, tomePath);
    // The update state comes next, where UpdateClient runs unless it already did.
    SetNextState(STATE_UPDATE_CLIENT);
}

void Bootstrap::Restart() {
    // The service gets the worker itself; this handler requests no further state of its own.
    m_services.restart->Restart(*this);
}

}  // namespace Bootstrapper
