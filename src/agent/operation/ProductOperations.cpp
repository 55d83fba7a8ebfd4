// Version, launch, uninstall, install-resource, shortcut and background-download operations.
#include "agent/operation/ProductOperations.h"

#include "agent/json/RecordReaders.h"
#include "agent/json/ValueReaders.h"
#include "foundation/json/MemberReaders.h"
#include "foundation/json/Writer.h"
#include "foundation/log/Log.h"

namespace Agent {
namespace {

// Runs a product's maintenance work as small state machines driven by agent replies. In general
// Prepare decides whether a run sends anything, a start reply supplies the poll path and moves the
// operation to polling, and a poll reply ends it. Reply handlers set the bits below in m_flags,
// and Notify then turns flags and state into events. Version check, uninstall and background
// download work on a shared GameData, whose server record is replaced, not edited in place.
constexpr uint32_t FLAG_DATA_CHANGED = 0x1;
constexpr uint32_t FLAG_PROGRESS = 0x2;
constexpr uint32_t FLAG_PLAYABLE = 0x4;
// No Notify below tests this bit; being nonzero, it is enough to make the message run Notify.
constexpr uint32_t FLAG_REPLY = 0x10;

// A reply without a usable path keeps the earlier poll path, and the caller's state does not
// depend on the outcome.
void TakeResponseUri(Operation& operation, const json::Object& reply) {
    std::string uri;
    if (json::TryGetString(reply, "response_uri", uri)) (void)operation.SetPollPath(uri);
}

void TriggerGameData(const Scoped<PolicyHandler>& handler, const GameData& data) {
    if (handler) handler->Trigger(data.name);
}

// A path made from a prefix and the uid, or empty (and logged) when the uid cannot be a path segment.
std::string UidPath(const char* prefix, const std::string& uid) {
    // The uid is joined unescaped, so it must be one plain segment: "/game" and "abc" give
    // "/game/abc".
    if (IsPathSafeUid(uid)) return std::string(prefix) + "/" + uid;
    QMCH_LOG(qmch::log::GetMainSource(), qmch::log::LEVEL_ERROR)
        << "Refusing an agent request path for a product uid that holds path characters";
    return std::string();
}

// Product fields of a reply merged into a new record that replaces the stored one; true when changed.
bool MergeProduct(GameData& data, const json::Object& reply) {
    // The fields are merged into a copy, so whoever still holds the old record sees it unchanged;
    // if nothing differs, the copy is dropped.
    Scoped<ServerData> stored = Snapshot(*data.serverData);
    const bool changed = UpdateProductFields(reply, *stored);
    if (changed) data.serverData = stored;
    return changed;
}

}  // namespace

// ---- version

VersionOperation::VersionOperation(const std::string& uid, bool start, Scoped<GameData> data)
    : Operation(uid, start, true), m_gameData(std::move(data)) {}

int VersionOperation::Prepare() {
    const ServerData& server = *m_gameData->serverData;
    // Done leaves the operation state alone, so the check can still start on a run after the
    // product is installed.
    if (!server.installed || server.updateMethod == 2) return MESSAGE_STATE_DONE;
    // A finished check goes back to start, which lets the same operation repeat at every interval.
    if (m_state == OPERATION_STATE_COMPLETE) m_state = OPERATION_STATE_START;
    return MESSAGE_STATE_BUILD;
}

void VersionOperation::OnStartResponse(int32_t status, const json::Object& reply) {
    // Any other status leaves the start state, so the next run sends the start request again.
    if (status != 200) return;
    m_state = OPERATION_STATE_POLL;
    Reschedule(200);
    TakeResponseUri(*this, reply);
}

void VersionOperation::OnPollResponse(int32_t, const json::Object& reply) {
    int state = 0;
    // Until the agent reports completion no flag is set, so these polls pass without an event and
    // the operation keeps polling.
    if (!json::TryGetInt(reply, "state", state) || state != PROGRESS_STATE_COMPLETE) return;
    bool playable = false;
    json::TryGetBool(reply, "playable", playable);
    if (playable) m_flags |= FLAG_PLAYABLE;
    // This refers into the record that MergeProduct may replace, so the comparison has to come
    // before the merge.
    const ServerData& stored = *m_gameData->serverData;
    // Starting from the stored values makes a missing field count as unchanged. A missing
    // "playable" instead reads as false, so it differs from a stored true and triggers the policy.
    std::string localVersion = stored.localVersion;
    bool needsRebase = stored.needsRebase;
    json::TryGetString(reply, "local_version", localVersion);
    json::TryGetBool(reply, "needs_rebase", needsRebase);
    if (playable != stored.playable || localVersion != stored.localVersion ||
        needsRebase != stored.needsRebase) {
        TriggerGameData(m_handler, *m_gameData);
    }
    if (MergeProduct(*m_gameData, reply)) m_flags |= FLAG_DATA_CHANGED;
    Complete();
    Reschedule(3600000u);
}

bool VersionOperation::OnError(AgentEvents&, const json::Object&, int32_t code) {
    Complete();
    // True keeps the message from reporting this code; the other codes wait an hour and return
    // false, so the generic error event follows.
    if (code == ERROR_VERSION_SILENT) return true;
    Reschedule(3600000u);
    return false;
}

void VersionOperation::Notify(AgentEvents& events) {
    if ((m_flags & FLAG_DATA_CHANGED) != 0) events.ReportGameDataChanged(m_uid, m_gameData);
    if ((m_flags & FLAG_PLAYABLE) != 0) events.ReportVersion(m_uid, m_gameData->serverData->currentVersion);
}

// ---- launch

ExecuteOperation::ExecuteOperation(const std::string& uid, bool start) : Operation(uid, start, true) {}

void ExecuteOperation::QueueLaunch(const std::vector<std::string>& arguments) {
    auto session = MakeScoped<GameSession>();
    session->arguments = arguments;
    // Launches join at the back and are sent from the front, so they go out in the order they were
    // queued.
    m_queue.push_back(session);
}

int ExecuteOperation::Prepare() {
    // Besides skipping an empty run, this guards BuildStartRequest, which takes the front of the
    // queue without checking.
    if (m_state == OPERATION_STATE_START && m_queue.empty()) return MESSAGE_STATE_DONE;
    return Operation::Prepare();
}

void ExecuteOperation::BuildStartRequest(AgentRequest& request) {
    const GameSession& launch = *m_queue.front();
    json::Object object;
    object["uid"] = json::String(m_uid);
    if (!launch.arguments.empty()) {
        json::Array arguments;
        for (const std::string& argument : launch.arguments) arguments.push_back(json::String(argument));
        object["launch_arguments"] = arguments;
    }
    if (launch.run64) object["run64bit"] = json::Boolean(true);
    m_body.clear();
    json::Writer writer(m_body);
    writer.Visit(object);
    request.method = "POST";
    request.path = GetPath();
    request.SetBody(m_body);
}

void ExecuteOperation::OnStartResponse(int32_t status, const json::Object& reply) {
    if (status == 200) {
        // A launch leaves the queue only after a 200; with another status it stays in front and is
        // sent again by the next start run.
        if (!m_queue.empty()) m_queue.pop_front();
        m_state = OPERATION_STATE_POLL;
        Reschedule(5000);
        // With two launches queued, the first 200 leaves one, so the state returns to start with a
        // 100 ms wait; the second 200 empties the queue, and polling goes on at 5000 ms.
        if (!m_queue.empty()) {
            // A trigger during the policy's own run is consumed; the shortest interval sends it next.
            m_state = OPERATION_STATE_START;
            Reschedule(100);
        }
    }
    TakeResponseUri(*this, reply);
    m_flags |= FLAG_REPLY;
}

void ExecuteOperation::ReadSessions(const json::Object& reply) {
    // The list is built anew and replaces the old one, so a process missing from the reply drops
    // out of the sessions.
    std::vector<Scoped<GameSession>> sessions;
    for (const json::Object::Member& member : reply) {
        if (!member.element.Is<json::Object>()) continue;
        const auto& object = member.element.CastTo<json::Object>();
        int pid = 0;
        // A member without a positive pid is not counted as a running session.
        if (!json::TryGetInt(object, "pid", pid) || pid < 1) continue;
        auto session = MakeScoped<GameSession>();
        session->processId = pid;
        json::TryGetString(object, "launch_path", session->launchPath);
        std::string arguments;
        // The agent gives the arguments as one string, kept here as a single entry and not split.
        if (json::TryGetString(object, "launch_arguments", arguments))
            session->arguments.push_back(arguments);
        sessions.push_back(session);
    }
    m_sessions = std::move(sessions);
}

void ExecuteOperation::OnAttachResponse(int32_t status, const json::Object& reply) {
    if (status != 200) return;
    ReadSessions(reply);
    // With nothing running the operation stays in the attach state and sets no flag, so no event
    // is sent.
    if (!m_sessions.empty()) {
        m_state = OPERATION_STATE_POLL;
        Reschedule(5000);
        m_flags |= FLAG_DATA_CHANGED;
    }
}

void ExecuteOperation::OnPollResponse(int32_t, const json::Object& reply) {
    // Every 2xx poll reply lists the sessions still running.
    ReadSessions(reply);
    // While sessions remain no flag is set, so polls stay silent; the first empty list makes
    // Notify report the launch as finished.
    if (m_sessions.empty()) {
        m_flags |= FLAG_REPLY;
        m_state = OPERATION_STATE_COMPLETE;
    }
}

int ExecuteOperation::OnNotFound() {
    m_sessions.clear();
    m_state = OPERATION_STATE_COMPLETE;
    Reschedule(GetRerunInterval());
    // The base answer would start the message over; here an unknown session means the game has
    // ended, and post-processing lets Notify say so.
    return MESSAGE_STATE_POST_PROCESS;
}

void ExecuteOperation::Notify(AgentEvents& events) {
    events.ReportOperationStatus(
        m_uid, AGENT_OP_EXECUTE,
        m_state != OPERATION_STATE_COMPLETE ? OPERATION_STATUS_RUNNING : OPERATION_STATUS_FINISHED);
}

// ---- uninstall

UninstallOperation::UninstallOperation(const std::string& uid, bool start, Scoped<GameData> data)
    : Operation(uid, start, true), m_path(UidPath("/game", uid)), m_gameData(std::move(data)) {}

int UninstallOperation::Prepare() {
    // A failed uninstall is final. Done skips Notify, so the error is not reported again on later
    // runs.
    if (m_state == OPERATION_STATE_FAILED) return MESSAGE_STATE_DONE;
    // Without a path no request can be made: this run marks the failure and goes straight to
    // Notify for the error event, and the next run stops at the check above.
    if (m_state == OPERATION_STATE_START && m_path.empty()) {
        m_state = OPERATION_STATE_FAILED;
        return MESSAGE_STATE_POST_PROCESS;
    }
    return Operation::Prepare();
}

void UninstallOperation::BuildStartRequest(AgentRequest& request) {
    request.method = "DELETE";
    request.path = m_path;
    request.SetBody(std::string());
}

void UninstallOperation::ForgetProduct() {
    m_gameData->localRequest = MakeScoped<LocalRequestInfo>();
    auto fresh = MakeScoped<ServerData>();
    // Carried over from the old record, so it must be read before the assignment below; the other
    // server fields return to their defaults.
    fresh->stateKnown = m_gameData->serverData->stateKnown;
    m_gameData->serverData = fresh;
}

void UninstallOperation::OnStartResponse(int32_t status, const json::Object& reply) {
    std::string uri;
    // An accepted poll path wins whatever the status. Without one, 200 means the removal is
    // already over, and any other status leaves the operation in start.
    if (json::TryGetString(reply, "response_uri", uri) && SetPollPath(uri)) {
        m_state = OPERATION_STATE_POLL;
        Reschedule(1000);
    } else if (status == 200) {
        m_state = OPERATION_STATE_COMPLETE;
    }
    // This operation's Notify decides by state, not by flag; the bit only makes sure that it runs.
    m_flags |= FLAG_DATA_CHANGED;
}

void UninstallOperation::OnPollResponse(int32_t, const json::Object& reply) {
    bool complete = false;
    if (!json::TryGetBool(reply, "uninstall_complete", complete)) return;
    if (complete) {
        m_state = OPERATION_STATE_COMPLETE;
        // The record is reset before Notify runs, because Notify checks it before reporting the
        // product as removed.
        ForgetProduct();
        Reschedule(GetRerunInterval());
    }
    m_flags |= FLAG_PROGRESS;
}

int UninstallOperation::OnNotFound() {
    m_state = OPERATION_STATE_FAILED;
    // The product is forgotten here too, although the operation ends as failed and Notify reports
    // the uninstall error.
    ForgetProduct();
    return MESSAGE_STATE_POST_PROCESS;
}

void UninstallOperation::Notify(AgentEvents& events) {
    if (m_state == OPERATION_STATE_COMPLETE && !m_gameData->serverData->installed)
        events.ReportGameRemoved(m_uid);
    if (m_state == OPERATION_STATE_FAILED) {
        AgentErrorData error;
        error.target = m_uid;
        error.code = ERROR_UNINSTALL_FAILED;
        events.ReportError(error);
    }
}

// ---- install resource

DeleteInstallResourceOperation::DeleteInstallResourceOperation(const std::string& uid, bool start)
    : Operation(uid, start, true), m_path(UidPath("/install", uid)) {}

int DeleteInstallResourceOperation::Prepare() {
    // Unlike uninstall, an unusable uid ends quietly here, with no state change and no error
    // event.
    if (m_path.empty()) return MESSAGE_STATE_DONE;
    return Operation::Prepare();
}

void DeleteInstallResourceOperation::BuildStartRequest(AgentRequest& request) {
    request.method = "DELETE";
    request.path = m_path;
    request.SetBody(std::string());
}

// ---- shortcut

CreateShortcutOperation::CreateShortcutOperation(const std::string& uid, bool start)
    : Operation(uid, start, true) {}

int CreateShortcutOperation::Prepare() {
    // Completion does not block a later run: the operation returns to start and asks for the
    // shortcut again.
    if (m_state == OPERATION_STATE_COMPLETE) m_state = OPERATION_STATE_START;
    return MESSAGE_STATE_BUILD;
}

void CreateShortcutOperation::BuildStartRequest(AgentRequest& request) {
    // Both values go through QuoteJson because the body is put together by hand; the title is the
    // one set when the request is built.
    m_body = "{\"uid\" : " + QuoteJson(m_uid) + ",\"title\" : " + QuoteJson(m_title) + "}";
    request.method = "POST";
    request.path = GetPath();
    request.SetBody(m_body);
}

// ---- background download

BackfillOperation::BackfillOperation(const std::string& uid, bool start, Scoped<GameData> data)
    : Operation(uid, start, true),
      m_gameData(std::move(data)),
      m_progress(MakeScoped<InstallProgressInfo>()) {}

int BackfillOperation::Prepare() {
    // The installed flag is checked on each run, so a product removed in the meantime gets no
    // further request, polls included.
    if (!m_gameData->serverData->installed) return MESSAGE_STATE_DONE;
    if (m_state == OPERATION_STATE_COMPLETE) m_state = OPERATION_STATE_START;
    return MESSAGE_STATE_BUILD;
}

void BackfillOperation::BuildStartRequest(AgentRequest& request) {
    request.method = "POST";
    // After an error with a known poll path, the existing download is resumed by unpausing it.
    // With error code 0 or no path, a new download is requested by uid.
    if (m_progress->errorCode != 0 && !m_pollPath.empty()) {
        m_body = "{\"paused\": false}";
        request.path = m_pollPath;
    } else {
        m_body = "{\"uid\":" + QuoteJson(m_uid) +
                 ",\"background_download\": " + (m_backgroundDownload ? "true" : "false") + "}";
        request.path = GetCurrentPath();
    }
    request.SetBody(m_body);
}

void BackfillOperation::OnStartResponse(int32_t status, const json::Object& reply) {
    if (status == 200) {
        m_state = OPERATION_STATE_POLL;
        Reschedule(500);
    } else if (status == 400) {
        Complete();
    }
    TakeResponseUri(*this, reply);
    m_flags |= FLAG_REPLY;
}

void BackfillOperation::OnPollResponse(int32_t, const json::Object& reply) {
    // This tests the state left by the previous poll. Complete replaces m_progress, so the
    // snapshot below must be taken after it or the cleared error code would be lost.
    if (m_progress->state == PROGRESS_STATE_FINISHED) Complete();
    Scoped<InstallProgressInfo> progress = Snapshot(*m_progress);
    if (UpdateProgressFields(reply, *progress)) m_flags |= FLAG_PROGRESS;
    m_progress = progress;
    if (MergeProduct(*m_gameData, reply)) m_flags |= FLAG_DATA_CHANGED;
    if (m_progress->state == PROGRESS_STATE_BACKFILL_DONE) {
        TriggerGameData(m_handler, *m_gameData);
        Complete();
    } else if (m_progress->state == PROGRESS_STATE_BACKFILL_STOPPED) {
        m_state = OPERATION_STATE_COMPLETE;
    }
}

bool BackfillOperation::OnError(AgentEvents& events, const json::Object&, int32_t) {
    Complete();
    // Recorded so that a later Notify does not report the finished status a second time.
    m_lastStatus = OPERATION_STATUS_FINISHED;
    events.ReportOperationStatus(m_uid, AGENT_OP_BACKFILL, OPERATION_STATUS_FINISHED);
    events.ReportProgress(m_uid, m_progress, true);
    // False lets the generic error event follow; the message then calls Complete again, which ends
    // in the same state.
    return false;
}

void BackfillOperation::Complete() {
    Scoped<InstallProgressInfo> progress = Snapshot(*m_progress);
    // Cleared on a copy, so a holder of the earlier progress record is not affected.
    progress->previousErrorCode = 0;
    m_progress = progress;
    m_state = OPERATION_STATE_COMPLETE;
    Reschedule(GetRerunInterval());
}

void BackfillOperation::Notify(AgentEvents& events) {
    // A cancel in progress already counts as finished; m_aborted then decides between cancelled
    // and finished.
    const bool finished = m_state == OPERATION_STATE_COMPLETE || m_state == OPERATION_STATE_CANCEL;
    const int status = finished ? (m_aborted ? OPERATION_STATUS_CANCELLED : OPERATION_STATUS_FINISHED)
                                : OPERATION_STATUS_RUNNING;
    // Status events go out only on a change, so repeated polls of a running download do not repeat
    // them.
    if (status != m_lastStatus) {
        m_lastStatus = status;
        events.ReportOperationStatus(m_uid, AGENT_OP_BACKFILL, static_cast<OperationStatus>(status));
        if (status == OPERATION_STATUS_RUNNING) events.ReportBackgroundDownloadStarted(m_uid);
        if (m_state == OPERATION_STATE_COMPLETE) events.ReportBackgroundDownloadComplete(m_uid);
    }
    // Relies on the numeric order of the states: poll (3), complete (5) and cancel (7) pass, while
    // start (0), attach (1) and form (2) do not.
    if (m_state > OPERATION_STATE_FORM) {
        if ((m_flags & FLAG_PROGRESS) != 0) events.ReportProgress(m_uid, m_progress, true);
        if ((m_flags & FLAG_DATA_CHANGED) != 0) events.ReportGameDataChanged(m_uid, m_gameData);
    }
    // An error is reported only while the download is paused. If the code is back at 0 and the
    // previous one was 7, error 7 is reported as resolved; an error without a pause gives neither
    // event.
    if (m_progress->errorCode > 0 && m_progress->paused) {
        AgentErrorData error;
        error.target = m_uid;
        error.code = m_progress->errorCode;
        events.ReportError(error);
    } else if (m_progress->errorCode == 0 && m_progress->previousErrorCode > 0) {
        events.ReportErrorResolved(m_uid, m_progress->previousErrorCode);
    }
}

}  // namespace Agent
