// The program's entry point.
#include "bootstrapper/app/Program.h"

#include <memory>

#include "analytics/report/Collaborators.h"
#include "bootstrapper/app/ProgramParts.h"
#include "bootstrapper/app/Win32App.h"
#include "bootstrapper/errors/ErrorCodeRegistry.h"
#include "bootstrapper/locator/LocaleDetection.h"
#include "bootstrapper/settings/AppGlobals.h"
#include "bootstrapper/settings/Settings.h"
#include "bootstrapper/settings/SettingsPersonality.h"
#include "bootstrapper/system/UserRegistry.h"
#include "bootstrapper/worker/BootstrapState.h"

namespace Bootstrapper {

namespace {

// Registry value types as the store reports them.
constexpr uint32_t REGISTRY_TYPE_STRING = 1;
constexpr uint32_t REGISTRY_TYPE_BINARY = 3;
constexpr uint32_t REGISTRY_TYPE_DWORD = 4;

// No result means the read failed. A value of a type not handled below still comes back, with its
// type left at the default. For binary data just the type is reported; the bytes are not copied.
std::optional<qma::analytics::UserRegistryValue> ReadUserValue(const std::string& key,
                                                               const std::string& name) {
    char buffer[1024] = {};
    uint32_t type = 0;
    uint32_t size = 0;
    // The store is offered one byte less than the buffer holds, and the buffer starts zeroed, so a
    // zero byte remains at its end.
    if (!ReadUserRegistryValue(&type, &size, key, name, buffer, sizeof buffer - 1)) return std::nullopt;
    qma::analytics::UserRegistryValue value;
    if (type == REGISTRY_TYPE_STRING) {
        value.type = qma::analytics::UserRegistryValue::Type::String;
        // The reported size may exceed what fits, so it is cut to the buffer: a size of 5000
        // copies 1023 bytes. Terminating zeros that the store counts as part of the text are then
        // stripped.
        value.text.assign(buffer, size < sizeof buffer ? size : sizeof buffer - 1);
        while (!value.text.empty() && value.text.back() == '\0') value.text.pop_back();
    } else if (type == REGISTRY_TYPE_DWORD && size >= 4) {
        value.type = qma::analytics::UserRegistryValue::Type::Dword;
        // The bytes are joined lowest first, so 10 27 00 00 in hex becomes 0x2710, which is 10000.
        // Going through uint8_t keeps a byte of 0x80 or more from spreading its sign over the
        // higher bits.
        value.dword = static_cast<uint32_t>(static_cast<uint8_t>(buffer[0])) |
                      static_cast<uint32_t>(static_cast<uint8_t>(buffer[1])) << 8 |
                      static_cast<uint32_t>(static_cast<uint8_t>(buffer[2])) << 16 |
                      static_cast<uint32_t>(static_cast<uint8_t>(buffer[3])) << 24;
    } else if (type == REGISTRY_TYPE_BINARY) {
        value.type = qma::analytics::UserRegistryValue::Type::Binary;
    }
    return value;
}

void RegisterAnalyticsCollaborators() {
    qma::analytics::Collaborators collaborators;
    collaborators.readUserRegistryValue = &ReadUserValue;
    collaborators.getOrCreateUserUUID = [] { return GetOrCreateUserUUID(); };
    collaborators.isGameMapMode = [] { return IsSuperstrapper(); };
    collaborators.getRegionForLocale = [](const std::string& locale) {
        return LocaleRegionTable().GetRegionForLocale(locale);
    };
    // Takes no lock itself; a caller that needs a steady name makes this call inside the body it
    // gives to withStateNameLock.
    collaborators.currentStateName = [] { return CurrentStateName; };
    collaborators.withStateNameLock = [](const std::function<void()>& body) {
        // The mutex is held for the whole body and is not recursive, so the body must not lock it
        // again.
        std::lock_guard<std::mutex> lock(CurrentStateNameLock);
        body();
    };
    collaborators.errorDisplayText = [](int code) { return FormatBootstrapperErrorCode(code); };
    qma::analytics::SetCollaborators(std::move(collaborators));
}

}  // namespace

int RunApplication() {
    GuiServices services;
    const std::string redirectHost = GetSettings().Access().GetRedirectHost();
    // The registry gets the host before the shell exists, so error links built during start-up
    // already use it.
    ErrorCodeRegistry::SetRedirectHost(redirectHost);
    services.redirectHost = redirectHost;
    // The worker is made when the controller calls this, not here, because it needs the
    // controller's pointer.
    services.makeWorker = [](ControllerPort* controller) {
        return std::make_unique<BootstrapWorker>(controller);
    };
    Win32App app(std::move(services));
    return app.Run();
}

int SetupMain() {
    InstallPersonalityFactory(
        std::make_unique<SettingsPersonalityFactory>(std::make_shared<LocaleRegionTable>()));
    // Both registrations come before the run, since the shell asks for the personality while it
    // starts.
    RegisterAnalyticsCollaborators();
    return RunApplication();
}

}  // namespace Bootstrapper
