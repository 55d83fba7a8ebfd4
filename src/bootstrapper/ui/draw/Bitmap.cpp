// The drawing surface and its source-over blend.
#include "bootstrapper/ui/draw/Bitmap.h"

#include <algorithm>

namespace ui {

Bitmap::Bitmap(int width, int height, int bitsPerPixel)
    : m_width(std::max(width, 0)),
      m_height(std::max(height, 0)),
      m_bitsPerPixel(bitsPerPixel == 24 ? 24 : 32),
      m_stride((static_cast<size_t>(m_width) * static_cast<size_t>(m_bitsPerPixel / 8) + 3) & ~size_t{3}),
      m_pixels(m_stride * static_cast<size_t>(m_height), 0) {}

void Bitmap::Clear() {
    std::fill(m_pixels.begin(), m_pixels.end(), uint8_t{0});
}

uint32_t Bitmap::PixelAt(int x, int y) const {
    if (x < 0 || y < 0 || x >= m_width || y >= m_height) return 0;
    const uint8_t* p = Row(y) + static_cast<size_t>(x) * static_cast<size_t>(m_bitsPerPixel / 8);
    const uint32_t alpha = m_bitsPerPixel == 32 ? p[3] : 255u;
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | alpha << 24;
}

void Bitmap::Blit(Bitmap& target, int x, int y, uint8_t constantAlpha) const {
    AlphaBlend(target, x, y, m_width, m_height, *this, 0, 0, m_width, m_height, constantAlpha);
}

void Bitmap::BlitPart(Bitmap& target, int dx, int dy, int dw, int dh, int sx, int sy, int sw, int sh,
                      uint8_t constantAlpha) const {
    AlphaBlend(target, dx, dy, dw, dh, *this, sx, sy, sw, sh, constantAlpha);
}

void Bitmap::BlitStretched(Bitmap& target, int dx, int dy, int dw, int dh, uint8_t constantAlpha) const {
    AlphaBlend(target, dx, dy, dw, dh, *this, 0, 0, m_width, m_height, constantAlpha);
}

void Bitmap::BlitAt(Bitmap& target, int x, int y) const {
    Blit(target, x, y, 255);
}

void AlphaBlend(Bitmap& target, int dx, int dy, int dw, int dh, const Bitmap& source, int sx, int sy, int sw,
                int sh, uint8_t constantAlpha) {
    if (dw <= 0 || dh <= 0 || sw <= 0 || sh <= 0) return;
    if (sx < 0 || sy < 0 || sw > source.Width() - sx || sh > source.Height() - sy) return;
    if (target.BitsPerPixel() != 32) return;
    const int x0 = std::max(dx, 0);
    const int y0 = std::max(dy, 0);
    const int x1 = static_cast<int>(std::min<long long>(static_cast<long long>(dx) + dw, target.Width()));
    const int y1 = static_cast<int>(std::min<long long>(static_cast<long long>(dy) + dh, target.Height()));
    if (x0 >= x1 || y0 >= y1) return;
    const unsigned sca = constantAlpha;
    const int sourceBytes = source.BitsPerPixel() / 8;
    const bool sameSize = dw == sw && dh == sh;
    for (int y = y0; y < y1; ++y) {
        const int srcY =
            sy + (sameSize ? y - dy : static_cast<int>(static_cast<long long>(y - dy) * sh / dh));
        const uint8_t* srcRow = source.Row(srcY);
        uint8_t* dst = target.Row(y) + static_cast<size_t>(x0) * 4;
        for (int x = x0; x < x1; ++x, dst += 4) {
            const int srcX =
                sx + (sameSize ? x - dx : static_cast<int>(static_cast<long long>(x - dx) * sw / dw));
            const uint8_t* src = srcRow + static_cast<size_t>(srcX) * static_cast<size_t>(sourceBytes);
            const unsigned srcAlpha = sourceBytes == 4 ? src[3] : 255u;
            const unsigned scaled = srcAlpha * sca / 255;
            for (int c = 0; c < 3; ++c) {
                const unsigned value = src[c] * sca / 255 + dst[c] * (255 - scaled) / 255;
                dst[c] = static_cast<uint8_t>(std::min(value, 255u));
            }
            const unsigned alpha = scaled + dst[3] * (255 - scaled) / 255;
            dst[3] = static_cast<uint8_t>(std::min(alpha, 255u));
        }
    }
}

}  // namespace ui
