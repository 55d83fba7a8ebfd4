// The product settings and the installed personality as the worker's SettingsPort.
#pragma once

#include "bootstrapper/worker/ports/ServicePorts.h"

namespace Bootstrapper {

class Settings;

class SettingsAdapter : public SettingsPort {
public:
    // `settings` is the process-wide record unless a test gives its own.
    explicit SettingsAdapter(Settings* settings = nullptr) : m_settings(settings) {}

    // False while no personality is installed.
    bool IsQuelthTool() override;
    std::string GetClientProductCode() override;

private:
    Settings* m_settings;
};

}  // namespace Bootstrapper
