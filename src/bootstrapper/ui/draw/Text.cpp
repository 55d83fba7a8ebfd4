// Text layout and drawing.
#include "bootstrapper/ui/draw/Text.h"

#include <algorithm>
#include <memory>

#include "bootstrapper/ui/draw/Blend.h"

namespace ui {

namespace {

// Breaks text into lines, inks glyph coverage into a shared scratch bitmap, colours it there and
// blends it onto the target. DrawTextInto drives this: it cuts the box to the target, clears the
// ink of the previous text, and has LayoutTextAt draw through BreakLines and DrawGlyph. The ink
// box that comes back limits the colouring and the blend, and is kept for the next clearing.
// Scratch and ink box are one shared state without a lock: outside that box the scratch must be
// zero, so change them together and on one thread.
std::unique_ptr<Bitmap>& Scratch() {
    static auto* scratch = new std::unique_ptr<Bitmap>;
    return *scratch;
}

// Where the last text inked the scratch.
TextExtent& Dirty() {
    static TextExtent dirty;
    return dirty;
}

// A font without an open face measures 0, so its text has no width.
int Advance(Font& font, char32_t c) {
    return font.sized ? font.sized->GetGlyph(c).advance : 0;
}

int Measure(Font& font, const std::u32string& text, size_t from, size_t to) {
    int width = 0;
    for (size_t i = from; i < to; ++i) width += Advance(font, text[i]);
    return width;
}

// Keeps the last path component and as much of the start as fits, joined by "...".
std::u32string PathEllipsis(Font& font, const std::u32string& line, int width) {
    if (Measure(font, line, 0, line.size()) <= width) return line;
    // Without a separator the whole line counts as the last component and nothing is shortened.
    size_t slash = line.find_last_of(U"/\\");
    // The separator stays with the last part: "C:\games\client\app.exe" may become
    // "C:\games\cl...\app.exe".
    const std::u32string last = slash == std::u32string::npos ? line : line.substr(slash);
    std::u32string head = slash == std::u32string::npos ? std::u32string() : line.substr(0, slash);
    const std::u32string dots = U"...";
    while (!head.empty()) {
        std::u32string candidate = head + dots + last;
        if (Measure(font, candidate, 0, candidate.size()) <= width) return candidate;
        // Dropping one character at a time and measuring again finds the longest start that fits.
        head.pop_back();
    }
    // Returned even when it is wider than `width`; the last component is not cut.
    return dots + last;
}

// Ideographs, kana and full-width forms: a line may break before and after each of them.
bool BreaksBeside(char32_t c) {
    return (c >= 0x2E80 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) ||
           (c >= 0xFF00 && c <= 0xFFEF) || (c >= 0x20000 && c <= 0x3FFFF);
}

// Closing marks that stay with the character before them.
bool NeverStartsALine(char32_t c) {
    static const std::u32string kMarks =
        U"\u3001\u3002\uFF0C\uFF0E\uFF1A\uFF1B\uFF1F\uFF01\uFF09\u300D\u300F\u3011"
        U"\u3009\u300B\u30FC\uFF5E,.;:!?)";
    return kMarks.find(c) != std::u32string::npos;
}

// Splits into the lines the layout draws.
std::vector<std::u32string> BreakLines(Font& font, const std::u32string& text, int width, unsigned flags) {
    std::vector<std::u32string> lines;
    if (flags & DT_SINGLELINE) {
        std::u32string line;
        for (char32_t c : text) {
            // "a\r\nb" becomes "a b".
            if (c != U'\r') line.push_back(c == U'\n' ? U' ' : c);
        }
        if (flags & DT_PATH_ELLIPSIS) line = PathEllipsis(font, line, width);
        lines.push_back(std::move(line));
        return lines;
    }
    size_t start = 0;
    // With <=, a closing newline yields a last empty line and empty text yields one empty line, so
    // both count in the height.
    while (start <= text.size()) {
        size_t end = text.find(U'\n', start);
        if (end == std::u32string::npos) end = text.size();
        std::u32string paragraph = text.substr(start, end - start);
        if (!paragraph.empty() && paragraph.back() == U'\r') paragraph.pop_back();
        start = end + 1;
        if (!(flags & DT_WORDBREAK)) {
            lines.push_back(std::move(paragraph));
            continue;
        }
        // Words stay whole: a line breaks at the last blank before it would pass the width, or beside an
        // ideograph, which the scripts without blanks between words may break at.
        std::u32string line;
        // Each round takes one word: a single ideograph, or a run up to the next blank or
        // ideograph, plus the closing marks after it. A leading blank gives an empty word, but
        // `next` still moves past it, so the loop advances.
        size_t i = 0;
        while (i < paragraph.size()) {
            size_t wordEnd = i;
            if (BreaksBeside(paragraph[i])) {
                ++wordEnd;
            } else {
                while (wordEnd < paragraph.size() && paragraph[wordEnd] != U' ' &&
                       !BreaksBeside(paragraph[wordEnd])) {
                    ++wordEnd;
                }
            }
            while (wordEnd < paragraph.size() && NeverStartsALine(paragraph[wordEnd])) ++wordEnd;
            size_t next = wordEnd;
            while (next < paragraph.size() && paragraph[next] == U' ') ++next;
            std::u32string word = paragraph.substr(i, wordEnd - i);
            std::u32string candidate = line.empty() ? word : line + word;
            // An empty line takes its word whatever the width, so an overlong word overflows
            // instead of being split. With 10-pixel characters and width 50, "aaa bb cc" gives
            // "aaa" (with "bb" it would be 60) and "bb cc" (exactly 50).
            if (!line.empty() && Measure(font, candidate, 0, candidate.size()) > width) {
                while (!line.empty() && line.back() == U' ') line.pop_back();
                lines.push_back(line);
                line = word;
            } else {
                line = candidate;
            }
            // Blanks join after the width test, so they count only once another word follows;
            // blanks at the end of a line never force a break.
            line += paragraph.substr(wordEnd, next - wordEnd);
            i = next;
        }
        while (!line.empty() && line.back() == U' ') line.pop_back();
        lines.push_back(std::move(line));
    }
    return lines;
}

void DrawGlyph(Bitmap& target, const platform::font::Glyph& glyph, int penX, int baseline, TextExtent& ink) {
    if (glyph.rows > 0 && glyph.width > 0) {
        // The ink box is clamped to the target because DrawTextInto later uses it to index scratch
        // rows. A glyph wholly outside gets equal edges and leaves the box unchanged.
        const int left = std::clamp(penX + glyph.left, 0, target.Width());
        const int right = std::clamp(penX + glyph.left + glyph.width, 0, target.Width());
        const int top = std::clamp(baseline - glyph.top, 0, target.Height());
        const int bottom = std::clamp(baseline - glyph.top + glyph.rows, 0, target.Height());
        if (left < right && top < bottom) {
            // The first ink replaces the empty box; merging with its edges would stretch the box
            // over pixels without ink.
            if (ink.inkLeft >= ink.inkRight) {
                ink.inkLeft = left, ink.inkRight = right, ink.inkTop = top, ink.inkBottom = bottom;
            } else {
                ink.inkLeft = std::min(ink.inkLeft, left);
                ink.inkRight = std::max(ink.inkRight, right);
                ink.inkTop = std::min(ink.inkTop, top);
                ink.inkBottom = std::max(ink.inkBottom, bottom);
            }
        }
    }
    for (int row = 0; row < glyph.rows; ++row) {
        const int y = baseline - glyph.top + row;
        if (y < 0 || y >= target.Height()) continue;
        uint8_t* dst = target.Row(y);
        for (int col = 0; col < glyph.width; ++col) {
            const int x = penX + glyph.left + col;
            if (x < 0 || x >= target.Width()) continue;
            const uint8_t coverage = glyph.coverage[static_cast<size_t>(row * glyph.width + col)];
            uint8_t* p = dst + static_cast<size_t>(x) * 4;
            // Where glyphs overlap the stronger coverage wins, so a later glyph's empty margin
            // does not erase its neighbour. The alpha byte is left for DrawTextInto to set.
            const uint8_t value = std::max(p[0], coverage);
            p[0] = p[1] = p[2] = value;
        }
    }
}

}  // namespace

unsigned GetTextFormatFlags(const LayoutFlags& flags, unsigned base) {
    // The position in this table is the flag's index in LayoutFlags: {false, true} adds DT_CENTER.
    // Missing entries count as off.
    static const unsigned kByIndex[] = {DT_SINGLELINE, DT_CENTER, DT_VCENTER, DT_PATH_ELLIPSIS};
    for (size_t i = 0; i < flags.size() && i < 4; ++i) {
        if (flags[i]) base |= kByIndex[i];
    }
    return base;
}

bool TestLayoutFlag(const LayoutFlags& flags, size_t index) {
    return index < flags.size() && flags[index];
}

namespace {

// LayoutText with the box's top left at (originX, originY) of the target, which may lie outside it.
TextExtent LayoutTextAt(const std::u32string& text, Font& font, int width, int height, unsigned flags,
                        Bitmap* target, int originX, int originY) {
    TextExtent extent;
    if (!font.sized) return extent;
    const int lineHeight = font.sized->Ascender() + font.sized->Descender();
    const std::vector<std::u32string> lines = BreakLines(font, text, width, flags);
    int top = 0;
    // Only single lines are centred vertically: a line height of 20 in a box of 40 starts at 10. A
    // line taller than the box starts above it.
    if ((flags & DT_SINGLELINE) && (flags & DT_VCENTER)) top = (height - lineHeight) / 2;
    for (size_t n = 0; n < lines.size(); ++n) {
        const std::u32string& line = lines[n];
        const int lineWidth = Measure(font, line, 0, line.size());
        extent.width = std::max(extent.width, lineWidth);
        if (target != nullptr && !(flags & DT_CALCRECT)) {
            // Each line is centred by itself: 60 wide in 100 starts at 20. A line wider than the
            // box sticks out on both sides.
            int pen = originX + ((flags & DT_CENTER) ? (width - lineWidth) / 2 : 0);
            // With ascender 12 and descender 4 the first two baselines lie 12 and 28 below the
            // top.
            const int baseline = originY + top + static_cast<int>(n) * lineHeight + font.sized->Ascender();
            for (char32_t c : line) {
                const platform::font::Glyph& glyph = font.sized->GetGlyph(c);
                DrawGlyph(*target, glyph, pen, baseline, extent);
                pen += glyph.advance;
            }
        }
    }
    // Counts lines alone, without the centring offset, and is also set when nothing is drawn.
    extent.height = static_cast<int>(lines.size()) * lineHeight;
    return extent;
}

}  // namespace

TextExtent LayoutText(const std::u32string& text, Font& font, int width, int height, unsigned flags,
                      Bitmap* target) {
    return LayoutTextAt(text, font, width, height, flags, target, 0, 0);
}

void DrawTextInto(Bitmap& target, const std::u32string& text, Font& font, const Color& color,
                  const Rect& rect, const LayoutFlags& flags, const Bitmap* icon, const Rect* iconBox) {
    const int x = WholePixels(rect.x);
    const int y = WholePixels(rect.y);
    const int w = WholePixels(rect.width);
    const int h = WholePixels(rect.height);
    if (w <= 0 || h <= 0) return;
    // Opacity goes to the blend as a constant and is not mixed into the scratch pixels.
    const auto alpha = static_cast<uint8_t>(std::clamp(color.alpha, 0.0f, 1.0f) * 255);
    // Only the part of the box that lies on the target is drawn, so the scratch holds no more than that:
    // [left, right) x [top, bottom) in box coordinates.
    const int left = std::max(0, -x);
    const int top = std::max(0, -y);
    // Computed in long long because subtracting a far negative x could overflow int. With x = -30,
    // w = 100 and a target 50 wide, left is 30 and right is 80, so 50 columns are drawn.
    const int right = static_cast<int>(std::min<long long>(w, static_cast<long long>(target.Width()) - x));
    const int bottom = static_cast<int>(std::min<long long>(h, static_cast<long long>(target.Height()) - y));
    if (left < right && top < bottom) {
        const int sw = right - left;
        const int sh = bottom - top;
        std::unique_ptr<Bitmap>& scratch = Scratch();
        if (!scratch || scratch->Width() < sw || scratch->Height() < sh) {
            // Never shrinks in either dimension.
            const int width = scratch ? std::max(scratch->Width(), sw) : sw;
            const int height = scratch ? std::max(scratch->Height(), sh) : sh;
            scratch = std::make_unique<Bitmap>(width, height);
            // The old ink box describes the bitmap just replaced.
            Dirty() = TextExtent();
        }
        // The scratch is all zero but for what the last text drew (its ink box): clearing that clears all.
        TextExtent& dirty = Dirty();
        for (int row = dirty.inkTop; row < dirty.inkBottom && row < scratch->Height(); ++row) {
            std::fill_n(scratch->Row(row) + static_cast<size_t>(dirty.inkLeft) * 4,
                        static_cast<size_t>(dirty.inkRight - dirty.inkLeft) * 4, uint8_t{0});
        }
        // Wrapping and centring use the full w and h, and only the origin shifts by the hidden
        // part, so clipping does not change the layout.
        TextExtent ink = LayoutTextAt(text, font, w, h, GetTextFormatFlags(flags, DT_WORDBREAK | DT_NOCLIP),
                                      scratch.get(), -left, -top);
        // Unclipped text also inks the scratch past the visible part: all of it is cleared next time.
        dirty = ink;
        // The scratch may be larger than the visible part, and ink beyond it must not reach the
        // target. If this leaves right below left, the loops and the test before the blend treat
        // the box as empty.
        ink.inkRight = std::min(ink.inkRight, sw);
        ink.inkBottom = std::min(ink.inkBottom, sh);

        const unsigned r = static_cast<unsigned>(std::clamp(color.red, 0.0f, 1.0f) * 255);
        const unsigned g = static_cast<unsigned>(std::clamp(color.green, 0.0f, 1.0f) * 255);
        const unsigned b = static_cast<unsigned>(std::clamp(color.blue, 0.0f, 1.0f) * 255);
        for (int row = ink.inkTop; row < ink.inkBottom; ++row) {
            uint8_t* p = scratch->Row(row) + static_cast<size_t>(ink.inkLeft) * 4;
            for (int col = ink.inkLeft; col < ink.inkRight; ++col, p += 4) {
                // Read before p[0] is overwritten, since the coverage sits in the byte that
                // receives blue.
                const unsigned coverage = p[0];
                // Premultiplied by coverage, which becomes the alpha. The shift divides by 256, so
                // full colour at full coverage gives 65025 >> 8 = 254, and a colour never exceeds
                // its alpha.
                p[0] = static_cast<uint8_t>((b * coverage) >> 8);
                p[1] = static_cast<uint8_t>((g * coverage) >> 8);
                p[2] = static_cast<uint8_t>((r * coverage) >> 8);
                p[3] = static_cast<uint8_t>(coverage);
            }
        }
        // Outside the ink the scratch is transparent black, which leaves the target as it is.
        if (ink.inkLeft < ink.inkRight && ink.inkTop < ink.inkBottom) {
            // Scratch column 0 is box column `left`, hence x + left: with x = -30 and left = 30 it
            // lands on target column 0.
            AlphaBlend(target, x + left + ink.inkLeft, y + top + ink.inkTop, ink.inkRight - ink.inkLeft,
                       ink.inkBottom - ink.inkTop, *scratch, ink.inkLeft, ink.inkTop,
                       ink.inkRight - ink.inkLeft, ink.inkBottom - ink.inkTop, alpha);
        }
    }

    // Outside the visibility test above, so the icon is still passed on when the text box lies off
    // the target.
    if (icon != nullptr && iconBox != nullptr) {
        const TextExtent measured =
            LayoutText(text, font, w, h, GetTextFormatFlags(flags, DT_CALCRECT | DT_WORDBREAK), nullptr);
        const float tw = static_cast<float>(measured.width);
        // The icon is placed from the right edge of the text. For centred text that is (width -
        // tw) / 2 + tw = (tw + width) / 2: width 200 and tw 80 give 140.
        const float iconX = flags.size() >= 2 && flags[LAYOUT_CENTERED]
                                ? rect.x + iconBox->x + (tw + rect.width) / 2
                                : rect.x + iconBox->x + tw;
        BlendImage(target, icon, iconX, rect.y + iconBox->y, iconBox->width, iconBox->height, 0, 0,
                   iconBox->width, iconBox->height, alpha);
    }
}

void DrawLabelText(Bitmap& target, const std::string& utf8, const std::string& face, float size,
                   const Color& color, const Rect& rect, const LayoutFlags& flags) {
    DrawTextInto(target, DecodeUtf8(utf8), GetFont(face, size), color, rect, flags);
}

void DrawLabelTextWithIcon(Bitmap& target, const std::string& utf8, const std::string& face, float size,
                           const Color& color, const Rect& rect, const LayoutFlags& flags, const Bitmap* icon,
                           const Rect& iconBox) {
    DrawTextInto(target, DecodeUtf8(utf8), GetFont(face, size), color, rect, flags, icon, &iconBox);
}

// Null until a text has been drawn on a visible box. The pointer goes stale when a larger text
// makes DrawTextInto replace the scratch.
const Bitmap* GetTextScratch() {
    return Scratch().get();
}

std::u32string DecodeUtf8(const std::string& text) {
    // The smallest value allowed for each number of extra bytes; it rejects overlong forms such as
    // C0 80, which decodes to 0 but must be at least 0x80.
    static const char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    std::u32string out;
    size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const int extra = lead < 0x80             ? 0
                          : (lead & 0xE0) == 0xC0 ? 1
                          : (lead & 0xF0) == 0xE0 ? 2
                          : (lead & 0xF8) == 0xF0 ? 3
                                                  : -1;
        // The mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for 1, 2 or 3 extra bytes.
        char32_t value = extra <= 0 ? lead : lead & (0x3Fu >> extra);
        // A sequence cut off by the end of the text fails here, before any byte past the end is
        // read.
        bool ok = extra >= 0 && i + static_cast<size_t>(extra) < text.size();
        for (int k = 1; ok && k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + static_cast<size_t>(k)]);
            ok = (next & 0xC0) == 0x80;
            // E2 82 AC goes 2, then 2 * 64 + 2 = 130, then 130 * 64 + 44 = 8364, which is U+20AC.
            value = value << 6 | (next & 0x3Fu);
        }
        // `ok` has to be tested first: it is false when `extra` is -1, which would index before
        // kMin.
        if (!ok || value < kMin[extra] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
            out.push_back(U'\xFFFD');
            // Skips one byte, not the whole sequence, so a valid character after a broken one
            // survives: E2 82 41 gives two replacement characters and "A".
            ++i;
            continue;
        }
        out.push_back(value);
        i += static_cast<size_t>(extra) + 1;
    }
    return out;
}

}  // namespace ui
