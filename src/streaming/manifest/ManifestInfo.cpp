// The streaming manifest: reading, nesting, linking, server choice and file URLs.
#include "streaming/manifest/ManifestInfo.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "foundation/file/File.h"
#include "foundation/file/FileErrorState.h"
#include "foundation/file/Inode.h"
#include "foundation/hash/Md5.h"
#include "foundation/text/Digest.h"
#include "foundation/text/String.h"
#include "platform/fs/Fs.h"
#include "streaming/util/StreamingError.h"

namespace System_Streaming {

// Builds the streaming manifest from local files or HTTP replies and then answers which server and
// URL serve a file and what a folder holds. LoadManifest sets the base folder, reads the source
// and calls Link; both kinds of source end in ReadDirectFileFromBuffer and ParseText, which call
// back into the readers for nested manifests. All these reads fill the same item maps and share
// one HttpCallback, so a reply is moved out of it before it is parsed. Link has to run before URLs
// are built, because until then a file's path field holds the id of a serverpath item.
HttpCallback::HttpCallback() {
    m_body.reserve(kReservedBody);
}

// The flag is tested under the lock, so a completion that came before the call is not lost.
// Clearing it makes the next Wait need a new OnComplete.
void HttpCallback::Wait() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_completed.wait(lock, [this] { return m_signalled; });
    m_signalled = false;
}

bool HttpCallback::OnData(const char* data, size_t length) {
    // Subtracting from the limit avoids the overflow that adding `length` to the size could cause;
    // the body never grows past kMaxBody here. The piece that would cross the limit is dropped
    // whole, and the flag set here stops ReadIndirectFile from trying again.
    if (length > kMaxBody - m_body.size()) {
        m_tooLarge = true;
        return false;
    }
    m_body.append(data, length);
    m_received += static_cast<int64_t>(length);
    return true;
}

void HttpCallback::OnComplete(Veltrane::URL::DownloadResult result) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Stored under the lock before the signal, so a thread that leaves Wait sees this result.
    m_result = result;
    m_signalled = true;
    m_completed.notify_all();
}

void HttpCallback::Cancel() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Reset leaves this flag alone, so a cancel also fails the downloads that would start after
    // it.
    m_cancelled = true;
    m_cancelWake.notify_all();
}

void HttpCallback::PauseUnlessCancelled(uint32_t ms) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // Cancel wakes the wait early, and a cancel made before the call ends it at once.
    m_cancelWake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_cancelled.load(); });
}

// Prepares for a new file, not for another try: it also takes back the timeout that earlier tries
// may have doubled. It does not clear a cancel.
void HttpCallback::Reset() {
    m_body.clear();
    m_body.reserve(kReservedBody);
    m_received = 0;
    m_tooLarge = false;
    m_result = Veltrane::URL::Success;
    m_timeout = m_startTimeout;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_signalled = false;
}

}  // namespace System_Streaming

namespace Veltrane::Streaming {

using namespace Manifests;

namespace {

constexpr uint32_t kFlagStreaming = File::ERROR_FLAG_STREAMING;
constexpr uint32_t kFlagHttp = File::ERROR_FLAG_HTTP_DOWNLOAD;

bool TagIs(std::string_view tag, const char* name) {
    // The sizes are compared first because the view is not null-terminated; without that, a tag
    // that is a mere prefix of `name` would match.
    return tag.size() == std::strlen(name) && String::EqualNoCaseN(tag.data(), name, tag.size());
}

bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

std::array<uint8_t, 16> DigestOf(const char* text, size_t length) {
    std::array<uint8_t, 16> digest{};
    Hash::MD5(digest.data(), text, length);
    return digest;
}

// Guards the creation and destruction of the process-wide manifest, not its use: GetManifest hands
// out a bare pointer after the lock is released.
std::mutex g_manifestLock;
std::unique_ptr<ManifestInfo> g_manifest;

}  // namespace

// The test is case-sensitive; text that fails it is treated as a local path by LoadManifest and
// LoadNested.
bool IsHttpUrl(std::string_view text) {
    return StartsWith(text, "http://") || StartsWith(text, "https://");
}

// --- random numbers ----------------------------------------------------------------------------------

ManifestRandomNumberGenerator::ManifestRandomNumberGenerator()
    : m_engine(static_cast<uint32_t>(std::chrono::system_clock::now().time_since_epoch().count())) {}

// Returns a value from 0 to n - 1, and 0 when n is 0, which also avoids the division by zero.
uint32_t ManifestRandomNumberGenerator::Next(uint32_t n) {
    if (n == 0) return 0;
    std::lock_guard<std::mutex> lock(m_mutex);
    const uint32_t value = m_source ? m_source() : static_cast<uint32_t>(m_engine());
    return value % n;
}

// The source runs with the lock held, so it must not call Next or SetSource on the same generator.
// An empty function brings the built-in engine back.
void ManifestRandomNumberGenerator::SetSource(std::function<uint32_t()> source) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_source = std::move(source);
}

