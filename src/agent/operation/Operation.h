// Long-running work of the agent, followed request by request through the operation's own state.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "agent/api/AgentTypes.h"
#include "agent/api/Scoped.h"
#include "agent/message/AgentEvents.h"
#include "agent/message/AgentRequest.h"
#include "agent/message/BaseMessage.h"
#include "agent/policy/PolicyHandler.h"
#include "foundation/json/Elements.h"

namespace Agent {

// Operation states.
constexpr int OPERATION_STATE_START = 0;
constexpr int OPERATION_STATE_ATTACH = 1;
constexpr int OPERATION_STATE_FORM = 2;
constexpr int OPERATION_STATE_POLL = 3;
constexpr int OPERATION_STATE_COMPLETE = 5;
constexpr int OPERATION_STATE_FAILED = 6;
constexpr int OPERATION_STATE_CANCEL = 7;

// A re-run interval of -1: the policy then runs only when triggered.
constexpr uint32_t RERUN_WHEN_TRIGGERED = 0xFFFFFFFFu;

class Operation : public Veltrane::Lock::RefCounted {
public:
    // State 0 when start is true, 1 (attach to what the agent already runs) when false.
    Operation(std::string uid, bool start, bool keepOnAbortAll);

    virtual AgentOpType GetType();
    virtual std::string GetName() = 0;
    virtual std::string GetPath() = 0;
    // Answers the message state: 0, so the message starts over.
    virtual int OnNotFound();
    // True when the error is handled; otherwise the generic operation error event follows.
    virtual bool OnError(AgentEvents& events, const json::Object& reply, int32_t code);
    virtual void OnStartResponse(int32_t status, const json::Object& reply);
    virtual void OnAttachResponse(int32_t status, const json::Object& reply);
    virtual void OnFormResponse(int32_t status, const json::Object& reply);
    virtual void OnPollResponse(int32_t status, const json::Object& reply);
    virtual void OnCancelResponse(int32_t status, const json::Object& reply);
    virtual bool OnLaunchFailed();
    virtual void BuildStartRequest(AgentRequest& request);
    virtual void BuildAttachRequest(AgentRequest& request);
    virtual void BuildFormRequest(AgentRequest& request);
    virtual void BuildPollRequest(AgentRequest& request);
    virtual void BuildCancelRequest(AgentRequest& request);
    // Answers the message state: 6 (nothing to send) when complete, else 1.
    virtual int Prepare();
    virtual void Notify(AgentEvents& events);
    virtual bool Abort();
    // False when already complete; otherwise the cancel state and true.
    virtual bool Cancel();
    virtual bool CanRetry();
    virtual void Complete();
    virtual uint32_t GetRerunInterval();
    // A request the driver gave up on: logged, with no event; the operation stays as it was.
    virtual void OnRequestFailed(AgentEvents& events, RequestFailure failure, int32_t status);

    // Nothing when idle; a complete operation becomes idle; then the policy is triggered.
    void Rerun();
    std::string GetCurrentPath();
    const std::string& GetPolicyName();
    void SetPolicyHandler(Scoped<PolicyHandler> handler) { m_handler = std::move(handler); }
    void Reschedule(uint32_t ms);
    void TriggerPolicy();

    // Read from other threads (the application's); changed on the policy thread.
    int GetState() const { return m_state.load(); }
    void SetState(int state) { m_state = state; }
    const std::string& GetUid() const { return m_uid; }
    uint32_t GetFlags() const { return m_flags; }
    void ClearFlags() { m_flags = 0; }
    bool KeepOnAbortAll() const { return m_keepOnAbortAll; }
    bool IsAborted() const { return m_aborted; }
    void SetAborted(bool aborted) { m_aborted = aborted; }
    const std::string& GetPollPath() const { return m_pollPath; }
    // Only a path on the agent is taken; anything else is ignored and false.
    bool SetPollPath(const std::string& path);

protected:
    std::string m_pollPath;
    std::atomic<int> m_state;
    std::string m_uid;
    std::string m_body;
    uint32_t m_flags = 0;
    bool m_keepOnAbortAll;
    bool m_aborted = false;
    int m_retryCount = 0;
    int m_retryLimit = 1;
    bool m_noRetry = false;
    Scoped<PolicyHandler> m_handler;

private:
    std::string m_policyName;
};

// Kind 0: an agent operation the client does not follow. Made complete, so it never sends.
class IgnoredOperation : public Operation {
public:
    explicit IgnoredOperation(std::string uid);
    std::string GetName() override { return "Ignored"; }
    std::string GetPath() override { return std::string(); }
};

// The kind of an operation name in the agent's list; names compare exactly.
AgentOpType OperationTypeFromName(const std::string& name);

// Appends "{\"uid\":\"<uid>\"}" with the uid escaped as a JSON string.
std::string MakeUidBody(const std::string& uid);

}  // namespace Agent
