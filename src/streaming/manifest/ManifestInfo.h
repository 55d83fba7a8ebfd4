// The process-wide streaming manifest: its items, the reading of direct and indirect manifest texts, the
// link step, server choice and file URLs.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/url/URL.h"
#include "foundation/url/URLServerList.h"
#include "streaming/manifest/ManifestItems.h"

namespace System_Streaming {

// Receives a manifest text: the request call waits for the reply.
class HttpCallback : public Veltrane::URL::DownloadCallback {
public:
    HttpCallback();

    int32_t GetTimeout() override { return m_timeout; }
    bool IsCancelled() override { return m_cancelled.load(); }
    bool IsBlocking() override { return true; }
    void Wait() override;
    bool UseDirectConnection() override { return false; }
    bool DisableCookies() override { return true; }
    bool OnData(const char* data, size_t length) override;
    void OnComplete(Veltrane::URL::DownloadResult result) override;

    // Empties the body and the result and gives the time-out its start value again.
    void Reset();
    void SetTimeout(int32_t ms) { m_timeout = ms; }
    // The value Reset gives the time-out (60000 ms unless a test shortens it).
    void SetStartTimeout(int32_t ms) { m_startTimeout = ms; }
    // Ends the download in flight and every later one, and wakes a pause between tries.
    void Cancel();
    // Waits up to `ms`, less when Cancel comes.
    void PauseUnlessCancelled(uint32_t ms);

    std::string m_body;
    int64_t m_received = 0;
    Veltrane::URL::DownloadResult m_result = Veltrane::URL::Success;

    static constexpr int32_t kDefaultTimeout = 60000;
    static constexpr size_t kReservedBody = 1024;
    // A longer reply is refused: it is not a manifest.
    static constexpr size_t kMaxBody = 64u << 20;

    // Whether the last reply was cut off at kMaxBody.
    bool TooLarge() const { return m_tooLarge; }

private:
    int32_t m_timeout = kDefaultTimeout;
    int32_t m_startTimeout = kDefaultTimeout;
    std::atomic<bool> m_cancelled{false};
    bool m_tooLarge = false;
    std::mutex m_mutex;
    std::condition_variable m_completed;
    std::condition_variable m_cancelWake;
    bool m_signalled = false;  // the auto-reset completion event
};

}  // namespace System_Streaming

namespace Veltrane::Streaming {

// Draws server choices; seeded from the time the manifest was made, or an injected source.
class ManifestRandomNumberGenerator {
public:
    ManifestRandomNumberGenerator();
    // A value in [0, n); 0 when n is not positive.
    uint32_t Next(uint32_t n);
    // Replaces the source (empty restores the seeded generator).
    void SetSource(std::function<uint32_t()> source);

private:
    std::mutex m_mutex;
    std::minstd_rand m_engine;
    std::function<uint32_t()> m_source;
};

class ManifestInfo {
public:
    // Nested manifests deeper than this are refused.
    static constexpr int kMaxNesting = 8;
    // Nested manifests one load may download in all (retries of one manifest count once).
    static constexpr int kMaxNestedDownloads = 256;
    static constexpr int kIndirectTries = 10;
    static constexpr uint32_t kFirstIndirectPauseMs = 100;

    ManifestInfo();
    ~ManifestInfo();
    ManifestInfo(const ManifestInfo&) = delete;
    ManifestInfo& operator=(const ManifestInfo&) = delete;

    // Parses a manifest text (nested manifests included); false with the texts on the error chain.
    [[nodiscard]] bool ReadDirectFileFromBuffer(const char* text, size_t length);
    // Parses a text that came from the network: it may name neither local manifests nor "file://" servers.
    [[nodiscard]] bool ReadRemoteText(const char* text, size_t length);
    // Downloads a manifest text through the list and parses it.
    [[nodiscard]] bool ReadIndirectFile(URL::ServerList* list, const std::string& fileName);
    // A one-server list from the URL up to its last "/", the rest read as the file name.
    [[nodiscard]] bool ReadFromUrl(const std::string& url);
    // Resolves names between the items; false when a reference is missing, after processing every item.
    [[nodiscard]] bool Link();

    // Whether the text hashes to the 32 hexadecimal digits after the last "-" of the file name (a name
    // without them passes with a warning).
    [[nodiscard]] static bool ValidateMD5(const std::string& fileName, const char* text, size_t length);

