// Fuzz target: proxy list texts from the user's proxy setting.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "analytics/http/Proxy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> proxies;
    qma::analytics::ParseProxyList(text, proxies);
    size_t total = 0;
    for (const auto& p : proxies) total += p.size();
    if (total > size) __builtin_trap();
    return 0;
}
