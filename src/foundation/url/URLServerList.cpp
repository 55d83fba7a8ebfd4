// Server statistics, scoring, shuffling and the multi-server download driver.
#include "foundation/url/URLServerList.h"

#include <algorithm>
#include <cctype>

#include "foundation/process/ProcessQuery.h"
#include "foundation/time/Time.h"

namespace Veltrane::URL {

namespace {

// Spreads downloads over several servers and moves on when one stays silent for kStallMs
// milliseconds. DownloadURL shuffles the list by score, copies it and starts attempts one after
// another; each attempt wraps the caller's callback and forwards to it until detached. The
// attempts write latency, throughput and failures back into the list, where they weigh on later
// shuffles. Statistics are guarded by the list's mutex, while changes to the attached and answered
// state happen under the attempt's own; the code here takes the two one after the other, not
// nested.
constexpr int kStallMs = 1000;

int64_t MonotonicNs() {
    return Veltrane::Time::GetNanoseconds();
}

bool StartsWithNoCase(const std::string& text, const char* prefix) {
    for (size_t i = 0; prefix[i]; ++i) {
        if (i >= text.size() || std::tolower(static_cast<unsigned char>(text[i])) !=
                                    std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    }
    return true;
}

// Base URL and relative path with exactly one "/" between them.
std::string JoinPath(const std::string& base, const std::string& path) {
    const bool baseSlash = !base.empty() && base.back() == '/';
    const bool pathSlash = !path.empty() && path.front() == '/';
    if (baseSlash && pathSlash) return base + path.substr(1);
    if (!baseSlash && !pathSlash) return base + "/" + path;
    return base + path;
}

// Where the host name sits in a URL: after "scheme://" and any "user@", up to ":port", "/", "?" or "#".
struct HostSpan {
    size_t begin = 0;
    size_t end = 0;
    std::string port;  // with its ":" when present
};

HostSpan FindHost(const std::string& url) {
    HostSpan span;
    size_t scheme = url.find("://");
    size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    size_t authorityEnd = url.find_first_of("/?#", start);
    if (authorityEnd == std::string::npos) authorityEnd = url.size();
    // The search runs backwards from the end of the authority, so an "@" in the path or query is
    // not taken for the end of the user part.
    size_t at = url.rfind('@', authorityEnd == 0 ? 0 : authorityEnd - 1);
    if (at != std::string::npos && at >= start) start = at + 1;
    size_t colon = url.find(':', start);
    size_t hostEnd = (colon != std::string::npos && colon < authorityEnd) ? colon : authorityEnd;
    if (start < url.size() && url[start] == '[') hostEnd = std::min(authorityEnd, url.find(']', start) + 1);
    span.begin = start;
    span.end = hostEnd;
    span.port = url.substr(hostEnd, authorityEnd - hostEnd);
    return span;
}

bool IsAddressLiteral(const std::string& host) {
    if (!host.empty() && host.front() == '[') return true;
    int dots = 0;
    for (char c : host) {
        if (c == '.') {
            ++dots;
        } else if (!std::isdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return dots == 3;
}

// Results that are neither Success nor listed here change neither the throughput nor the failure
// count.
bool CountsAsFailure(DownloadResult r) {
    return r == Failed || r == TimedOut || r == NotFound || r == Forbidden || r == NameNotResolved ||
           r == CannotConnect;
}

}  // namespace

// ---- MovingAverage ------------------------------------------------------------------------------

void MovingAverage::Add(double sample) {
    // The samples form a ring. With a capacity of 4 the fifth sample goes to slot 4 % 4 = 0 and
    // replaces the oldest; before the ring is full, only the slots already written enter the mean.
    m_samples[m_count % m_capacity] = sample;
    ++m_count;
    const int32_t n = std::min(m_count, m_capacity);
    double sum = 0;
    for (int32_t i = 0; i < n; ++i) sum += m_samples[i];
    m_mean = sum / n;
}

// ---- ServerList ---------------------------------------------------------------------------------

ServerList::ServerList(Resolver resolver, RandomSource random)
    : m_resolver(std::move(resolver)), m_random(std::move(random)) {
    // An empty resolver is replaced by the system lookup. An empty random source stays empty, and
    // Shuffle then draws from m_rng.
    if (!m_resolver) {
        m_resolver = [](const std::string& host, std::vector<std::string>& out) {
            return System::ResolveHostAddresses(host.c_str(), out);
        };
    }
    std::random_device seed;
    m_rng.seed(seed());
}

ServerList::~ServerList() = default;

// The pointer leads into m_servers, where an append may reallocate and a shuffle reorders, so call
// this with m_mutex held and drop the pointer before unlocking.
ServerStats* ServerList::Find(const std::string& url) {
    for (ServerStats& s : m_servers) {
        if (s.url == url) return &s;
    }
    return nullptr;
}

void ServerList::AddServer(const std::string& baseUrl) {
    const HostSpan span = FindHost(baseUrl);
    const std::string host = baseUrl.substr(span.begin, span.end - span.begin);
    std::vector<std::string> addresses;
    bool resolved = false;
    // The lookup runs before the lock is taken, so a slow resolver does not hold up other users of
    // the list.
    if (!host.empty() && !IsAddressLiteral(host)) resolved = m_resolver(host, addresses);
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    auto append = [this](const std::string& url, const std::string& hostText) {
        // A URL already present keeps its entry and the statistics gathered so far.
        if (Find(url)) return;
        ServerStats s;
        s.url = url;
        s.host = hostText;
        m_servers.push_back(std::move(s));
    };
    if (resolved) {
        for (const std::string& address : addresses) {
            std::string url = baseUrl;
            url.replace(span.begin, span.end - span.begin, address);
            append(url, host + span.port);
        }
    }
    // The URL by name is added as well, so the list has an entry even when the lookup fails. Its
    // empty host means that no Host header is forced.
    append(baseUrl, std::string());
}

void ServerList::AddServerForPath(const std::string& url, std::string& path) {
    const size_t slash = url.rfind('/');
    if (slash == std::string::npos) {
        path = url;
        AddServer(std::string());
        return;
    }
    path = url.substr(slash + 1);
    AddServer(url.substr(0, slash + 1));
}

// Each factor is better the larger it is, and the added tenths keep a server with the worst value
// from dropping to zero. With a scale of 1000, a mean latency of 0.5 s, 1 failure in 4 tries, no
// stalls and half the best throughput, the score is 0.6 * 100 * 0.85 * 1.1 * 0.6 = 33.66.
double ServerList::Score(const ServerStats& server, double bestThroughput, double latencyScale) {
    const double t = server.tries;
    // The highest score the formula can reach, 100 * 1.1 to the fourth power, so that an untried
    // server gets its chance.
    if (t == 0) return 146.41;
    // The scale is in milliseconds and the latency samples are in nanoseconds.
    const double limit = latencyScale * 1000000.0;
    const double l = server.latency.Mean();
    const double L = l > limit ? 1.0 : l / limit;
    const double E = server.failures / t;
    const double R = server.stalls / t;
    const double p = server.throughput.Mean();
    // A server without a measured throughput is not marked down for it.
    const double T = p == 0 ? 1.0 : (bestThroughput == 0 ? 0.0 : p / bestThroughput);
    return (1.1 - L) * 100.0 * (1.1 - E) * (1.1 - R) * (T + 0.1);
}

void ServerList::Shuffle() {
    // Does not wait: when another thread holds the list, the order simply stays as it is.
    std::unique_lock<std::recursive_mutex> lock(m_mutex, std::try_to_lock);
    if (!lock.owns_lock()) return;
    // Weights are drawn once, before sorting, because a comparison that drew new numbers each time
    // would give the sort no consistent order. A score of 33.66 with weight 50 makes 1683 and goes
    // ahead of an untried server with weight 10, at 1464.1.
    for (ServerStats& s : m_servers) s.weight = static_cast<int32_t>((m_random ? m_random() : m_rng()) % 100);
    const double best = m_bestThroughput;
    const double scale = m_latencyScale;
    std::stable_sort(m_servers.begin(), m_servers.end(),
                     [best, scale](const ServerStats& a, const ServerStats& b) {
                         return Score(a, best, scale) * a.weight > Score(b, best, scale) * b.weight;
                     });
}

std::vector<ServerStats> ServerList::Snapshot() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // Returns a copy, so the caller can walk it without the lock while others reorder the list.
    return m_servers;
}

size_t ServerList::Size() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_servers.size();
}

double ServerList::BestThroughput() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_bestThroughput;
}

double ServerList::LatencyScale() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_latencyScale;
}

