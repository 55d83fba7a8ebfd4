/*
 * Compiles a PCRE pattern, runs it once and copies the groups out as strings, so the compiled
 * pattern never outlives the call; a second helper escapes plain text for use inside such a
 * pattern.
 */
#include "bootstrapper/locator/Pattern.h"

#include <pcre.h>

#include <climits>

namespace Bootstrapper {

std::optional<std::vector<std::string>> FirstMatch(const std::string& pattern, std::string_view text) {
    // The library takes the length as an int, so a longer text counts as no match instead of
    // having its length cut by the cast.
    if (text.size() > static_cast<size_t>(INT_MAX)) return std::nullopt;
    const char* error = nullptr;
    int errorOffset = 0;
    pcre* compiled = pcre_compile(pattern.c_str(), 0, &error, &errorOffset, nullptr);
    if (compiled == nullptr) return std::nullopt;
    int groups = 0;
    if (pcre_fullinfo(compiled, nullptr, PCRE_INFO_CAPTURECOUNT, &groups) != 0 || groups < 0 || groups > 30) {
        pcre_free(compiled);
        return std::nullopt;
    }
    // Three ints per group, group 0 included: two thirds receive begin and end offsets, the rest
    // is workspace for the library. Two groups need 9 ints.
    std::vector<int> offsets(static_cast<size_t>(groups + 1) * 3);
    const int found = pcre_exec(compiled, nullptr, text.data(), static_cast<int>(text.size()), 0, 0,
                                offsets.data(), static_cast<int>(offsets.size()));
    pcre_free(compiled);
    if (found < 0) return std::nullopt;
    std::vector<std::string> out(static_cast<size_t>(groups + 1));
    // `found` is the highest group that took part plus one, so later groups stay empty; an unused
    // group before it has offsets of -1 and is skipped.
    for (int i = 0; i < found && i <= groups; ++i) {
        const int begin = offsets[static_cast<size_t>(i) * 2];
        const int end = offsets[static_cast<size_t>(i) * 2 + 1];
        if (begin < 0 || end < begin) continue;
        out[static_cast<size_t>(i)] =
            std::string(text.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin)));
    }
    return out;
}

std::string QuotePattern(const std::string& text) {
    std::string out;
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        // Letters and digits stay bare because a backslash could give them a meaning, as in \d.
        // "1.2" becomes "1\.2".
        if (!((u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || u >= 0x80))
            out += '\\';
        out += c;
    }
    return out;
}

}  // namespace Bootstrapper