// --- the manifest ------------------------------------------------------------------------------------

ManifestInfo::ManifestInfo() : m_serverList(new URL::ServerList()) {
    // This reference keeps the list alive until the destructor releases it.
    m_serverList->AddRef();
    // Retry pauses go through the callback so that a cancel cuts them short. The lambda holds this
    // object's address, so the object must stay where it is.
    m_sleep = [this](uint32_t ms) { m_callback.PauseUnlessCancelled(ms); };
    m_clock = [] { return Time::GetSystemTime(); };
}

ManifestInfo::~ManifestInfo() {
    m_serverList->Release();
}

Time::Timestamp ManifestInfo::CurrentTimeOfDay() const {
    const Time::Calendar calendar = Time::ToCalendar(m_clock());
    // Nanoseconds since midnight, cut to the whole minute: 14:30:59 gives 870 minutes.
    return (static_cast<int64_t>(calendar.hour) * 60 + calendar.minute) * kNanosecondsPerMinute;
}

// Returns the full local path of a manifest name, or an empty string when the name is refused.
// Names are refused by their text first and then by where the resolved path ends up, because the
// name may come from the network.
std::string ManifestInfo::ConfinedLocalPath(const std::string& name) const {
    if (name.empty() || String::IsSeparator(name[0])) return std::string();
    if (name.size() >= 2 && name[1] == ':') return std::string();  // a drive letter
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find_first_of("/\\", start);
        if (end == std::string::npos) end = name.size();
        // Compares whole path parts, so "a/../b" is refused while "a..b" passes.
        if (name.compare(start, end - start, "..") == 0) return std::string();
        start = end + 1;
    }
    std::string base = m_baseFolder.empty() ? File::GetFullPathNative(".") : m_baseFolder;
    if (base.empty()) return std::string();
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    const std::string full = File::GetFullPathNative((base + "/" + name).c_str());
    // The closing slash matters: without it "/data/game2/x" would pass as lying inside
    // "/data/game".
    const std::string prefix = base == "/" ? base : base + "/";
    // A name that resolves to the base folder itself, such as ".", is refused too, since nothing
    // follows the prefix.
    if (full.size() <= prefix.size() || full.compare(0, prefix.size(), prefix) != 0) return std::string();
    return full;
}

// Creates the item a tag opens and returns a pointer the maps own. A repeated name, or for files a
// repeated inode, replaces the earlier item and destroys it. `ok` turns false only for a refused
// file name, which ends the parse.
ManifestItem* ManifestInfo::OpenItem(std::string_view tag, std::string_view value, bool* ok) {
    std::string name(value);
    if (TagIs(tag, "file")) {
        auto item = std::make_unique<FileItem>(name);
        item->m_localPath = ConfinedLocalPath(name);
        if (item->m_localPath.empty()) {
            PushErrorFormat(0, kFlagStreaming, "ManifestInfo::ReadDirectFileFromBuffer - Unsafe file name %s",
                            name.c_str());
            *ok = false;
            return nullptr;
        }
        // The inode comes from the confined full path, not from the name as written, and is the
        // key FindFile uses.
        item->m_inode = Inode::GetInode(item->m_localPath.c_str());
        FileItem* raw = item.get();
        m_files[raw->m_inode] = std::move(item);
        return raw;
    }
    if (TagIs(tag, "server")) {
        auto item = std::make_unique<ServerItem>(name);
        // Remembered so that Link can refuse a local location that came from the network.
        item->m_fromRemote = m_remoteDepth > 0;
        ServerItem* raw = item.get();
        m_servers[name] = std::move(item);
        return raw;
    }
    if (TagIs(tag, "serverpath")) {
        auto item = std::make_unique<ServerPathItem>(name);
        ServerPathItem* raw = item.get();
        m_serverPaths[name] = std::move(item);
        return raw;
    }
    if (TagIs(tag, "timeslot")) {
        auto item = std::make_unique<TimeslotItem>(name);
        TimeslotItem* raw = item.get();
        m_timeslots[name] = std::move(item);
        return raw;
    }
    if (TagIs(tag, "transport")) {
        auto item = std::make_unique<TransportItem>(name);
        TransportItem* raw = item.get();
        m_transports[name] = std::move(item);
        return raw;
    }
    if (TagIs(tag, "parameter")) {
        auto item = std::make_unique<ParameterItem>(name);
        ParameterItem* raw = item.get();
        m_parameters[name] = std::move(item);
        return raw;
    }
    // An unknown tag leaves `ok` as it was, so the error is recorded and the parse goes on with no
    // open item.
    PushErrorFormat(0, kFlagStreaming, "ManifestInfo::ReadDirectFileFromBuffer - Tag Parsing failed");
    return nullptr;
}

