// Screens from their JSON descriptions among the resources ("screen.<name>.json" of type "JSON").
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "bootstrapper/resources/ResourceTable.h"
#include "bootstrapper/ui/widgets/Layer.h"
#include "bootstrapper/ui/widgets/Screen.h"
#include "foundation/json/Elements.h"

namespace ui {

using Resolver = std::function<std::string(const std::string&)>;

// The process-wide resolvers of text and image values; the GUI controller installs them before it loads a
// screen. Until then values are used unchanged.
void SetTextResolver(Resolver resolver);
void SetImageResolver(Resolver resolver);
std::string ResolveTextValue(const std::string& value);
std::string ResolveImageValue(const std::string& value);

// The key of a value in braces ("{Key}", more than two characters), or empty.
std::string BraceKey(const std::string& value);

// The resolution rule of the controller: a key in braces is looked up in the resource map (its value when
// present, else the key), then, for texts, in the string table (`lookup`, which answers "{key}" for a key it
// lacks). Other values are used unchanged.
std::string ResolveWithMap(const std::string& value,
                           const std::unordered_map<std::string, std::string>& resourceMap,
                           const std::function<std::string(const std::string&)>& lookup);

// Reads the screen `name`; never fails: a missing resource, text that is no JSON or a root without a
// "screen" array give an empty screen, and an element that cannot be read is skipped.
std::unique_ptr<Screen> LoadScreen(const std::string& name);
std::unique_ptr<Screen> LoadScreen(const std::string& name, const Bootstrapper::ResourceTable& resources);
// The same from a document text (tests, tools).
std::unique_ptr<Screen> LoadScreenFromText(const std::string& name, const std::string& text,
                                           const Bootstrapper::ResourceTable& resources);

// Reads "bounds", "id", "action" and "visible" into the widget.
void LoadLayerProperties(Layer& widget, const json::Object& properties);

// The image that the property `key` names (through the image resolver and the image cache), or null.
const Bitmap* LoadImageProperty(const json::Object& properties, const std::string& key,
                                const Bootstrapper::ResourceTable& resources);

}  // namespace ui
