// Product records: operations, policies, the agent's operation list and merged answers.
#include "agent/operation/GameResource.h"

#include <algorithm>

#include "agent/json/RecordReaders.h"
#include "agent/json/ValueReaders.h"
#include "agent/operation/GameMessage.h"
#include "agent/operation/OperationMessage.h"
#include "foundation/json/MemberReaders.h"
#include "foundation/log/Log.h"

namespace Agent {
namespace {

// Kinds the client has an operation class for; the others share the one ignored operation.
bool IsFollowedKind(AgentOpType kind) {
    // AGENT_OP_REPAIR, AGENT_OP_MOVE and AGENT_OP_MODIFY have entries in OperationTypeFromName but
    // fall to the default here, so the agent may list them without the client acting on them.
    switch (kind) {
        case AGENT_OP_INSTALL:
        case AGENT_OP_VERSION:
        case AGENT_OP_EXECUTE:
        case AGENT_OP_UNINSTALL:
        case AGENT_OP_DELETE_INSTALL_RESOURCE:
        case AGENT_OP_BACKFILL:
        case AGENT_OP_REGISTER:
        case AGENT_OP_CREATE_SHORTCUT:
            return true;
        default:
            return false;
    }
}

}  // namespace

// An unsafe uid leaves m_link empty instead of failing, so the object still exists and can be
// looked up.
GameResource::GameResource(const std::string& uid, Scoped<PolicyHandler> handler, bool disabled)
    : m_uid(uid),
      m_link(IsPathSafeUid(uid) ? "/game/" + uid : std::string()),
      m_handler(std::move(handler)),
      m_gameData(MakeScoped<GameData>(uid)),
      m_disabled(disabled) {
    if (m_link.empty()) {
        QMCH_LOG(qmch::log::GetMainSource(), qmch::log::LEVEL_WARNING)
            << "Product uid cannot be used in an agent path; its state is not requested";
    }
}

// The constructor is private, so setup that needs a Scoped handle to the finished object happens
// here: the GameMessage holds the resource itself. A disabled product gets neither operation nor
// policy.
Scoped<GameResource> GameResource::Create(const std::string& uid, Scoped<PolicyHandler> handler,
                                          bool disabled) {
    Scoped<GameResource> resource(new GameResource(uid, handler, disabled));
    if (!disabled) {
        Scoped<Operation> version = resource->GetOperation(AGENT_OP_VERSION, true);
        // GetOperation has just added this policy with the interval RERUN_WHEN_TRIGGERED, so the
        // version operation needs its own interval set before it runs on a timetable.
        handler->Reschedule(version->GetPolicyName(), version->GetRerunInterval());
        handler->Trigger(version->GetPolicyName());
        const int64_t now = handler->GetClock().NowMicroseconds();
        handler->AddPolicy(resource->m_gameData->name,
                           MakeScoped<Policy>(60000u, Scoped<BaseMessage>(new GameMessage(resource)), now));
    }
    return resource;
}

// The kind is folded first, so a lookup for a kind that is not followed finds the shared ignored
// operation, whose type is AGENT_OP_UNKNOWN. Returns null when nothing was created yet.
Scoped<Operation> GameResource::FindOperation(AgentOpType kind) {
    if (!IsFollowedKind(kind)) kind = AGENT_OP_UNKNOWN;
    Veltrane::Lock::ScopedLock lock(m_lock);
    for (const Scoped<Operation>& operation : m_operations) {
        if (operation->GetType() == kind) return operation;
    }
    return nullptr;
}

// The start argument counts only when the operation is created; an existing one comes back in
// whatever state it has.
Scoped<Operation> GameResource::GetOperation(AgentOpType kind, bool start) {
    if (!IsFollowedKind(kind)) kind = AGENT_OP_UNKNOWN;
    // Held over both the search and the insertion, so two threads asking for the same kind cannot
    // each add one. FindOperation and GetGameData take m_lock again on this thread, so the lock
    // has to be re-entrant.
    Veltrane::Lock::ScopedLock lock(m_lock);
    if (Scoped<Operation> found = FindOperation(kind)) return found;
    Scoped<Operation> operation = CreateOperation(kind, start);
    // Must come before the operation is used: without a handler its Reschedule and TriggerPolicy
    // do nothing.
    operation->SetPolicyHandler(m_handler);
    m_operations.push_back(operation);
    const int64_t now = m_handler->GetClock().NowMicroseconds();
    m_handler->AddPolicy(
        operation->GetPolicyName(),
        MakeScoped<Policy>(RERUN_WHEN_TRIGGERED, Scoped<BaseMessage>(new OperationMessage(operation)), now));
    return operation;
}

Scoped<Operation> GameResource::CreateOperation(AgentOpType kind, bool start) {
    return MakeOperation(kind, m_uid, start, GetGameData());
}

// Creates listed operations that are still missing. With a reply listing "update" and "repair",
// the first reaches the install operation and gets its URI, while the second ends at the ignored
// operation and is skipped.
bool GameResource::ApplyOperationsList(const OperationsList& operations, const ServerDataValues& fresh) {
    if (m_disabled) return false;
    bool changed = ReplaceServerDataIfChanged(fresh, *GetGameData());
    for (const auto& [name, uri] : operations) {
        // The agent already runs what it lists, so a new operation begins in the attach state and
        // polls the given URI instead of posting a start request.
        Scoped<Operation> operation = GetOperation(OperationTypeFromName(name), false);
        if (operation->GetType() == AGENT_OP_UNKNOWN) continue;
        // A refused path does not count as a change, and the operation then keeps its former one.
        if (operation->GetPollPath() != uri && operation->SetPollPath(uri)) changed = true;
    }
    return changed;
}

void GameResource::MergeParsedData(const json::Object& data) {
    Scoped<GameData> gameData = GetGameData();
    // The answers are replaced, not changed in place: a listener may hold the old record.
    Scoped<LocalRequestInfo> answers = Snapshot(*gameData->localRequest);
    LocalRequestValues& r = *answers;
    // Bit 1 triggers the install operation and a nonzero mask stores the new record. The value 3
    // sets bits 1 and 2, while 2 alone stores the answer without triggering anything.
    int mask = 0;
    auto takeString = [&](const char* name, std::string& field, int bits) {
        std::string value;
        // A missing member or an equal value leaves the mask alone, so sending the same answers
        // twice does not trigger the install again.
        if (json::TryGetString(data, name, value) && value != field) {
            field = value;
            mask |= bits;
        }
    };
    takeString("game_dir", r.gameDir, 3);
    bool eula = false;
    if (json::TryGetBool(data, "eula", eula) && eula != r.eula) {
        r.eula = eula;
        mask |= 1;
    }
    int level = 0;
    if (json::TryGetInt(data, "expansionLevel", level) && level != r.expansionLevel) {
        r.expansionLevel = level;
        // Changing only expansionLevel gives mask 2: the record is replaced but the install
        // operation is not triggered.
        mask |= 2;
    }
    takeString("primary_language", r.primaryLanguage, 3);
    std::string language;
    // The list holds no duplicates added here, which lets the removal below stop at the first
    // match.
    if (json::TryGetString(data, "add_language", language) &&
        std::find(r.languages.begin(), r.languages.end(), language) == r.languages.end()) {
        r.languages.push_back(language);
        mask |= 3;
    }
    if (json::TryGetString(data, "remove_language", language)) {
        auto it = std::find(r.languages.begin(), r.languages.end(), language);
        if (it != r.languages.end()) {
            r.languages.erase(it);
            mask |= 3;
        }
    }
    takeString("selected_locale", r.selectedLocale, 3);
    takeString("selected_locale_audio", r.selectedLocaleAudio, 3);
    takeString("shortcut", r.shortcut, 3);
    // Sets the path and where it came from together. WriteFormAnswers reads installSource to
    // choose the member name: 1 gives tome_path and 0 gives tome_torrent.
    auto takeTome = [&](const char* name, int32_t source) {
        std::string tome;
        if (!json::TryGetString(data, name, tome)) return;
        if (tome != r.tomePath) {
            r.tomePath = tome;
            mask |= 3;
        }
        if (r.installSource != source) {
            r.installSource = source;
            mask |= 3;
        }
    };
    // When both members are present tome_path wins and tome_torrent is not looked at.
    if (data.Find("tome_path") != data.end()) {
        takeTome("tome_path", 1);
    } else {
        takeTome("tome_torrent", 0);
    }
    bool finalized = false;
    if (json::TryGetBool(data, "finalized", finalized) && finalized != r.finalized) {
        r.finalized = finalized;
        mask |= 3;
    }
    bool force = false;
    if (mask == 0 && json::TryGetBool(data, "force_interrupt", force)) mask |= 1;
    // Stored before the trigger below, because the form request is built from localRequest and
    // must see the new answers.
    if (mask != 0) gameData->localRequest = answers;
    if ((mask & 1) != 0) GetOperation(AGENT_OP_INSTALL, true)->TriggerPolicy();
}

Scoped<GameData> GameResource::GetGameData() {
    Veltrane::Lock::ScopedLock lock(m_lock);
    if (!m_gameData) m_gameData = MakeScoped<GameData>(m_uid);
    return m_gameData;
}

// Works on the copy from GetOperations, so m_lock is not held while operations are called. Cancel
// is used rather than Abort, so m_aborted is not set by this path.
void GameResource::CancelOperations() {
    for (const Scoped<Operation>& operation : GetOperations()) {
        if (!operation->KeepOnAbortAll()) operation->Cancel();
    }
}

// Only an install or an execute stops backfill; calls on behalf of other kinds return at once.
void GameResource::CancelBackgroundDownloads(AgentOpType callerKind) {
    if (callerKind != AGENT_OP_INSTALL && callerKind != AGENT_OP_EXECUTE) return;
    for (const Scoped<Operation>& operation : GetOperations()) {
        if (operation->GetType() == AGENT_OP_BACKFILL) operation->Cancel();
    }
}

// Returns a copy so callers can loop without the lock while another thread adds operations. The
// Scoped handles still refer to the same operations.
std::vector<Scoped<Operation>> GameResource::GetOperations() {
    Veltrane::Lock::ScopedLock lock(m_lock);
    return m_operations;
}

std::string GameResource::GetLink() {
    Veltrane::Lock::ScopedLock lock(m_lock);
    return m_link;
}

void GameResource::SetLink(const std::string& link) {
    Veltrane::Lock::ScopedLock lock(m_lock);
    m_link = link;
}

// Reading and clearing happen under one lock, so a single caller gets true until SetReportKnown
// sets it again. The first call on a new product gives true.
bool GameResource::TakeReportKnown() {
    Veltrane::Lock::ScopedLock lock(m_lock);
    return std::exchange(m_reportKnown, false);
}

void GameResource::SetReportKnown(bool reportKnown) {
    Veltrane::Lock::ScopedLock lock(m_lock);
    m_reportKnown = reportKnown;
}

}  // namespace Agent
