// The agent client: product records, install contexts, the "Policy Handler Thread" and the routing of
// every report to the listeners.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "agent/api/AgentManager.h"
#include "agent/message/AgentEvents.h"
#include "agent/message/AgentSession.h"
#include "agent/message/SimpleMessage.h"
#include "agent/operation/InstallOperation.h"
#include "agent/operation/ProductMap.h"
#include "agent/policy/MessageDriver.h"
#include "agent/policy/PolicyHandler.h"
#include "foundation/lock/Lock.h"
#include "foundation/thread/Thread.h"

namespace Agent {

class AgentManagerImpl : public AgentManager, public AgentEvents {
public:
    explicit AgentManagerImpl(Scoped<AgentSession> server, PolicyClock& clock = SystemPolicyClock());
    ~AgentManagerImpl() override;

    // AgentManager
    void Start() override;
    void Stop() override;
    void RefreshGameList() override;
    void UpdateAgent() override;
    void UpdateGame(const std::string& uid, bool exclusive) override;
    void CancelUpdate(const std::string& uid) override;
    void AbortUpdate(const std::string& uid) override;
    void LaunchGameWithArguments(const std::string& uid, const std::vector<std::string>& arguments) override;
    void LaunchGame(const std::string& uid) override;
    void SetBackgroundDownload(const std::string& uid, bool on) override;
    void CancelBackgroundDownload(const std::string& uid) override;
    void AbortBackgroundDownload(const std::string& uid) override;
    void CheckVersion(const std::string& uid) override;
    void UninstallGame(const std::string& uid) override;
    void CreateShortcut(const std::string& uid, const std::string& title) override;
    void AbortAllOperations(const std::string& uid) override;
    void SetLocalRequest(const std::string& uid, Scoped<LocalRequestInfo> answers) override;
    void SubmitParsedData(const std::string& uid, const ParsedData& data) override;
    void SetOptInFeedback(bool on) override;
    void RegisterInstallInstructions(const std::string& product, const std::string& patchUrl,
                                     const std::string& localeHint, const std::string& regionHint,
                                     const std::string& installFolder, const std::string& uid) override;
    void RegisterInstructions(const std::string& uid, const std::string& jsonText) override;
    [[nodiscard]] bool AddInstallContext(InstallContext* context) override;
    void RemoveInstallContext(InstallContext* context) override;
    void InstallGame(const std::string& uid, const std::string& patchUrl, const std::string& product,
                     const std::string& datasetValue, const std::string& extraValue,
                     InstallType installType) override;
    Scoped<GameResource> FindGame(const std::string& uid) override;
    Scoped<GameResource> GetGame(const std::string& uid) override;
    std::string GetAgentVersion() override;
    std::string GetSession() override;
    std::string GetUserId() override;
    void SetDisabled(bool disabled) override;

    // The client's own operations, on the policy thread.
    virtual void SendSimpleRequest(const std::string& path, const std::string& body,
                                   SimpleMessage::Callback callback);
    virtual void ExpectGames(const std::vector<std::string>& uids);
    virtual void CheckGamesKnown();
    virtual void SetGameKnown(const std::string& uid);

    // Listener events are raised one at a time, also when the unreachable-agent error comes from a caller's
    // thread while the policy thread reports.
    void Notify(const Event& event) override;

    // AgentEvents: each report becomes a listener event (with snapshots of records) or a context call.
    void ReportError(const AgentErrorData& error) override;
    void ReportRegisterPending(const std::string& uid, int32_t code) override;
    void ReportErrorResolved(const std::string& uid, int32_t oldCode) override;
    void ReportProgress(const std::string& uid, Scoped<InstallProgressInfo> progress,
                        bool background) override;
    void ReportGameDataChanged(const std::string& uid, Scoped<GameData> data) override;
    void ReportPlayable(const std::string& uid) override;
    void ReportVersion(const std::string& uid, const std::string& version) override;
    void ReportFormAccepted(const std::string& uid) override;
    void ReportOperationStatus(const std::string& uid, AgentOpType kind, OperationStatus status) override;
    void ReportInstallStarted(const std::string& uid, bool newInstall) override;
    void ReportInstallComplete(const std::string& uid, const std::string& version, bool newInstall) override;
    void ReportInstallFailed(const std::string& uid, bool newInstall) override;
    void ReportWaiting(const std::string& uid) override;
    void ReportWaitingEnded(const std::string& uid) override;
    void ReportBackgroundDownloadStarted(const std::string& uid) override;
    void ReportBackgroundDownloadComplete(const std::string& uid) override;
    void ReportFormNeeded(const std::string& uid, Scoped<InstallForm> form) override;
    void ReportInstallPending(const std::string& uid) override;
    void ReportGameRemoved(const std::string& uid) override;
    void ReportGameList(const std::vector<std::string>& uids) override;
    void ReportGameStateKnown(const std::string& uid) override;

    // True on the policy thread (or inside RunTurnForTesting on the test's thread).
    bool OnPolicyThread() const;
    // One turn of the policy thread on the caller's thread; for tests that do not start the thread.
    void RunTurnForTesting();
    bool IsOptedIn() const { return m_optedIn.load(); }

private:
    static void* ThreadEntry(void* self);
    // Runs the work now on the policy thread, else queues it and wakes the thread.
    void Dispatch(Task work);
    Scoped<Operation> GetOperation(const std::string& uid, AgentOpType kind);
    void Trigger(const Scoped<Operation>& operation);
    void CancelOthersBackgroundDownloads(AgentOpType kind);
    void RestartInstall(const Scoped<Operation>& operation);
    void RefreshVersion(const std::string& uid);
    void Register(const std::string& uid, const std::string& text, bool addUid);
    // Calls the product's install context, if any, under the context lock.
    void CallContext(const std::string& uid, const std::function<void(InstallContext&)>& call);

    std::atomic<bool> m_stopRequested{false};
    std::atomic<bool> m_disabledFlag{false};
    Scoped<PolicyHandler> m_policyHandler;
    ProductMap m_products;
    Scoped<AgentSession> m_server;
    Veltrane::Thread::ThreadRecord* m_policyThread = nullptr;
    bool m_stopped = false;
    Scoped<AgentUpdateOperation> m_agentUpdate;
    std::map<std::string, InstallContext*> m_contexts;
    Veltrane::Lock::CriticalSection m_contextLock;
    TaskQueue m_tasks;
    MessageDriver m_driver;
    bool m_gamesExpected = false;
    bool m_gamesKnownRaised = false;
    std::map<std::string, bool> m_knownGames;
    std::atomic<bool> m_optedIn{false};
    Veltrane::Lock::CriticalSection m_lifecycleLock;
};

// The registration text of install instructions: "{ " members joined by ", " " }", each "name" : value.
std::string BuildInstallInstructionsText(const std::string& product, const std::string& patchUrl,
                                         const std::string& localeHint, const std::string& regionHint,
                                         const std::string& installFolder);

}  // namespace Agent
