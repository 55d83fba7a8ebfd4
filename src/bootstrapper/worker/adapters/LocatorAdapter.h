// The locator as the worker's LocatorPort; its crash-report reconfiguration goes through the StartupPort.
#pragma once

#include <memory>

#include "bootstrapper/locator/Locator.h"
#include "bootstrapper/worker/ports/LocatorPort.h"
#include "bootstrapper/worker/ports/ServicePorts.h"

namespace Bootstrapper {

class LocatorAdapter : public LocatorPort {
public:
    explicit LocatorAdapter(std::shared_ptr<Locator> locator) : m_locator(std::move(locator)) {}

    // The locator itself, for the launch manager (its LaunchLocator) and the update handler.
    Locator& GetLocator() const { return *m_locator; }
    const std::shared_ptr<Locator>& GetShared() const { return m_locator; }

    std::string GetExecutableName() const override;
    std::string GetExecutableFolder() const override;
    std::string GetProcessFolder() const override;
    std::string GetBaseFolder() const override;
    std::vector<PermissionCheckPath> GetPermissionCheckPaths() const override;
    std::string GetSetupProductFolder() const override;
    std::string GetSetupExecutablePath() const override;
    std::string GetAgentExecutablePath() const override;
    std::string GetAgentFolder() const override;
    // Every channel.
    int32_t GetHighestInstalledBuild() const override;
    std::string GetLocale() const override;
    std::string GetPatchUrl() const override;
    bool SetupArchiveHasClientFiles() const override;
    std::string GetSetupArchiveName() const override;

private:
    std::shared_ptr<Locator> m_locator;
};

// A locator over `context` whose SetAgentDir makes the crash-report configuration again through `startup`
// (which must outlive it; null: not at all), behind the worker's port.
std::shared_ptr<LocatorAdapter> MakeLocatorAdapter(StartupPort* startup,
                                                   LocatorContext context = LocatorContext());

}  // namespace Bootstrapper
