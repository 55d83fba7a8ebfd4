// Font faces at a fixed pixel size and their glyphs as 8-bit coverage, over FreeType and fontconfig.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform::font {

// One rendered glyph: its coverage rows (width x rows bytes, 0 none to 255 full), where they sit relative to
// the pen on the baseline, and how far the pen moves on.
struct Glyph {
    int left = 0;  // from the pen to the first column
    int top = 0;   // from the baseline up to the first row
    int width = 0;
    int rows = 0;
    int advance = 0;  // whole pixels
    std::vector<uint8_t> coverage;
};

// A face at one pixel size. Not thread-safe: used on one thread.
class SizedFace {
public:
    virtual ~SizedFace() = default;
    virtual int Ascender() const = 0;   // pixels above the baseline
    virtual int Descender() const = 0;  // pixels below it (positive)
    // The glyph of a code point (the face's missing-glyph box when it has none); cached per face.
    virtual const Glyph& GetGlyph(char32_t codePoint) = 0;
};

// A face read from font file bytes that outlive it, at `pixelSize` pixels (character height), grayscale
// anti-aliased. Null when the bytes are no font.
std::unique_ptr<SizedFace> OpenMemoryFace(const unsigned char* data, size_t size, unsigned pixelSize);

// An installed face whose family (in any of its localized names) is exactly `family`. Null when none.
std::unique_ptr<SizedFace> OpenInstalledFace(const std::string& family, unsigned pixelSize);

// Whether an installed face has that family name.
bool IsFamilyInstalled(const std::string& family);

}  // namespace platform::font
