// Fonts by face and size: the embedded "Veltrane" face, installed faces, and the fall-back for Korean and
// Chinese.
#pragma once

#include <memory>
#include <string>

#include "bootstrapper/resources/ResourceTable.h"
#include "platform/font/FontRaster.h"

namespace ui {

// A face at one pixel size. Fonts live for the rest of the run.
struct Font {
    std::string face;
    float size = 0;
    std::unique_ptr<platform::font::SizedFace> sized;  // null when no face could be opened
};

// The font of `face` at |size| pixels, made once per key "<face>-<size as %f>-normal" (13 and -13 share
// one). A face that is neither the embedded one nor installed takes the embedded face, as the system's
// font mapper substitutes a face it has. Sizes below 1 pixel (and NaN) draw at 1, sizes above 2048 pixels
// (and infinity) at 2048. UI thread only.
Font& GetFont(const std::string& face, float size);

// The key of a face and size: "%s-%f-%s" of face, |size| and "normal".
std::string FontKey(const std::string& face, float size);

// Registers the "FONT" resource "VeltraneReg.ttf" of `resources` as the family "Veltrane" (whatever its
// file calls itself). False when the resource is missing.
[[nodiscard]] bool RegisterEmbeddedFont(const Bootstrapper::ResourceTable& resources);

// The face screens take when loaded: "Veltrane" at start.
const std::string& GetDefaultFace();
void SetDefaultFace(const std::string& face);

// For koKR, zhCN and zhTW (any case): the first installed candidate face that covers the script, else
// empty; empty for every other locale.
std::string SelectFallbackFontFace(const std::string& locale);
bool IsFontFaceInstalled(const std::string& face);

}  // namespace ui
