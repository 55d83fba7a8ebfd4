// The policy thread's turns and the message state machine.
#include "agent/policy/MessageDriver.h"

#include <algorithm>

#include "agent/message/AgentLaunchException.h"
#include "agent/message/GameListMessage.h"
#include "agent/message/ReplyParser.h"
#include "foundation/file/File.h"
#include "foundation/json/MemberReaders.h"
#include "foundation/log/Log.h"

namespace Agent {

// Runs the policy thread: each turn executes the queued closures, then steps the message of every
// due policy through its states, and the thread sleeps until the next policy is due or the event
// is set. Within a run the data passes through shared members: BUILD fills m_request, SEND fills
// m_response, PARSE turns that into m_reply and EVALUATE hands it to the message. Since these
// members are reused by each message, one message must finish before the next starts. RunBudget
// limits how often a run may reconnect, switch transport or restart after a 404.
AgentErrorData MakeUnreachableAgentError(const std::string& agentPath) {
    AgentErrorData error;
    error.target = TARGET_AGENT;
    // An empty path skips the file lookup and counts as not found.
    const uint32_t type =
        agentPath.empty() ? Veltrane::File::FILE_TYPE_NONE : Veltrane::File::GetFileType(agentPath.c_str());
    error.code = type == Veltrane::File::FILE_TYPE_NONE ? ERROR_AGENT_NOT_FOUND : ERROR_AGENT_NOT_ANSWERING;
    error.details["filename"] = agentPath;
    return error;
}

MessageDriver::MessageDriver(AgentConnection& connection, AgentEvents& events, PolicyHandler& handler,
                             TaskQueue& tasks, const std::atomic<bool>& stopRequested)
    : m_connection(connection),
      m_events(events),
      m_handler(handler),
      m_tasks(tasks),
      m_stopRequested(stopRequested) {}

void MessageDriver::RunPolicyThread() {
    while (!m_stopRequested.load()) {
        RunTurn();
        // The second test keeps a stop raised during the turn from first sitting out a whole wait.
        if (m_stopRequested.load()) break;
        m_handler.GetClock().Wait(m_handler.GetEvent(), m_handler.GetWaitTime());
    }
}

void MessageDriver::RunTurn() {
    std::deque<Task> work;
    // The closures run before the due policies are collected, so a policy that a closure triggers
    // still runs in this turn.
    m_tasks.SwapAll(work);
    for (Task& task : work) task();
    // Releases whatever the closures captured before the messages, which may block on the network,
    // begin.
    work.clear();

    std::vector<Scoped<Policy>> due;
    m_handler.CollectDuePolicies(due);
    std::vector<std::pair<int64_t, Scoped<Policy>>> ordered;
    ordered.reserve(due.size());
    // The keys are read once before sorting. Other threads may reschedule a policy meanwhile, and
    // a key that changed during the sort would break its ordering. A start of 2,000,000 with an
    // interval of 500,000 gives 2,500,000 and runs before a key of 61,000,000.
    for (Scoped<Policy>& policy : due) ordered.emplace_back(m_handler.DueKey(*policy), policy);
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [key, policy] : ordered) {
        if (!m_stopRequested.load()) RunMessage(policy->m_message);
        // Called even when a stop skipped the message: CollectDuePolicies marked the policy as
        // running and would pass it over for good if the mark stayed.
        m_handler.FinishRun(*policy);
        policy->m_message->Reset();
    }
}

void MessageDriver::RunMessage(const Scoped<BaseMessage>& message) {
    // Own reference, so the message outlives the run even if its policy lets go of it meanwhile.
    Scoped<BaseMessage> keep = message;
    RunBudget budget;
    try {
        while (!m_stopRequested.load()) {
            if (Step(*keep, budget)) break;
        }
    } catch (const AgentLaunchException& exception) {
        // A handshake that the stop cancelled says nothing about the agent.
        if (m_stopRequested.load()) return;
        ReportUnreachable(exception.GetAgentPath());
        if (keep->OnLaunchFailed()) keep->Notify(m_events);
    } catch (const std::exception& exception) {
        // Nothing a reply holds may end the thread.
        QMCH_LOG(qmch::log::GetMainSource(), qmch::log::LEVEL_ERROR)
            << "Agent message failed: " << exception.what();
        keep->SetState(MESSAGE_STATE_DONE);
    }
}

void MessageDriver::ReportUnreachable(const std::string& agentPath) {
    m_events.ReportError(MakeUnreachableAgentError(agentPath));
}

// Each call has a fresh budget, so the recovery limits count within this one step only.
bool MessageDriver::StepMessage(BaseMessage& message) {
    RunBudget budget;
    return Step(message, budget);
}