// Called during parsing and again by Link; the check against the list keeps the later call from
// adding the same locations twice. The result tells whether the list has servers at all, not
// whether one was added.
bool ManifestInfo::AddFilesystemServers() {
    std::vector<URL::ServerStats> known = m_serverList->Snapshot();
    for (const auto& [name, server] : m_servers) {
        const std::string& location = server->m_location;
        if (!IsHttpUrl(location)) continue;
        const bool present = std::any_of(
            known.begin(), known.end(), [&location](const URL::ServerStats& s) { return s.url == location; });
        if (!present) m_serverList->AddServer(location);
    }
    return m_serverList->Size() > 0;
}

// The single entry for manifest text, whatever its source. It guards against recursion in two
// ways: by the MD5 of the texts being read on this thread, and by a limit on depth.
bool ManifestInfo::ReadDirectFileFromBuffer(const char* text, size_t length) {
    if (text == nullptr) length = 0;
    const std::array<uint8_t, 16> digest = DigestOf(text, length);
    // A manifest that names itself (directly or through others) would be read for ever.
    static thread_local std::vector<std::array<uint8_t, 16>> reading;
    if (std::find(reading.begin(), reading.end(), digest) != reading.end()) {
        PushErrorFormat(0, kFlagStreaming,
                        "ManifestInfo::ReadDirectFileFromBuffer - Manifest includes itself");
        return false;
    }
    if (m_depth >= kMaxNesting) {
        PushErrorFormat(0, kFlagStreaming,
                        "ManifestInfo::ReadDirectFileFromBuffer - Manifests nested too deeply");
        return false;
    }
    // Only an outermost read starts a new download budget, so the nested manifests below it share
    // one.
    if (m_depth == 0) m_nestedDownloads = 0;
    // Kept for texts whose parse fails as well; unlike `reading`, it is not popped afterwards.
    m_digests.push_back(digest);
    reading.push_back(digest);
    ++m_depth;
    const bool ok = ParseText(text, length);
    --m_depth;
    // Popped once the text is done, so two sibling lines may name the same manifest; only a text
    // still being read counts as a loop.
    reading.pop_back();
    return ok;
}

// Reads line by line and keeps the last opened item. Items stored before a failure stay in the
// maps, so a false result leaves a partly filled manifest.
bool ManifestInfo::ParseText(const char* text, size_t length) {
    std::string_view rest(text == nullptr ? "" : text, length);
    ManifestItem* current = nullptr;
    while (!rest.empty()) {
        ItemTag line;
        if (!GetItemTag(rest, &line)) {
            PushErrorFormat(0, kFlagStreaming, "ManifestInfo::ReadDirectFileFromBuffer - GetItemTag failed");
            return false;
        }
        rest.remove_prefix(line.consumed);
        if (!line.hasTag) continue;
        const std::string value(line.value);
        if (TagIs(line.tag, "version")) {
            m_version = static_cast<int32_t>(ParseInteger(value));
            // Version 1 is refused without an error of its own. The member is shared with nested
            // manifests, so the last version line read is the one Link goes by.
            if (m_version == 1) return false;
        } else if (TagIs(line.tag, "manifest")) {
            if (!LoadNested(value)) {
                PushErrorFormat(0, kFlagStreaming,
                                "ManifestInfo::ReadDirectFileFromBuffer - manifest tag failed");
                return false;
            }
        } else if (TagIs(line.tag, "manifest_partial")) {
            bool ok = false;
            // Only servers whose lines came earlier in the text are known here, so they must
            // precede a manifest_partial line that relies on them. If there are still none, the
            // value is tried as a full URL before the server list is.
            if (m_serverList->Size() == 0) AddFilesystemServers();
            if (m_serverList->Size() == 0) ok = IsHttpUrl(value) && ReadFromUrl(value);
            if (!ok) ok = ReadIndirectFile(m_serverList, value);
            if (!ok) {
                PushErrorFormat(0, kFlagStreaming,
                                "ManifestInfo::ReadDirectFileFromBuffer - manifest_partial tag failed");
                return false;
            }
        } else if (current == nullptr || !current->SetAttribute(line.tag, line.value)) {
            bool ok = true;
            current = OpenItem(line.tag, line.value, &ok);
            if (!ok) return false;
        }
    }
    return true;
}

