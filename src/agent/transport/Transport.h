// The two transports to the agent (HTTP on loopback through libcurl, one named-pipe message per request),
// the transport modes that combine them, and the pipe message format.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "agent/message/AgentRequest.h"

namespace Agent {

// The largest reply body taken from the agent; a longer one fails its request.
constexpr uint32_t MAX_REPLY_BYTES = 16u << 20;

// Limits of one exchange, by HTTP or pipe; a stall, the total time or a stop ends it instead of blocking the
// policy thread.
struct CurlLimits {
    long connectTimeoutMs = 5000;  // also the wait for a busy pipe
    long stallSeconds = 30;        // less than one byte per second for this long fails the request
    long totalTimeoutMs = 60000;   // the whole exchange, however the bytes trickle
    uint32_t maxReplyBytes = MAX_REPLY_BYTES;
    const std::atomic<bool>* cancel = nullptr;
    // Asked on every new HTTP connection, with the peer's port, before anything is sent; false drops it.
    std::function<bool(uint16_t port)> checkPeer;
};

// `\\.\pipe` + the agent path without a real drive prefix ("X:"), then ".<port>" when asked, then ".pipe".
std::string MakePipeName(const std::string& agentPath, uint16_t port, bool withPort);

// "http://<host>:<port><path>", or the path alone without a host.
std::string BuildCurlUrl(const AgentRequest& request);

// 0 when a reply came, anything else on failure. The body and status are emptied before each attempt; a
// request is repeated only when it never reached the agent (connection refused), and redirects are never
// followed, so nothing leaves the loopback peer.
int SendCurlRequest(AgentRequest& request, AgentResponse& response, const CurlLimits& limits = {});

// The request as one pipe message: method NUL path NUL headers ("name:value\n" each) NUL body NUL.
std::string SerializePipeRequest(const AgentRequest& request);
// A complete pipe reply into the response: int32 little-endian status, then the body without one final
// NUL. False when it is shorter than 4 bytes.
bool ParsePipeReply(const std::string& message, AgentResponse& response);

// 0 when a reply came, -1 on failure; two attempts, the second with the other pipe name, each within the
// connect, stall and reply-size limits, and given up on a stop.
int SendPipeRequest(AgentRequest& request, AgentResponse& response, const CurlLimits& limits = {});

// 1 delivered, 2 failed, 0 unknown mode. Mode 0 HTTP, 1 pipe, 2 HTTP then pipe, 3 pipe then HTTP.
int SendRequest(AgentRequest& request, AgentResponse& response, const CurlLimits& limits = {});

}  // namespace Agent
