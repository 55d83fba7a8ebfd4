// The operating system as the worker's EnvironmentPort, over the foundation library.
#pragma once

#include "bootstrapper/worker/ports/ServicePorts.h"

namespace Bootstrapper {

class SystemEnvironment : public EnvironmentPort {
public:
    std::optional<int32_t> CountOtherInstances(const std::string& name) override;
    bool IsAdministrator() override;
    std::optional<uint64_t> GetFreeSpace(const std::string& path) override;
    int64_t GetMonotonicMilliseconds() override;
    void ShutdownLogging() override;
};

}  // namespace Bootstrapper
