// Product-state replies.
#include "agent/operation/GameMessage.h"

#include "agent/json/RecordReaders.h"
#include "agent/json/ValueReaders.h"

namespace Agent {

// Refreshes one product's stored state from its reply. OnResponse and OnNotFound change the record
// at once but only collect the news in m_flags; FinishFlags then chooses post-processing if a flag
// is set, and Notify turns flags into events.
GameMessage::GameMessage(Scoped<ProductState> resource) : m_resource(std::move(resource)) {}

GameMessage::~GameMessage() = default;

std::string GameMessage::GetPath() {
    return m_resource->GetLink();
}

void GameMessage::Prepare() {
    // Without a link there is nothing to ask, so the message ends unsent.
    m_state = GetPath().empty() ? MESSAGE_STATE_DONE : MESSAGE_STATE_BUILD;
}

void GameMessage::OnResponse(int32_t, const json::Object& reply) {
    m_flags = 0;
    ServerDataValues fresh;
    ReadProductFields(reply, fresh);
    fresh.installed = true;
    const OperationsList operations = ReadOperationsList(reply);

    Scoped<GameData> data = m_resource->GetGameData();
    // Changes go into a new record: listeners may hold the stored one.
    Scoped<ServerData> stored = Snapshot(*data->serverData);
    bool newlyInstalled = false;
    if (!stored->installed) {
        stored->installed = true;
        newlyInstalled = true;
    }
    bool becamePlayable = false;
    // Playable counts as a change only against a known state; a first reply raises no playable
    // flag here.
    if (stored->stateKnown && stored->playable != fresh.playable) {
        stored->playable = fresh.playable;
        if (fresh.playable) {
            m_flags |= GAME_FLAG_PLAYABLE;
            becamePlayable = true;
        }
    }
    data->serverData = stored;

    const bool changed = m_resource->ApplyOperationsList(operations, fresh);
    // Installed and playable were already written to the stored record, so comparing it with fresh
    // need not reveal them; the two locals do.
    if (changed || newlyInstalled || becamePlayable) m_flags |= GAME_FLAG_DATA_CHANGED;
    // 2 stands for any update method text but the two named ones; such products trigger no version
    // operation.
    if (newlyInstalled && data->serverData->updateMethod != 2) {
        m_resource->GetOperation(AGENT_OP_VERSION, true)->TriggerPolicy();
    }
    FinishFlags();
}

void GameMessage::OnNotFound() {
    m_flags = 0;
    Scoped<GameData> data = m_resource->GetGameData();
    // Must be read before the record is replaced below.
    const bool wasInstalled = data->serverData->installed;
    Scoped<ServerData> fresh = MakeScoped<ServerData>();
    fresh->stateKnown = true;
    data->serverData = fresh;
    if (wasInstalled) m_flags |= GAME_FLAG_REMOVED;
    FinishFlags();
}

void GameMessage::FinishFlags() {
    if (m_resource->TakeReportKnown()) m_flags |= GAME_FLAG_KNOWN;
    m_state = m_flags != 0 ? MESSAGE_STATE_POST_PROCESS : MESSAGE_STATE_DONE;
}

void GameMessage::Notify(AgentEvents& events) {
    const std::string& uid = m_resource->GetUid();
    // Tested one by one, since a single reply can set several flags.
    if ((m_flags & GAME_FLAG_DATA_CHANGED) != 0) events.ReportGameDataChanged(uid, m_resource->GetGameData());
    if ((m_flags & GAME_FLAG_PLAYABLE) != 0) events.ReportPlayable(uid);
    if ((m_flags & GAME_FLAG_REMOVED) != 0) events.ReportGameRemoved(uid);
    if ((m_flags & GAME_FLAG_KNOWN) != 0) events.ReportGameStateKnown(uid);
}

}  // namespace Agent
