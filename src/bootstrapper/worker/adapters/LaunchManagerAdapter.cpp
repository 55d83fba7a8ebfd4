// The launch manager as the worker's LaunchPort.
#include "bootstrapper/worker/adapters/LaunchManagerAdapter.h"

#include "bootstrapper/settings/AppGlobals.h"

namespace Bootstrapper {

// Nothing is cached in this adapter: each getter asks the manager anew, so changes made through
// GetManager() show in the next answer.
void LaunchManagerAdapter::Initialize() {
    m_manager->Initialize();
}
bool LaunchManagerAdapter::IsSetupMode() const {
    return m_manager->IsSetupMode();
}
bool LaunchManagerAdapter::IsSpawned() const {
    return m_manager->IsSpawned();
}
bool LaunchManagerAdapter::IsElevated() const {
    return m_manager->IsElevated();
}
bool LaunchManagerAdapter::IsSuperstrapper() const {
    // The `Bootstrapper::` prefix reaches the process-wide flag's free function. Without it the
    // name would resolve to this method, which would call itself without end. This is the one
    // answer that does not come from `m_manager`.
    return Bootstrapper::IsSuperstrapper();
}
bool LaunchManagerAdapter::HasForceUpdate() const {
    return m_manager->IsForceUpdate();
}
std::string LaunchManagerAdapter::GetManifestUrl() const {
    return m_manager->GetManifestUrl();
}
int32_t LaunchManagerAdapter::GetLatestVersion() const {
    return m_manager->GetLatestVersion();
}
int32_t LaunchManagerAdapter::GetTransport() const {
    return m_manager->GetTransport();
}
std::string LaunchManagerAdapter::GetClientDir() const {
    return m_manager->GetClientDir();
}
void LaunchManagerAdapter::ClearForceUpdate() {
    m_manager->ClearForceUpdate();
}

}  // namespace Bootstrapper
