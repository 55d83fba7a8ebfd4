// The application's driver of the agent client: starts it, follows the agent's and the desktop app's
// updates and installs, registers the desktop app and has the agent launch it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/api/AgentListener.h"
#include "agent/api/AgentManager.h"
#include "bootstrapper/driver/AgentDriverEnvironment.h"
#include "bootstrapper/gui/InstallAnswersPort.h"
#include "bootstrapper/worker/ports/AgentDriverPort.h"
#include "bootstrapper/worker/ports/ProgressZone.h"
#include "foundation/lock/Lock.h"

namespace Bootstrapper {

// One process-wide impediment: agent codes 800 to 810 that the agent reports while it waits on something
// outside (another program holding files, ...). The same code held for more than 15 s ends the wait.
class ImpedimentTracker {
public:
    // `nanoseconds` is a monotonic clock.
    explicit ImpedimentTracker(std::function<int64_t()> nanoseconds);

    // Throws AgentException when `code` has been held too long; any other non-zero code is not its
    // business (the caller checks it). Code 0 clears a stored impediment and logs how long it lasted.
    void Check(int32_t code, const std::map<std::string, std::string>& details);

    static ImpedimentTracker& Process();

private:
    std::function<int64_t()> m_nanoseconds;
    std::mutex m_lock;
    int32_t m_code = 0;
    int64_t m_start = 0;
};

class AgentManager : public Agent::AgentListener,
                     public AgentDriverPort,
                     public AgentClientPort,
                     public InstallAnswersPort {
public:
    // The agent's registration status while it waits for another install to end.
    static constexpr int32_t REGISTER_PENDING_WAIT = 1008;
    static constexpr int32_t SLICE_MS = 100;
    // The launch wait gives up after this long without an answer from the agent.
    static constexpr int64_t LAUNCH_WAIT_LIMIT_MS = 120000;

    struct ProductRecordValues {
        int32_t errorCode = 0;
        std::map<std::string, std::string> errorDetails;
        int32_t pendingCode = 0;
        bool acknowledged = false;
        bool done = false;
        double progress = 0.0;
    };

    // One product's state as the listener events leave it; the event wakes the worker.
    class ProductRecord {
    public:
        ProductRecordValues Read() const;
        // Clears codes, details and flags (and the progress when asked); the event keeps its state.
        void Reset(bool clearProgress = false);
        // Applies the change under the lock, then signals the event.
        void Change(const std::function<void(ProductRecordValues&)>& change);
        // Clears the error when it still is `code`, and signals the event then.
        void ClearError(int32_t code);
        // Whether the event was signalled within the time.
        bool Wait(uint32_t milliseconds) { return m_event.Wait(milliseconds); }

    private:
        mutable std::mutex m_lock;
        ProductRecordValues m_values;
        Veltrane::Lock::Event m_event;
    };

    struct Collaborators {
        std::shared_ptr<AgentDriverEnvironment> environment;
        AgentClientMaker makeClient = MakeRealAgentClient;
        InstallContextMaker makeInstallContext;
        // The worker's quit flag, for the waits that have no controller.
        std::function<bool()> quitRequested;
        ImpedimentTracker* impediments = nullptr;  // the process's when null
        // A monotonic clock in milliseconds, for the launch wait's bound.
        std::function<int64_t()> milliseconds;
    };

    explicit AgentManager(Collaborators collaborators);
    ~AgentManager() override;
    AgentManager(const AgentManager&) = delete;
    AgentManager& operator=(const AgentManager&) = delete;

    // AgentDriverPort
    void StartAgent(int32_t transport, const std::string& sessionHash) override;
    std::string GetAgentUserId() const override;
    void TrackAgentUpdate(ControllerPort* controller) override;
    void ResetAgentRecord() override;
    void UpdateClient(ControllerPort* controller) override;
    bool IsClientUpdateActive() override;
    bool IsClientLaunchActive() override;
    void CheckClientRecordError() override;
    void RegisterClientFolder(ControllerPort* controller, const std::string& folder) override;
    void RegisterClientInstructions(ControllerPort* controller, const std::string& productCode) override;
    void InstallClient(ControllerPort* controller, const std::string& patchUrl,
                       const std::string& productCode, const std::string& locale, const std::string& region,
                       bool appsFolderMode, const std::string& tomePath) override;
    void LaunchClientToInstall() override;
    void LaunchClient() override;
    bool WaitClientEvent(uint32_t milliseconds) override;
    AgentClientPort* GetAgentClient() override;

    // AgentClientPort
    std::optional<GameRecord> GetGame(const std::string& uid) override;

    // InstallAnswersPort: the install button (UI thread) and apps-folder installs; nothing without an
    // install context.
    void FinishInstallAnswers() override;
    void SetInstallShortcut(bool shortcut) override;
    SimpleInstallContext* GetInstallContext() override;

    std::string GetSession() const;
    ProductRecordValues GetClientRecord() const { return m_clientRecord.Read(); }
    ProductRecordValues GetAgentRecord() const { return m_agentRecord.Read(); }

    // The launch options as they go to the agent.
    std::vector<std::string> BuildLaunchArguments() const;
    std::vector<std::string> BuildInstallLaunchArguments() const;

    // Appends prefix and value: trailing blanks, tabs and backslashes cut, quotes escaped.
    static void QuoteArgument(std::vector<std::string>& arguments, const std::string& prefix,
                              const std::string& value);

    // Agent::AgentListener
    void OnRegisterPending(const std::string& uid, int32_t code) override;
    void OnError(const Agent::AgentErrorData& error) override;
    void OnErrorResolved(const std::string& uid, int32_t oldCode) override;
    void OnInstallProgress(const std::string& uid,
                           Agent::Scoped<Agent::InstallProgressInfo> progress) override;
    void OnOperationStatus(const std::string& uid, Agent::AgentOpType kind,
                           Agent::OperationStatus status) override;
    void OnGameDataChanged(const std::string& uid, Agent::Scoped<Agent::GameData> data) override;
    void OnGameRemoved(const std::string& uid) override;
    void OnInstallComplete(const std::string& uid, bool newInstall) override;
    void OnClientUpdated(const std::string& uid, const std::string& version) override;

    bool IsAgentUid(const std::string& uid) const;
    bool IsClientUid(const std::string& uid) const;

private:
    void TrackProgress(ControllerPort* controller, int32_t zone, ProductRecord& record);
    void CheckImpediment(const ProductRecord& record);
    static void CheckRecordError(const ProductRecordValues& values);
    void WaitForRegistration(ControllerPort* controller, bool applyPendingRule);
    void HandleLaunchResult(const std::vector<std::string>& arguments);
    bool IsOperationActive(Agent::AgentOpType kind);
    bool QuitRequested(ControllerPort* controller) const;
    void AppendInstallContextItems(std::vector<std::string>& arguments) const;

    mutable std::mutex m_startLock;
    const std::string m_clientUid = "quillmarch";
    std::string m_session;
    std::string m_userId;
    ProductRecord m_clientRecord;
    ProductRecord m_agentRecord;
    std::atomic<int32_t> m_installSource{0};
    Collaborators m_parts;
    ImpedimentTracker& m_impediments;
    std::unique_ptr<Agent::AgentManager> m_agentClient;
    std::atomic<bool> m_hasInstallContext{false};
    mutable std::mutex m_contextLock;  // the UI thread's answers against the worker's install start
    std::unique_ptr<DriverInstallContext> m_installContext;
};

}  // namespace Bootstrapper
