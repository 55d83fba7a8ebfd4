// The product-list reply.
#include "agent/message/GameListMessage.h"

#include "agent/json/ValueReaders.h"
#include "agent/operation/ProductMap.h"

namespace Agent {

void GameListMessage::OnResponse(int32_t, const json::Object& reply) {
    m_uids.clear();
    for (const json::Object::Member& member : reply) {
        if (IsClient(member.name)) continue;
        std::string link;
        if (!ReadGameLink(member.element, link)) continue;
        m_uids.push_back(member.name);
        Scoped<GameResource> resource = m_products.Get(member.name);
        if (resource->GetLink() != link) resource->SetLink(link);
    }
    m_state = MESSAGE_STATE_POST_PROCESS;
}

}  // namespace Agent
