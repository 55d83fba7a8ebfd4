// The analytics request: one POST or GET through libcurl, one attempt.
#include "analytics/http/AnalyticsRequest.h"

#include <curl/curl.h>

#include <cstring>

#include "analytics/Version.h"
#include "analytics/http/Proxy.h"

namespace qma::analytics::http {

namespace {

// Carries one HTTP exchange on a libcurl easy handle that lives as long as the request object. The
// constructor fixes the URL, method text and deadline; headers and body only collect in members
// until Send turns them into libcurl options, looks up a proxy and runs the transfer on the
// calling thread. The reply body is thrown away, and the handler sees just a status, which stays 0
// when the transfer failed. The shared deadline is polled while the transfer runs, so another
// thread can cut it short.
CURL* Easy(void* handle) {
    return static_cast<CURL*>(handle);
}

int64_t SteadyNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Progress hook: a non-zero answer abandons the transfer.
int AbortWhenDue(void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* deadline = static_cast<const AbortDeadline*>(data);
    // Read afresh at each call, so a deadline set in mid-transfer still counts; the initial
    // INT64_MAX never comes due.
    return SteadyNowMs() >= deadline->steadyMs.load(std::memory_order_relaxed) ? 1 : 0;
}

size_t DiscardBody(char*, size_t size, size_t count, void*) {
    // Claims the whole chunk as consumed; a smaller count would make libcurl fail the transfer.
    return size * count;
}

}  // namespace

const std::string& GetUserAgent() {
    static const std::string agent = std::string("Bootstrapper/") + kVersionText;
    return agent;
}

AnalyticsRequest::AnalyticsRequest(std::string url, int method, std::shared_ptr<const AbortDeadline> deadline)
    : m_curl(curl_easy_init()),
      m_url(std::move(url)),
      m_method(method == METHOD_GET    ? "GET"
               : method == METHOD_POST ? "POST"
                                       : "Unknown HTTP Request"),
      m_deadline(std::move(deadline)) {
    // Without a handle the object stays usable: Send skips the transfer and reports status 0.
    if (m_curl == nullptr) return;
    curl_easy_setopt(Easy(m_curl), CURLOPT_FAILONERROR, 0L);
    curl_easy_setopt(Easy(m_curl), CURLOPT_PROXY, "");  // only our own lookup picks a proxy
    curl_easy_setopt(Easy(m_curl), CURLOPT_USERAGENT, GetUserAgent().c_str());
}

AnalyticsRequest::~AnalyticsRequest() {
    if (m_curl != nullptr) curl_easy_cleanup(Easy(m_curl));
}

void AnalyticsRequest::AddHeader(const std::string& name, const std::string& value) {
    m_headers[name] = value;
}

void AnalyticsRequest::SetBody(const void* bytes, std::size_t length) {
    const char* first = static_cast<const char*>(bytes);
    m_body.assign(first, first + length);
    // Set even for a zero-length body, which is how Send tells an empty body from none.
    m_contentType = "text/plain";
}

void AnalyticsRequest::Send(const ResponseHandler& handler) {
    long status = 0;
    if (m_curl != nullptr) {
        CURL* curl = Easy(m_curl);
        curl_easy_setopt(curl, CURLOPT_FAILONERROR, 0L);
        curl_easy_setopt(curl, CURLOPT_URL, m_url.c_str());
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, m_method.c_str());
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kConnectTimeout.count()));
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(kTransferTimeout.count()));
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, DiscardBody);
        if (m_deadline) {
            curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, AbortWhenDue);
            curl_easy_setopt(curl, CURLOPT_XFERINFODATA, const_cast<AbortDeadline*>(m_deadline.get()));
            // libcurl calls the progress hook only with NOPROGRESS off.
            curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        }

        std::vector<std::string> proxies;
        if (GetProxyForUrl(m_url, proxies) && !proxies.empty()) {
            curl_easy_setopt(curl, CURLOPT_PROXY, proxies.front().c_str());
        }
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, m_followRedirects ? 1L : 0L);

        curl_slist* lines = nullptr;
        for (const auto& [name, value] : m_headers) {
            lines = curl_slist_append(lines, (name + ": " + value).c_str());
        }
        if (!m_body.empty() || !m_contentType.empty()) {
            // The explicit size lets the body hold NUL bytes, since m_body has no terminator.
            // libcurl does not copy POSTFIELDS, so m_body must stay unchanged until the transfer
            // ends.
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(m_body.size()));
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, m_body.data());
            lines = curl_slist_append(lines, ("Content-Type: " + m_contentType).c_str());
        }
        // libcurl's own "Accept: */*" is not one of ours.
        lines = curl_slist_append(lines, "Accept:");
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, lines);

        // FAILONERROR is off, so a 404 reply counts as CURLE_OK and yields 404, while a timeout or
        // an abort leaves 0.
        if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        // The handle outlives this list, so its pointer is taken away before the list is freed.
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
        curl_slist_free_all(lines);
    }
    if (handler) handler(AnalyticsResponse(status));
}

}  // namespace qma::analytics::http
