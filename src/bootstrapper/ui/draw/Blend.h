// Drawing images onto a surface: source-over with a constant alpha and the image's own alpha.
#pragma once

#include "bootstrapper/ui/draw/Bitmap.h"

namespace ui {

// The image part (sx, sy, sw, sh) into (x, y, w, h); float coordinates are truncated. No image draws
// nothing.
void BlendImage(Bitmap& target, const Bitmap* image, float x, float y, float w, float h, float sx, float sy,
                float sw, float sh, uint8_t constantAlpha);

// The image's top-left part of size w x h at (x, y), fully opaque constant alpha.
void DrawImage(Bitmap& target, const Bitmap* image, float x, float y, float w, float h);

// The image's part at (sx, sy) of size w x h, drawn at (x, y).
void DrawImagePart(Bitmap& target, const Bitmap* image, float x, float y, float sx, float sy, float w,
                   float h);

}  // namespace ui
