// The agent session as the client core holds it: the connection plus the values the handshake hands out.
#pragma once

#include <cstdint>
#include <string>

#include "agent/message/AgentConnection.h"
#include "foundation/thread/RefCounted.h"

namespace Agent {

class AgentSession : public Veltrane::Lock::RefCounted, public AgentConnection {
public:
    // Makes a running handshake give up at its next check and every later one fail at once.
    virtual void Cancel() = 0;
    // Cancel, then tell the agent the session ends (DELETE "/agent") when a port is known.
    virtual void Shutdown() = 0;
    // A fresh start of the client: the agent may be started again even when it kept going away before.
    virtual void AllowLaunches() {}
    virtual std::string GetAgentVersion() = 0;
    virtual std::string GetSession() = 0;
    virtual std::string GetUserId() = 0;
    virtual std::string GetAgentPath() = 0;
    // -1 until a handshake gave one.
    virtual int32_t GetAgentProcessId() = 0;
};

}  // namespace Agent
