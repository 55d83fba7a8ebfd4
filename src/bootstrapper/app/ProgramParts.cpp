// The program's parts and its worker object.
#include "bootstrapper/app/ProgramParts.h"

#include <stdexcept>

#include "analytics/report/Reports.h"
#include "bootstrapper/gui/InstallAnswersPort.h"
#include "bootstrapper/settings/Settings.h"
#include "bootstrapper/worker/LaunchManagerAdapter.h"
#include "foundation/log/Log.h"

namespace Bootstrapper {

namespace {

// Stands in for a part this build does not have yet: every use fails as an error the user sees, never as
// a silent success.
[[noreturn]] void Missing(const char* part) {
    throw std::runtime_error(std::string("This build has no ") + part);
}

class MissingPermissionRepair : public PermissionRepairPort {
public:
    bool RepairPermissionsTree(const std::string&, int32_t, bool) override { Missing("permission repair"); }
};

class MissingUpdateHandler : public UpdatePort {
public:
    void FetchRemoteVersions(const std::string&, int32_t) override { Missing("update handler"); }
    bool IsSetupUpdateNeeded() override { Missing("update handler"); }
    bool ReplaceSetup() override { Missing("update handler"); }
    int32_t GetInstalledSetupBuild() override { Missing("update handler"); }
    int32_t GetRemoteSetupBuild() const override { Missing("update handler"); }
    bool IsAgentUpdateNeeded() override { Missing("update handler"); }
    bool InstallAgent(bool) override { Missing("update handler"); }
    std::string GetManifestUrl() const override { Missing("update handler"); }
    VersionNumbers ReadFileVersion(const std::string&) const override { Missing("update handler"); }
};

class MissingAgentDriver : public AgentDriverPort {
public:
    void StartAgent(int32_t, const std::string&) override { Missing("agent driver"); }
    std::string GetAgentUserId() const override { return {}; }
    void TrackAgentUpdate(ControllerPort*) override { Missing("agent driver"); }
    void ResetAgentRecord() override {}
    void UpdateClient(ControllerPort*) override { Missing("agent driver"); }
    bool IsClientUpdateActive() override { return false; }
    bool IsClientLaunchActive() override { return false; }
    void CheckClientRecordError() override {}
    void RegisterClientFolder(ControllerPort*, const std::string&) override { Missing("agent driver"); }
    void RegisterClientInstructions(ControllerPort*, const std::string&) override { Missing("agent driver"); }
    void InstallClient(ControllerPort*, const std::string&, const std::string&, const std::string&,
                       const std::string&, bool, const std::string&) override {
        Missing("agent driver");
    }
    void LaunchClientToInstall() override { Missing("agent driver"); }
    void LaunchClient() override { Missing("agent driver"); }
    bool WaitClientEvent(uint32_t) override { return false; }
    AgentClientPort* GetAgentClient() override { return nullptr; }
};

class ProgramAnalytics : public AnalyticsPort {
public:
    void ReportSelfPatch(const std::string& manifestUrl, int32_t newBuild) override {
        qma::analytics::ReportSelfPatch(manifestUrl, newBuild);
    }
    void ReportError(int32_t errorType, const std::string& message, const std::string& context) override {
        qma::analytics::ReportError(errorType, message, context);
    }
};

}  // namespace

ProgramParts::ProgramParts()
    : m_locator(MakeLocatorAdapter(&m_crashReporting)),
      m_launchManager(std::make_shared<LaunchManager>(m_locator->GetShared(), &GetSettings())),
      m_startupContext(std::make_unique<StartupContext>(m_launchManager, m_locator->GetShared())),
      m_permissions(std::make_unique<MissingPermissionRepair>()),
      m_settings(&GetSettings()) {}

ProgramParts::~ProgramParts() = default;

std::shared_ptr<LocatorPort> ProgramParts::MakeLocator() {
    return m_locator;
}

std::shared_ptr<LaunchPort> ProgramParts::MakeLaunchManager(const std::shared_ptr<LocatorPort>&) {
    return std::make_shared<LaunchManagerAdapter>(m_launchManager);
}

std::unique_ptr<UpdatePort> ProgramParts::MakeUpdateHandler(const std::shared_ptr<LocatorPort>&) {
    return std::make_unique<MissingUpdateHandler>();
}

std::unique_ptr<AgentDriverPort> ProgramParts::MakeAgentDriver(Bootstrap&,
                                                               const std::shared_ptr<LocatorPort>&) {
    return std::make_unique<MissingAgentDriver>();
}

std::shared_ptr<AnalyticsPort> ProgramParts::MakeAnalytics() {
    return std::make_shared<ProgramAnalytics>();
}

WorkerServices ProgramParts::Services() {
    WorkerServices services;
    services.permissions = m_permissions.get();
    services.security = &m_security;
    services.regions = &m_regions;
    services.settings = &m_settings;
    services.restart = &m_relauncher;
    services.startup = &m_crashReporting;
    services.startupContext = m_startupContext.get();
    services.strings = &m_strings;
    services.environment = &m_environment;
    services.errorTexts = std::make_shared<StringTableErrorTexts>();
    return services;
}

BootstrapWorker::BootstrapWorker(ControllerPort* controller) : m_parts(std::make_unique<ProgramParts>()) {
    m_worker = std::make_unique<Bootstrap>(controller, *m_parts, m_parts->Services());
}

// The worker goes first: its destructor waits for its thread, which uses the parts.
BootstrapWorker::~BootstrapWorker() {
    m_worker.reset();
}

bool BootstrapWorker::Start() {
    return m_worker->StartThread(&Bootstrap::ThreadEntry);
}

void BootstrapWorker::RequestExit() {
    m_worker->SetNextState(STATE_EXITING);
}

bool BootstrapWorker::IsRunning() const {
    return m_worker->IsRunning();
}

bool BootstrapWorker::IsSetupMode() const {
    return m_worker->GetLaunchManager().IsSetupMode();
}

bool BootstrapWorker::IsSuperstrapper() const {
    return m_worker->GetLaunchManager().IsSuperstrapper();
}

std::string BootstrapWorker::GetLocale() const {
    return m_worker->GetLocator().GetLocale();
}

int32_t BootstrapWorker::GetHighestInstalledBuild(int32_t channelMask) const {
    return m_parts->GetLocator().GetHighestInstalledBuild(static_cast<uint32_t>(channelMask));
}

InstallAnswersPort* BootstrapWorker::GetInstallAnswers() {
    return dynamic_cast<InstallAnswersPort*>(m_worker->GetAgentDriver());
}

}  // namespace Bootstrapper
