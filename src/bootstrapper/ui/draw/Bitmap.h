// Our drawing surface: a 32-bit (or 24-bit) top-down BGRA bitmap with premultiplied colour, and its blits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace ui {

struct Rect {
    float x = 0;
    float y = 0;
    float width = 0;
    float height = 0;
};

// A float coordinate or size truncated to whole pixels. NaN is 0; values stop at +-1e9, so sums of two
// of them still fit an int.
int WholePixels(float value);

// Pixels are blue, green, red (and alpha at 32 bits) bytes, rows top first, each row padded to 4 bytes.
// Colour is premultiplied by alpha. A 24-bit bitmap is opaque.
class Bitmap {
public:
    // A cleared 32-bit bitmap (sizes below 0 count as 0).
    Bitmap(int width, int height, int bitsPerPixel = 32);
    // A bitmap over pixels already laid out as above (cleared where they fall short of the size).
    Bitmap(int width, int height, int bitsPerPixel, std::vector<uint8_t> pixels);
    virtual ~Bitmap() = default;

    // The whole bitmap at (x, y) with a constant alpha, and its per-pixel alpha when it has 32 bits.
    virtual void Blit(Bitmap& target, int x, int y, uint8_t constantAlpha) const;
    // A source rectangle into a destination rectangle (stretched when the sizes differ).
    virtual void BlitPart(Bitmap& target, int dx, int dy, int dw, int dh, int sx, int sy, int sw, int sh,
                          uint8_t constantAlpha) const;
    // The whole bitmap stretched into a destination rectangle.
    virtual void BlitStretched(Bitmap& target, int dx, int dy, int dw, int dh, uint8_t constantAlpha) const;
    // The whole bitmap at (x, y), fully opaque constant alpha.
    virtual void BlitAt(Bitmap& target, int x, int y) const;

    // Zeroes every byte.
    void Clear();

    int Width() const { return m_width; }
    int Height() const { return m_height; }
    int BitsPerPixel() const { return m_bitsPerPixel; }
    size_t Stride() const { return m_stride; }
    uint8_t* Row(int y) { return m_pixels.data() + static_cast<size_t>(y) * m_stride; }
    const uint8_t* Row(int y) const { return m_pixels.data() + static_cast<size_t>(y) * m_stride; }
    std::vector<uint8_t>& Pixels() { return m_pixels; }
    const std::vector<uint8_t>& Pixels() const { return m_pixels; }

    // Whether every pixel is fully opaque (always for 24 bits; set by whoever filled a 32-bit bitmap).
    bool IsOpaque() const { return m_opaque || m_bitsPerPixel == 24; }
    void SetOpaque(bool opaque) { m_opaque = opaque; }

    // Finds the longest run of fully opaque pixels of each row, which blits then copy whole; call it once
    // the pixels are final (the image cache does for decoded skins).
    void IndexOpaqueRuns();
    // The run of row y: [first, last), empty when not indexed.
    std::pair<int, int> OpaqueRun(int y) const {
        return static_cast<size_t>(y) < m_opaqueRuns.size() ? m_opaqueRuns[static_cast<size_t>(y)]
                                                            : std::pair<int, int>{0, 0};
    }

    // The four bytes (blue, green, red, alpha) at a pixel; alpha 255 for a 24-bit bitmap.
    uint32_t PixelAt(int x, int y) const;

private:
    int m_width;
    int m_height;
    int m_bitsPerPixel;
    size_t m_stride;
    std::vector<uint8_t> m_pixels;
    bool m_opaque = false;
    std::vector<std::pair<int, int>> m_opaqueRuns;
};

// Source-over blend of a source part onto a target: each channel c of the target becomes
//   c = src_c * SCA / 255 + c * (255 - src_a * SCA / 255) / 255
// (integer steps), src_a = 255 for a 24-bit source. A source part outside the source draws nothing (as the
// system's blend refuses it); the destination is clipped to the target. Sizes that differ stretch the
// source (nearest pixel).
void AlphaBlend(Bitmap& target, int dx, int dy, int dw, int dh, const Bitmap& source, int sx, int sy, int sw,
                int sh, uint8_t constantAlpha);

}  // namespace ui
