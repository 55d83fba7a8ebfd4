// Paths and wildcard patterns from outside: full-path forming and wildcard matching never read out of
// bounds, never hang, and a formed full path is absolute with no "." or ".." left.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "foundation/file/File.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t split = input.find('\n');
    const std::string text = input.substr(0, split);
    const std::string pattern = split == std::string::npos ? std::string() : input.substr(split + 1);
    Veltrane::File::MatchWildcard(text.c_str(), pattern.c_str());

    char full[4096];
    if (Veltrane::File::GetFullPath(text.c_str(), full, sizeof full)) {
        const std::string formed = full;
        if (formed.empty() || formed[0] != '/') __builtin_trap();
        if (formed.find("/./") != std::string::npos || formed.find("/../") != std::string::npos)
            __builtin_trap();
        if (formed.find("//") != std::string::npos || formed.find('\\') != std::string::npos)
            __builtin_trap();
    }
    return 0;
}
