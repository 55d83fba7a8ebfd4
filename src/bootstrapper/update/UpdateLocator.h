// What the update handler asks the locator.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace Bootstrapper {

class LocatorPort;

enum class AgentChannel { Retail, Beta };

class UpdateLocator {
public:
    virtual ~UpdateLocator() = default;
    virtual std::string GetPatchUrl() const = 0;
    virtual std::string GetBaseFolder() const = 0;
    virtual std::string GetSetupProductFolder() const = 0;
    virtual std::string GetSetupExecutablePath() const = 0;
    virtual std::string GetAgentFolder() const = 0;
    // -1 when the agent's executable is missing, 0 when no build folder exists.
    virtual int32_t GetHighestInstalledBuild(AgentChannel channel) const = 0;
    // The installed setup build once it was read.
    virtual std::optional<int32_t> GetCachedSetupBuild() const = 0;
    virtual void SetCachedSetupBuild(int32_t build) = 0;
};

// Serves the update handler from the worker's locator: the retail build is the locator's highest, -1
// when its agent executable is missing; the beta build is unknown (-1).
std::shared_ptr<UpdateLocator> MakeUpdateLocator(std::shared_ptr<LocatorPort> locator);

}  // namespace Bootstrapper
