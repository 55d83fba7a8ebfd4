// The proxy an analytics request goes through: the user's proxy setting for the submit URL.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace qma::analytics {

// The user's proxy setting for a URL: a proxy list text ("host:port", "http=host:port;https=..."), empty
// to connect directly. The default source is the conventional proxy environment (http_proxy, with the
// no_proxy bypass list applied to the URL's host).
using ProxySettingsSource = std::function<std::string(const std::string& url)>;

// Replaces the source (tests); an empty function restores the default.
void SetProxySettingsSource(ProxySettingsSource source);

// Empties `proxies`, then fills it with the proxies to try for `url`, first one first. False for an empty
// URL. True with an empty list means connect directly.
[[nodiscard]] bool GetProxyForUrl(const std::string& url, std::vector<std::string>& proxies);

// Appends the entries of a proxy list that serve plain HTTP: entries without "=" as they stand, and the
// address of "http=" entries (scheme compared without case); entries for other schemes are skipped.
void ParseProxyList(const std::string& text, std::vector<std::string>& proxies);

}  // namespace qma::analytics
