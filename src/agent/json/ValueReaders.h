// Typed readers of agent reply members, JSON string quoting for hand-built bodies, and checks of uids and
// links that go into request paths.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "foundation/json/Elements.h"

namespace Agent {

// A number truncated toward zero (clamped to the int64 range; NaN refused).
bool ReadInt64(const json::Object& object, const std::string& name, int64_t& value);

// For an array member: clear the list, then append every element of the list's type and skip the others.
// False (list cleared) when a non-empty array gave nothing; false with the list untouched when the member
// is absent or not an array.
bool ReadStringArray(const json::Object& object, const std::string& name, std::vector<std::string>& values);
bool ReadDoubleArray(const json::Object& object, const std::string& name, std::vector<double>& values);
bool ReadInt64Array(const json::Object& object, const std::string& name, std::vector<int64_t>& values);

// For an object member: clear the map, then copy members in order; stops with false at the first member
// that is not a string (those before it stay). False with the map untouched when absent or no object.
bool ReadStringMap(const json::Object& object, const std::string& name,
                   std::map<std::string, std::string>& values);

// A member's value as an object, or null.
const json::Object* FindObject(const json::Object& object, const std::string& name);

// The string "link" of a product-list member; only a path on the agent is accepted.
bool ReadGameLink(const json::UnknownElement& member, std::string& link);

// The "operations" array of a product reply: name and string value of each element's first member.
std::vector<std::pair<std::string, std::string>> ReadOperationsList(const json::Object& reply);

// True for a path on the agent itself: it starts with one "/" (no scheme, no host), has no control
// character, blank, backslash or "#", and no ".." segment.
bool IsAgentPath(const std::string& path);

// True when the uid can be put into a request path unchanged: not empty, and no "/", "?", "#", "%", "\",
// control character, blank or "..".
bool IsPathSafeUid(const std::string& uid);

// Appends the text as a JSON string (quotes included), escaped as json::Writer escapes it.
void AppendJsonString(std::string& out, const std::string& text);
std::string QuoteJson(const std::string& text);

// Trims blanks, tabs, line ends at both ends.
std::string TrimWhiteSpace(const std::string& text);

}  // namespace Agent
