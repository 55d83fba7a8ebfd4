// A reply body as one JSON object, with its member names in order.
#pragma once

#include <string>
#include <vector>

#include "agent/message/AgentRequest.h"
#include "foundation/json/Elements.h"

namespace Agent {

// Clears both outputs; an empty body is an empty object. False when the body is not one JSON object.
[[nodiscard]] bool ParseReply(const AgentResponse& response, json::Object& reply,
                              std::vector<std::string>& names);
// The text as one JSON object; any reader error answers false.
[[nodiscard]] bool ReadJsonText(const std::string& text, json::Object& object);

}  // namespace Agent