bool ManifestInfo::LoadNested(const std::string& pathOrUrl) {
    if (IsHttpUrl(pathOrUrl)) return ReadFromUrl(pathOrUrl);
    // A count above 0 means some manifest further up came from the network, even if not the direct
    // parent.
    if (m_remoteDepth > 0) {
        // A manifest from the network never makes us read local files.
        PushErrorFormat(0, kFlagStreaming,
                        "ManifestInfo::LoadNested - Local manifest %s named by a remote manifest",
                        pathOrUrl.c_str());
        return false;
    }
    return ReadDirectFile(pathOrUrl);
}

bool ManifestInfo::ReadDirectFile(const std::string& path) {
    std::string full = path;
    // A relative path is taken from the base folder when one is set, otherwise it goes to Open
    // unchanged.
    if (!path.empty() && !File::IsAbsolutePath(path.c_str()) && !m_baseFolder.empty())
        full = m_baseFolder + "/" + path;
    File::StreamRecord* stream = nullptr;
    char* buffer = nullptr;
    uint64_t size = 0;
    const uint32_t flags = File::OPEN_READ | File::OPEN_SHARE_READ | File::OPEN_EXISTING;
    if (!File::Open(full.c_str(), flags, &stream)) {
        PushErrorFormat(0, kFlagStreaming, "Manifests::ReadDirectFile - LoadFile failed");
        return false;
    }
    // The stream is closed before parsing, so a chain of nested files does not hold its streams
    // open.
    const bool read = File::ReadAll(stream, &buffer, &size);
    (void)File::Close(stream);
    if (!read) {
        PushErrorFormat(0, kFlagStreaming, "Manifests::ReadDirectFile - LoadFile failed");
        return false;
    }
    const bool ok = ReadDirectFileFromBuffer(buffer, static_cast<size_t>(size));
    // Parsing works on views into this buffer, so it can be freed only afterwards.
    File::FreeBuffer(buffer);
    if (!ok)
        PushErrorFormat(0, kFlagStreaming, "Manifests::ReadDirectFile - ReadDirectFileFromBuffer failed");
    return ok;
}

// Uses a server list of its own for this one URL, split into a server and a file name, so the
// manifest's shared list is not changed by the address of a manifest.
bool ManifestInfo::ReadFromUrl(const std::string& url) {
    URL::ServerList* list = new URL::ServerList();
    list->AddRef();
    std::string fileName;
    list->AddServerForPath(url, fileName);
    const bool ok = ReadIndirectFile(list, fileName);
    list->Release();
    return ok;
}

// Checks the text against the MD5 in its own file name: the 32 hex digits after the last dash,
// whatever follows them, as in "base-0123456789abcdef0123456789abcdef.txt". A name without such
// digits passes with a warning, so true means "no mismatch", not "verified".
bool ManifestInfo::ValidateMD5(const std::string& fileName, const char* text, size_t length) {
    static constexpr const char* kFunction = "Veltrane::Streaming::ManifestInfo::ValidateMD5";
    const size_t separator = fileName.find_last_of("/\\");
    const std::string name = separator == std::string::npos ? fileName : fileName.substr(separator + 1);
    if (name.empty()) {
        PushErrorFormat(0, kFlagStreaming, "%s - Warning, failed to find file name from %s", kFunction,
                        fileName.c_str());
        return true;
    }
    const size_t dash = name.rfind('-');
    uint8_t expected[16];
    if (dash == std::string::npos || name.size() - dash - 1 < 32 ||
        String::HexToDigest(expected, name.c_str() + dash + 1, 32) == nullptr) {
        PushErrorFormat(0, kFlagStreaming, "%s - Warning, failed to find MD5 from %s", kFunction,
                        fileName.c_str());
        return true;
    }
    const std::array<uint8_t, 16> actual = DigestOf(text, length);
    return std::memcmp(actual.data(), expected, 16) == 0;
}

