// Manifest items: their attributes, their manifest syntax and the time-slot lists of servers.
#include "streaming/manifest/ManifestItems.h"

#include <algorithm>
#include <cctype>
#include <limits>

#include "foundation/text/String.h"
#include "streaming/util/StreamingError.h"

namespace Veltrane::Streaming::Manifests {

namespace {

// Turns manifest text into item attributes and writes items back out in the same syntax.
// GetItemTag cuts one line off the text and splits it into tag and value. An item's SetAttribute
// then matches the tag, stores the value as text, number or time of day, and returns false for a
// tag it does not know. Servers also keep a list of usage points sorted by time of day:
// AddTimeslot edits it through Insert, and UsageAt reads it. A later slot overrides earlier ones
// where they overlap, so the order of AddTimeslot calls matters.
bool Is(std::string_view tag, const char* name) {
    return Veltrane::String::EqualNoCase(tag, std::string_view(name));
}

// Clamps instead of narrowing directly: "3000000000" gives 2147483647, where a plain cast would
// turn it negative.
int32_t ParseInt32(std::string_view text) {
    const int64_t value = ParseInteger(text);
    return static_cast<int32_t>(
        std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Narrows the view without copying, so the result is valid no longer than the text it came from.
std::string_view Trim(std::string_view text) {
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
    return text;
}

}  // namespace

// Reads leading spaces or tabs, one optional sign, then digits up to the first other character.
// There is no error result: "12abc" gives 12, and "abc" or empty text gives 0.
int64_t ParseInteger(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    uint64_t value = 0;
    constexpr uint64_t kLimit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        // Once at kLimit the value stays there, because kLimit is greater than (kLimit - digit) /
        // 10 for every digit.
        const auto digit = static_cast<uint64_t>(text[i] - '0');
        // Saturate rather than wrap: checked before the step could overflow.
        value = value > (kLimit - digit) / 10 ? kLimit : value * 10 + digit;
    }
    // The magnitude is at most kLimit, so the negation cannot overflow.
    return negative ? -static_cast<int64_t>(value) : static_cast<int64_t>(value);
}

// Malformed or out-of-range text gives 0, which is also what "0:00" gives, so callers cannot tell
// them apart. "6:30" becomes 390 minutes in nanoseconds.
Time::Timestamp ParseTimeOfDay(std::string_view text) {
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos) return 0;
    const int64_t hours = ParseInteger(text.substr(0, colon));
    const int64_t minutes = ParseInteger(text.substr(colon + 1));
    if (hours < 0 || hours > 24 || minutes < 0 || minutes > 59) return 0;
    // Hour 24 passes the range check with any minute, so "24:30" (1470 minutes) is cut to exactly
    // one day.
    return std::min((hours * 60 + minutes) * kNanosecondsPerMinute, kNanosecondsPerDay);
}

bool GetItemTag(std::string_view text, ItemTag* out) {
    *out = ItemTag();
    if (text.empty()) return false;
    size_t end = 0;
    size_t firstEquals = std::string_view::npos;
    size_t lastEquals = std::string_view::npos;
    while (end < text.size() && text[end] != '\r' && text[end] != '\n') {
        if (text[end] == '=') {
            if (firstEquals == std::string_view::npos) firstEquals = end;
            lastEquals = end;
        }
        ++end;
    }
    // Swallows the whole run of line ends, so blank lines after this one are skipped with it. The
    // count is set before the line is judged, which lets a caller step past a line that is
    // refused.
    size_t consumed = end;
    while (consumed < text.size() && (text[consumed] == '\r' || text[consumed] == '\n')) ++consumed;
    out->consumed = consumed;
    const std::string_view line = text.substr(0, end);
    if (firstEquals == std::string_view::npos) {
        out->value = Trim(line);
        // A line without "=" is accepted when blank and refused when it holds other text.
        return out->value.empty();
    }
    out->hasTag = true;
    out->tag = Trim(line.substr(0, firstEquals));
    // The value starts after the last "=" while the tag ends at the first: "a=b=c" gives tag "a"
    // and value "c", and the middle is dropped.
    out->value = Trim(line.substr(lastEquals + 1));
    return true;
}

// --- file --------------------------------------------------------------------------------------------

bool FileItem::SetAttribute(std::string_view tag, std::string_view value) {
    if (Is(tag, "name")) {
        m_serverName = value;
    } else if (Is(tag, "size")) {
        m_size = ParseInteger(value);
    } else if (Is(tag, "fileversion")) {
        m_fileVersion = ParseInt32(value);
    } else if (Is(tag, "flags")) {
        m_flags = ParseInt32(value);
    } else if (Is(tag, "path")) {
        m_path = value;
    } else if (Is(tag, "transportitem")) {
        m_transportItem = value;
    } else if (Is(tag, "validserver")) {
        // Repeated validserver lines add up in order, as tag lines do; the other attributes keep
        // the last value given.
        m_validServers.emplace_back(value);
    } else if (Is(tag, "priority")) {
        m_priority = ParseInt32(value);
    } else if (Is(tag, "tag")) {
        m_tags.emplace_back(value);
    } else {
        return false;
    }
    return true;
}

void FileItem::Dump(std::string& out) const {
    // A file without a positive size is left out of the dump entirely.
    if (m_size <= 0) return;
    out += FormatText("file=%s\r\n", Name().c_str());
    out += FormatText("\tname=%s\r\n", m_serverName.c_str());
    out += FormatText("\tsize=%lld\r\n", static_cast<long long>(m_size));
    out += FormatText("\tfileversion=%d\r\n", m_fileVersion);
    out += FormatText("\tflags=%d\r\n", m_flags);
    out += FormatText("\tpath=%s\r\n", m_path.c_str());
    if (!m_transportItem.empty()) out += FormatText("\ttransportitem=%s\r\n", m_transportItem.c_str());
    if (m_priority >= 0) out += FormatText("\tpriority=%d\r\n", m_priority);
    for (const std::string& tag : m_tags) out += FormatText("\ttag=%s\r\n", tag.c_str());
}

// --- server ------------------------------------------------------------------------------------------

ServerItem::ServerItem(std::string name) : ManifestItem(std::move(name)) {}

ServerItem::~ServerItem() {
    // Gives back this item's counted reference; the list itself may live on with other holders.
    if (m_ownList != nullptr) m_ownList->Release();
}

bool ServerItem::SetAttribute(std::string_view tag, std::string_view value) {
    if (Is(tag, "location")) {
        m_location = value;
    } else if (Is(tag, "timeslotid")) {
        m_timeslotIds.emplace_back(value);
    } else if (Is(tag, "maxretry")) {
        m_maxRetry = ParseInt32(value);
    } else if (Is(tag, "candeactivate")) {
        m_canDeactivate = ParseInt32(value);
    } else {
        return false;
    }
    return true;
}

void ServerItem::Dump(std::string& out) const {
    out += FormatText("server=%s\r\n", Name().c_str());
    out += FormatText("\tlocation=%s\r\n", m_location.c_str());
}

void ServerItem::AddTimeslot(Time::Timestamp start, Time::Timestamp end, int32_t usage) {
    // Equal times mean the whole day: one point at 0 replaces everything earlier slots set.
    if (start == end) {
        m_points.assign(1, UsagePoint{0, usage});
    } else if (start < end || end == 0) {
        Insert(start, usage, end);  // an end of 0:00 is midnight: nothing runs over
    } else {
        // The slot runs past midnight, so it is split: 22:00 to 6:00 becomes 0:00 to 6:00 and
        // 22:00 to midnight.
        Insert(0, usage, end);
        Insert(start, usage, 0);
    }
}

// The usage in force at `end` before the change carries on from `end`: a slot changes only its own
// window, whatever slots came before it.
void ServerItem::Insert(Time::Timestamp start, int32_t usage, Time::Timestamp end) {
    const bool toMidnight = end == 0 || end >= kNanosecondsPerDay;
    // Must be worked out before the erase below, which can remove the point that sets it. With
    // points 0:00=100, 8:00=50, 18:00=100, adding 12:00 to 20:00 at 0 drops the 18:00 point but
    // carries its 100 over to 20:00, giving 0:00=100, 8:00=50, 12:00=0, 20:00=100.
    int32_t usageAtEnd = 100;
    bool pointAtEnd = false;
    for (const UsagePoint& point : m_points) {
        if (!toMidnight && point.time <= end) usageAtEnd = point.usage;
        if (!toMidnight && point.time == end) pointAtEnd = true;
    }
    // The end is exclusive, so a point exactly at the end survives and pointAtEnd stops a second
    // one being added there.
    std::erase_if(m_points, [&](const UsagePoint& point) {
        return point.time >= start && (toMidnight || point.time < end);
    });
    auto at =
        std::find_if(m_points.begin(), m_points.end(), [&](const UsagePoint& p) { return p.time > start; });
    // The insert may reallocate the vector, so the iterator is taken anew before it is used for
    // the end point.
    at = m_points.insert(at, UsagePoint{start, usage});
    if (!toMidnight && !pointAtEnd) m_points.insert(at + 1, UsagePoint{end, usageAtEnd});
}

// Relies on the points being in time order: the last one at or before the given time wins. A
// deactivated server, or a time before the first point, gives 0.
int32_t ServerItem::UsageAt(Time::Timestamp timeOfDay) const {
    if (!m_active.load(std::memory_order_relaxed)) return 0;
    int32_t usage = 0;
    for (const UsagePoint& point : m_points) {
        if (point.time > timeOfDay) break;
        usage = point.usage;
    }
    return usage;
}

// --- the small items -----------------------------------------------------------------------------------

bool ServerPathItem::SetAttribute(std::string_view tag, std::string_view value) {
    if (!Is(tag, "path")) return false;
    m_path = value;
    return true;
}

void ServerPathItem::Dump(std::string& out) const {
    out += FormatText("serverpath=%s\r\n", Name().c_str());
    out += FormatText("\tpath=%s\r\n", m_path.c_str());
}

// An endtime that cannot be read is stored as 0, the value ServerItem::AddTimeslot takes as
// midnight at the end of the day.
bool TimeslotItem::SetAttribute(std::string_view tag, std::string_view value) {
    if (Is(tag, "starttime")) {
        m_start = ParseTimeOfDay(value);
    } else if (Is(tag, "endtime")) {
        m_end = ParseTimeOfDay(value);
    } else if (Is(tag, "usage")) {
        m_usage = ParseInt32(value);
    } else {
        return false;
    }
    return true;
}

// Sizes are stored as parsed, with no range check here, so zero and negative values get through.
bool TransportItem::SetAttribute(std::string_view tag, std::string_view value) {
    if (Is(tag, "md5size")) {
        m_md5Size = ParseInt32(value);
    } else if (Is(tag, "splitsize")) {
        m_splitSize = ParseInt32(value);
    } else {
        return false;
    }
    return true;
}

void TransportItem::Dump(std::string& out) const {
    out += FormatText("transport=%s\r\n", Name().c_str());
    out += FormatText("\tmd5size=%d\r\n", m_md5Size);
    out += FormatText("\tsplitsize=%d\r\n", m_splitSize);
}

bool ParameterItem::SetAttribute(std::string_view tag, std::string_view value) {
    if (!Is(tag, "value")) return false;
    m_value = value;
    return true;
}

}  // namespace Veltrane::Streaming::Manifests
