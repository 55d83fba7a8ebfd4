/*
 * Answers the worker's questions about folders, builds and locale from one shared Locator, passing
 * most results through unchanged. The permission paths are copied into the port's own type, and
 * the build query fixes the channels to search. MakeLocatorAdapter completes the context first and
 * then builds the locator and its adapter from it.
 */
#include "bootstrapper/worker/adapters/LocatorAdapter.h"

namespace Bootstrapper {

std::string LocatorAdapter::GetExecutableName() const {
    return m_locator->GetExecutableName();
}

std::string LocatorAdapter::GetExecutableFolder() const {
    return m_locator->GetExecutableFolder();
}

std::string LocatorAdapter::GetProcessFolder() const {
    return m_locator->GetProcessFolder();
}

std::string LocatorAdapter::GetBaseFolder() const {
    return m_locator->GetBaseFolder();
}

std::vector<PermissionCheckPath> LocatorAdapter::GetPermissionCheckPaths() const {
    std::vector<PermissionCheckPath> out;
    // Copies entry by entry and keeps the locator's order, so users of the port need not know
    // PermissionCheckEntry.
    for (const PermissionCheckEntry& entry : m_locator->GetPermissionCheckPaths()) {
        out.push_back({entry.path, entry.depth});
    }
    return out;
}

std::string LocatorAdapter::GetSetupProductFolder() const {
    return m_locator->GetSetupProductFolder();
}

std::string LocatorAdapter::GetSetupExecutablePath() const {
    return m_locator->GetSetupExecutablePath();
}

std::string LocatorAdapter::GetAgentExecutablePath() const {
    return m_locator->GetAgentExecutablePath();
}

std::string LocatorAdapter::GetAgentFolder() const {
    return m_locator->GetAgentFolder();
}

int32_t LocatorAdapter::GetHighestInstalledBuild() const {
    // The channel flags are joined bitwise into one mask, so a single query covers all three.
    return m_locator->GetHighestInstalledBuild(CHANNEL_RETAIL | CHANNEL_BETA | CHANNEL_PTR);
}

std::string LocatorAdapter::GetLocale() const {
    return m_locator->GetLocale();
}

std::string LocatorAdapter::GetPatchUrl() const {
    return m_locator->GetPatchUrl();
}

bool LocatorAdapter::SetupArchiveHasClientFiles() const {
    return m_locator->SetupArchiveHasClientFiles();
}

std::string LocatorAdapter::GetSetupArchiveName() const {
    return m_locator->GetSetupArchiveName();
}

std::shared_ptr<LocatorAdapter> MakeLocatorAdapter(StartupPort* startup, LocatorContext context) {
    // A callback already in the context wins over `startup`; with neither, it stays empty.
    if (startup != nullptr && !context.configureCrashReporting) {
        context.configureCrashReporting = [startup](const std::string& folder, int32_t build) {
            startup->ConfigureCrashReporting(folder, build);
        };
    }
    // The context is moved away here, so the callback has to be in place before this line.
    return std::make_shared<LocatorAdapter>(std::make_shared<Locator>(std::move(context)));
}

}  // namespace Bootstrapper
