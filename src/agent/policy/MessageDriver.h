// The body of the "Policy Handler Thread": queued closures, due policies, and the stepping of each message
// through its states, sending through the agent connection and reacting to the reply.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "agent/api/Scoped.h"
#include "agent/message/AgentConnection.h"
#include "agent/message/AgentEvents.h"
#include "agent/message/AgentRequest.h"
#include "agent/message/BaseMessage.h"
#include "agent/policy/PolicyHandler.h"
#include "foundation/json/Elements.h"
#include "foundation/thread/ThreadSafeQueue.h"

namespace Agent {

using Task = std::function<void()>;
using TaskQueue = Veltrane::Util::ThreadSafeQueue<Task>;

// What one run of a message may spend on recovery before the message fails: the agent's replies must not
// be able to keep the thread in one run for ever.
constexpr int MAX_RECONNECTS_PER_RUN = 1;  // after a 401
constexpr int MAX_TOGGLES_PER_RUN = 2;     // one failed send per transport
constexpr int MAX_NOT_FOUND_RESTARTS_PER_RUN = 1;

// The shared request, response and reply are used by the policy thread alone.
class MessageDriver {
public:
    MessageDriver(AgentConnection& connection, AgentEvents& events, PolicyHandler& handler, TaskQueue& tasks,
                  const std::atomic<bool>& stopRequested);

    // Turns until a stop is requested, sleeping on the handler's event between them.
    void RunPolicyThread();
    // One turn without the sleep: the queued closures, then every due policy, earliest first.
    void RunTurn();
    // Runs the message to its end (or until a stop); never throws.
    void RunMessage(const Scoped<BaseMessage>& message);
    // One state step; true when the run is over.
    bool StepMessage(BaseMessage& message);

private:
    struct RunBudget {
        int reconnects = 0;
        int toggles = 0;
        int notFoundRestarts = 0;
    };

    bool Step(BaseMessage& message, RunBudget& budget);
    void SendCurrentRequest(BaseMessage& message, RunBudget& budget);
    void HandleStatus(BaseMessage& message, RunBudget& budget);
    void HandleRefusal(BaseMessage& message);
    void Fail(BaseMessage& message, RequestFailure failure);
    void ReportUnreachable(const std::string& agentPath);

    AgentConnection& m_connection;
    AgentEvents& m_events;
    PolicyHandler& m_handler;
    TaskQueue& m_tasks;
    const std::atomic<bool>& m_stopRequested;

    AgentRequest m_request;
    AgentResponse m_response;
    json::Object m_reply;
    std::vector<std::string> m_replyMembers;
};

// The unreachable-agent error: target "agent", code 1 when nothing exists at the path, 2 when a file or
// folder does, and the detail "filename".
AgentErrorData MakeUnreachableAgentError(const std::string& agentPath);

}  // namespace Agent
