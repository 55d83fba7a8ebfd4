// One exchange with the agent: a state machine that the message driver steps on the policy thread.
#pragma once

#include <cstdint>
#include <string>

#include "agent/message/AgentEvents.h"
#include "agent/message/AgentRequest.h"
#include "foundation/json/Elements.h"
#include "foundation/thread/RefCounted.h"

namespace Agent {

// Message states.
constexpr int MESSAGE_STATE_PREPARE = 0;
constexpr int MESSAGE_STATE_BUILD = 1;
constexpr int MESSAGE_STATE_SEND = 2;
constexpr int MESSAGE_STATE_PARSE = 3;
constexpr int MESSAGE_STATE_EVALUATE = 4;
constexpr int MESSAGE_STATE_POST_PROCESS = 5;
constexpr int MESSAGE_STATE_DONE = 6;
constexpr int MESSAGE_STATE_FAILED = 7;

// Post-process kinds.
constexpr int POST_PROCESS_NONE = 0;
constexpr int POST_PROCESS_GAME_LIST = 1;
constexpr int POST_PROCESS_NOTIFY = 2;

// Why the driver failed a message (state 7) on its own.
enum class RequestFailure {
    UnexpectedStatus,  // a status the driver does not handle, e.g. 500
    BadReply,          // a 2xx body that is not one JSON object
    TransportsFailed,  // no transport delivered, after the toggles one run allows
    Unauthorized,      // 401 again after the run's one reconnect
    NotFoundAgain,     // 404 again after the run's one restart
};

const char* RequestFailureText(RequestFailure failure);

class BaseMessage : public Veltrane::Lock::RefCounted {
public:
    virtual std::string GetPath();
    virtual void BuildRequest(AgentRequest& request);
    virtual void OnResponse(int32_t status, const json::Object& reply);
    // The system error event; the driver then sets state 6.
    virtual void OnError(AgentEvents& events, const json::Object& reply);
    virtual int GetPostProcessKind();
    virtual void Reset();
    virtual void Prepare();
    virtual void Notify(AgentEvents& events);
    virtual void OnNotFound();
    virtual void Cancel();
    virtual bool CanRetry();
    virtual std::string GetName();
    virtual bool OnLaunchFailed();
    virtual bool IsDone();
    virtual void OnFinished();
    // The driver failed the request (state 7 follows); operations report it, other messages stay silent.
    virtual void OnRequestFailed(AgentEvents& events, RequestFailure failure, int32_t status);

    int GetState() const { return m_state; }
    void SetState(int state) { m_state = state; }

protected:
    int m_state = MESSAGE_STATE_PREPARE;
    std::string m_name;
};

// Reads "error" and "error_details" of a reply into an error record with the given target; false when the
// reply has no int "error".
bool ReadReplyError(const json::Object& reply, const std::string& target, AgentErrorData& error);

}  // namespace Agent