void ServerList::SetLatencyScale(double scale) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_latencyScale = scale;
}

// ---- MultiServerCallback ------------------------------------------------------------------------

MultiServerCallback::MultiServerCallback(DownloadCallback* caller, std::string serverUrl, std::string host,
                                         ServerList* list)
    : m_caller(caller),
      m_url(std::move(serverUrl)),
      m_host(std::move(host)),
      m_userAgent(caller->GetUserAgent()),
      m_list(list),
      m_startNs(MonotonicNs()) {
    // Keeps the list alive for the attempt, which may outlast the DownloadURL call that made it.
    m_list->AddRef();
}

MultiServerCallback::~MultiServerCallback() {
    m_list->Release();
}

void MultiServerCallback::Release() {
    // fetch_sub returns the count before the subtraction, so 1 means that this was the last
    // reference.
    if (m_refs.fetch_sub(1) == 1) delete this;
}

int64_t MultiServerCallback::ElapsedNs() const {
    // The added nanosecond keeps the divisor in OnComplete from being zero.
    return MonotonicNs() - m_startNs + 1;
}

bool MultiServerCallback::WaitAnswered(int ms) {
    std::unique_lock<std::mutex> lock(m_mutex);
    const bool set =
        m_answeredCv.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_answeredEvent; });
    // The event is used up by the wait. OnResponseStarted and OnComplete both set it, and one set
    // before the wait began is still seen.
    m_answeredEvent = false;
    return set;
}

