// The streaming transport: byte ranges of a manifest file fetched from its servers (or a "file://" folder),
// mapped onto the served layout of digest-carrying chunks and numbered parts, checked and stripped.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/lock/Lock.h"
#include "foundation/url/URL.h"
#include "foundation/url/URLServerList.h"

namespace Veltrane::Streaming::Transport {

// Length of the hexadecimal digest after each chunk.
constexpr int64_t kDigestTextLength = 32;

struct Config {
    int32_t timeoutMs = 10000;
    bool callerWaits = false;  // false: the transport waits for each reply itself
    std::string cookieName;
    std::string cookieValue;
};
// Process-wide, with fixed defaults.
const Config& GetConfig();

struct Sizes {
    int32_t md5Size;
    int32_t splitSize;
};

// What one fetch needs to know of its file and server.
struct FetchRecord {
    const Sizes* transport = nullptr;       // none: served unchanged in one piece
    std::string url;                        // the chosen server's URL of the file
    std::string serverPath;                 // resolved path followed by the server name
    int32_t attempts = 10;                  // per request entry
    URL::ServerList* serverList = nullptr;  // the servers that may answer
};

// One HTTP request of a fetch.
struct RequestEntry {
    std::string path;
    int64_t first;
    int64_t last;
    int64_t dataCount;  // data bytes to take from it
};

// Widens the data range [first, last] to whole chunks in served-stream offsets; answers where the wanted
// first byte lies within the fetched data.
int64_t MapRange(int32_t md5Size, int64_t* first, int64_t* last, int64_t fileSize);
// Cuts the served range at part boundaries into one entry per part "<path>.<index>".
void SplitIntoParts(const std::string& serverPath, int64_t first, int64_t last, int64_t dataOffset,
                    int32_t splitSize, int32_t md5Size, int64_t wanted, std::vector<RequestEntry>* entries);
// Checks every chunk's digest and moves the data of all chunks together at the start; false at the first
// mismatch or a body that cannot hold a digest.
[[nodiscard]] bool VerifyAndStrip(std::string* body, int32_t md5Size);

[[nodiscard]] bool Fetch(const FetchRecord& record, void* buffer, int64_t fileSize, int64_t offset,
                         int64_t size);
[[nodiscard]] bool FetchFile(const FetchRecord& record, void* buffer, int64_t offset, int64_t size);
[[nodiscard]] bool FetchHttp(const FetchRecord& record, void* buffer, int64_t fileSize, int64_t offset,
                             int64_t size);

// Receives one ranged reply into the calling thread's body text. The body is sized to the range when the
// range is set and filled in place, so the caller may read what has arrived while the rest is on the wire.
class RangeCallback : public URL::DownloadCallback {
public:
    explicit RangeCallback(std::string* body);

    void OnStatusCode(int32_t status) override { m_status = status; }
    int32_t GetTimeout() override { return m_timeout; }
    URL::ByteRange GetRange() override { return m_range; }
    bool IsCancelled() override;
    bool IsBlocking() override { return GetConfig().callerWaits; }
    void Wait() override;
    std::pair<std::string, std::string> GetCookie() override { return {m_cookieName, m_cookieValue}; }
    bool OnData(const char* data, size_t length) override;
    void OnComplete(URL::DownloadResult result) override;

    // Also sizes the body to the range (its first bytes are valid up to Received()).
    void SetRange(int64_t first, int64_t last);
    void SetCookie(const std::string& name, const std::string& value);
    void SetTimeout(int32_t ms) { m_timeout = ms; }
    // Forgets what arrived and clears the flags and the events for another attempt.
    void Reset();

    // Bytes of the range that have arrived; the body's first Received() bytes stay as they are.
    int64_t Received() const { return m_received.load(std::memory_order_acquire); }
    // Waits until at least `count` bytes arrived or the reply completed; answers Received().
    int64_t WaitForBytes(int64_t count);

    bool Succeeded() const { return m_success; }
    URL::DownloadResult Result() const { return m_result; }
    int32_t Status() const { return m_status; }

private:
    std::string* m_body;
    std::string m_cookieName;
    std::string m_cookieValue;
    std::atomic<int64_t> m_received{0};
    std::atomic<int64_t> m_wanted{INT64_MAX};  // the byte count the caller waits for
    std::atomic<bool> m_completed{false};
    URL::ByteRange m_range;
    int32_t m_timeout;
    Lock::Event m_arrived;     // auto-reset: the bytes the caller waits for, or the reply's end
    Lock::Event m_completion;  // auto-reset: the reply's end, the reader's last touch of the callback
    std::atomic<bool> m_overDelivered{false};
    bool m_success = false;
    URL::DownloadResult m_result = URL::Success;
    int32_t m_status = 0;
};

}  // namespace Veltrane::Streaming::Transport
