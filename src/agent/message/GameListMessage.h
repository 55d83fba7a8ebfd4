// GET "/game": the products the agent knows, each with its link.
#pragma once

#include <string>
#include <vector>

#include "agent/message/BaseMessage.h"
#include "agent/message/ProductLinks.h"

namespace Agent {

class GameListMessage : public BaseMessage {
public:
    explicit GameListMessage(ProductLinks& products) : m_products(products) {}

    std::string GetPath() override { return "/game"; }
    // Lists every member but "client" whose value carries a string "link", in member order, and makes or
    // updates its product record.
    void OnResponse(int32_t status, const json::Object& reply) override;
    int GetPostProcessKind() override { return POST_PROCESS_GAME_LIST; }
    void Notify(AgentEvents&) override {}

    const std::vector<std::string>& GetGameList() const { return m_uids; }

private:
    std::vector<std::string> m_uids;
    ProductLinks& m_products;
};

}  // namespace Agent