// Downloads a manifest with retries, checks it and parses it. Failed downloads and MD5 mismatches
// are tried again; a cancel or an oversized reply ends the loop at once.
bool ManifestInfo::ReadIndirectFile(URL::ServerList* list, const std::string& fileName) {
    static constexpr const char* kFunction = "Veltrane::Streaming::ManifestInfo::ReadIndirectFile";
    if (m_callback.IsCancelled()) return false;
    // The count goes up only for nested reads, because the left side is tested first; an outermost
    // download does not use the budget.
    if (m_depth > 0 && ++m_nestedDownloads > kMaxNestedDownloads) {
        PushErrorFormat(0, kFlagStreaming, "%s - Too many nested manifests (more than %d) for %s", kFunction,
                        kMaxNestedDownloads, fileName.c_str());
        return false;
    }
    m_callback.Reset();
    uint32_t pause = kFirstIndirectPauseMs;
    int32_t lastResult = 0;
    bool fetched = false;
    for (int attempt = 0; attempt < kIndirectTries && !fetched; ++attempt) {
        // A call that returns false may have left no result, so the failure is written here for
        // the check below.
        if (m_callback.IsCancelled() || !URL::DownloadURL(list, fileName, &m_callback))
            m_callback.m_result = URL::Failed;
        // Checked again after the download, since the cancel may have come while it ran; it is
        // then reported as a cancel and not retried.
        if (m_callback.IsCancelled()) {
            PushErrorFormat(0, kFlagStreaming, "FileManifest::ReadIndirectFile - DownloadURL canceled");
            return false;
        }
        if (m_callback.TooLarge()) {
            // Another try would read the same endless reply.
            PushErrorFormat(0, kFlagStreaming, "%s - Manifest reply for %s is larger than %zu bytes",
                            kFunction, fileName.c_str(), System_Streaming::HttpCallback::kMaxBody);
            m_callback.m_body.clear();
            m_callback.m_body.shrink_to_fit();
            return false;
        }
        const int32_t result = m_callback.m_result;
        if (result != URL::Success) {
            lastResult = result;
            PushErrorFormat(result, kFlagHttp, "%s - HTTP Download failed for %s. Error Code: %d", kFunction,
                            fileName.c_str(), result);
        } else if (!ValidateMD5(fileName, m_callback.m_body.data(), m_callback.m_body.size())) {
            PushErrorFormat(0, kFlagStreaming, "%s - MD5 validation failed for %s", kFunction,
                            fileName.c_str());
        } else {
            fetched = true;
            break;
        }
        // OnData appends, so without this the next reply would be added to the rejected one.
        m_callback.m_body.clear();
        m_callback.m_received = 0;
        // Only a timeout earns more time; other failures keep the current limit. Reset brings the
        // starting value back for the next file.
        if (result == URL::TimedOut) m_callback.SetTimeout(m_callback.GetTimeout() * 2);
        m_sleep(pause);
        // Successive pauses are 1, 2, 4 and so on times kFirstIndirectPauseMs.
        pause *= 2;
    }
    if (!fetched) {
        // Stays 0 when every try downloaded but failed its MD5 check, hence the separate message.
        if (lastResult != 0) {
            PushErrorFormat(lastResult, kFlagStreaming,
                            "FileManifest::ReadIndirectFile - DownloadURL failed - %s", fileName.c_str());
        } else {
            PushErrorFormat(0, kFlagStreaming,
                            "FileManifest::ReadIndirectFile - DownloadURL failed with no error");
        }
        return false;
    }
    // Nested reads reuse the callback, so the text is taken out of it first.
    const std::string body = std::move(m_callback.m_body);
    m_callback.m_body.clear();
    return ReadRemoteText(body.data(), body.size());
}

bool ManifestInfo::ReadRemoteText(const char* text, size_t length) {
    // A counter rather than a flag, because remote manifests nest: leaving an inner one must not
    // make the outer one look local.
    ++m_remoteDepth;
    const bool ok = ReadDirectFileFromBuffer(text, length);
    --m_remoteDepth;
    return ok;
}