    Manifests::FileItem* FindFile(uint32_t inode) const;
    // A location chosen by time slot and usage among the named servers (all servers when none is named);
    // "" when none may serve now.
    std::string PickServer(const std::vector<std::string>& names);
    Manifests::ServerItem* PickServerItem(const std::vector<std::string>& names);
    // Location, resolved path and server name of the file; "" for an unknown file.
    std::string GetFileUrl(uint32_t inode);
    // The same, also answering the server chosen (null when none).
    std::string GetFileUrl(uint32_t inode, Manifests::ServerItem** server);
    // The servers that may serve the file now after the one drawn (its "validserver" names in order, all
    // servers when it names none), without the drawn one.
    std::vector<Manifests::ServerItem*> GetOtherFileServers(uint32_t inode,
                                                            const Manifests::ServerItem* drawn);
    void DeactivateServers(uint32_t inode, const std::string& url);
    // Attempts per piece for a URL: the maxretry of the first server (by name) whose location starts it.
    int32_t GetRetryCount(const std::string& url) const;

    // Names of the manifest's files in a folder and of its sub-folders, in byte order.
    std::vector<std::string> ListFiles(const std::string& folder) const;
    std::vector<std::string> ListFolders(const std::string& folder) const;

    // Writes the items in manifest syntax.
    void Dump(std::string& out) const;
    void Reset();

    // Local reading of a manifest file (through the file layer).
    [[nodiscard]] bool ReadDirectFile(const std::string& path);
    // Reads a path or URL as a "manifest" line does.
    [[nodiscard]] bool LoadNested(const std::string& pathOrUrl);

    // The time of day that server choice uses, as a timestamp on 1 January 2000.
    Time::Timestamp CurrentTimeOfDay() const;
    // Full local path of a manifest file name under the base folder; "" when the name would leave it.
    std::string ConfinedLocalPath(const std::string& name) const;

    int32_t m_version = 0;
    std::map<std::string, std::unique_ptr<Manifests::ServerItem>> m_servers;
    std::map<std::string, std::unique_ptr<Manifests::TimeslotItem>> m_timeslots;
    std::map<std::string, std::unique_ptr<Manifests::ServerPathItem>> m_serverPaths;
    std::map<std::string, std::unique_ptr<Manifests::ParameterItem>> m_parameters;
    std::map<std::string, std::unique_ptr<Manifests::TransportItem>> m_transports;
    std::map<uint32_t, std::unique_ptr<Manifests::FileItem>> m_files;
    std::vector<std::array<uint8_t, 16>> m_digests;
    URL::ServerList* m_serverList;  // counted
    std::string m_baseFolder;       // full form, "" for the working folder
    ManifestRandomNumberGenerator m_random;
    System_Streaming::HttpCallback m_callback;

    // Injectable for tests: the pause between indirect tries, and the wall clock of server choice.
    std::function<void(uint32_t ms)> m_sleep;
    std::function<Time::Timestamp()> m_clock;

private:
    [[nodiscard]] bool ParseText(const char* text, size_t length);
    Manifests::ManifestItem* OpenItem(std::string_view tag, std::string_view name, bool* ok);
    bool AddFilesystemServers();

    int m_depth = 0;            // manifests being read, outermost included
    int m_remoteDepth = 0;      // of them, those that came over the network
    int m_nestedDownloads = 0;  // nested manifests downloaded since the outermost read began
};

// The process-wide manifest, made on first use.
ManifestInfo* GetManifest();
// Stores the base folder when given, reads the manifest (a URL or a local path) and links it; a null path
// answers true.
[[nodiscard]] bool LoadManifest(ManifestInfo* manifest, const char* pathOrUrl, const char* baseFolder);
void DestroyManifest();
// The program's quit: a manifest load in progress (or to come) ends at once, its download cancelled and its
// pauses between tries cut short.
void CancelManifestLoad();
void ResetManifest(ManifestInfo* manifest);

namespace Manifests {
[[nodiscard]] bool ReadDirectFile(ManifestInfo* manifest, const char* path);
}

// True for a value the URL layer downloads ("http://", and "https://" whose peers are verified).
bool IsHttpUrl(std::string_view text);

}  // namespace Veltrane::Streaming
