// The product-list reply.
#include "agent/message/GameListMessage.h"

#include "agent/json/ValueReaders.h"

namespace Agent {

// Rebuilds the uid list from a product-list reply and passes each accepted link on, moving to
// post-processing even when the list stays empty.
void GameListMessage::OnResponse(int32_t, const json::Object& reply) {
    m_uids.clear();
    for (const json::Object::Member& member : reply) {
        if (IsClient(member.name)) continue;
        std::string link;
        if (!ReadGameLink(member.element, link)) continue;
        m_uids.push_back(member.name);
        m_products.SetProductLink(member.name, link);
    }
    m_state = MESSAGE_STATE_POST_PROCESS;
}

}  // namespace Agent