// Resolves the ids in the items and checks them. It goes on after a problem so that one run
// reports them all, and returns false if there was any.
bool ManifestInfo::Link() {
    bool ok = true;
    AddFilesystemServers();
    for (auto& [inode, file] : m_files) {
        if (file->IsFolder()) continue;
        if (!file->m_path.empty()) {
            auto found = m_serverPaths.find(file->m_path);
            if (found == m_serverPaths.end()) {
                PushErrorFormat(0, kFlagStreaming, "ManifestInfo::Link - Missing serverpath %s for %s",
                                file->m_path.c_str(), file->Name().c_str());
                ok = false;
            } else {
                // From here on the field holds a path and no longer an id, so Link expects freshly
                // read items.
                file->m_path = found->second->m_path;
            }
        }
        // Points into m_transports without owning; it stays null when the transport is missing or
        // refused.
        file->m_transport = nullptr;
        if (!file->m_transportItem.empty()) {
            auto found = m_transports.find(file->m_transportItem);
            if (found != m_transports.end()) {
                if (found->second->m_md5Size <= 0) {
                    // The served layout cannot be mapped without a chunk size.
                    PushErrorFormat(0, kFlagStreaming,
                                    "ManifestInfo::Link - Invalid md5size %d in transport %s",
                                    found->second->m_md5Size, found->second->Name().c_str());
                    ok = false;
                } else if (found->second->m_splitSize > 0 &&
                           found->second->m_splitSize % found->second->m_md5Size != 0) {
                    // A part boundary inside a chunk would leave its digest in another part.
                    PushErrorFormat(
                        0, kFlagStreaming,
                        "ManifestInfo::Link - splitsize %d of transport %s is not a multiple of md5size",
                        found->second->m_splitSize, found->second->Name().c_str());
                    ok = false;
                } else {
                    file->m_transport = found->second.get();
                }
            } else if (m_version >= 2) {
                PushErrorFormat(0, kFlagStreaming, "ManifestInfo::Link - Missing transport %s for %s",
                                file->m_transportItem.c_str(), file->Name().c_str());
                ok = false;
            }
        } else if (m_version >= 2) {
            PushErrorFormat(0, kFlagStreaming, "ManifestInfo::Link - No transport for %s",
                            file->Name().c_str());
            ok = false;
        }
        // No link on the way may lead the file out of the base folder.
        const std::string base = m_baseFolder.empty() ? File::GetFullPathNative(".") : m_baseFolder;
        // Tests each leading part below the base folder, but not the base itself: for base "/data"
        // and file "/data/a/b.bin" these are "/data/a" and "/data/a/b.bin".
        for (size_t at = base.size() + 1; at <= file->m_localPath.size(); ++at) {
            if (at != file->m_localPath.size() && file->m_localPath[at] != '/') continue;
            platform::fs::FileStatus status;
            const std::string part = file->m_localPath.substr(0, at);
            // Nothing can lie below a part that does not exist yet, so the walk ends without an
            // error.
            if (platform::fs::StatLink(part.c_str(), &status) != 0) break;
            if (status.isLink) {
                PushErrorFormat(0, kFlagStreaming, "ManifestInfo::Link - %s passes through a link",
                                part.c_str());
                ok = false;
                break;
            }
        }
    }
    for (auto& [name, server] : m_servers) {
        // Starts from a usage of 100 at time 0 and lays the timeslots over it in their listed
        // order. Assigning also drops the points of an earlier Link.
        server->m_points.assign(1, UsagePoint{0, 100});
        for (const std::string& id : server->m_timeslotIds) {
            auto found = m_timeslots.find(id);
            if (found == m_timeslots.end()) {
                PushErrorFormat(0, kFlagStreaming, "ManifestInfo::Link - Missing timeslot %s for %s",
                                id.c_str(), name.c_str());
                ok = false;
                continue;
            }
            server->AddTimeslot(found->second->m_start, found->second->m_end, found->second->m_usage);
        }
        if (server->m_fromRemote && StartsWith(server->m_location, "file://")) {
            PushErrorFormat(0, kFlagStreaming,
                            "ManifestInfo::Link - Local location %s named by a remote manifest",
                            server->m_location.c_str());
            ok = false;
        }
        // The null check keeps a later Link from creating a second list for the same server.
        if (server->m_ownList == nullptr && IsHttpUrl(server->m_location)) {
            server->m_ownList = new URL::ServerList();
            server->m_ownList->AddRef();
            server->m_ownList->AddServer(server->m_location);
        }
    }
    return ok;
}

FileItem* ManifestInfo::FindFile(uint32_t inode) const {
    auto found = m_files.find(inode);
    return found == m_files.end() ? nullptr : found->second.get();
}

