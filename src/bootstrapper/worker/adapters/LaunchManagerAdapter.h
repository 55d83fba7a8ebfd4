// The launch manager and the process-wide superstrapper flag as the worker's LaunchPort.
#pragma once

#include <memory>

#include "bootstrapper/launch/LaunchManager.h"
#include "bootstrapper/worker/ports/LaunchPort.h"

namespace Bootstrapper {

class LaunchManagerAdapter : public LaunchPort {
public:
    explicit LaunchManagerAdapter(std::shared_ptr<LaunchManager> manager) : m_manager(std::move(manager)) {}

    // The launch manager itself, for the relaunch, which works on its options map.
    LaunchManager& GetManager() { return *m_manager; }

    void Initialize() override;
    bool IsSetupMode() const override;
    bool IsSpawned() const override;
    bool IsElevated() const override;
    bool IsSuperstrapper() const override;
    bool HasForceUpdate() const override;
    std::string GetManifestUrl() const override;
    int32_t GetLatestVersion() const override;
    int32_t GetTransport() const override;
    std::string GetClientDir() const override;
    void ClearForceUpdate() override;

private:
    std::shared_ptr<LaunchManager> m_manager;
};

}  // namespace Bootstrapper
