// Reply parsing.
#include "agent/message/ReplyParser.h"

#include "foundation/json/Reader.h"

namespace Agent {

// Turns reply bytes into a JSON object, with reader exceptions translated into a false result.
bool ReadJsonText(const std::string& text, json::Object& object) {
    try {
        json::Reader::Read(object, text);
        return true;
    } catch (const json::Exception&) {
        // Drops members read before the error, so no half-filled object gets out.
        object = json::Object();
        return false;
    }
}

bool ParseReply(const AgentResponse& response, json::Object& reply, std::vector<std::string>& names) {
    reply = json::Object();
    names.clear();
    // A reply without a body is a success with no names.
    if (response.body.Size() == 0) return true;
    const std::string text(reinterpret_cast<const char*>(response.body.Data()), response.body.Size());
    if (!ReadJsonText(text, reply)) return false;
    for (const json::Object::Member& member : reply) names.push_back(member.name);
    return true;
}

}  // namespace Agent
