// The locale-to-region table as the worker's RegionPort.
#pragma once

#include "bootstrapper/worker/ports/ServicePorts.h"

namespace Bootstrapper {

class RegionAdapter : public RegionPort {
public:
    std::string GetRegionForLocale(const std::string& locale) override;
};

}  // namespace Bootstrapper
