// A one-off request run at once on the policy thread, reporting its result code to a callback.
#pragma once

#include <functional>
#include <string>

#include "agent/message/BaseMessage.h"

namespace Agent {

// A message whose path, method and body are fixed at construction and whose outcome is one result
// code. Reset, OnNotFound and OnLaunchFailed all end it as done, where the base class would start
// over or fail.
class SimpleMessage : public BaseMessage {
public:
    using Callback = std::function<void(int32_t result)>;

    SimpleMessage(std::string path, std::string method, std::string body, Callback callback);

    std::string GetPath() override { return m_path; }
    void BuildRequest(AgentRequest& request) override;
    void OnResponse(int32_t status, const json::Object& reply) override;
    void OnError(AgentEvents& events, const json::Object& reply) override;
    int GetPostProcessKind() override { return POST_PROCESS_NOTIFY; }
    // The base class returns to the prepare state here; ending instead keeps a one-off request
    // from being repeated.
    void Reset() override { m_state = MESSAGE_STATE_DONE; }
    void OnNotFound() override { m_state = MESSAGE_STATE_DONE; }
    bool OnLaunchFailed() override;
    void Notify(AgentEvents&) override {}
    void OnFinished() override;

    int32_t GetResult() const { return m_result; }

private:
    std::string m_path;
    std::string m_method;
    std::string m_body;
    // What the callback receives when neither a reply nor an error replaced it.
    int32_t m_result = ERROR_SIMPLE_DEFAULT;
    Callback m_callback;
};

}  // namespace Agent
