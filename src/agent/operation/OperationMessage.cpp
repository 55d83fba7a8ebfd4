// Forwarding of message slots to the operation, and the operation error event.
#include "agent/operation/OperationMessage.h"

#include "agent/json/ValueReaders.h"
#include "foundation/json/MemberReaders.h"

namespace Agent {

// Adapts one operation to the message driver: the operation's state picks the request builder and
// the reply handler, while m_state tells the driver what comes next. Prepare clears the flags and
// decides whether anything is sent. A reply handler sets flags for what it changed, and those
// flags lead on to Notify, where the operation reports its events. Error replies are offered to
// the operation first and become a generic event only if it declines.
OperationMessage::OperationMessage(Scoped<Operation> operation) : m_operation(std::move(operation)) {}

std::string OperationMessage::GetPath() {
    return m_operation->GetCurrentPath();
}

void OperationMessage::BuildRequest(AgentRequest& request) {
    switch (m_operation->GetState()) {
        case OPERATION_STATE_START:
            m_operation->BuildStartRequest(request);
            break;
        case OPERATION_STATE_ATTACH:
            m_operation->BuildAttachRequest(request);
            break;
        case OPERATION_STATE_FORM:
            m_operation->BuildFormRequest(request);
            break;
        case OPERATION_STATE_POLL:
            m_operation->BuildPollRequest(request);
            break;
        case OPERATION_STATE_CANCEL:
            m_operation->BuildCancelRequest(request);
            break;
        // Complete and failed operations have nothing to ask, so the request stays as it came.
        default:
            break;
    }
}

void OperationMessage::OnResponse(int32_t status, const json::Object& reply) {
    m_operation->ClearFlags();
    // The state is read once, before the handler changes it: a start reply that moves the
    // operation to polling is not also handled as a poll reply.
    switch (m_operation->GetState()) {
        case OPERATION_STATE_START:
            m_operation->OnStartResponse(status, reply);
            break;
        case OPERATION_STATE_ATTACH:
            m_operation->OnAttachResponse(status, reply);
            break;
        case OPERATION_STATE_FORM:
            m_operation->OnFormResponse(status, reply);
            break;
        case OPERATION_STATE_POLL:
            m_operation->OnPollResponse(status, reply);
            break;
        case OPERATION_STATE_CANCEL:
            m_operation->OnCancelResponse(status, reply);
            break;
        default:
            break;
    }
    // Which flag is set does not matter here; a single one is enough for Notify to run, and a
    // reply that changed nothing ends silently.
    m_state = m_operation->GetFlags() != 0 ? MESSAGE_STATE_POST_PROCESS : MESSAGE_STATE_DONE;
}

void OperationMessage::OnError(AgentEvents& events, const json::Object& reply) {
    int code = 0;
    if (!json::TryGetInt(reply, "error", code)) return;
    // An operation that answers true must have settled its own state, because Complete is not
    // called for it here.
    if (m_operation->OnError(events, reply, code)) return;
    AgentErrorData error;
    ReadReplyError(reply, m_operation->GetUid(), error);
    if (code == ERROR_WITH_MESSAGE) {
        std::string message;
        if (json::TryGetString(reply, "error_message", message)) {
            error.details["error_message"] = TrimWhiteSpace(message);
        }
    }
    events.ReportError(error);
    m_operation->Complete();
}

int OperationMessage::GetPostProcessKind() {
    return POST_PROCESS_NOTIFY;
}
void OperationMessage::Prepare() {
    // Flags tell what the last reply changed: a run that gets no reply must not report them again.
    m_operation->ClearFlags();
    m_state = m_operation->Prepare();
    if (m_state == MESSAGE_STATE_BUILD && m_operation->GetState() == OPERATION_STATE_CANCEL &&
        m_operation->GetPollPath().empty()) {
        // Nothing of it reached the agent, so there is nothing to cancel there.
        m_operation->Complete();
        // Post-processing instead of done, so Notify can still report the end of an operation
        // cancelled before its first request.
        m_state = MESSAGE_STATE_POST_PROCESS;
    }
}
void OperationMessage::Notify(AgentEvents& events) {
    m_operation->Notify(events);
}
void OperationMessage::OnNotFound() {
    m_state = m_operation->OnNotFound();
}
bool OperationMessage::CanRetry() {
    return m_operation->CanRetry();
}

bool OperationMessage::OnLaunchFailed() {
    m_state = MESSAGE_STATE_DONE;
    return m_operation->OnLaunchFailed();
}

void OperationMessage::OnRequestFailed(AgentEvents& events, RequestFailure failure, int32_t status) {
    m_operation->OnRequestFailed(events, failure, status);
}

}  // namespace Agent