// Draws a server at random in proportion to its usage at this time of day. An empty `names` means
// all servers; unknown names are skipped, and a name listed twice weighs twice. Null means no
// candidate has a usage above 0.
ServerItem* ManifestInfo::PickServerItem(const std::vector<std::string>& names) {
    const Time::Timestamp now = CurrentTimeOfDay();
    struct Entry {
        ServerItem* server;
        uint32_t runningTotal;
    };
    std::vector<Entry> table;
    uint32_t total = 0;
    auto consider = [&](ServerItem* server) {
        const int32_t usage = server->UsageAt(now);
        if (usage <= 0) return;
        total += static_cast<uint32_t>(usage);
        // Stores the running total: usages 100, 0 and 50 give the entries 100 and 150, the 0 being
        // left out.
        table.push_back(Entry{server, total});
    };
    if (names.empty()) {
        for (auto& [name, server] : m_servers) consider(server.get());
    } else {
        for (const std::string& name : names) {
            auto found = m_servers.find(name);
            if (found != m_servers.end()) consider(found->second.get());
        }
    }
    if (total == 0) return nullptr;
    const uint32_t r = m_random.Next(total);
    for (const Entry& entry : table) {
        // The first total above r wins: with totals 100 and 150, r runs from 0 to 149, so 99 takes
        // the first server and 100 the second.
        if (entry.runningTotal > r) {
            // Relaxed order still counts each pick; it only gives no ordering for other memory.
            entry.server->m_picks.fetch_add(1, std::memory_order_relaxed);
            return entry.server;
        }
    }
    return nullptr;
}

std::string ManifestInfo::PickServer(const std::vector<std::string>& names) {
    ServerItem* server = PickServerItem(names);
    // An empty string can mean that no server was drawn or that the drawn one has no location.
    return server == nullptr ? std::string() : server->m_location;
}

std::string ManifestInfo::GetFileUrl(uint32_t inode, ServerItem** chosen) {
    // Cleared first, so an unknown inode leaves null rather than an old pointer.
    if (chosen != nullptr) *chosen = nullptr;
    FileItem* file = FindFile(inode);
    if (file == nullptr) return std::string();
    ServerItem* server = PickServerItem(file->m_validServers);
    if (chosen != nullptr) *chosen = server;
    // The parts are joined as they are, so any slash between them must already be in the parts.
    // Without a server the result is still the path and name; it is empty for an unknown inode.
    return (server == nullptr ? std::string() : server->m_location) + file->m_path + file->m_serverName;
}

std::string ManifestInfo::GetFileUrl(uint32_t inode) {
    return GetFileUrl(inode, nullptr);
}

// Lists the alternatives to a server already drawn, in stored or listed order, without drawing and
// without counting picks. A null `drawn` excludes none.
std::vector<ServerItem*> ManifestInfo::GetOtherFileServers(uint32_t inode, const ServerItem* drawn) {
    std::vector<ServerItem*> others;
    FileItem* file = FindFile(inode);
    if (file == nullptr) return others;
    const Time::Timestamp now = CurrentTimeOfDay();
    auto consider = [&](ServerItem* server) {
        if (server == drawn || server->UsageAt(now) <= 0) return;
        // A file may name the same server twice; it is offered once.
        if (std::find(others.begin(), others.end(), server) == others.end()) others.push_back(server);
    };
    if (file->m_validServers.empty()) {
        for (auto& [name, server] : m_servers) consider(server.get());
    } else {
        for (const std::string& name : file->m_validServers) {
            auto found = m_servers.find(name);
            if (found != m_servers.end()) consider(found->second.get());
        }
    }
    return others;
}

void ManifestInfo::DeactivateServers(uint32_t inode, const std::string& url) {
    if (FindFile(inode) == nullptr) return;
    for (auto& [name, server] : m_servers) {
        // Matches by location prefix over all servers, not only those the file names. The test for
        // an empty location is needed because an empty string is a prefix of any URL.
        if (server->m_canDeactivate > 0 && !server->m_location.empty() && StartsWith(url, server->m_location))
            server->m_active.store(false);
    }
}

// Takes the limit of the first server whose location starts the URL, and 10 when none does.
int32_t ManifestInfo::GetRetryCount(const std::string& url) const {
    for (const auto& [name, server] : m_servers) {
        if (!server->m_location.empty() && StartsWith(url, server->m_location)) return server->m_maxRetry;
    }
    return 10;
}

namespace {

std::string FolderKey(const std::string& folder) {
    // Brings the folder into the form of the stored local paths, without a closing slash, so that
    // plain string comparison works; the root stays "/".
    std::string full = File::GetFullPathNative(folder.c_str());
    while (full.size() > 1 && full.back() == '/') full.pop_back();
    return full;
}

}  // namespace

