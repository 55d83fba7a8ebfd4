// Text drawing in any colour and opacity on a transparent surface, laid out as the system's text layout
// does: word-wrapped from the top left, or a single line, centred, vertically centred, path ellipsis.
#pragma once

#include <string>
#include <vector>

#include "bootstrapper/ui/draw/Bitmap.h"
#include "bootstrapper/ui/draw/Font.h"

namespace ui {

struct Color {
    float red = 0;
    float green = 0;
    float blue = 0;
    float alpha = 0;
};

// Positions of the layout flags.
constexpr size_t LAYOUT_SINGLE_LINE = 0;
constexpr size_t LAYOUT_CENTERED = 1;
constexpr size_t LAYOUT_VCENTERED = 2;
constexpr size_t LAYOUT_PATH_ELLIPSIS = 3;
using LayoutFlags = std::vector<bool>;

// Text format flags (the layout engine's own values).
constexpr unsigned DT_CENTER = 0x1;
constexpr unsigned DT_VCENTER = 0x4;
constexpr unsigned DT_WORDBREAK = 0x10;
constexpr unsigned DT_SINGLELINE = 0x20;
constexpr unsigned DT_NOCLIP = 0x100;
constexpr unsigned DT_CALCRECT = 0x400;
constexpr unsigned DT_PATH_ELLIPSIS = 0x4000;

unsigned GetTextFormatFlags(const LayoutFlags& flags, unsigned base);
bool TestLayoutFlag(const LayoutFlags& flags, size_t index);

// Lays `text` out in a box of `width` by `height` with format `flags` and draws its coverage (0-255) into
// the blue, green and red bytes of `target` at `origin`; with DT_CALCRECT only measures. Answers the size
// the text takes (widest line, lines x line height).
struct TextExtent {
    int width = 0;
    int height = 0;
    // The pixels drawn into `target`: [inkLeft, inkRight) x [inkTop, inkBottom), empty when none.
    int inkLeft = 0;
    int inkTop = 0;
    int inkRight = 0;
    int inkBottom = 0;
};
TextExtent LayoutText(const std::u32string& text, Font& font, int width, int height, unsigned flags,
                      Bitmap* target);

// The text in `color` at `rect` on `target`, then the icon (when given) after the end of the text,
// placed by `iconBox`.
void DrawTextInto(Bitmap& target, const std::u32string& text, Font& font, const Color& color,
                  const Rect& rect, const LayoutFlags& flags, const Bitmap* icon = nullptr,
                  const Rect* iconBox = nullptr);

void DrawLabelText(Bitmap& target, const std::string& utf8, const std::string& face, float size,
                   const Color& color, const Rect& rect, const LayoutFlags& flags);
void DrawLabelTextWithIcon(Bitmap& target, const std::string& utf8, const std::string& face, float size,
                           const Color& color, const Rect& rect, const LayoutFlags& flags, const Bitmap* icon,
                           const Rect& iconBox);

// The process-wide scratch bitmap text is drawn in; it only grows (tests look at it).
const Bitmap* GetTextScratch();

// UTF-8 to code points; malformed bytes become U+FFFD.
std::u32string DecodeUtf8(const std::string& text);

}  // namespace ui
