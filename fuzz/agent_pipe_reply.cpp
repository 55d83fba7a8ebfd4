// Agent pipe replies: the status and body framing, then the body as an agent reply.
#include <cstddef>
#include <cstdint>
#include <string>

#include "agent/message/ReplyParser.h"
#include "agent/transport/Transport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    const std::string message(reinterpret_cast<const char*>(data), size);
    Agent::AgentResponse response;
    if (!Agent::ParsePipeReply(message, response)) return 0;
    json::Object reply;
    std::vector<std::string> names;
    (void)Agent::ParseReply(response, reply, names);
    return 0;
}