std::vector<std::string> ManifestInfo::ListFiles(const std::string& folder) const {
    const std::string key = FolderKey(folder);
    // The set gives sorted names without duplicates.
    std::set<std::string> names;
    for (const auto& [inode, file] : m_files) {
        if (file->IsFolder()) continue;
        const size_t slash = file->m_localPath.rfind('/');
        if (slash == std::string::npos) continue;
        // A file directly under the root would give an empty parent, which would not match the key
        // "/".
        const std::string parent = slash == 0 ? std::string("/") : file->m_localPath.substr(0, slash);
        if (parent == key) names.insert(file->m_localPath.substr(slash + 1));
    }
    return {names.begin(), names.end()};
}

// Folders are mostly implied by file paths: for "/data", the files "/data/a/b.bin" and
// "/data/a/c.bin" yield "a" once. A path with nothing deeper, such as "/data/x", counts only if
// its item is a folder.
std::vector<std::string> ManifestInfo::ListFolders(const std::string& folder) const {
    const std::string key = FolderKey(folder);
    const std::string prefix = key == "/" ? key : key + "/";
    std::set<std::string> names;
    for (const auto& [inode, file] : m_files) {
        const std::string& path = file->m_localPath;
        if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) continue;
        const size_t slash = path.find('/', prefix.size());
        if (slash != std::string::npos) {
            names.insert(path.substr(prefix.size(), slash - prefix.size()));
        } else if (file->IsFolder()) {
            names.insert(path.substr(prefix.size()));
        }
    }
    return {names.begin(), names.end()};
}

void ManifestInfo::Dump(std::string& out) const {
    for (const auto& [inode, file] : m_files) file->Dump(out);
    for (const auto& [name, server] : m_servers) server->Dump(out);
    for (const auto& [name, path] : m_serverPaths) path->Dump(out);
    for (const auto& [name, transport] : m_transports) transport->Dump(out);
}

// Destroys the items, so pointers from FindFile, PickServerItem and GetOtherFileServers end here.
// The server list keeps its entries and a cancel stays in force. The base folder is cleared as
// well, so the next load must name it again or fall back to the current folder.
void ManifestInfo::Reset() {
    m_servers.clear();
    m_timeslots.clear();
    m_serverPaths.clear();
    m_parameters.clear();
    m_transports.clear();
    m_files.clear();
    m_digests.clear();
    m_baseFolder.clear();
    m_version = 0;
}

// --- process-wide --------------------------------------------------------------------------------------

ManifestInfo* GetManifest() {
    std::lock_guard<std::mutex> lock(g_manifestLock);
    // Created on first use, also after DestroyManifest, so the result is never null.
    if (!g_manifest) g_manifest = std::make_unique<ManifestInfo>();
    return g_manifest.get();
}

// Pointers handed out by GetManifest are invalid after this, so no load or lookup may still be
// running.
void DestroyManifest() {
    std::lock_guard<std::mutex> lock(g_manifestLock);
    g_manifest.reset();
}

void CancelManifestLoad() {
    std::lock_guard<std::mutex> lock(g_manifestLock);
    // Creates the manifest if need be, so that a cancel made before the load starts is still found
    // by it.
    if (!g_manifest) g_manifest = std::make_unique<ManifestInfo>();
    g_manifest->m_callback.Cancel();
}

void ResetManifest(ManifestInfo* manifest) {
    if (manifest != nullptr) manifest->Reset();
}

bool LoadManifest(ManifestInfo* manifest, const char* pathOrUrl, const char* baseFolder) {
    if (baseFolder != nullptr && baseFolder[0] != '\0') {
        std::string full = File::GetFullPathNative(baseFolder);
        while (full.size() > 1 && full.back() == '/') full.pop_back();
        // Set before reading, because file names and relative manifest paths are resolved against
        // it during the parse. A null or empty argument keeps the previous folder.
        manifest->m_baseFolder = full;
    }
    // Without a source the call only sets the base folder; Link is not run.
    if (pathOrUrl == nullptr) return true;
    const std::string source(pathOrUrl);
    const bool read = IsHttpUrl(source) ? manifest->ReadFromUrl(source) : manifest->ReadDirectFile(source);
    // Link is skipped after a failed read, so a partly read manifest keeps unresolved ids.
    return read && manifest->Link();
}

namespace Manifests {
bool ReadDirectFile(ManifestInfo* manifest, const char* path) {
    // Reads without linking, so the caller must still run Link before asking for URLs. A null path
    // becomes an empty one, since a string cannot be built from null.
    return manifest->ReadDirectFile(path == nullptr ? std::string() : std::string(path));
}
}  // namespace Manifests

}  // namespace Veltrane::Streaming
