// The request and reply records of every exchange with the agent.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "foundation/util/HeapArray.h"

namespace Agent {

// How a request reaches the agent: one transport, or one and then the other when the first fails.
enum TransportMode : int {
    TRANSPORT_HTTP = 0,
    TRANSPORT_PIPE = 1,
    TRANSPORT_HTTP_THEN_PIPE = 2,
    TRANSPORT_PIPE_THEN_HTTP = 3,
};

// One record reused for every exchange on the policy thread. A message sets method, path and body; the
// body bytes stay owned by the message or operation until the exchange ends.
struct AgentRequest {
    std::string method;
    std::string path;
    std::string host;  // "127.0.0.1"; empty leaves the path to be the whole URL
    uint16_t port = 0;
    std::map<std::string, std::string> headers;  // sorted by name
    const char* body = nullptr;
    uint32_t bodyLength = 0;
    std::string firstPipeName;
    std::string secondPipeName;
    int transportMode = TRANSPORT_HTTP;  // a TransportMode
    std::string url;                     // built by the HTTP transport when empty
    bool useSecondPipeName = false;

    void Reset() { *this = AgentRequest(); }
    void SetBody(const std::string& text) {
        body = text.empty() ? nullptr : text.data();
        bodyLength = static_cast<uint32_t>(text.size());
    }
};

struct AgentResponse {
    int32_t status = 0;
    Veltrane::Util::HeapArray body;
};

}  // namespace Agent
