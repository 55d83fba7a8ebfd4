// Embedded resources as the source of the settings.
#include "bootstrapper/resources/Resources.h"
#include "bootstrapper/settings/Settings.h"

namespace Bootstrapper {

// Wraps a resource table in two callbacks that look the resources up at each call, not here. Both
// capture the table by reference, and a failed read gives an empty text, dropping anything partly
// filled in.
SettingsSource SettingsSourceFromResources(const ResourceTable& resources) {
    SettingsSource source;
    source.readSettingsText = [&resources] {
        std::string text;
        if (!ReadSettingsText(text, resources)) text.clear();
        return text;
    };
    source.hasInterstitialScreen = [&resources] { return HasInterstitialScreenResource(resources); };
    return source;
}

SettingsSource ProgramSettingsSource() {
    return SettingsSourceFromResources(ProgramResources());
}

}  // namespace Bootstrapper
