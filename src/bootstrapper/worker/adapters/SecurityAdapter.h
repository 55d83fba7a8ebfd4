// The system helpers (elevation, the agent's debugger entry, the process user) as the worker's SecurityPort.
#pragma once

#include "bootstrapper/system/UserRegistry.h"
#include "bootstrapper/worker/ports/ServicePorts.h"

namespace Bootstrapper {

class SecurityAdapter : public SecurityPort {
public:
    // The registry is the system's store unless a test gives its own.
    explicit SecurityAdapter(RegistryStore& registry = SystemRegistry()) : m_registry(registry) {}

    bool CanElevate() override;
    bool IsSecondaryLogonAvailable() override;
    bool IsSecondaryLogonAvailableForLaunch() override;
    bool RemoveDebuggerHijack() override;
    std::string GetProcessUserSid() override;

private:
    RegistryStore& m_registry;
};

}  // namespace Bootstrapper
