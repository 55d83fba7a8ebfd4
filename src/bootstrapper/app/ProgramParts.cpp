// The program's parts and its worker object.
#include "bootstrapper/app/ProgramParts.h"

#include "analytics/report/Reports.h"
#include "bootstrapper/driver/ProgramAgentDriver.h"
#include "bootstrapper/gui/InstallAnswersPort.h"
#include "bootstrapper/settings/Settings.h"
#include "bootstrapper/update/UpdateHandler.h"
#include "bootstrapper/worker/adapters/LaunchManagerAdapter.h"
#include "bootstrapper/worker/adapters/PermissionRepairAdapter.h"
#include "foundation/log/Log.h"

namespace Bootstrapper {

namespace {

// Forwards the worker's reports to the analytics functions and keeps no state, so separate
// instances are interchangeable.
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

// The members are initialised in the order the class declares them, and later ones use earlier
// ones: the locator takes the crash reporting's address, the launch manager takes the locator, and
// the start-up context takes both. Moving a declaration in the class can therefore hand out a part
// that is not yet built.
ProgramParts::ProgramParts(ControllerPort* controller)
    : m_controller(controller),
      m_locator(MakeLocatorAdapter(&m_crashReporting)),
      m_launchManager(std::make_shared<LaunchManager>(m_locator->GetShared(), &GetSettings())),
      m_startupContext(std::make_unique<StartupContext>(m_launchManager, m_locator->GetShared())),
      m_permissions(std::make_unique<PermissionRepairAdapter>()),
      m_settings(&GetSettings()) {}

ProgramParts::~ProgramParts() = default;

std::shared_ptr<LocatorPort> ProgramParts::MakeLocator() {
    return m_locator;
}

// The locator argument is ignored. The adapter wraps the launch manager made in the constructor,
// so the worker, the start-up context and the agent driver share one launch state.
std::shared_ptr<LaunchPort> ProgramParts::MakeLaunchManager(const std::shared_ptr<LocatorPort>&) {
    return std::make_shared<LaunchManagerAdapter>(m_launchManager);
}

// Unlike the launch manager, this uses the locator it is given. The controller is dereferenced
// here, so it must not be null.
std::unique_ptr<UpdatePort> ProgramParts::MakeUpdateHandler(const std::shared_ptr<LocatorPort>& locator) {
    UpdateHandlerOptions options;
    options.signingKey = GetSettings().Access().GetPackageSigningKey();
    options.setupProductCode = GetSettings().Access().GetSetupProductCode();
    return std::make_unique<UpdateHandler>(*m_controller, MakeUpdateLocator(locator), &m_crashReporting,
                                           std::move(options));
}

std::unique_ptr<AgentDriverPort> ProgramParts::MakeAgentDriver(Bootstrap&,
                                                               const std::shared_ptr<LocatorPort>&) {
    ProgramAgentDriverParts parts;
    parts.locator = m_locator->GetShared();
    parts.launchManager = m_launchManager;
    parts.settings = &m_settings;
    parts.regions = &m_regions;
    // Null when the controller does not also implement the form host.
    parts.formHost = dynamic_cast<InstallFormHost*>(m_controller);
    ControllerPort* controller = m_controller;
    // The callback copies the controller pointer and not this object, so it depends on the
    // controller's lifetime alone.
    parts.quitRequested = [controller] { return controller->IsQuitRequested(); };
    return MakeProgramAgentDriver(std::move(parts));
}

std::shared_ptr<AnalyticsPort> ProgramParts::MakeAnalytics() {
    return std::make_shared<ProgramAnalytics>();
}

// Apart from the error texts, which are shared, the services are plain pointers to members of this
// object. They are valid as long as the parts live, so whoever holds them must be destroyed first.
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

BootstrapWorker::BootstrapWorker(ControllerPort* controller)
    : m_parts(std::make_unique<ProgramParts>(controller)) {
    // The parts must be complete by now: the worker takes a reference to them as its factory,
    // together with pointers to their services.
    m_worker = std::make_unique<Bootstrap>(controller, *m_parts, m_parts->Services());
}

// The worker goes first: its destructor waits for its thread, which uses the parts.
BootstrapWorker::~BootstrapWorker() {
    m_worker.reset();
}

bool BootstrapWorker::Start() {
    return m_worker->StartThread(&Bootstrap::ThreadEntry);
}

// Asks for the exiting state and returns without waiting; the wait for the thread happens in the
// destructor.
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
    // Asks the parts' own locator, not the worker's port. The cast keeps the bits of the mask, so
    // -1 becomes 0xFFFFFFFF, with all channel bits set.
    return m_parts->GetLocator().GetHighestInstalledBuild(static_cast<uint32_t>(channelMask));
}

InstallAnswersPort* BootstrapWorker::GetInstallAnswers() {
    // Null while the worker has no agent driver, and also when its driver does not take install
    // answers; callers must check.
    return dynamic_cast<InstallAnswersPort*>(m_worker->GetAgentDriver());
}

}  // namespace Bootstrapper
