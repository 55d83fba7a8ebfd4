// Readers of the program's embedded resources: screens, settings and the string table.
#pragma once

#include <string>
#include <string_view>

#include "bootstrapper/resources/ResourceTable.h"

namespace Bootstrapper {

// Resource types the program carries.
inline constexpr std::string_view RESOURCE_TYPE_JSON = "JSON";
inline constexpr std::string_view RESOURCE_TYPE_PNG = "PNG";
inline constexpr std::string_view RESOURCE_TYPE_STRINGS = "STRINGS";
inline constexpr std::string_view RESOURCE_TYPE_FONT = "FONT";

inline constexpr std::string_view RESOURCE_NAME_SETTINGS = "SETTINGS.JSON";
inline constexpr std::string_view RESOURCE_NAME_STRINGS = "STRINGS.BIN";

// The bytes of resource `name` of `type` in `module` (the program's own resources by default); no data and
// size 0 when absent. Names and types are matched without regard to ASCII case.
[[nodiscard]] ResourceData LoadResourceData(const ResourceTable& module, std::string_view name,
                                            std::string_view type);
[[nodiscard]] ResourceData LoadResourceData(std::string_view name, std::string_view type);

// The text of the screen description "<name>.json" of type "JSON"; empty when absent.
std::string ReadScreenText(std::string_view name, const ResourceTable& module = ProgramResources());

// The text of "SETTINGS.JSON" of type "JSON"; false when it is missing.
[[nodiscard]] bool ReadSettingsText(std::string& out, const ResourceTable& module = ProgramResources());

// Whether the screen "interstitial" exists ("screen.interstitial.json").
bool HasInterstitialScreenResource(const ResourceTable& module = ProgramResources());

// The data of "STRINGS.BIN" of type "STRINGS".
ResourceData LoadStringTableData(const ResourceTable& module = ProgramResources());

}  // namespace Bootstrapper
