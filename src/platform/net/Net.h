// The proxy for HTTP requests, taken from the conventional proxy environment variables.
#pragma once

#include <string>

namespace platform::net {

// The proxy for a request of `scheme` ("http" or "https") to `host`, from https_proxy / HTTPS_PROXY,
// http_proxy (lower case only, as is the convention), all_proxy / ALL_PROXY, minus the hosts listed in
// no_proxy / NO_PROXY ("*" for all; entries match the host or a domain under it). Empty: connect directly.
std::string ProxyFor(const std::string& scheme, const std::string& host);

}  // namespace platform::net
