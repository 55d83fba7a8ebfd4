// Registration of install instructions with the agent, polled until the agent has taken them.
#pragma once

#include <string>

#include "agent/api/Records.h"
#include "agent/operation/Operation.h"

namespace Agent {

constexpr int32_t REGISTER_STATUS_PENDING = 1008;
constexpr int32_t REGISTER_STATUS_DONE = 1009;

class RegisterOperation : public Operation {
public:
    RegisterOperation(const std::string& uid, Scoped<GameData> data);

    AgentOpType GetType() override { return AGENT_OP_REGISTER; }
    std::string GetName() override { return "Register"; }
    std::string GetPath() override { return "/register"; }
    bool OnError(AgentEvents& events, const json::Object& reply, int32_t code) override;
    void OnStartResponse(int32_t status, const json::Object& reply) override;
    void OnPollResponse(int32_t status, const json::Object& reply) override;
    void BuildStartRequest(AgentRequest& request) override;
    int Prepare() override;
    void Notify(AgentEvents& events) override;

    // Idle or complete: the instructions are taken (a complete one first forgets its old ones). Busy: they
    // are kept and sent when the running registration ends, so none is lost.
    void SetInstructions(InstructionsDataType kind, const std::string& text);
    void SetAddUid(bool addUid) { m_addUid = addUid; }

private:
    void Finish(const json::Object& reply);
    void Take(InstructionsDataType kind, const std::string& text);
    void RunPendingSoon();

    std::string m_instructionsUrl;
    std::string m_jsonInstructions;
    std::string m_resultUri;
    Scoped<GameData> m_gameData;
    bool m_addUid = false;
    int32_t m_lastStatus = 0;
    bool m_hasPending = false;
    InstructionsDataType m_pendingKind = INSTRUCTIONS_DATA_JSON;
    std::string m_pendingText;
};

}  // namespace Agent
