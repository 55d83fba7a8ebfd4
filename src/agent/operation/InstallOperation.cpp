// Install and update: first request, install form, polling, cancel, completion and their events.
#include "agent/operation/InstallOperation.h"

#include "agent/json/RecordReaders.h"
#include "agent/json/ValueReaders.h"
#include "foundation/json/MemberReaders.h"
#include "foundation/json/Writer.h"

namespace Agent {
namespace {

// Used to decide when an install counts as started; finished and reset states are not among these.
bool IsRunningState(int32_t state) {
    return state == PROGRESS_STATE_RUNNING || state == PROGRESS_STATE_WAITING ||
           state == PROGRESS_STATE_PLAYABLE_DATA || state == PROGRESS_STATE_RUNNING_OTHER;
}

// Two agent states both mean the end of the work, and Prepare and Notify treat them alike.
bool IsFinishedState(int32_t state) {
    return state == PROGRESS_STATE_COMPLETE || state == PROGRESS_STATE_FINISHED;
}

std::string WriteObject(const json::Object& object) {
    std::string text;
    json::Writer writer(text);
    writer.Visit(object);
    return text;
}

}  // namespace

// Unset answers are left out rather than sent as empty or false, so the agent sees just what was
// chosen. The two tome members are the exception, as they go by installSource alone.
std::string WriteFormAnswers(const LocalRequestValues& a) {
    json::Object answers;
    if (!a.gameDir.empty()) answers["game_dir"] = json::String(a.gameDir);
    if (a.eula) answers["eula"] = json::Boolean(true);
    // The primary language goes first and is not repeated: primary "enUS" with the list "deDE",
    // "enUS" gives ["enUS", "deDE"]. Without a primary language no language member is written,
    // even if the list has entries.
    if (!a.primaryLanguage.empty()) {
        json::Array languages;
        languages.push_back(json::String(a.primaryLanguage));
        for (const std::string& language : a.languages) {
            if (language != a.primaryLanguage) languages.push_back(json::String(language));
        }
        answers["language"] = languages;
    }
    if (!a.selectedLocaleAudio.empty())
        answers["selected_locale_audio"] = json::String(a.selectedLocaleAudio);
    if (!a.selectedLocale.empty()) answers["selected_locale"] = json::String(a.selectedLocale);
    if (!a.shortcut.empty()) answers["shortcut"] = json::String(a.shortcut);
    if (a.finalized) answers["finalized"] = json::Boolean(true);
    // An installSource other than 1 or 0 sends neither member.
    if (a.installSource == 1) answers["tome_path"] = json::String(a.tomePath);
    if (a.installSource == 0) answers["tome_torrent"] = json::String(a.tomePath);
    return WriteObject(answers);
}

// Passing false for keepOnAbortAll lets an abort of all operations reach an install. m_newInstall
// reads m_gameData, not the moved-from data, which works because m_gameData is declared earlier in
// the class.
InstallOperation::InstallOperation(const std::string& uid, bool start, Scoped<GameData> data)
    : Operation(uid, start, false),
      m_gameData(std::move(data)),
      m_form(MakeScoped<InstallForm>()),
      m_progress(MakeScoped<InstallProgressInfo>()),
      m_newInstall(!m_gameData->serverData->installed) {}

// The same operation serves both cases. The choice follows the installed flag at the time of the
// call, so it can change between runs.
std::string InstallOperation::GetPath() {
    return IsInstalled() ? "/update" : "/install";
}

void InstallOperation::SetInstructions(const std::string& patchUrl, const std::string& product) {
    m_patchUrl = patchUrl;
    m_product = product;
}

void InstallOperation::SetDataset(const std::string& dataset, const std::string& extra, InstallType type) {
    m_dataset = dataset;
    m_extra = extra;
    m_installType = type;
}

// Picks the next step of the message from m_state: build a request, go straight to Notify, or end.
int InstallOperation::Prepare() {
    // A 200 to a start or form request only notes the move to polling, so Notify still handles
    // that reply in the old state. The next run makes the move here. States numbered from poll
    // upwards are not overwritten.
    if (m_pendingState == OPERATION_STATE_POLL && m_state < OPERATION_STATE_POLL) {
        m_state = OPERATION_STATE_POLL;
        m_pendingState = 0;
    }
    switch (m_state) {
        case OPERATION_STATE_START:
            // An install cannot start without a patch URL, so no request is built and Notify
            // reports the install as pending. An update goes ahead without one.
            return !IsInstalled() && m_patchUrl.empty() ? MESSAGE_STATE_POST_PROCESS : MESSAGE_STATE_BUILD;
        case OPERATION_STATE_POLL:
            if (!IsFinishedState(m_progress->state)) return MESSAGE_STATE_BUILD;
            // The work ended, so there is nothing left to poll. The game data request is triggered
            // to fetch the product's new record, and Notify then reports the completion.
            m_state = OPERATION_STATE_COMPLETE;
            TriggerGameData();
            return MESSAGE_STATE_POST_PROCESS;
        case OPERATION_STATE_COMPLETE:
            // Sets the policy back to the rerun interval, which ends the 500 ms polling.
            Complete();
            return MESSAGE_STATE_DONE;
        default:
            return MESSAGE_STATE_BUILD;
    }
}

// An update needs just the uid body of the base class. An install sends its instructions to a
// fixed path.
void InstallOperation::BuildStartRequest(AgentRequest& request) {
    if (IsInstalled()) {
        Operation::BuildStartRequest(request);
        return;
    }
    json::Object instructions;
    instructions["uid"] = json::String(m_uid);
    instructions["instructions_patch_url"] = json::String(m_patchUrl);
    instructions["instructions_product"] = json::String(m_product);
    // The order of the four entries matters, since they have no names: a disk install of uid "abc"
    // with dataset "x" gives ["disk", "win", "abc", "x"].
    json::Array dataset;
    dataset.push_back(json::String(m_installType == INSTALL_TYPE_DISK ? "disk" : "torrent"));
    dataset.push_back(json::String("win"));
    dataset.push_back(json::String(m_uid));
    dataset.push_back(json::String(m_dataset));
    instructions["instructions_dataset"] = dataset;
    m_body = WriteObject(instructions);
    request.method = "POST";
    request.path = "/install";
    request.SetBody(m_body);
}

// The answers go to the address the agent gave in response_uri, or to the one from its operation
// list, so m_pollPath must be set before the form state sends anything.
void InstallOperation::BuildFormRequest(AgentRequest& request) {
    m_body = WriteFormAnswers(*m_gameData->localRequest);
    request.method = "POST";
    request.path = m_pollPath;
    request.SetBody(m_body);
}

void InstallOperation::ReadForm(const json::Object& reply) {
    const json::Object* form = FindObject(reply, "form");
    if (form == nullptr) return;
    // A new record: the install context may still hold the one it was given.
    Scoped<InstallForm> fresh = Snapshot(*m_form);
    (void)ReadInstallForm(*form, *fresh);
    m_form = fresh;
}

// A missing or refused URI leaves the earlier poll path in place.
void InstallOperation::TakeResponseUri(const json::Object& reply) {
    std::string uri;
    if (json::TryGetString(reply, "response_uri", uri)) (void)SetPollPath(uri);
}

void InstallOperation::TriggerGameData() {
    if (m_handler) m_handler->Trigger(m_gameData->name);
}

// With 200 the work is accepted and polling begins in 500 ms. With 201 the agent wants answers, so
// the state changes at once and Notify can hand out the form in this same run.
void InstallOperation::OnStartResponse(int32_t status, const json::Object& reply) {
    if (status == 200) {
        m_pendingState = OPERATION_STATE_POLL;
        Reschedule(500);
    } else if (status == 201) {
        m_state = OPERATION_STATE_FORM;
        ReadForm(reply);
    }
    TakeResponseUri(reply);
    m_flags |= INSTALL_FLAG_REPLY;
}

// The operation already exists at the agent, so a 200 carries its progress and is read as a poll
// reply at once. No URI is taken here, because the request already went to m_pollPath.
void InstallOperation::OnAttachResponse(int32_t status, const json::Object& reply) {
    if (status == 201) {
        m_state = OPERATION_STATE_FORM;
        ReadForm(reply);
    } else if (status == 200) {
        m_state = OPERATION_STATE_POLL;
        Reschedule(500);
        OnPollResponse(status, reply);
    }
    m_flags |= INSTALL_FLAG_REPLY;
}

// The state stays at form after a 200, so INSTALL_FLAG_FORM_ACCEPTED is what keeps Notify from
// asking for the form again.
void InstallOperation::OnFormResponse(int32_t status, const json::Object& reply) {
    if (status == 200) {
        m_flags |= INSTALL_FLAG_FORM_ACCEPTED;
        m_pendingState = OPERATION_STATE_POLL;
        Reschedule(500);
    } else {
        ReadForm(reply);
        // Sending the same answers again would not help, so the policy waits until it is
        // triggered, as MergeParsedData does when an answer changes.
        Reschedule(RERUN_WHEN_TRIGGERED);
    }
    m_flags |= INSTALL_FLAG_REPLY;
}

void InstallOperation::OnPollResponse(int32_t, const json::Object& reply) {
    // Progress and server data are updated as copies and then swapped in, so a listener holding
    // the earlier record does not see it change.
    Scoped<InstallProgressInfo> progress = Snapshot(*m_progress);
    if (UpdateProgressFields(reply, *progress)) m_flags |= INSTALL_FLAG_PROGRESS;
    m_progress = progress;
    Scoped<ServerData> stored = Snapshot(*m_gameData->serverData);
    bool playable = false;
    // Compared before the reply is merged into the stored copy below, while the old value is still
    // there to compare with.
    if (json::TryGetBool(reply, "playable", playable) && playable != stored->playable) {
        m_flags |= INSTALL_FLAG_PLAYABLE;
    }
    if (UpdateProductFields(reply, *stored)) m_flags |= INSTALL_FLAG_DATA_CHANGED;
    m_gameData->serverData = stored;
}

// Complete zeroes both progress values, so they are saved first and put back into the new record
// it makes. The record's state stays reset, which stops Notify from completing a second time and
// clearing them.
void InstallOperation::OnCancelResponse(int32_t, const json::Object&) {
    const double progress = m_progress->progress;
    const double playableProgress = m_progress->playableProgress;
    Complete();
    m_progress->progress = progress;
    m_progress->playableProgress = playableProgress;
    m_flags = INSTALL_FLAG_DATA_CHANGED;
}

bool InstallOperation::OnError(AgentEvents& events, const json::Object&, int32_t) {
    // Reported before Complete, which works out m_newInstall anew.
    events.ReportInstallFailed(m_uid, m_newInstall);
    Complete();
    // Set by hand because the status is reported here directly; a later Notify then finds it
    // unchanged and does not repeat it.
    m_lastStatus = OPERATION_STATUS_FINISHED;
    events.ReportOperationStatus(m_uid, AGENT_OP_INSTALL, OPERATION_STATUS_FINISHED);
    events.ReportProgress(m_uid, m_progress, false);
    return false;
}

// Ends a run from any state and prepares the next. The progress is a changed copy, so fields not
// set here, such as the error codes, carry over.
void InstallOperation::Complete() {
    // Without this a noted move to polling could still take effect after the operation starts
    // again.
    m_pendingState = 0;
    m_state = OPERATION_STATE_COMPLETE;
    Scoped<InstallProgressInfo> progress = Snapshot(*m_progress);
    progress->state = PROGRESS_STATE_RESET;
    progress->downloadRate = 0;
    progress->downloadRemaining = 0;
    progress->progress = 0.0;
    progress->playableProgress = 0.0;
    progress->timePlayable = 0;
    progress->timeComplete = 0;
    progress->updateApplied = false;
    progress->criticalUpdate = false;
    m_progress = progress;
    m_waiting = false;
    // After a successful install this turns false, so the next run is reported as an update.
    // Events about the finished run must therefore be sent before Complete.
    m_newInstall = !IsInstalled();
    Reschedule(GetRerunInterval());
}

void InstallOperation::Notify(AgentEvents& events) {
    // Only an install lacks instructions (an update needs none), and accepted answers need no new form.
    if (m_state == OPERATION_STATE_START && m_patchUrl.empty() && !IsInstalled())
        events.ReportInstallPending(m_uid);
    if (m_state == OPERATION_STATE_FORM && (m_flags & INSTALL_FLAG_FORM_ACCEPTED) == 0) {
        events.ReportFormNeeded(m_uid, m_form);
    }
    if (m_state == OPERATION_STATE_POLL) {
        if ((m_flags & INSTALL_FLAG_PROGRESS) != 0) events.ReportProgress(m_uid, m_progress, false);
        if ((m_flags & INSTALL_FLAG_DATA_CHANGED) != 0) events.ReportGameDataChanged(m_uid, m_gameData);
        if ((m_flags & INSTALL_FLAG_PLAYABLE) != 0) events.ReportPlayable(m_uid);
        // Waiting is reported for updates only, and m_waiting remembers the last answer so that
        // listeners hear about changes and not about every poll.
        const bool waiting = m_progress->state == PROGRESS_STATE_WAITING && !m_newInstall;
        if (waiting != m_waiting) {
            m_waiting = waiting;
            if (waiting) {
                events.ReportWaiting(m_uid);
            } else {
                events.ReportWaitingEnded(m_uid);
            }
        }
        // Enough data to play has arrived but the record still says not installed, so a fresh
        // product record is requested without waiting for its timer.
        if (m_progress->state == PROGRESS_STATE_PLAYABLE_DATA && !IsInstalled()) TriggerGameData();
        // A change from code 5 to 7 reports 5 as resolved and then 7 as new. A change from 7 to 0
        // only reports 7 as resolved.
        if (m_progress->errorCode != m_progress->previousErrorCode) {
            if (m_progress->previousErrorCode != 0)
                events.ReportErrorResolved(m_uid, m_progress->previousErrorCode);
            if (m_progress->errorCode != 0) {
                AgentErrorData error;
                error.target = m_uid;
                error.code = m_progress->errorCode;
                error.details = m_progress->errorDetails;
                error.message = TrimWhiteSpace(m_progress->errorMessage);
                error.productInstalled = IsInstalled();
                events.ReportError(error);
            }
        }
    }
    if ((m_flags & INSTALL_FLAG_FORM_ACCEPTED) != 0) events.ReportFormAccepted(m_uid);
    // Relies on the numeric order of the states: polling, cancel and complete lie above form.
    // Start, attach and form report no operation status.
    if (m_state > OPERATION_STATE_FORM) {
        int status = OPERATION_STATUS_RUNNING;
        if (IsFinishedState(m_progress->state)) {
            m_state = OPERATION_STATE_COMPLETE;
            // Uses m_newInstall and the progress state before Complete at the end of this method
            // resets both.
            events.ReportInstallComplete(m_uid, m_gameData->serverData->currentVersion, m_newInstall);
            TriggerGameData();
        }
        if (m_state == OPERATION_STATE_COMPLETE || m_state == OPERATION_STATE_CANCEL) {
            // Abort sets m_aborted and a plain Cancel does not, so only an aborted operation ends
            // as cancelled.
            status = m_aborted ? OPERATION_STATUS_CANCELLED : OPERATION_STATUS_FINISHED;
        }
        if (status != m_lastStatus) {
            m_lastStatus = status;
            events.ReportOperationStatus(m_uid, AGENT_OP_INSTALL, static_cast<OperationStatus>(status));
        }
        if (status == OPERATION_STATUS_RUNNING && IsRunningState(m_progress->state) && !m_startedReported) {
            m_startedReported = true;
            events.ReportInstallStarted(m_uid, m_newInstall);
        }
    }
    // A finish already reset the progress (a cancel reply keeps its last values): only once.
    if (m_state == OPERATION_STATE_CANCEL ||
        (m_state == OPERATION_STATE_COMPLETE && m_progress->state != PROGRESS_STATE_RESET)) {
        Complete();
    }
}

// Clears the abort mark in every state, but triggers the policy only from complete, cancel and
// form. In other states the operation is already on its way.
void InstallOperation::Restart() {
    m_aborted = false;
    switch (m_state) {
        case OPERATION_STATE_COMPLETE:
            // An install starts over with empty answers, form and progress. New records are made
            // because others may hold the old ones. With the patch URL cleared, the next run
            // reports the install as pending until instructions are set again.
            if (!IsInstalled()) {
                m_gameData->localRequest = MakeScoped<LocalRequestInfo>();
                m_form = MakeScoped<InstallForm>();
                m_progress = MakeScoped<InstallProgressInfo>();
                m_patchUrl.clear();
                m_newInstall = true;
                m_waiting = false;
            }
            m_state = OPERATION_STATE_START;
            break;
        case OPERATION_STATE_CANCEL:
            // Cancel only marks the state, so as long as the delete request has not gone out,
            // polling can go on as before.
            m_state = OPERATION_STATE_POLL;
            break;
        case OPERATION_STATE_FORM:
            break;
        default:
            return;
    }
    TriggerPolicy();
}

// Begins in the attach state, whose request goes to m_pollPath, so the path must be set here. It
// has a GameData of its own and shares no product's record.
AgentUpdateOperation::AgentUpdateOperation()
    : InstallOperation(UID_AGENT_UPDATE_PREFIX, false, MakeScoped<GameData>(UID_AGENT_UPDATE_PREFIX)) {
    m_pollPath = "/agent";
}

}  // namespace Agent
