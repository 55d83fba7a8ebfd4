// What the message driver needs of the connection to the agent: handshake, request completion, sending.
#pragma once

#include "agent/message/AgentRequest.h"

namespace Agent {

// Implemented by the agent server and its transports; tests put a scripted agent behind it.
class AgentConnection {
public:
    virtual ~AgentConnection() = default;
    // Shakes hands when not connected; throws AgentLaunchException when the agent cannot be reached.
    virtual void EnsureConnected() = 0;
    virtual void ClearConnected() = 0;
    // Adds host, port, authorization, pipe names and transport mode; may throw like EnsureConnected.
    virtual void PrepareRequest(AgentRequest& request) = 0;
    // 1 when a transport delivered a reply, 2 when the transports failed, 0 for an unknown mode.
    virtual int SendRequest(AgentRequest& request, AgentResponse& response) = 0;
    virtual void ToggleTransport() = 0;
};

}  // namespace Agent
