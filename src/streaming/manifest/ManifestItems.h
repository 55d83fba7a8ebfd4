// The items a manifest describes (files, servers, server paths, time slots, transports, parameters) and the
// line splitter of the manifest syntax.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/time/Time.h"
#include "foundation/url/URLServerList.h"

namespace Veltrane::Streaming::Manifests {

// Base of every item: its name, the attributes it accepts and its manifest syntax.
class ManifestItem {
public:
    explicit ManifestItem(std::string name) : m_name(std::move(name)) {}
    virtual ~ManifestItem() = default;
    ManifestItem(const ManifestItem&) = delete;
    ManifestItem& operator=(const ManifestItem&) = delete;

    // False for a tag the item does not know (the line then opens a new item).
    virtual bool SetAttribute(std::string_view tag, std::string_view value) = 0;
    // Appends the item in manifest syntax.
    virtual void Dump(std::string& out) const = 0;

    const std::string& Name() const { return m_name; }

private:
    std::string m_name;
};

struct TransportItem;

// "file": one served file; a size of 0 or less stands for a folder.
struct FileItem : ManifestItem {
    using ManifestItem::ManifestItem;
    bool SetAttribute(std::string_view tag, std::string_view value) override;
    void Dump(std::string& out) const override;
    bool IsFolder() const { return m_size <= 0; }

    std::string m_serverName;  // "name"
    int64_t m_size = 0;
    int32_t m_fileVersion = 0;
    int32_t m_flags = 0;
    std::string m_path;  // "path": a serverpath item's name, its path after linking
    std::string m_transportItem;
    std::vector<std::string> m_validServers;
    int32_t m_priority = -1;
    std::vector<std::string> m_tags;

    std::string m_localPath;  // the base folder joined with the name, in full form
    uint32_t m_inode = 0;
    const TransportItem* m_transport = nullptr;  // set by the link step
};

// One change point of a server's time-slot list.
struct UsagePoint {
    Time::Timestamp time;  // time of day on 1 January 2000
    int32_t usage;
};

// "server": a base URL or a "file://" folder, with its retry count and time slots.
struct ServerItem : ManifestItem {
    explicit ServerItem(std::string name);
    ~ServerItem() override;
    bool SetAttribute(std::string_view tag, std::string_view value) override;
    void Dump(std::string& out) const override;

    // Adds a slot [start, end) of that usage; start after end runs over midnight, start equal to end
    // covers the whole day.
    void AddTimeslot(Time::Timestamp start, Time::Timestamp end, int32_t usage);
    // The usage in force at a time of day; 0 while the server is inactive.
    int32_t UsageAt(Time::Timestamp timeOfDay) const;

    std::string m_location;
    std::vector<std::string> m_timeslotIds;
    int32_t m_maxRetry = 5;
    int32_t m_canDeactivate = 0;
    std::atomic<int32_t> m_picks{0};
    std::atomic<bool> m_active{true};
    std::vector<UsagePoint> m_points{{0, 100}};
    bool m_fromRemote = false;  // named by a manifest that came over the network
    // This server alone, so that a download goes exactly where the choice fell (made at link).
    URL::ServerList* m_ownList = nullptr;

private:
    void Insert(Time::Timestamp start, int32_t usage, Time::Timestamp end);
};

// "serverpath": text prepended to file names on the servers.
struct ServerPathItem : ManifestItem {
    using ManifestItem::ManifestItem;
    bool SetAttribute(std::string_view tag, std::string_view value) override;
    void Dump(std::string& out) const override;
    std::string m_path;
};

// "timeslot": a daily window and its usage weight in percent.
struct TimeslotItem : ManifestItem {
    using ManifestItem::ManifestItem;
    bool SetAttribute(std::string_view tag, std::string_view value) override;
    void Dump(std::string&) const override {}
    Time::Timestamp m_start = 0;
    Time::Timestamp m_end = 0;
    int32_t m_usage = 0;
};

// "transport": how the served stream embeds digests and is cut into parts.
struct TransportItem : ManifestItem {
    using ManifestItem::ManifestItem;
    bool SetAttribute(std::string_view tag, std::string_view value) override;
    void Dump(std::string& out) const override;
    int32_t m_md5Size = 0;
    int32_t m_splitSize = 0;
};

// "parameter": a named text.
struct ParameterItem : ManifestItem {
    using ManifestItem::ManifestItem;
    bool SetAttribute(std::string_view tag, std::string_view value) override;
    void Dump(std::string&) const override {}
    std::string m_value;
};

// One line split into tag and value.
struct ItemTag {
    bool hasTag = false;  // the line held an "="
    std::string_view tag;
    std::string_view value;
    size_t consumed = 0;  // the line and the run of CR and LF after it
};

// Splits the line at the start of `text`: the tag before the first "=", the value after the last one, both
// trimmed. False for an empty text and for a non-blank line without "=".
[[nodiscard]] bool GetItemTag(std::string_view text, ItemTag* out);

// "%d:%d" as a time of day on 1 January 2000; an unreadable text is 0:00.
Time::Timestamp ParseTimeOfDay(std::string_view text);
// Leading decimal digits (an optional sign first), 0 when none, as the run-time's atoi reads them.
int64_t ParseInteger(std::string_view text);

constexpr Time::Timestamp kNanosecondsPerMinute = 60LL * 1000 * 1000 * 1000;
constexpr Time::Timestamp kNanosecondsPerDay = 24 * 60 * kNanosecondsPerMinute;

}  // namespace Veltrane::Streaming::Manifests
