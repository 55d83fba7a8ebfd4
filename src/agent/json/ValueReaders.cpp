// Typed readers of agent reply members and the path checks of request paths.
#include "agent/json/ValueReaders.h"

#include <cmath>
#include <limits>

#include "foundation/json/Writer.h"

namespace Agent {
namespace {

// Turns loosely typed reply members into C++ values and vets text bound for request paths. The
// readers look a member up and check its element type before casting, so an absent or mistyped
// member ends in false, null or an empty list. FindArray and FindObject return pointers into the
// caller's object, usable only while that object lives unchanged. The three array readers share
// ReadArray and differ only in the lambda that picks elements.
const json::Array* FindArray(const json::Object& object, const std::string& name) {
    auto it = object.Find(name);
    if (it == object.end() || !it->element.Is<json::Array>()) return nullptr;
    return &it->element.CastTo<json::Array>();
}

// The range is tested before the cast because converting a double outside the int64 range is
// undefined behaviour. A value of -2.9 becomes -2, and 1e300 becomes the int64 maximum.
bool ToInt64(double number, int64_t& value) {
    if (std::isnan(number)) return false;
    const double truncated = std::trunc(number);
    // The int64 maximum has no exact double: this literal rounds up to 2^63, the first value that
    // does not fit, hence ">=".
    if (truncated >= 9223372036854775807.0) {
        value = std::numeric_limits<int64_t>::max();
    } else if (truncated <= -9223372036854775808.0) {
        value = std::numeric_limits<int64_t>::min();
    } else {
        value = static_cast<int64_t>(truncated);
    }
    return true;
}

template <typename T, typename Take>
bool ReadArray(const json::Object& object, const std::string& name, std::vector<T>& values, Take take) {
    const json::Array* array = FindArray(object, name);
    if (array == nullptr) return false;
    // Cleared only once the array is found, so a missing member leaves the caller's list alone.
    values.clear();
    for (const json::UnknownElement& element : *array) take(element, values);
    // For a string list, [] gives true, [1, "a"] gives true with one entry, and [1, 2] gives
    // false.
    return array->empty() || !values.empty();
}

}  // namespace

bool ReadInt64(const json::Object& object, const std::string& name, int64_t& value) {
    auto it = object.Find(name);
    if (it == object.end() || !it->element.Is<json::Number>()) return false;
    return ToInt64(it->element.CastTo<json::Number>().Value(), value);
}

bool ReadStringArray(const json::Object& object, const std::string& name, std::vector<std::string>& values) {
    return ReadArray(object, name, values,
                     [](const json::UnknownElement& element, std::vector<std::string>& out) {
                         if (element.Is<json::String>())
                             out.push_back(element.CastTo<json::String>().Value());
                     });
}

bool ReadDoubleArray(const json::Object& object, const std::string& name, std::vector<double>& values) {
    return ReadArray(object, name, values, [](const json::UnknownElement& element, std::vector<double>& out) {
        if (element.Is<json::Number>()) out.push_back(element.CastTo<json::Number>().Value());
    });
}

bool ReadInt64Array(const json::Object& object, const std::string& name, std::vector<int64_t>& values) {
    return ReadArray(
        object, name, values, [](const json::UnknownElement& element, std::vector<int64_t>& out) {
            int64_t value = 0;
            // ToInt64 refuses only NaN, so a NaN is skipped like an element that is no number.
            if (element.Is<json::Number>() && ToInt64(element.CastTo<json::Number>().Value(), value)) {
                out.push_back(value);
            }
        });
}

bool ReadStringMap(const json::Object& object, const std::string& name,
                   std::map<std::string, std::string>& values) {
    const json::Object* source = FindObject(object, name);
    if (source == nullptr) return false;
    values.clear();
    for (const json::Object::Member& member : *source) {
        // With {"a": "x", "b": 1, "c": "y"} the map ends up holding only "a"; "c" is not reached.
        if (!member.element.Is<json::String>()) return false;
        values[member.name] = member.element.CastTo<json::String>().Value();
    }
    return true;
}

const json::Object* FindObject(const json::Object& object, const std::string& name) {
    auto it = object.Find(name);
    if (it == object.end() || !it->element.Is<json::Object>()) return nullptr;
    return &it->element.CastTo<json::Object>();
}

bool ReadGameLink(const json::UnknownElement& member, std::string& link) {
    if (!member.Is<json::Object>()) return false;
    std::string text;
    const auto& object = member.CastTo<json::Object>();
    auto it = object.Find("link");
    if (it == object.end() || !it->element.Is<json::String>()) return false;
    text = it->element.CastTo<json::String>().Value();
    // The caller's link is assigned only after this check, so a refused path leaves it as it was.
    if (!IsAgentPath(text)) return false;
    link = std::move(text);
    return true;
}

std::vector<std::pair<std::string, std::string>> ReadOperationsList(const json::Object& reply) {
    std::vector<std::pair<std::string, std::string>> list;
    const json::Array* array = FindArray(reply, "operations");
    if (array == nullptr) return list;
    for (const json::UnknownElement& element : *array) {
        if (!element.Is<json::Object>()) continue;
        const auto& entry = element.CastTo<json::Object>();
        // The emptiness test must come first, since begin() of an empty object has no member to
        // look at.
        if (entry.empty() || !entry.begin()->element.Is<json::String>()) continue;
        list.emplace_back(entry.begin()->name, entry.begin()->element.CastTo<json::String>().Value());
    }
    return list;
}

bool IsAgentPath(const std::string& path) {
    // The size test guards path[0]. A second slash is refused because "//name/x" reads as a host
    // followed by a path; "/" alone passes.
    if (path.size() < 1 || path[0] != '/' || (path.size() > 1 && path[1] == '/')) return false;
    for (const char ch : path) {
        // Where char is signed, bytes from 0x80 up would be negative and fail the blank test; the
        // cast lets UTF-8 text through.
        const auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c == 0x7F || c == '\\' || c == '#') return false;
    }
    // A ".." segment would leave the endpoint the agent named.
    size_t start = 1;
    // Walks the segments after the leading slash. For "/game/../x" the first is "game" (1 to 5),
    // the second ".." (6 to 8), which is refused; "/a..b" passes because only a whole segment
    // counts.
    while (start <= path.size()) {
        size_t end = path.find_first_of("/?", start);
        if (end == std::string::npos) end = path.size();
        if (path.compare(start, end - start, "..") == 0) return false;
        // Segments end where the query begins, so "/game?from=../x" is accepted.
        if (end < path.size() && path[end] == '?') break;
        start = end + 1;
    }
    return true;
}

bool IsPathSafeUid(const std::string& uid) {
    // Stricter than IsAgentPath: two dots anywhere refuse the uid, so "a..b" fails here.
    if (uid.empty() || uid.find("..") != std::string::npos) return false;
    for (const char ch : uid) {
        const auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c == 0x7F || c == '/' || c == '?' || c == '#' || c == '%' || c == '\\') return false;
    }
    return true;
}

void AppendJsonString(std::string& out, const std::string& text) {
    json::Writer writer(out);
    writer.Visit(json::String(text));
}

std::string QuoteJson(const std::string& text) {
    std::string out;
    AppendJsonString(out, text);
    return out;
}

std::string TrimWhiteSpace(const std::string& text) {
    const char* blanks = " \t\r\n\f\v";
    const size_t first = text.find_first_not_of(blanks);
    // Text of blanks only must leave here, as substr would throw for a start of npos.
    if (first == std::string::npos) return std::string();
    const size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

}  // namespace Agent
