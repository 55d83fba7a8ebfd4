// Instruction registration.
#include "agent/operation/RegisterOperation.h"

#include "agent/message/ReplyParser.h"
#include "foundation/json/MemberReaders.h"
#include "foundation/json/Writer.h"
#include "foundation/log/Log.h"

namespace Agent {

// Sends install instructions to the agent with a POST to /register and then polls the address from
// the reply until the agent reports an end. SetInstructions supplies the content, Prepare checks
// it at the start of a run, BuildStartRequest writes the body, and the two response handlers move
// m_state from START through POLL to COMPLETE. Instructions given while a registration runs wait
// in the m_pending fields, and Prepare starts a new registration from them once the current one is
// COMPLETE.
RegisterOperation::RegisterOperation(const std::string& uid, Scoped<GameData> data)
    : Operation(uid, true, false), m_gameData(std::move(data)) {}

void RegisterOperation::Take(InstructionsDataType kind, const std::string& text) {
    if (kind == INSTRUCTIONS_DATA_URL) {
        m_instructionsUrl = text;
    } else {
        m_jsonInstructions = text;
    }
}

void RegisterOperation::SetInstructions(InstructionsDataType kind, const std::string& text) {
    if (m_state == OPERATION_STATE_COMPLETE) {
        m_instructionsUrl.clear();
        m_jsonInstructions.clear();
        m_resultUri.clear();
        m_state = OPERATION_STATE_START;
    }
    // Only in START has no request gone out yet, so only then may the fields that
    // BuildStartRequest reads be replaced directly.
    if (m_state == OPERATION_STATE_START) {
        Take(kind, text);
    } else {
        m_hasPending = true;
        m_pendingKind = kind;
        m_pendingText = text;
    }
    TriggerPolicy();
}

int RegisterOperation::Prepare() {
    // m_lastStatus goes back to 0 here, or Notify would report the new registration as pending on
    // the strength of the old one's last poll.
    if (m_state == OPERATION_STATE_COMPLETE && m_hasPending) {
        m_hasPending = false;
        m_instructionsUrl.clear();
        m_jsonInstructions.clear();
        m_resultUri.clear();
        m_lastStatus = 0;
        m_state = OPERATION_STATE_START;
        Take(m_pendingKind, m_pendingText);
    }
    // Only JSON text needs this check, since BuildStartRequest ignores it when a URL is set. It
    // also lets BuildStartRequest drop the result of its own ReadJsonText.
    if (m_state == OPERATION_STATE_START && m_instructionsUrl.empty()) {
        json::Object probe;
        if (m_jsonInstructions.empty() || !ReadJsonText(m_jsonInstructions, probe)) {
            // Nothing that can become a request body: the registration ends, reported as finished.
            QMCH_LOG(qmch::log::GetMainSource(), qmch::log::LEVEL_ERROR)
                << "Install instructions for registration are not a JSON object; nothing registered";
            Complete();
            return MESSAGE_STATE_POST_PROCESS;
        }
    }
    return Operation::Prepare();
}

void RegisterOperation::BuildStartRequest(AgentRequest& request) {
    json::Object instructions;
    if (!m_instructionsUrl.empty()) {
        instructions["instructions_url"] = json::String(m_instructionsUrl);
    } else {
        (void)ReadJsonText(m_jsonInstructions, instructions);  // checked by Prepare
    }
    // The uid is written after the instructions are read, so it replaces a "uid" member they may
    // already hold.
    if (m_addUid) instructions["uid"] = json::String(m_uid);
    m_body.clear();
    json::Writer writer(m_body);
    writer.Visit(instructions);
    request.method = "POST";
    request.path = GetPath();
    request.SetBody(m_body);
}

void RegisterOperation::OnStartResponse(int32_t, const json::Object& reply) {
    std::string uri;
    // Without a usable response_uri there is nothing to poll, so the start reply itself is taken
    // as the final one.
    if (json::TryGetString(reply, "response_uri", uri) && SetPollPath(uri)) {
        m_state = OPERATION_STATE_POLL;
        Reschedule(500);
    } else {
        Finish(reply);
    }
    m_flags = 2;
}

void RegisterOperation::OnPollResponse(int32_t, const json::Object& reply) {
    int status = 0;
    // A reply without a status, or with one other than 1008 and 1009, changes nothing, and the
    // operation stays in POLL.
    if (!json::TryGetInt(reply, "status", status)) return;
    if (status == REGISTER_STATUS_PENDING) {
        m_lastStatus = REGISTER_STATUS_PENDING;
        m_flags = 0x10;
    } else if (status == REGISTER_STATUS_DONE) {
        Finish(reply);
        m_flags = 2;
    }
}

void RegisterOperation::Finish(const json::Object& reply) {
    m_state = OPERATION_STATE_COMPLETE;
    Reschedule(GetRerunInterval());
    if (json::TryGetString(reply, "result_uri", m_resultUri)) {
        // The flag is cleared on a snapshot that then replaces the record's server data. The two
        // triggers follow, so the policies they start find stateKnown already false.
        Scoped<ServerData> stored = Snapshot(*m_gameData->serverData);
        stored->stateKnown = false;
        m_gameData->serverData = stored;
        if (m_handler) {
            m_handler->Trigger("games list policy");
            m_handler->Trigger(m_gameData->name);
        }
    }
    // This has to come after the Reschedule above, because the later interval wins: with
    // instructions waiting, the next run starts after 100 ms instead of the rerun interval.
    RunPendingSoon();
}

void RegisterOperation::RunPendingSoon() {
    // A trigger made during the policy's own run is consumed, so a short interval starts the next one.
    if (m_hasPending) Reschedule(100);
}

// An agent error ends this registration just as success does, including the early run for waiting
// instructions, so one refused set does not hold up the next.
bool RegisterOperation::OnError(AgentEvents& events, const json::Object&, int32_t) {
    Complete();
    RunPendingSoon();
    events.ReportOperationStatus(m_uid, AGENT_OP_REGISTER, OPERATION_STATUS_FINISHED);
    return true;
}

void RegisterOperation::Notify(AgentEvents& events) {
    if (m_state == OPERATION_STATE_COMPLETE) {
        events.ReportOperationStatus(m_uid, AGENT_OP_REGISTER, OPERATION_STATUS_FINISHED);
    } else if (m_lastStatus == REGISTER_STATUS_PENDING) {
        events.ReportRegisterPending(m_uid, REGISTER_STATUS_PENDING);
        events.ReportOperationStatus(m_uid, AGENT_OP_REGISTER, OPERATION_STATUS_RUNNING);
    }
}

}  // namespace Agent
