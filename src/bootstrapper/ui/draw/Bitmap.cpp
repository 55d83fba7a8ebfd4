// The drawing surface and its source-over blend.
#include "bootstrapper/ui/draw/Bitmap.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

namespace ui {

// Holds premultiplied pixels and draws them onto one another through AlphaBlend, where the blit
// methods here all end up. AlphaBlend checks the source part, clips to the target and takes one of
// three paths: row copies for an opaque 32-bit source at equal size, a loop for other 32-bit
// sources at equal size, and a general loop for 24-bit or stretched ones. The first two rely on
// the opaque flag and the runs of IndexOpaqueRuns. Neither follows later changes to the pixels, so
// both must be set again after such a change.
Bitmap::Bitmap(int width, int height, int bitsPerPixel)
    : m_width(std::max(width, 0)),
      m_height(std::max(height, 0)),
      m_bitsPerPixel(bitsPerPixel == 24 ? 24 : 32),
      m_stride((static_cast<size_t>(m_width) * static_cast<size_t>(m_bitsPerPixel / 8) + 3) & ~size_t{3}),
      m_pixels(m_stride * static_cast<size_t>(m_height), 0) {}

// `pixels` must include the row padding: a 24-bit bitmap 5 pixels wide has 15 colour bytes a row
// but a stride of 16.
Bitmap::Bitmap(int width, int height, int bitsPerPixel, std::vector<uint8_t> pixels)
    : m_width(std::max(width, 0)),
      m_height(std::max(height, 0)),
      m_bitsPerPixel(bitsPerPixel == 24 ? 24 : 32),
      m_stride((static_cast<size_t>(m_width) * static_cast<size_t>(m_bitsPerPixel / 8) + 3) & ~size_t{3}),
      m_pixels(std::move(pixels)) {
    // Also cuts off surplus bytes, so the buffer is exactly stride times height and each valid row
    // lies inside it.
    m_pixels.resize(m_stride * static_cast<size_t>(m_height), 0);
}

int WholePixels(float value) {
    constexpr float kLimit = 1e9f;
    // A NaN would pass through the clamp unchanged, and converting it to int is undefined, as it
    // is for a float beyond int's range.
    if (std::isnan(value)) return 0;
    return static_cast<int>(std::clamp(value, -kLimit, kLimit));
}

void Bitmap::IndexOpaqueRuns() {
    // Every row starts with the empty run. A 24-bit bitmap stays that way, having no alpha byte to
    // look at.
    m_opaqueRuns.assign(static_cast<size_t>(m_height), {0, 0});
    if (m_bitsPerPixel != 32) return;
    for (int y = 0; y < m_height; ++y) {
        const uint8_t* row = Row(y);
        std::pair<int, int> best{0, 0};
        int x = 0;
        // Each pass skips pixels that are not opaque, then measures the opaque ones after them.
        // Alphas 255, 0, 255, 255 give the runs [0, 1) and [2, 4), and the second is kept; between
        // equal runs the first stays.
        while (x < m_width) {
            while (x < m_width && row[static_cast<size_t>(x) * 4 + 3] != 255) ++x;
            const int start = x;
            while (x < m_width && row[static_cast<size_t>(x) * 4 + 3] == 255) ++x;
            if (x - start > best.second - best.first) best = {start, x};
        }
        m_opaqueRuns[static_cast<size_t>(y)] = best;
    }
}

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

// Goes through the virtual Blit, so a class that overrides Blit changes this one too.
void Bitmap::BlitAt(Bitmap& target, int x, int y) const {
    Blit(target, x, y, 255);
}

namespace {
// x / 255 for x in [0, 65535], without a division.
inline unsigned DivideBy255(unsigned x) {
    // Rounds down. The callers pass products of two bytes, at most 65025: 254 gives 0, 255 gives
    // 1, and 65025 gives (65025 + 1 + 254) >> 8 = 255.
    return (x + 1 + (x >> 8)) >> 8;
}
}  // namespace

void AlphaBlend(Bitmap& target, int dx, int dy, int dw, int dh, const Bitmap& source, int sx, int sy, int sw,
                int sh, uint8_t constantAlpha) {
    if (dw <= 0 || dh <= 0 || sw <= 0 || sh <= 0) return;
    // Written with subtractions because sx + sw could overflow an int; sx and sy are known not to
    // be negative by then.
    if (sx < 0 || sy < 0 || sw > source.Width() - sx || sh > source.Height() - sy) return;
    // The loops below step through the target 4 bytes at a time, so a 24-bit target is left
    // untouched.
    if (target.BitsPerPixel() != 32) return;
    const int x0 = std::max(dx, 0);
    const int y0 = std::max(dy, 0);
    // The far edge is summed in 64 bits, as dx + dw may exceed an int. With dx = -10, dw = 30 and
    // a target 15 wide, columns 0 to 14 are drawn.
    const int x1 = static_cast<int>(std::min<long long>(static_cast<long long>(dx) + dw, target.Width()));
    const int y1 = static_cast<int>(std::min<long long>(static_cast<long long>(dy) + dh, target.Height()));
    if (x0 >= x1 || y0 >= y1) return;
    const unsigned sca = constantAlpha;
    const int sourceBytes = source.BitsPerPixel() / 8;
    const bool sameSize = dw == sw && dh == sh;
    // Here the blend formula comes down to a plain copy. x0 - dx is the number of columns clipped
    // on the left, and the source starts that much further in.
    if (sameSize && sca == 255 && sourceBytes == 4 && source.IsOpaque()) {
        for (int y = y0; y < y1; ++y) {
            std::memcpy(target.Row(y) + static_cast<size_t>(x0) * 4,
                        source.Row(sy + y - dy) + static_cast<size_t>(sx + x0 - dx) * 4,
                        static_cast<size_t>(x1 - x0) * 4);
        }
        return;
    }
    if (sameSize && sourceBytes == 4) {
        // The common case, without per-pixel position arithmetic.
        for (int y = y0; y < y1; ++y) {
            const uint8_t* src = source.Row(sy + y - dy) + static_cast<size_t>(sx + x0 - dx) * 4;
            uint8_t* dst = target.Row(y) + static_cast<size_t>(x0) * 4;
            // The row's opaque run, in target columns, is copied whole at full constant alpha.
            int copyFrom = x1;
            int copyTo = x1;
            if (sca == 255) {
                const auto run = source.OpaqueRun(sy + y - dy);
                // Moves the run from source to target columns: [2, 8) with sx = 0 and dx = 5
                // becomes [7, 13). The second clamp starts at copyFrom, so a run clipped away
                // entirely comes out empty and not negative.
                copyFrom = std::clamp(run.first - sx + dx, x0, x1);
                copyTo = std::clamp(run.second - sx + dx, copyFrom, x1);
            }
            for (int x = x0; x < x1; ++x, src += 4, dst += 4) {
                if (x == copyFrom && copyTo > copyFrom) {
                    const size_t bytes = static_cast<size_t>(copyTo - copyFrom) * 4;
                    std::memcpy(dst, src, bytes);
                    // The loop header still advances src, dst and x by one pixel, so all three
                    // stop one pixel short of the run's end.
                    src += bytes - 4;
                    dst += bytes - 4;
                    x = copyTo - 1;
                    continue;
                }
                uint32_t pixel;
                std::memcpy(&pixel, src, 4);
                // The whole pixel is tested, not just its alpha: with alpha 0 and some colour
                // left, the formula still adds that colour.
                if (pixel == 0) continue;
                if (sca == 255 && (pixel >> 24) == 255) {
                    std::memcpy(dst, src, 4);
                    continue;
                }
                // Source alpha 128 at constant alpha 128 gives scaled = 64 and keep = 191. A
                // target alpha of 255 then becomes 64 + 191 = 255, so an opaque target stays
                // opaque.
                const unsigned scaled = DivideBy255(src[3] * sca);
                const unsigned keep = 255 - scaled;
                for (int c = 0; c < 3; ++c) {
                    const unsigned value = DivideBy255(src[c] * sca) + DivideBy255(dst[c] * keep);
                    // The cap matters when a source colour is greater than its alpha; without it
                    // the sum would wrap and a bright pixel would turn dark.
                    dst[c] = static_cast<uint8_t>(value > 255 ? 255 : value);
                }
                const unsigned alpha = scaled + DivideBy255(dst[3] * keep);
                dst[3] = static_cast<uint8_t>(alpha > 255 ? 255 : alpha);
            }
        }
        return;
    }
    for (int y = y0; y < y1; ++y) {
        const int srcY =
            sy + (sameSize ? y - dy : static_cast<int>(static_cast<long long>(y - dy) * sh / dh));
        const uint8_t* srcRow = source.Row(srcY);
        uint8_t* dst = target.Row(y) + static_cast<size_t>(x0) * 4;
        for (int x = x0; x < x1; ++x, dst += 4) {
            // Counted from dx and not from the clipped edge, so clipping does not shift the
            // picture. Stretching 2 columns to 4 reads columns 0, 0, 1, 1, and since x - dx stays
            // below dw the result stays below sw.
            const int srcX =
                sx + (sameSize ? x - dx : static_cast<int>(static_cast<long long>(x - dx) * sw / dw));
            const uint8_t* src = srcRow + static_cast<size_t>(srcX) * static_cast<size_t>(sourceBytes);
            const unsigned srcAlpha = sourceBytes == 4 ? src[3] : 255u;
            if (srcAlpha == 0 && (sourceBytes == 3 || (src[0] | src[1] | src[2]) == 0))
                continue;  // adds nothing
            if (sca == 255 && srcAlpha == 255) {
                // Copied byte by byte because a 24-bit source has no fourth byte to read; the
                // target's alpha is set by hand.
                dst[0] = src[0];
                dst[1] = src[1];
                dst[2] = src[2];
                dst[3] = 255;
                continue;
            }
            const unsigned scaled = DivideBy255(srcAlpha * sca);
            const unsigned keep = 255 - scaled;
            for (int c = 0; c < 3; ++c) {
                const unsigned value = DivideBy255(src[c] * sca) + DivideBy255(dst[c] * keep);
                dst[c] = static_cast<uint8_t>(value > 255 ? 255 : value);
            }
            const unsigned alpha = scaled + DivideBy255(dst[3] * keep);
            dst[3] = static_cast<uint8_t>(alpha > 255 ? 255 : alpha);
        }
    }
}

}  // namespace ui