bool MultiServerCallback::Detach() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Once an answer has reached the caller the attempt can no longer be given up. The check and
    // the change share one lock with the forwarding calls, so an answer comes either wholly before
    // or wholly after the detach.
    if (m_answered) return false;
    m_attached = false;
    return true;
}

std::optional<std::string> MultiServerCallback::GetIfModifiedSince() {
    return m_attached ? m_caller->GetIfModifiedSince() : std::nullopt;
}

bool MultiServerCallback::WantsContent() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_attached ? m_caller->WantsContent() : false;
}

void MultiServerCallback::OnLastModified(const std::string& text) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_attached) m_caller->OnLastModified(text);
}

void MultiServerCallback::OnContentLength(int64_t length) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_attached) m_caller->OnContentLength(length);
}

void MultiServerCallback::OnResponseStarted() {
    {
        // Latency is recorded for a detached attempt too, so a server that answers late still gets
        // its slow sample.
        std::lock_guard<std::recursive_mutex> lock(m_list->m_mutex);
        if (ServerStats* s = m_list->Find(m_url)) {
            s->latency.Add(static_cast<double>(ElapsedNs()));
            s->peakLatency = std::max(s->peakLatency, s->latency.Mean());
        }
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_attached) return;
    // Set before the caller is told, so that a later Detach is refused.
    m_answered = true;
    m_answeredEvent = true;
    m_answeredCv.notify_all();
    m_caller->OnResponseStarted();
}

void MultiServerCallback::OnStatusCode(int32_t status) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_attached) m_caller->OnStatusCode(status);
}

int32_t MultiServerCallback::GetTimeout() {
    return m_attached ? m_caller->GetTimeout() : 60000;
}

ByteRange MultiServerCallback::GetRange() {
    return m_attached ? m_caller->GetRange() : ByteRange{};
}

std::optional<std::string> MultiServerCallback::GetAuthorization() {
    return m_attached ? m_caller->GetAuthorization() : std::nullopt;
}

const HeaderMap* MultiServerCallback::GetHeaders() {
    if (!m_headersFilled) {
        // Filled once and then kept, so the returned pointer stays good for the life of the
        // attempt.
        m_headersFilled = true;
        if (m_attached) {
            if (const HeaderMap* theirs = m_caller->GetHeaders()) m_headers = *theirs;
        }
        // Written after the caller's headers and thus over a Host entry of theirs. A URL that
        // holds an address needs it to tell the server which name is meant.
        if (!m_host.empty()) m_headers["Host"] = m_host;
    }
    return &m_headers;
}

bool MultiServerCallback::IsCancelled() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A detached attempt reports itself cancelled, while IsCancelledByCaller answers false for it,
    // which keeps the two cases apart.
    return m_attached ? m_caller->IsCancelled() : true;
}

bool MultiServerCallback::IsCancelledByCaller() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_attached && m_caller->IsCancelledByCaller();
}

void MultiServerCallback::Wait() {
    if (m_attached) m_caller->Wait();
}

std::optional<std::string> MultiServerCallback::GetPostData() {
    return m_attached ? m_caller->GetPostData() : std::nullopt;
}

std::optional<std::string> MultiServerCallback::GetContentType() {
    return m_attached ? m_caller->GetContentType() : std::nullopt;
}