// Performs the work of one state and returns true only from DONE. A message set to DONE therefore
// takes one more step, in which OnFinished is called if it has nothing left to do.
bool MessageDriver::Step(BaseMessage& message, RunBudget& budget) {
    switch (message.GetState()) {
        case MESSAGE_STATE_PREPARE:
            message.Prepare();
            break;
        case MESSAGE_STATE_BUILD:
            m_request.Reset();
            message.BuildRequest(m_request);
            m_connection.PrepareRequest(m_request);
            // Set last, so an exception while building or connecting does not leave the message
            // ready to send a half-filled request.
            message.SetState(MESSAGE_STATE_SEND);
            break;
        case MESSAGE_STATE_SEND:
            SendCurrentRequest(message, budget);
            break;
        case MESSAGE_STATE_PARSE:
            if (ParseReply(m_response, m_reply, m_replyMembers)) {
                message.SetState(MESSAGE_STATE_EVALUATE);
            } else {
                Fail(message, RequestFailure::BadReply);
            }
            break;
        case MESSAGE_STATE_EVALUATE: {
            int code = 0;
            // An agent error can arrive in a reply with a 2xx status, so the body is checked
            // before the message sees it as a normal response.
            if (json::TryGetInt(m_reply, "error", code) && IsAgentErrorCode(code)) {
                message.OnError(m_events, m_reply);
                message.SetState(MESSAGE_STATE_DONE);
            } else {
                // The driver sets no state here. The message has to move on by itself, or the next
                // step would evaluate the same reply again.
                message.OnResponse(m_response.status, m_reply);
            }
            break;
        }
        case MESSAGE_STATE_POST_PROCESS:
            switch (message.GetPostProcessKind()) {
                case POST_PROCESS_GAME_LIST:
                    if (auto* list = dynamic_cast<GameListMessage*>(&message)) {
                        m_events.ReportGameList(list->GetGameList());
                    }
                    break;
                case POST_PROCESS_NOTIFY:
                    message.Notify(m_events);
                    break;
                default:
                    break;
            }
            message.SetState(MESSAGE_STATE_DONE);
            break;
        case MESSAGE_STATE_DONE:
            if (message.IsDone()) message.OnFinished();
            return true;
        case MESSAGE_STATE_FAILED:
            message.SetState(MESSAGE_STATE_DONE);
            break;
        default:
            QMCH_LOG(qmch::log::GetMainSource(), qmch::log::LEVEL_ERROR)
                << "Agent message in unknown state " << message.GetState();
            message.SetState(MESSAGE_STATE_DONE);
            break;
    }
    return false;
}

void MessageDriver::SendCurrentRequest(BaseMessage& message, RunBudget& budget) {
    // Clears the previous exchange, so that a failed send is not reported with an older status or
    // body.
    m_response.status = 0;
    (void)m_response.body.Resize(0);
    if (m_connection.SendRequest(m_request, m_response) == 1) {
        HandleStatus(message, budget);
        return;
    }
    // A request the stop aborted: the run ends here, the transport and the session stay as they were.
    if (m_stopRequested.load()) return;
    // With a limit of 2, a run that starts on the pipe sends by pipe, HTTP and pipe again. The
    // third failure finds toggles at 2 and fails the message, with the transport back where it
    // began.
    if (budget.toggles >= MAX_TOGGLES_PER_RUN) {
        Fail(message, RequestFailure::TransportsFailed);
        return;
    }
    ++budget.toggles;
    m_connection.ToggleTransport();
    // EnsureConnected does nothing while the session counts as connected, so the flag is cleared
    // first. The request is then built again, because port and authorization may be new.
    m_connection.ClearConnected();
    m_connection.EnsureConnected();
    message.SetState(MESSAGE_STATE_BUILD);
}

void MessageDriver::HandleStatus(BaseMessage& message, RunBudget& budget) {
    const int32_t status = m_response.status;
    if (status >= 200 && status <= 299) {
        message.SetState(MESSAGE_STATE_PARSE);
    } else if (status == 401) {
        // The first 401 gets a new handshake and a rebuilt request. A second one in the same run
        // shows that new authorization does not help.
        if (budget.reconnects >= MAX_RECONNECTS_PER_RUN) {
            Fail(message, RequestFailure::Unauthorized);
            return;
        }
        ++budget.reconnects;
        m_connection.ClearConnected();
        m_connection.EnsureConnected();
        message.SetState(MESSAGE_STATE_BUILD);
    } else if (status == 404) {
        message.OnNotFound();
        // OnNotFound chooses how to go on, and only a return to BUILD or an earlier state counts
        // as a restart. The first 404 compares 0 with 1 and passes, the second compares 1 with 1
        // and fails.
        if (message.GetState() <= MESSAGE_STATE_BUILD &&
            budget.notFoundRestarts++ >= MAX_NOT_FOUND_RESTARTS_PER_RUN) {
            Fail(message, RequestFailure::NotFoundAgain);
        }
    } else if (status == 400 || status == 405) {
        HandleRefusal(message);
    } else {
        Fail(message, RequestFailure::UnexpectedStatus);
    }
}

void MessageDriver::HandleRefusal(BaseMessage& message) {
    // RunBudget does not count these retries, so their end rests on CanRetry returning false.
    if (message.CanRetry()) {
        message.SetState(MESSAGE_STATE_BUILD);
        return;
    }
    AgentErrorData error;
    error.target = TARGET_AGENT;
    error.code = ERROR_REQUEST_REFUSED;
    m_events.ReportError(error);
    message.SetState(MESSAGE_STATE_DONE);
}

void MessageDriver::Fail(BaseMessage& message, RequestFailure failure) {
    message.SetState(MESSAGE_STATE_FAILED);
    message.OnRequestFailed(m_events, failure, m_response.status);
    // The state is set twice: before the call so the message sees itself as failed, and after it
    // so nothing the message sets there can revive the run.
    message.SetState(MESSAGE_STATE_FAILED);
}

}  // namespace Agent
