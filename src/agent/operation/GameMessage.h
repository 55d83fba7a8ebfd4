// GET of a product's link: the agent-side state of one product and the operations the agent runs for it.
#pragma once

#include <cstdint>

#include "agent/api/Scoped.h"
#include "agent/message/BaseMessage.h"
#include "agent/operation/ProductState.h"

namespace Agent {

// Notification flags.
constexpr uint32_t GAME_FLAG_DATA_CHANGED = 0x1;
constexpr uint32_t GAME_FLAG_PLAYABLE = 0x2;
constexpr uint32_t GAME_FLAG_REMOVED = 0x8;
constexpr uint32_t GAME_FLAG_KNOWN = 0x10;

class GameMessage : public BaseMessage {
public:
    explicit GameMessage(Scoped<ProductState> resource);
    ~GameMessage() override;

    std::string GetPath() override;
    // A uid that cannot be a path segment is never requested.
    void Prepare() override;
    void OnResponse(int32_t status, const json::Object& reply) override;
    int GetPostProcessKind() override { return POST_PROCESS_NOTIFY; }
    void Notify(AgentEvents& events) override;
    // The product is gone: a fresh, known, not installed record.
    void OnNotFound() override;
    // One retry in the message's whole life.
    bool CanRetry() override { return m_retryCount++ == 0; }

private:
    void FinishFlags();

    Scoped<ProductState> m_resource;
    int m_retryCount = 0;
    uint32_t m_flags = 0;
};

}  // namespace Agent
