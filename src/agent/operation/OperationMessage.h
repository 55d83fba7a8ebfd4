// The message that drives any operation, request by request, by the operation's own state.
#pragma once

#include "agent/api/Scoped.h"
#include "agent/message/BaseMessage.h"
#include "agent/operation/Operation.h"

namespace Agent {

class OperationMessage : public BaseMessage {
public:
    explicit OperationMessage(Scoped<Operation> operation);

    std::string GetPath() override;
    void BuildRequest(AgentRequest& request) override;
    void OnResponse(int32_t status, const json::Object& reply) override;
    // The operation error event.
    void OnError(AgentEvents& events, const json::Object& reply) override;
    int GetPostProcessKind() override;
    void Prepare() override;
    void Notify(AgentEvents& events) override;
    void OnNotFound() override;
    bool CanRetry() override;
    bool OnLaunchFailed() override;
    void OnRequestFailed(AgentEvents& events, RequestFailure failure, int32_t status) override;

    const Scoped<Operation>& GetOperation() const { return m_operation; }

private:
    Scoped<Operation> m_operation;
};

}  // namespace Agent
