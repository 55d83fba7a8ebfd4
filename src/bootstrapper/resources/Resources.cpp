// Readers of the program's embedded resources.
#include "bootstrapper/resources/Resources.h"

namespace Bootstrapper {

// The name comes first here but the type comes first in Find; both are string views, so a swap
// would compile and find nothing.
ResourceData LoadResourceData(const ResourceTable& module, std::string_view name, std::string_view type) {
    return module.Find(type, name);
}

ResourceData LoadResourceData(std::string_view name, std::string_view type) {
    return LoadResourceData(ProgramResources(), name, type);
}

// Returns a copy. An absent screen and an empty one look the same to the caller.
std::string ReadScreenText(std::string_view name, const ResourceTable& module) {
    std::string resourceName(name);
    resourceName += ".json";
    return std::string(LoadResourceData(module, resourceName, RESOURCE_TYPE_JSON).Text());
}

// `out` keeps its old text when the resource is missing.
bool ReadSettingsText(std::string& out, const ResourceTable& module) {
    const ResourceData data = LoadResourceData(module, RESOURCE_NAME_SETTINGS, RESOURCE_TYPE_JSON);
    if (!data) return false;
    out.assign(data.Text());
    return true;
}

bool HasInterstitialScreenResource(const ResourceTable& module) {
    // Lower case works because Find folds the wanted name to upper case.
    return static_cast<bool>(LoadResourceData(module, "screen.interstitial.json", RESOURCE_TYPE_JSON));
}

// Hands out the table's own bytes, not a copy.
ResourceData LoadStringTableData(const ResourceTable& module) {
    return LoadResourceData(module, RESOURCE_NAME_STRINGS, RESOURCE_TYPE_STRINGS);
}

}  // namespace Bootstrapper
