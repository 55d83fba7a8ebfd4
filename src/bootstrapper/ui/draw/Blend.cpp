// Image blits.
#include "bootstrapper/ui/draw/Blend.h"

namespace ui {

namespace {
// Turns float rectangles into whole-pixel ones for AlphaBlend; DrawImage and DrawImagePart are the
// unscaled cases of BlendImage, passing the same size for source and destination.
int Whole(float value) {
    return WholePixels(value);
}
}  // namespace

void BlendImage(Bitmap& target, const Bitmap* image, float x, float y, float w, float h, float sx, float sy,
                float sw, float sh, uint8_t constantAlpha) {
    if (image == nullptr) return;
    // Position and size are truncated separately: x = 10.6 with w = 5.6 covers pixels 10 to 14.
    AlphaBlend(target, Whole(x), Whole(y), Whole(w), Whole(h), *image, Whole(sx), Whole(sy), Whole(sw),
               Whole(sh), constantAlpha);
}

void DrawImage(Bitmap& target, const Bitmap* image, float x, float y, float w, float h) {
    BlendImage(target, image, x, y, w, h, 0, 0, w, h, 255);
}

void DrawImagePart(Bitmap& target, const Bitmap* image, float x, float y, float sx, float sy, float w,
                   float h) {
    BlendImage(target, image, x, y, w, h, sx, sy, w, h, 255);
}

}  // namespace ui
