// The worker object: the state machine that takes the machine from a fresh start to a launched desktop app.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "bootstrapper/errors/BootstrapperException.h"
#include "bootstrapper/worker/BootstrapFactory.h"
#include "bootstrapper/worker/BootstrapState.h"
#include "bootstrapper/worker/ExceptionPolicy.h"
#include "bootstrapper/worker/ports/ControllerPort.h"
#include "foundation/thread/Thread.h"
#include "foundation/util/ProgramVersion.h"

namespace Bootstrapper {

// The program's own build; a setup copy of a higher build takes over from this one.
constexpr int32_t BOOTSTRAPPER_BUILD = Veltrane::Version::kProgramBuild;
// The desktop app's uid with the agent.
constexpr const char* CLIENT_PRODUCT_UID = "quillmarch";
// The desktop app's folder under the base folder in apps-folder mode.
constexpr const char* CLIENT_FOLDER_NAME = "Quillmarch";
// How long STATE_CHECK_CLIENT waits for the agent to know the desktop app's state.
constexpr int64_t CHECK_CLIENT_TIMEOUT_MS = 5 * 60 * 1000;
// The slice of every wait on the agent driver's events.
constexpr uint32_t AGENT_EVENT_WAIT_MS = 100;

// The worker object. The GUI controller makes one; the worker thread "Bootstrapper" runs its main loop.
// Every handler runs on the worker thread; the controller writes the next state and reads `running`.
class Bootstrap {
public:
    // Makes the parts in order (locator, launch manager, update handler, agent driver, analytics), parses
    // the command line, selects the string table's locale, builds the error-code registry and configures
    // crash reporting. The controller and the services must outlive the worker; a missing part or service
    // (other than the error texts) is std::invalid_argument.
    Bootstrap(ControllerPort* controller, BootstrapFactory& factory, WorkerServices services);
    // Waits for the worker thread, stops the agent driver, clears the error-code registry and stops logging.
    ~Bootstrap();
    Bootstrap(const Bootstrap&) = delete;
    Bootstrap& operator=(const Bootstrap&) = delete;

    static const char* GetStateName(int32_t state) { return Bootstrapper::GetStateName(state); }

    // Starts the worker thread "Bootstrapper" on entry(this); false when it cannot be started.
    [[nodiscard]] bool StartThread(Veltrane::Thread::EntryFunction entry);

    // The worker thread's procedure: start-up, the main loop, then the worker-done flag. Every
    // BootstrapperException, and every other standard exception as setup code 2000, goes to the controller.
    void ThreadMain();
    // The thread entry for StartThread: runs ThreadMain of the worker it is given.
    static void* ThreadEntry(void* worker);

    // Settles the session hash from the start-up data's session (taken in setup mode only) or a new one;
    // true when a new one was made.
    bool ResolveSessionHash(const std::string& given);
    // Whether the program runs from a shared apps folder; then the base folder becomes that folder.
    bool DetectAppsFolder();
    // Creates the base folder; answers whether it is a folder now.
    bool CreateBaseDirectory();
    // The logs folder under the setup product folder and the log file in it; false when logging to a file
    // could not be started (said on standard error, the run goes on).
    bool InitializeLogging();
    // Hands the exception's display code, message and native flag to the controller.
    void PostExceptionToController(const BootstrapperException& exception);

    // Runs the states until STATE_EXITING or the controller's quit flag. Throws std::runtime_error for a
    // state outside 0 to 12 and the BootstrapperException with which the exception policy ends the worker.
    void MainLoop();

    // Stores the reason and makes STATE_TRIGGER_RESTART the next state.
    void TriggerRestart(int32_t reason);

    // The exception policy for an exception a state handler threw: writes the recovery state, or throws.
    void HandleException(const BootstrapperException& exception);

    // Whether the folder's permissions need an elevated relaunch (after repairing what can be repaired).
    bool CheckPermissions(const std::string& path, int32_t depth);

    // The state handlers.
    void CheckEnvironment();
    void UpdateBootstrapper();
    void ExtractAgent();
    void StartAgent();
    void CheckAgent();
    void UpdateAgent();
    void CheckClient();
    void UpdateClient();
    void LaunchClient();
    void CheckUnregisteredClient();
    void InstallClient();
    void Restart();

    // Next state: written by handlers, the policy and the controller (STATE_EXITING during shut-down);
    // each write wakes the main loop, also when it names the current state again.
    void SetNextState(int32_t state);
    int32_t GetNextState() const { return m_nextState.load(); }
    int32_t GetCurrentState() const { return m_currentState.load(); }
    int32_t GetRestartReason() const { return m_restartReason; }

    // True while the thread procedure runs; the exchange answers the previous value.
    bool ExchangeRunning(bool running) { return m_running.exchange(running); }
    bool IsRunning() const { return m_running.load(); }

    LaunchPort& GetLaunchManager() { return *m_launchManager; }
    LocatorPort& GetLocator() { return *m_locator; }
    UpdatePort& GetUpdateHandler() { return *m_updateHandler; }
    AgentDriverPort* GetAgentDriver() { return m_agentDriver.get(); }
    AnalyticsPort& GetAnalytics() { return *m_analytics; }
    ControllerPort* GetController() { return m_controller; }
    const WorkerServices& GetServices() const { return m_services; }

    // The once-only flags and counters (worker thread only).
    WorkerProgress& GetProgress() { return m_progress; }
    const WorkerProgress& GetProgress() const { return m_progress; }

    const std::string& GetLogsFolder() const { return m_logsFolder; }
    void SetLogsFolder(const std::string& folder) { m_logsFolder = folder; }
    const std::string& GetSessionHash() const { return m_sessionHash; }
    void SetSessionHash(const std::string& hash) { m_sessionHash = hash; }
    const std::string& GetStartupData() const { return m_startupData; }
    void SetStartupData(const std::string& data) { m_startupData = data; }
    bool IsAppsFolderMode() const { return m_appsFolderMode; }
    void SetAppsFolderMode(bool appsFolderMode) { m_appsFolderMode = appsFolderMode; }

private:
    bool IsQuitRequested() const;
    // Waits up to one slice for a write of the next state not seen yet; true with that state.
    bool WaitForTransition(uint64_t& seen, int32_t& state);
    void RunState(int32_t state);
    // STATE_CHECK_CLIENT's destination when the desktop app is not installed.
    void GoToRegistrationOrInstall();

    WorkerServices m_services;
    std::shared_ptr<LaunchPort> m_launchManager;
    std::shared_ptr<LocatorPort> m_locator;
    std::unique_ptr<UpdatePort> m_updateHandler;
    std::unique_ptr<AgentDriverPort> m_agentDriver;
    std::shared_ptr<AnalyticsPort> m_analytics;
    ControllerPort* m_controller;
    std::atomic<int32_t> m_currentState{STATE_INVALID_PROGRESS_STATE};
    std::atomic<int32_t> m_nextState{STATE_INVALID_PROGRESS_STATE};
    int32_t m_restartReason = RESTART_RUN_SETUP;
    WorkerProgress m_progress;
    std::string m_logsFolder;
    std::string m_sessionHash;
    std::string m_startupData;
    bool m_appsFolderMode = false;
    Veltrane::Thread::ThreadRecord* m_workerThread = nullptr;
    std::atomic<bool> m_running{false};

    // Writes of the next state, counted so the main loop sleeps until one arrives.
    std::mutex m_transitionLock;
    std::condition_variable m_transitionSignal;
    uint64_t m_transitionCount = 0;
};

}  // namespace Bootstrapper
