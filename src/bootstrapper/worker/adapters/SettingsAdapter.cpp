// The product settings and the installed personality as the worker's SettingsPort.
#include "bootstrapper/worker/adapters/SettingsAdapter.h"

#include "bootstrapper/settings/AppGlobals.h"
#include "bootstrapper/settings/Settings.h"

namespace Bootstrapper {

bool SettingsAdapter::IsQuelthTool() {
    const Personality* personality = GetPersonality();
    return personality && personality->IsQuelthTool();
}

std::string SettingsAdapter::GetClientProductCode() {
    return (m_settings ? m_settings->Access() : GetSettings()).GetClientProductCode();
}

}  // namespace Bootstrapper
