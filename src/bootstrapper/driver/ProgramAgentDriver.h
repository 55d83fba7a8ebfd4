// The agent driver over the program's own parts: the locator, the launch configuration, the settings, the
// region table and the install context of the install form.
#pragma once

#include <functional>
#include <memory>

#include "bootstrapper/driver/AgentManager.h"
#include "bootstrapper/gui/InstallFormHost.h"
#include "bootstrapper/launch/LaunchManager.h"
#include "bootstrapper/locator/Locator.h"
#include "bootstrapper/worker/ports/ServicePorts.h"

namespace Bootstrapper {

struct ProgramAgentDriverParts {
    std::shared_ptr<Locator> locator;
    std::shared_ptr<LaunchManager> launchManager;
    SettingsPort* settings = nullptr;
    RegionPort* regions = nullptr;
    // Where the install context shows the form; when null, the controller the worker passes if it is one.
    InstallFormHost* formHost = nullptr;
    std::function<bool()> quitRequested;
};

// The locator, launch configuration and settings as the driver reads them.
class ProgramDriverEnvironment : public AgentDriverEnvironment {
public:
    ProgramDriverEnvironment(std::shared_ptr<Locator> locator, std::shared_ptr<LaunchManager> launchManager,
                             SettingsPort* settings, RegionPort* regions);

    std::string GetProcessPath() const override;
    std::string GetProcessFolder() const override;
    std::string GetExecutablePath() const override;
    std::string GetExecutableFolder() const override;
    std::string GetBaseFolder() const override;
    std::string GetLocale() const override;
    std::string GetRegionForLocale(const std::string& locale) const override;
    std::string GetPatchUrl() const override;
    std::string GetGameUid() const override;
    std::string GetGamePath() const override;
    InstallMedia DetectMedia() override;
    std::vector<std::string> GetPassThroughArguments() const override;
    std::string GetMetadata() const override;
    bool IsQuelthTool() const override;

private:
    std::shared_ptr<Locator> m_locator;
    std::shared_ptr<LaunchManager> m_launchManager;
    SettingsPort* m_settings;
    RegionPort* m_regions;
};

// Makes the program's install contexts over the form host.
InstallContextMaker MakeSimpleInstallContextMaker(InstallFormHost* formHost);

std::unique_ptr<AgentManager> MakeProgramAgentDriver(ProgramAgentDriverParts parts);

}  // namespace Bootstrapper
