// The program's real parts behind the worker's ports, and the worker object made from them.
#pragma once

#include <memory>
#include <string>

#include "bootstrapper/gui/GuiWorker.h"
#include "bootstrapper/launch/LaunchManager.h"
#include "bootstrapper/locator/Locator.h"
#include "bootstrapper/startup/CrashReporting.h"
#include "bootstrapper/startup/Relauncher.h"
#include "bootstrapper/startup/StartupContext.h"
#include "bootstrapper/worker/Bootstrap.h"
#include "bootstrapper/worker/BootstrapFactory.h"
#include "bootstrapper/worker/adapters/LocatorAdapter.h"
#include "bootstrapper/worker/adapters/RegionAdapter.h"
#include "bootstrapper/worker/adapters/SecurityAdapter.h"
#include "bootstrapper/worker/adapters/SettingsAdapter.h"
#include "bootstrapper/worker/adapters/StringTableErrorTexts.h"
#include "bootstrapper/worker/adapters/SystemEnvironment.h"

namespace Bootstrapper {

// Makes the worker's parts and holds its services. The locator and the launch manager are made first,
// so that the start-up context, which the services name, can hold them.
class ProgramParts : public BootstrapFactory {
public:
    // The controller the update handler and the agent driver report to; it must outlive the parts.
    explicit ProgramParts(ControllerPort* controller);
    ~ProgramParts() override;

    std::shared_ptr<LocatorPort> MakeLocator() override;
    std::shared_ptr<LaunchPort> MakeLaunchManager(const std::shared_ptr<LocatorPort>& locator) override;
    std::unique_ptr<UpdatePort> MakeUpdateHandler(const std::shared_ptr<LocatorPort>& locator) override;
    std::unique_ptr<AgentDriverPort> MakeAgentDriver(Bootstrap& worker,
                                                     const std::shared_ptr<LocatorPort>& locator) override;
    std::shared_ptr<AnalyticsPort> MakeAnalytics() override;

    WorkerServices Services();
    Locator& GetLocator() { return m_locator->GetLocator(); }

private:
    ControllerPort* m_controller;
    CrashReporting m_crashReporting;
    std::shared_ptr<LocatorAdapter> m_locator;
    std::shared_ptr<LaunchManager> m_launchManager;
    std::unique_ptr<StartupContext> m_startupContext;
    std::unique_ptr<PermissionRepairPort> m_permissions;
    SecurityAdapter m_security;
    RegionAdapter m_regions;
    SettingsAdapter m_settings;
    Relauncher m_relauncher;
    StringTableLocale m_strings;
    SystemEnvironment m_environment;
};

// The worker object of the program, behind the controller's view of it.
class BootstrapWorker : public GuiWorker {
public:
    explicit BootstrapWorker(ControllerPort* controller);
    ~BootstrapWorker() override;

    bool Start() override;
    void RequestExit() override;
    bool IsRunning() const override;
    bool IsSetupMode() const override;
    bool IsSuperstrapper() const override;
    std::string GetLocale() const override;
    int32_t GetHighestInstalledBuild(int32_t channelMask) const override;
    InstallAnswersPort* GetInstallAnswers() override;

    Bootstrap& GetWorker() { return *m_worker; }

private:
    std::unique_ptr<ProgramParts> m_parts;
    std::unique_ptr<Bootstrap> m_worker;
};

}  // namespace Bootstrapper
