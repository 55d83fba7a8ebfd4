// What the personality asks of the locale detection and the locale-to-region table.
#pragma once

#include <string>

namespace Bootstrapper {

// The region table and the two kinds of other-game locale detection; the regions module implements it,
// tests use a fake.
class LocaleRegions {
public:
    virtual ~LocaleRegions() = default;
    // The region code of a locale ("US", "EU", "KR", "CN", "SG").
    virtual std::string GetRegionForLocale(const std::string& locale) const = 0;
    // The locale of a "vrd" game installed in `folder` (its data archives).
    virtual bool DetectVrdLocale(const std::string& folder, std::string& locale) const = 0;
    // The locale of a "tav" game installed in `folder` (its configuration files and data folders).
    virtual bool DetectTavLocale(const std::string& folder, std::string& locale) const = 0;
};

}  // namespace Bootstrapper
