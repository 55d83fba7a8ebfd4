// Proxy selection from the environment.
#include "platform/net/Net.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace platform::net {

namespace {

std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

std::string Lower(std::string text) {
    // tolower is undefined for negative values, which a plain char above 127 may be, hence the
    // cast.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string Trim(const std::string& text) {
    size_t a = text.find_first_not_of(" \t");
    if (a == std::string::npos) return {};
    size_t b = text.find_last_not_of(" \t");
    return text.substr(a, b - a + 1);
}

bool Excluded(const std::string& host) {
    std::string list = Env("no_proxy");
    // An empty no_proxy counts as unset and lets NO_PROXY speak.
    if (list.empty()) list = Env("NO_PROXY");
    if (list.empty()) return false;
    const std::string h = Lower(host);
    size_t pos = 0;
    // The last entry has no comma and ends at the list's size, which puts pos one past it and
    // stops the loop: "a,b" is read at 0 and 2, then pos is 4.
    while (pos <= list.size()) {
        size_t comma = list.find(',', pos);
        if (comma == std::string::npos) comma = list.size();
        std::string entry = Lower(Trim(list.substr(pos, comma - pos)));
        pos = comma + 1;
        if (entry.empty()) continue;
        if (entry == "*") return true;
        // ".example.com" therefore matches example.com itself too.
        if (entry.front() == '.') entry.erase(0, 1);
        if (h == entry) return true;
        // The suffix must start after a dot: for "example.com", "api.example.com" matches and
        // "badexample.com" does not.
        if (h.size() > entry.size() && h.compare(h.size() - entry.size(), entry.size(), entry) == 0 &&
            h[h.size() - entry.size() - 1] == '.')
            return true;
    }
    return false;
}

}  // namespace

std::string ProxyFor(const std::string& scheme, const std::string& host) {
    if (Excluded(host)) return {};
    std::string proxy;
    const std::string s = Lower(scheme);
    if (s == "https") {
        proxy = Env("https_proxy");
        if (proxy.empty()) proxy = Env("HTTPS_PROXY");
    } else if (s == "http") {
        // Under CGI a client's Proxy header arrives as HTTP_PROXY, so the upper-case name is not
        // read.
        proxy = Env("http_proxy");
    }
    // Reached by other schemes too, not just http and https.
    if (proxy.empty()) proxy = Env("all_proxy");
    if (proxy.empty()) proxy = Env("ALL_PROXY");
    return Trim(proxy);
}

}  // namespace platform::net
