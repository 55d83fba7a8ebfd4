/*
 * Looks up a locale's region through the free function; unqualified, the call would recurse.
 */
#include "bootstrapper/worker/adapters/RegionAdapter.h"

#include "bootstrapper/locator/LocaleDetection.h"

namespace Bootstrapper {

std::string RegionAdapter::GetRegionForLocale(const std::string& locale) {
    return Bootstrapper::GetRegionForLocale(locale);
}

}  // namespace Bootstrapper
