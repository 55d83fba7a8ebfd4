// Default operation slots.
#include "agent/operation/Operation.h"

#include "agent/json/ValueReaders.h"
#include "foundation/log/Log.h"

namespace Agent {

// With start the first request is a POST to GetPath. Without it the operation joins work the agent
// already has, by a GET of the poll path.
Operation::Operation(std::string uid, bool start, bool keepOnAbortAll)
    : m_state(start ? OPERATION_STATE_START : OPERATION_STATE_ATTACH),
      m_uid(std::move(uid)),
      m_keepOnAbortAll(keepOnAbortAll) {}

AgentOpType Operation::GetType() {
    return AGENT_OP_UNKNOWN;
}

// The agent no longer knows the operation, so the message goes back to its prepare step and the
// operation begins from the start.
int Operation::OnNotFound() {
    m_state = OPERATION_STATE_START;
    return MESSAGE_STATE_PREPARE;
}

bool Operation::OnError(AgentEvents&, const json::Object&, int32_t) {
    return false;
}
// These reply slots do nothing by default; a kind overrides those it has a use for.
void Operation::OnStartResponse(int32_t, const json::Object&) {}
void Operation::OnAttachResponse(int32_t, const json::Object&) {}
void Operation::OnFormResponse(int32_t, const json::Object&) {}
void Operation::OnPollResponse(int32_t, const json::Object&) {}

void Operation::OnCancelResponse(int32_t, const json::Object&) {
    Reschedule(GetRerunInterval());
    Complete();
    m_flags = 0x10;
}

// Ends the run the same way as a cancel reply, with the policy back on its own interval.
bool Operation::OnLaunchFailed() {
    Reschedule(GetRerunInterval());
    Complete();
    return true;
}

void Operation::BuildStartRequest(AgentRequest& request) {
    m_body = MakeUidBody(m_uid);
    request.method = "POST";
    request.path = GetPath();
    request.SetBody(m_body);
}

// Attaching is a first poll: in the attach state GetCurrentPath gives m_pollPath.
void Operation::BuildAttachRequest(AgentRequest& request) {
    BuildPollRequest(request);
}
void Operation::BuildFormRequest(AgentRequest&) {}

void Operation::BuildPollRequest(AgentRequest& request) {
    request.method = "GET";
    request.path = GetCurrentPath();
    request.SetBody(std::string());
}

// In the cancel state GetCurrentPath gives the poll path, so the delete names the running
// operation and not the start address.
void Operation::BuildCancelRequest(AgentRequest& request) {
    request.method = "DELETE";
    request.path = GetCurrentPath();
    request.SetBody(std::string());
}

int Operation::Prepare() {
    return m_state == OPERATION_STATE_COMPLETE ? MESSAGE_STATE_DONE : MESSAGE_STATE_BUILD;
}

void Operation::Notify(AgentEvents&) {}

// Marks the abort even if Cancel returns false for an operation that is already complete.
bool Operation::Abort() {
    m_aborted = true;
    return Cancel();
}

// Sends nothing itself. It only sets the state, and the delete request belongs to a later message
// run. Returns false when there is nothing left to cancel.
bool Operation::Cancel() {
    if (m_state == OPERATION_STATE_COMPLETE) return false;
    m_state = OPERATION_STATE_CANCEL;
    return true;
}

bool Operation::CanRetry() {
    // The count is compared before it grows: with a limit of 2 the values 0, 1 and 2 pass and the
    // fourth call is refused. With m_noRetry set the count is not touched.
    if (!m_noRetry && m_retryCount++ <= m_retryLimit) return true;
    Reschedule(GetRerunInterval());
    Complete();
    return false;
}

void Operation::Complete() {
    m_state = OPERATION_STATE_COMPLETE;
}

uint32_t Operation::GetRerunInterval() {
    return RERUN_WHEN_TRIGGERED;
}

void Operation::OnRequestFailed(AgentEvents&, RequestFailure failure, int32_t status) {
    // Only this message run ends: the operation keeps its state and its policy runs again on its timetable.
    QMCH_LOG(qmch::log::GetMainSource(), qmch::log::LEVEL_WARNING)
        << "Agent request of " << GetPolicyName() << " failed: " << RequestFailureText(failure) << " (status "
        << status << ")";
}

// An operation in the start state is left alone. A complete one goes back to start, and in any
// other state its policy is just triggered early.
void Operation::Rerun() {
    if (m_state == OPERATION_STATE_START) return;
    if (m_state == OPERATION_STATE_COMPLETE) m_state = OPERATION_STATE_START;
    TriggerPolicy();
}

std::string Operation::GetCurrentPath() {
    return m_state == OPERATION_STATE_START ? GetPath() : m_pollPath;
}

// Built on first use because GetName is virtual and a constructor could not reach the derived
// version. The name is the policy's key, so uid "abc" of an install is "abc Update" in every call
// to the handler.
const std::string& Operation::GetPolicyName() {
    if (m_policyName.empty()) m_policyName = m_uid + " " + GetName();
    return m_policyName;
}

// Does nothing until a policy handler has been set.
void Operation::Reschedule(uint32_t ms) {
    if (m_handler) m_handler->Reschedule(GetPolicyName(), ms);
}

void Operation::TriggerPolicy() {
    if (m_handler) m_handler->Trigger(GetPolicyName());
}

// Paths come from agent replies, so each is checked before it can become a request path. On
// refusal the former path stays.
bool Operation::SetPollPath(const std::string& path) {
    if (!IsAgentPath(path)) {
        QMCH_LOG(qmch::log::GetMainSource(), qmch::log::LEVEL_WARNING)
            << "Ignoring an agent address that is not a local path for " << GetPolicyName();
        return false;
    }
    m_pollPath = path;
    return true;
}

// Being complete from the start, it makes Prepare end each run before a request is built.
IgnoredOperation::IgnoredOperation(std::string uid) : Operation(std::move(uid), true, true) {
    m_state = OPERATION_STATE_COMPLETE;
}

// Names must match exactly. "install" and "update" share one kind because InstallOperation handles
// both, and a name not in the table gives AGENT_OP_UNKNOWN.
AgentOpType OperationTypeFromName(const std::string& name) {
    struct Entry {
        const char* name;
        AgentOpType kind;
    };
    static constexpr Entry kNames[] = {
        {"install", AGENT_OP_INSTALL},
        {"update", AGENT_OP_INSTALL},
        {"version", AGENT_OP_VERSION},
        {"gamesession", AGENT_OP_EXECUTE},
        {"repair", AGENT_OP_REPAIR},
        {"uninstall", AGENT_OP_UNINSTALL},
        {"delinstallres", AGENT_OP_DELETE_INSTALL_RESOURCE},
        {"backfill", AGENT_OP_BACKFILL},
        {"move", AGENT_OP_MOVE},
        {"modify", AGENT_OP_MODIFY},
        {"createshortcut", AGENT_OP_CREATE_SHORTCUT},
    };
    for (const Entry& entry : kNames) {
        if (name == entry.name) return entry.kind;
    }
    return AGENT_OP_UNKNOWN;
}

// QuoteJson supplies the quotes around the value, so uid abc gives {"uid":"abc"}.
std::string MakeUidBody(const std::string& uid) {
    return "{\"uid\":" + QuoteJson(uid) + "}";
}

}  // namespace Agent
