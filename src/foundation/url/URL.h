// HTTP and HTTPS requests: the request/reply callback, the blocking POST and the direct download call.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace Veltrane::URL {

// Completion code given to OnComplete. 11 is never produced.
enum DownloadResult : int32_t {
    Success = 0,
    Failed = 1,
    TimedOut = 2,
    NotFound = 3,
    NotModified = 4,
    WriteFailed = 5,
    Forbidden = 6,
    NameNotResolved = 7,
    CannotConnect = 8,
    Cancelled = 9,
    BadRequest = 10,
    Incomplete = 12,
};

// Inclusive byte range; {-1, -1} asks for the whole resource.
struct ByteRange {
    int64_t first = -1;
    int64_t last = -1;
};

using HeaderMap = std::map<std::string, std::string>;

// Describes one request and receives its reply. The describing operations run on the caller's thread;
// OnResponseStarted and OnComplete run on the URL layer's transfer thread; OnStatusCode, OnLastModified,
// OnContentLength, OnData and IsCancelled run on a thread-pool worker that reads the reply;
// IsCancelledByCaller runs on the transfer thread while the reply's head is awaited. Exactly one
// OnComplete follows every started request, after every other operation; the object must stay alive
// until then.
class DownloadCallback {
public:
    virtual ~DownloadCallback() = default;

    virtual std::optional<std::string> GetIfModifiedSince() { return std::nullopt; }
    [[nodiscard]] virtual bool WantsContent() { return true; }
    virtual void OnLastModified(const std::string& /*text*/) {}
    virtual void OnContentLength(int64_t /*length*/) {}
    virtual void OnResponseStarted() {}
    virtual void OnStatusCode(int32_t /*status*/) {}
    virtual int32_t GetTimeout() { return 60000; }
    virtual ByteRange GetRange() { return {}; }
    virtual std::optional<std::string> GetAuthorization() { return std::nullopt; }
    // Extra headers in map order; null for none. The map must live until the request is sent.
    virtual const HeaderMap* GetHeaders() { return nullptr; }
    [[nodiscard]] virtual bool IsCancelled() { return false; }
    // Whether the caller gave the request up, so that one still waiting for its reply's head ends at once
    // (Cancelled); asked on the transfer thread, so it must be safe from any thread.
    [[nodiscard]] virtual bool IsCancelledByCaller() { return IsCancelled(); }
    [[nodiscard]] virtual bool IsBlocking() { return false; }
    virtual void Wait() {}
    virtual std::optional<std::string> GetPostData() { return std::nullopt; }
    virtual std::optional<std::string> GetContentType() { return std::nullopt; }
    virtual std::string GetMethod();
    [[nodiscard]] virtual bool UseDirectConnection() { return false; }
    virtual std::string GetUserAgent() { return "Veltrane Web Client"; }
    // {cookie name, cookie data}; an empty name sets no cookie.
    virtual std::pair<std::string, std::string> GetCookie() { return {}; }
    [[nodiscard]] virtual bool DisableCookies() { return false; }
    // One piece of the body; false stops the request with WriteFailed.
    [[nodiscard]] virtual bool OnData(const char* data, size_t length) = 0;
    virtual void OnComplete(DownloadResult result) = 0;
};

// Starts one request for a full http:// or https:// URL. True when it was started; then exactly one
// OnComplete follows, and for a blocking callback Wait has returned before this returns. False (and no
// OnComplete) when the URL cannot be split, the request description is malformed or no session exists.
[[nodiscard]] bool DownloadURLDirect(const std::string& url, DownloadCallback* callback);

// The certificate authority file TLS peers are verified against; empty means the system's store.
void SetCertificateAuthorityFile(const std::string& path);

// A blocking POST of a text body with the text/html content type; holds the reply and its outcome.
class HttpPostCallback : public DownloadCallback {
public:
    explicit HttpPostCallback(std::string body);
    ~HttpPostCallback() override;

    void OnStatusCode(int32_t status) override;
    int32_t GetTimeout() override { return m_timeout; }
    [[nodiscard]] bool IsBlocking() override { return true; }
    // Returns once OnComplete has run; the URL layer's own connect and no-data time-outs bound it.
    void Wait() override;
    std::optional<std::string> GetPostData() override { return m_body; }
    std::optional<std::string> GetContentType() override { return std::string("text/html"); }
    [[nodiscard]] bool OnData(const char* data, size_t length) override;
    void OnComplete(DownloadResult result) override;

    void SetTimeout(int32_t ms) { m_timeout = ms; }
    const std::string& Reply() const { return m_reply; }
    int32_t BytesReceived() const { return m_bytesReceived; }
    DownloadResult Result() const { return m_result; }
    int32_t StatusCode() const { return m_statusCode; }
    void SetStatusCode(int32_t status) { m_statusCode = status; }
    // Empties the reply for another attempt with the same body.
    void ClearReply();
    const std::string& Body() const { return m_body; }

private:
    std::mutex m_mutex;
    std::condition_variable m_completed;
    bool m_signalled = false;  // the auto-reset completion event
    std::string m_reply;
    int32_t m_bytesReceived = 0;
    DownloadResult m_result = Success;
    int32_t m_timeout = 60000;
    int32_t m_statusCode = 0;
    std::string m_body;
};

}  // namespace Veltrane::URL
