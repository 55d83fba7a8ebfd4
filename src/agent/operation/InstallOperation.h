// Install or update of one product through the agent, with its install form and progress polling; also
// the agent's own self-update.
#pragma once

#include <string>

#include "agent/api/Records.h"
#include "agent/operation/Operation.h"

namespace Agent {

// Notification flags of install replies.
constexpr uint32_t INSTALL_FLAG_DATA_CHANGED = 0x1;
constexpr uint32_t INSTALL_FLAG_PROGRESS = 0x2;
constexpr uint32_t INSTALL_FLAG_PLAYABLE = 0x4;
constexpr uint32_t INSTALL_FLAG_FORM_ACCEPTED = 0x8;
constexpr uint32_t INSTALL_FLAG_REPLY = 0x10;

class InstallOperation : public Operation {
public:
    InstallOperation(const std::string& uid, bool start, Scoped<GameData> data);

    AgentOpType GetType() override { return AGENT_OP_INSTALL; }
    std::string GetName() override { return "Update"; }
    std::string GetPath() override;
    bool OnError(AgentEvents& events, const json::Object& reply, int32_t code) override;
    void OnStartResponse(int32_t status, const json::Object& reply) override;
    void OnAttachResponse(int32_t status, const json::Object& reply) override;
    void OnFormResponse(int32_t status, const json::Object& reply) override;
    void OnPollResponse(int32_t status, const json::Object& reply) override;
    void OnCancelResponse(int32_t status, const json::Object& reply) override;
    void BuildStartRequest(AgentRequest& request) override;
    void BuildFormRequest(AgentRequest& request) override;
    int Prepare() override;
    void Notify(AgentEvents& events) override;
    void Complete() override;

    // Back to work after a finish, a cancel not yet sent or while answers are awaited.
    void Restart();
    void SetInstructions(const std::string& patchUrl, const std::string& product);
    void SetDataset(const std::string& dataset, const std::string& extra, InstallType type);
    const std::string& GetPatchUrl() const { return m_patchUrl; }
    Scoped<InstallProgressInfo> GetProgress() const { return m_progress; }
    Scoped<InstallForm> GetForm() const { return m_form; }
    bool IsNewInstall() const { return m_newInstall; }

protected:
    bool IsInstalled() const { return m_gameData->serverData->installed; }
    void ReadForm(const json::Object& reply);
    void TakeResponseUri(const json::Object& reply);
    void TriggerGameData();

    Scoped<GameData> m_gameData;
    Scoped<InstallForm> m_form;
    Scoped<InstallProgressInfo> m_progress;
    std::string m_patchUrl;
    std::string m_product;
    bool m_waiting = false;
    int m_lastStatus = 0;
    int m_pendingState = 0;
    bool m_newInstall;
    int m_installType = INSTALL_TYPE_TORRENT;
    bool m_startedReported = false;
    std::string m_dataset;
    std::string m_extra;  // kept, never sent
};

// The agent's own update: GET "/agent", attached from the start, re-run every 300000 ms.
class AgentUpdateOperation : public InstallOperation {
public:
    AgentUpdateOperation();
    std::string GetPath() override { return "/agent"; }
    uint32_t GetRerunInterval() override { return 300000u; }
};

// The form answers object sent to the agent.
std::string WriteFormAnswers(const LocalRequestValues& answers);

}  // namespace Agent
