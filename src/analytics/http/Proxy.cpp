// Proxy lookup for analytics requests.
#include "analytics/http/Proxy.h"

#include <mutex>

#include "foundation/text/String.h"
#include "platform/net/Net.h"

namespace qma::analytics {

namespace {

// Turns a URL into a list of proxies. A replaceable source, or the environment when none is set,
// gives a setting text for the URL, and the parser keeps the entries usable for plain HTTP. The
// source is shared by all threads and guarded by the lock above it.
std::mutex g_sourceLock;
ProxySettingsSource g_source;  // empty: the environment

// The host of "scheme://[user@]host[:port][/...]"; empty when there is none.
std::string HostOf(const std::string& url) {
    size_t start = url.find("://");
    start = start == std::string::npos ? 0 : start + 3;
    size_t end = url.find_first_of("/?#", start);
    std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
    // An IPv6 host has colons of its own, so "[::1]:80" must yield "::1" before the port split
    // below.
    if (!authority.empty() && authority.front() == '[') {
        size_t close = authority.find(']');
        return close == std::string::npos ? std::string() : authority.substr(1, close - 1);
    }
    return authority.substr(0, authority.find(':'));
}

}  // namespace

void SetProxySettingsSource(ProxySettingsSource source) {
    std::lock_guard<std::mutex> lock(g_sourceLock);
    g_source = std::move(source);
}

bool GetProxyForUrl(const std::string& url, std::vector<std::string>& proxies) {
    proxies.clear();
    if (url.empty()) return false;
    ProxySettingsSource source;
    {
        std::lock_guard<std::mutex> lock(g_sourceLock);
        // Copied so that the source runs without the lock; it may be slow or replace the source
        // itself.
        source = g_source;
    }
    std::string setting = source ? source(url) : platform::net::ProxyFor("http", HostOf(url));
    ParseProxyList(setting, proxies);
    return true;
}

void ParseProxyList(const std::string& text, std::vector<std::string>& proxies) {
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(';', start);
        if (end == std::string::npos) end = text.size();
        std::string entry = text.substr(start, end - start);
        start = end + 1;
        if (entry.empty()) continue;
        // "http=a:80;https=b:443;c:81" yields "a:80" and "c:81", in that order.
        size_t equals = entry.find('=');
        if (equals == std::string::npos) {
            proxies.push_back(entry);
        } else if (Veltrane::String::EqualNoCase(std::string_view(entry).substr(0, equals), "http")) {
            proxies.push_back(entry.substr(equals + 1));
        }
    }
}

}  // namespace qma::analytics
