// One-off requests with a result callback.
#include "agent/message/SimpleMessage.h"

#include "foundation/json/MemberReaders.h"

namespace Agent {

// Runs one caller-supplied request and keeps a single result code, which OnFinished hands to the
// callback.
SimpleMessage::SimpleMessage(std::string path, std::string method, std::string body, Callback callback)
    : m_path(std::move(path)),
      m_method(std::move(method)),
      m_body(std::move(body)),
      m_callback(std::move(callback)) {}

void SimpleMessage::BuildRequest(AgentRequest& request) {
    request.method = m_method;
    request.path = m_path;
    // The request only points into m_body, so this message must outlive the exchange.
    request.SetBody(m_body);
}

void SimpleMessage::OnResponse(int32_t, const json::Object&) {
    m_result = 0;
    m_state = MESSAGE_STATE_DONE;
}

void SimpleMessage::OnError(AgentEvents& events, const json::Object& reply) {
    // Starts from the present result because code is stored back below whether or not an error was
    // found.
    int code = m_result;
    json::TryGetInt(reply, "error", code);
    m_result = code;
    BaseMessage::OnError(events, reply);
}

bool SimpleMessage::OnLaunchFailed() {
    m_state = MESSAGE_STATE_DONE;
    return false;
}

void SimpleMessage::OnFinished() {
    if (m_callback) m_callback(m_result);
}

}  // namespace Agent
