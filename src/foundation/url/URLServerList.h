// Scored lists of equivalent servers and the download that fails over between them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "foundation/thread/RefCounted.h"
#include "foundation/url/URL.h"

namespace Veltrane::URL {

// Mean of the last 20 samples.
class MovingAverage {
public:
    static constexpr int32_t kCapacity = 20;

    void Add(double sample);
    double Mean() const { return m_mean; }
    int32_t Count() const { return m_count; }

private:
    int32_t m_capacity = kCapacity;
    int32_t m_count = 0;
    double m_samples[kCapacity] = {};
    double m_mean = 0.0;
};

// Running statistics of one server, keyed by its base URL.
struct ServerStats {
    std::string url;
    MovingAverage latency;     // ns from request start to the first reply bytes
    MovingAverage throughput;  // bytes per second of successful requests
    double failures = 0;
    double tries = 0;
    double stalls = 0;
    double peakLatency = 0;
    double peakThroughput = 0;
    int32_t weight = 100;
    std::string host;  // sent as "Host" when the URL names the server by address
};

// A reference-counted, locked list of server base URLs with their statistics. Every statistic changes
// under the list's lock (recursive, so a holder may call back in).
class ServerList : public Lock::RefCounted {
public:
    // Host lookup: appends IPv4 addresses as dotted text, false when the lookup fails.
    using Resolver = std::function<bool(const std::string& host, std::vector<std::string>& out)>;
    // Source of the shuffle weights (taken modulo 100).
    using RandomSource = std::function<uint32_t()>;

    explicit ServerList(Resolver resolver = {}, RandomSource random = {});
    ~ServerList() override;

    // One record for the URL and, when its host name resolves, one per address carrying the name as Host.
    void AddServer(const std::string& baseUrl);
    // Splits after the last "/": the text up to and including it becomes a server, the rest is `path`.
    void AddServerForPath(const std::string& url, std::string& path);
    // Reorders by score times a fresh random weight, best first; skipped while another holds the lock.
    void Shuffle();
    static double Score(const ServerStats& server, double bestThroughput, double latencyScale);

    std::recursive_mutex& Mutex() { return m_mutex; }
    // The records; hold Mutex() while using them.
    std::vector<ServerStats>& Records() { return m_servers; }
    // A copy taken under the lock.
    std::vector<ServerStats> Snapshot();
    size_t Size();
    double BestThroughput();
    double LatencyScale();
    void SetLatencyScale(double scale);

private:
    friend class MultiServerCallback;
    friend bool DownloadURL(ServerList*, const std::string&, DownloadCallback*);
    ServerStats* Find(const std::string& url);  // lock held

    std::recursive_mutex m_mutex;
    std::vector<ServerStats> m_servers;
    double m_bestThroughput = 0.0;
    double m_latencyScale = 1000.0;
    Resolver m_resolver;
    RandomSource m_random;
    std::minstd_rand m_rng;
};

// One attempt on one server: forwards to the caller's callback while attached and keeps the server's
// statistics. Forwarding and detaching take one lock, so a detached attempt never reaches the caller.
class MultiServerCallback : public DownloadCallback {
public:
    MultiServerCallback(DownloadCallback* caller, std::string serverUrl, std::string host, ServerList* list);

    // Two references at creation: the driver's and the request's.
    void Release();
    // Waits up to `ms` for the server to start answering (or complete); resets the event.
    [[nodiscard]] bool WaitAnswered(int ms);
    // Stops forwarding, unless the server answered meanwhile (then answers false and stays attached).
    [[nodiscard]] bool Detach();
    [[nodiscard]] bool Attached() const { return m_attached.load(); }

    std::optional<std::string> GetIfModifiedSince() override;
    [[nodiscard]] bool WantsContent() override;
    void OnLastModified(const std::string& text) override;
    void OnContentLength(int64_t length) override;
    void OnResponseStarted() override;
    void OnStatusCode(int32_t status) override;
    int32_t GetTimeout() override;
    ByteRange GetRange() override;
    std::optional<std::string> GetAuthorization() override;
    const HeaderMap* GetHeaders() override;
    [[nodiscard]] bool IsCancelled() override;
    // A detached attempt goes on to its answer (its latency counts); only the caller's own cancel ends it.
    [[nodiscard]] bool IsCancelledByCaller() override;
    [[nodiscard]] bool IsBlocking() override { return false; }  // the driver does the waiting
    void Wait() override;
    std::optional<std::string> GetPostData() override;
    std::optional<std::string> GetContentType() override;
    std::string GetMethod() override;
    [[nodiscard]] bool UseDirectConnection() override;
    std::string GetUserAgent() override { return m_userAgent; }
    std::pair<std::string, std::string> GetCookie() override;
    [[nodiscard]] bool DisableCookies() override;
    [[nodiscard]] bool OnData(const char* data, size_t length) override;
    void OnComplete(DownloadResult result) override;

private:
    ~MultiServerCallback() override;
    int64_t ElapsedNs() const;

    DownloadCallback* m_caller;
    std::mutex m_mutex;  // forwarding and detaching
    std::condition_variable m_answeredCv;
    bool m_answeredEvent = false;  // auto-reset
    bool m_answered = false;
    std::atomic<bool> m_attached{true};
    std::atomic<int32_t> m_refs{2};
    std::string m_url;
    std::string m_host;
    std::string m_userAgent;
    ServerList* m_list;
    int64_t m_startNs;
    std::atomic<int64_t> m_bytesReceived{0};
    bool m_headersFilled = false;
    HeaderMap m_headers;
};

// Requests `path` from the best server of `list`, moving to the next one whenever the current one has
// not started to answer within 1000 ms. Full http:// or https:// paths, and a missing or empty list, go
// straight to DownloadURLDirect. Answers whether the last request started.
[[nodiscard]] bool DownloadURL(ServerList* list, const std::string& path, DownloadCallback* callback);

}  // namespace Veltrane::URL
