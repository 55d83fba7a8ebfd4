// Perl-compatible regular expressions for the few texts the setup scans: settings lines of other games,
// "Setup.db" and agent build-folder names.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Bootstrapper {

// The groups of the first match of `pattern` in `text` (group 0 the whole match; a group that took no
// part is empty); nothing when there is no match or the pattern does not compile.
std::optional<std::vector<std::string>> FirstMatch(const std::string& pattern, std::string_view text);

// `text` as a pattern that matches it literally.
std::string QuotePattern(const std::string& text);

}  // namespace Bootstrapper
