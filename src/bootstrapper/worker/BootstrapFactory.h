// What the worker object is made from: the parts it owns and the services it uses.
#pragma once

#include <memory>

#include "bootstrapper/errors/ErrorCodeRegistry.h"
#include "bootstrapper/worker/ports/AgentDriverPort.h"
#include "bootstrapper/worker/ports/AnalyticsPort.h"
#include "bootstrapper/worker/ports/LaunchPort.h"
#include "bootstrapper/worker/ports/LocatorPort.h"
#include "bootstrapper/worker/ports/ServicePorts.h"
#include "bootstrapper/worker/ports/UpdatePort.h"

namespace Bootstrapper {

class Bootstrap;

// Makes the parts the worker owns; the worker's constructor calls these in its construction order.
class BootstrapFactory {
public:
    virtual ~BootstrapFactory() = default;
    virtual std::shared_ptr<LocatorPort> MakeLocator() = 0;
    virtual std::shared_ptr<LaunchPort> MakeLaunchManager(const std::shared_ptr<LocatorPort>& locator) = 0;
    virtual std::unique_ptr<UpdatePort> MakeUpdateHandler(const std::shared_ptr<LocatorPort>& locator) = 0;
    virtual std::unique_ptr<AgentDriverPort> MakeAgentDriver(Bootstrap& worker,
                                                             const std::shared_ptr<LocatorPort>& locator) = 0;
    virtual std::shared_ptr<AnalyticsPort> MakeAnalytics() = 0;
};

// The services the worker uses but does not own; each must outlive the worker object.
struct WorkerServices {
    PermissionRepairPort* permissions = nullptr;
    SecurityPort* security = nullptr;
    RegionPort* regions = nullptr;
    SettingsPort* settings = nullptr;
    RestartPort* restart = nullptr;
    StartupPort* startup = nullptr;
    // What the worker thread's start-up needs; ThreadMain fails without it.
    StartupContextPort* startupContext = nullptr;
    StringTablePort* strings = nullptr;
    EnvironmentPort* environment = nullptr;
    // The message tables, kept by the error-code registry from the worker's construction to its end.
    std::shared_ptr<ErrorTextSource> errorTexts;
};

}  // namespace Bootstrapper
