// The locale another installed game of ours was set to, and the process-wide locale-to-region table.
#pragma once

#include <string>
#include <vector>

#include "bootstrapper/settings/LocaleRegions.h"

namespace Bootstrapper {

// The known locales of the "vrd" and "tav" games, in their search order.
const std::vector<std::string>& VrdLocales();
const std::vector<std::string>& TavLocales();

// The region code of a locale (letters compared without regard to case); "US" for an unknown one.
std::string GetRegionForLocale(const std::string& locale);

// The first table entry equal to `text` without regard to case, written as the table writes it.
bool MatchKnownLocale(const std::string& text, const std::vector<std::string>& table, std::string& out);

// "*" any run, "?" one character, "\" takes the next character as it is; letters without regard to case.
bool MatchWildcard(const std::string& pattern, const std::string& name);

// "vrd": the locale text in the base data archive, then the locale asset files.
bool DetectLocaleFromProductLocaleFile(const std::string& folder, std::string& locale);
bool DetectLocaleFromAssets(const std::string& folder, std::string& locale);
// "tav": the configuration files of "TVC" matching `pattern` (run-once files first when `ordered`), then the
// locale data folders.
bool DetectLocaleFromConfigFiles(const std::string& folder, const std::string& pattern, bool ordered,
                                 std::string& locale);
bool DetectLocaleFromDataFolders(const std::string& folder, std::string& locale);

// The region table and both detections behind the personality's interface.
class LocaleRegionTable : public LocaleRegions {
public:
    std::string GetRegionForLocale(const std::string& locale) const override;
    bool DetectVrdLocale(const std::string& folder, std::string& locale) const override;
    bool DetectTavLocale(const std::string& folder, std::string& locale) const override;
};

}  // namespace Bootstrapper