std::string MultiServerCallback::GetMethod() {
    // When detached, the base version sees no post data and no wanted content and so answers HEAD.
    return m_attached ? m_caller->GetMethod() : DownloadCallback::GetMethod();
}

bool MultiServerCallback::UseDirectConnection() {
    return m_attached ? m_caller->UseDirectConnection() : true;
}

std::pair<std::string, std::string> MultiServerCallback::GetCookie() {
    return m_attached ? m_caller->GetCookie() : std::pair<std::string, std::string>{};
}

bool MultiServerCallback::DisableCookies() {
    return m_attached ? m_caller->DisableCookies() : true;
}

bool MultiServerCallback::OnData(const char* data, size_t length) {
    m_bytesReceived += static_cast<int64_t>(length);
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_attached ? m_caller->OnData(data, length) : false;
}

void MultiServerCallback::OnComplete(DownloadResult result) {
    {
        std::lock_guard<std::recursive_mutex> lock(m_list->m_mutex);
        if (ServerStats* s = m_list->Find(m_url)) {
            if (result == Success) {
                // Bytes per second over the whole life of the attempt, connection time included:
                // 5,000,000 bytes in 2,000,000,000 ns give 2,500,000.
                s->throughput.Add(static_cast<double>(m_bytesReceived.load()) * 1000000000.0 /
                                  static_cast<double>(ElapsedNs()));
                s->peakThroughput = std::max(s->peakThroughput, s->throughput.Mean());
                m_list->m_bestThroughput = std::max(m_list->m_bestThroughput, s->throughput.Mean());
            } else if (CountsAsFailure(result)) {
                s->failures += 1;
            }
        }
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_attached) {
            m_answered = true;
            // The caller hears of the end before the driver is woken, and the lock held meanwhile
            // keeps Detach from cutting in.
            m_caller->OnComplete(result);
            m_answeredEvent = true;
            m_answeredCv.notify_all();
        }
    }
    // Gives up the request's reference and may delete this object, so it comes last and outside
    // the block whose lock uses a member mutex.
    Release();
}

// ---- DownloadURL --------------------------------------------------------------------------------

bool DownloadURL(ServerList* list, const std::string& path, DownloadCallback* callback) {
    // Full URLs of either scheme go straight out; joining them to a base would make no URL at all.
    if (!list || list->Size() == 0 || StartsWithNoCase(path, "http://") || StartsWithNoCase(path, "https://"))
        return DownloadURLDirect(path, callback);
    list->AddRef();
    list->Shuffle();
    list->SetLatencyScale(1000.0);
    // Fixes the order for this download; later changes to the list do not disturb the loop.
    const std::vector<ServerStats> servers = list->Snapshot();

    auto start = [&](const ServerStats& server, bool& started) {
        auto* attempt = new MultiServerCallback(callback, server.url, server.host, list);
        {
            std::lock_guard<std::recursive_mutex> lock(list->Mutex());
            // Looked up by URL because another thread may have reordered the list since the
            // snapshot.
            if (ServerStats* s = list->Find(server.url)) s->tries += 1;
        }
        started = DownloadURLDirect(JoinPath(server.url, path), attempt);
        // A request that did not start will never call OnComplete, which would otherwise drop this
        // reference.
        if (!started) attempt->Release();  // the request's reference
        return attempt;
    };

    bool started = false;
    MultiServerCallback* current = start(servers.front(), started);
    for (size_t i = 1; i < servers.size(); ++i) {
        // An attempt that could not start is passed over at once, without a wait and without
        // counting a stall.
        if (started) {
            // A completion counts as an answer too, so an early failure goes to the caller and no
            // further server is tried. With three servers of which two stay silent, the third
            // starts after about two seconds and gets no stall limit, as the loop ends with it.
            if (current->WaitAnswered(kStallMs)) break;
            {
                std::lock_guard<std::recursive_mutex> lock(list->Mutex());
                if (ServerStats* s = list->Find(servers[i - 1].url)) s->stalls += 1;
            }
            // It may have begun to answer between the wait and now: then it stays the one.
            if (!current->Detach()) break;
        }
        // A detached attempt lives on through the request's reference until its OnComplete.
        current->Release();  // the driver's reference
        current = start(servers[i], started);
    }
    if (started && current->Attached() && callback->IsBlocking()) current->Wait();
    current->Release();
    list->Release();
    // Tells whether the last attempt was started; how the download went reaches the caller through
    // OnComplete.
    return started;
}

}  // namespace Veltrane::URL
