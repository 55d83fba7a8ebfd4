// Default message slots and the system error event.
#include "agent/message/BaseMessage.h"

#include "agent/json/ValueReaders.h"
#include "foundation/json/MemberReaders.h"

namespace Agent {

// Gives messages their default life cycle: Prepare moves on to the build state, BuildRequest fills
// a GET without a body, and OnResponse ends the message as done. Not found, cancel and a failed
// launch end it as failed. A subclass that overrides one of these state-changing steps must set
// m_state itself, or the message stays where it was.
const char* RequestFailureText(RequestFailure failure) {
    switch (failure) {
        case RequestFailure::UnexpectedStatus:
            return "unexpected status";
        case RequestFailure::BadReply:
            return "reply is not a JSON object";
        case RequestFailure::TransportsFailed:
            return "no transport reached the agent";
        case RequestFailure::Unauthorized:
            return "authorization refused after reconnecting";
        case RequestFailure::NotFoundAgain:
            return "not found after restarting";
    }
    // Reached only by a value outside the enumerators, so that every path returns a text.
    return "failed";
}

std::string BaseMessage::GetPath() {
    return "/";
}

void BaseMessage::BuildRequest(AgentRequest& request) {
    request.method = "GET";
    request.path = GetPath();
    // The request record is reused between exchanges; without this reset a GET could carry the
    // body pointer of an earlier message.
    request.body = nullptr;
    request.bodyLength = 0;
}

void BaseMessage::OnResponse(int32_t, const json::Object&) {
    m_state = MESSAGE_STATE_DONE;
}

void BaseMessage::OnError(AgentEvents& events, const json::Object& reply) {
    AgentErrorData error;
    if (ReadReplyError(reply, TARGET_SYSTEM, error)) events.ReportError(error);
}

int BaseMessage::GetPostProcessKind() {
    return POST_PROCESS_NONE;
}
void BaseMessage::Reset() {
    m_state = MESSAGE_STATE_PREPARE;
}
void BaseMessage::Prepare() {
    m_state = MESSAGE_STATE_BUILD;
}
void BaseMessage::Notify(AgentEvents&) {}
void BaseMessage::OnNotFound() {
    m_state = MESSAGE_STATE_FAILED;
}
void BaseMessage::Cancel() {
    m_state = MESSAGE_STATE_FAILED;
}
bool BaseMessage::CanRetry() {
    return false;
}
std::string BaseMessage::GetName() {
    return m_name;
}

bool BaseMessage::OnLaunchFailed() {
    m_state = MESSAGE_STATE_FAILED;
    return false;
}

bool BaseMessage::IsDone() {
    return m_state == MESSAGE_STATE_DONE;
}
void BaseMessage::OnFinished() {}
void BaseMessage::OnRequestFailed(AgentEvents&, RequestFailure, int32_t) {}

bool ReadReplyError(const json::Object& reply, const std::string& target, AgentErrorData& error) {
    int code = 0;
    // Returns before error is touched, so the caller's record keeps its contents when there is no
    // code.
    if (!json::TryGetInt(reply, "error", code)) return false;
    error = AgentErrorData();
    error.target = target;
    error.code = code;
    error.productInstalled = true;
    // The result is ignored because details are optional: a missing member leaves the map of the
    // new record as it is, and a mistyped entry keeps those read before it.
    ReadStringMap(reply, "error_details", error.details);
    return true;
}

}  // namespace Agent
