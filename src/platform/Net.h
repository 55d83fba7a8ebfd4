// Host-address lookup and the proxy taken from the conventional proxy environment variables.
#pragma once

#include <string>
#include <vector>

namespace platform::net {

// Appends the IPv4 addresses of `host` as dotted text, each once, in the resolver's order. False when the
// lookup fails (nothing is appended then).
bool ResolveIPv4Addresses(const std::string& host, std::vector<std::string>& out);

// The proxy for a request of `scheme` ("http" or "https") to `host`, from https_proxy / HTTPS_PROXY,
// http_proxy (lower case only, as is the convention), all_proxy / ALL_PROXY, minus the hosts listed in
// no_proxy / NO_PROXY ("*" for all; entries match the host or a domain under it). Empty: connect directly.
std::string ProxyFor(const std::string& scheme, const std::string& host);

}  // namespace platform::net
