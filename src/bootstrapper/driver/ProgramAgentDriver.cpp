// The agent driver's program adapters.
#include "bootstrapper/driver/ProgramAgentDriver.h"

#include <utility>

#include "bootstrapper/gui/SimpleInstallContext.h"
#include "bootstrapper/worker/ports/ControllerPort.h"

namespace Bootstrapper {
namespace {

// Lets the agent driver use a SimpleInstallContext through the DriverInstallContext interface.
// Calls are forwarded unchanged to the wrapped context, which must not be null because no method
// checks it.
class SimpleContextAdapter : public DriverInstallContext {
public:
    explicit SimpleContextAdapter(std::unique_ptr<SimpleInstallContext> context)
        : m_context(std::move(context)) {}

    // The reference points into the context owned here, so it is valid only as long as this
    // adapter lives.
    Agent::InstallContext& GetAgentContext() override { return *m_context; }
    void AddEntry(const std::string& language) override { m_context->AddEntry(language); }
    void SetInstallFolder(const std::string& folder) override { m_context->SetInstallFolder(folder); }
    void SetShortcut(bool shortcut) override { m_context->SetShortcut(shortcut); }
    void FinishAnswers() override { m_context->FinishAnswers(); }
    void WaitForAnswers(const std::function<int32_t()>& errorCode) override {
        m_context->WaitForAnswers(errorCode);
    }
    // Lends the pointer without giving up ownership; the caller must not delete it or keep it
    // beyond the adapter's life.
    SimpleInstallContext* GetSimpleContext() override { return m_context.get(); }

private:
    std::unique_ptr<SimpleInstallContext> m_context;
};

}  // namespace

// Shares ownership of the locator and the launch manager, but only borrows settings and regions,
// which must outlive this object. The locator is required, since its getters dereference it
// unchecked; the other three may be null and then give empty or false answers.
ProgramDriverEnvironment::ProgramDriverEnvironment(std::shared_ptr<Locator> locator,
                                                   std::shared_ptr<LaunchManager> launchManager,
                                                   SettingsPort* settings, RegionPort* regions)
    : m_locator(std::move(locator)),
      m_launchManager(std::move(launchManager)),
      m_settings(settings),
      m_regions(regions) {}

std::string ProgramDriverEnvironment::GetProcessPath() const {
    return m_locator->GetProcessPath();
}
std::string ProgramDriverEnvironment::GetProcessFolder() const {
    return m_locator->GetProcessFolder();
}
std::string ProgramDriverEnvironment::GetExecutablePath() const {
    return m_locator->GetExecutablePath();
}
std::string ProgramDriverEnvironment::GetExecutableFolder() const {
    return m_locator->GetExecutableFolder();
}
std::string ProgramDriverEnvironment::GetBaseFolder() const {
    return m_locator->GetBaseFolder();
}
std::string ProgramDriverEnvironment::GetLocale() const {
    return m_locator->GetLocale();
}
// Without a region port the answer is an empty string, whatever the locale.
std::string ProgramDriverEnvironment::GetRegionForLocale(const std::string& locale) const {
    return m_regions ? m_regions->GetRegionForLocale(locale) : std::string();
}
std::string ProgramDriverEnvironment::GetPatchUrl() const {
    return m_locator->GetPatchUrl();
}
std::string ProgramDriverEnvironment::GetGameUid() const {
    return m_locator->GetGameUid();
}
std::string ProgramDriverEnvironment::GetGamePath() const {
    return m_locator->GetGamePath();
}

// Detection runs first so that the queries after it describe the media just looked for. When none
// is found, the result returns early with `found` false and its other fields as
// default-constructed.
InstallMedia ProgramDriverEnvironment::DetectMedia() {
    m_locator->DetectMedia();
    InstallMedia media;
    media.found = !m_locator->HasNoMedia();
    if (!media.found) return media;
    media.discIdPresent = m_locator->IsDiscIdPresent();
    media.mediaFolder = m_locator->GetMediaDir();
    media.discTomePath = m_locator->GetDiscTomePath();
    media.installInformation = m_locator->GetInstallInformation();
    return media;
}

std::vector<std::string> ProgramDriverEnvironment::GetPassThroughArguments() const {
    return m_launchManager ? m_launchManager->GetPassThroughArguments() : std::vector<std::string>();
}
std::string ProgramDriverEnvironment::GetMetadata() const {
    return m_launchManager ? m_launchManager->GetMetadata() : std::string();
}
// Null settings count as false.
bool ProgramDriverEnvironment::IsQuelthTool() const {
    return m_settings && m_settings->IsQuelthTool();
}

// The returned maker captures the raw host pointer, so a non-null host must stay alive as long as
// the maker can be called.
InstallContextMaker MakeSimpleInstallContextMaker(InstallFormHost* formHost) {
    return [formHost](const InstallContextArguments& a) -> std::unique_ptr<DriverInstallContext> {
        // An explicit host wins. Otherwise the controller serves if it also implements
        // InstallFormHost; the cast yields null when it doesn't or when the controller itself is
        // null, and that null is passed on to the context.
        InstallFormHost* host = formHost ? formHost : dynamic_cast<InstallFormHost*>(a.controller);
        return std::make_unique<SimpleContextAdapter>(std::make_unique<SimpleInstallContext>(
            a.tomePath, a.client, host, a.uid, a.patchUrl, a.productCode, a.locale, a.region));
    };
}

// Wires the program's parts into a driver. Collaborators not set here keep their defaults:
// `makeClient` stays MakeRealAgentClient, and the null `impediments` selects the process-wide
// tracker.
std::unique_ptr<AgentManager> MakeProgramAgentDriver(ProgramAgentDriverParts parts) {
    AgentManager::Collaborators collaborators;
    collaborators.environment = std::make_shared<ProgramDriverEnvironment>(parts.locator, parts.launchManager,
                                                                           parts.settings, parts.regions);
    collaborators.makeInstallContext = MakeSimpleInstallContextMaker(parts.formHost);
    collaborators.quitRequested = std::move(parts.quitRequested);
    return std::make_unique<AgentManager>(std::move(collaborators));
}

}  // namespace Bootstrapper
