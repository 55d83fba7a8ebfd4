// The font cache and face selection.
#include "bootstrapper/ui/draw/Font.h"

#include <cmath>
#include <cstdio>
#include <map>
#include <vector>

#include "bootstrapper/resources/Resources.h"

namespace ui {

namespace {

// Keeps fonts in a map and opens a face on the first request for its key. GetFont tries an
// installed face first, then the embedded one, whose bytes OpenEmbedded registers on demand from
// the program's resources. The font map, the embedded bytes and the default face are statics used
// without a lock, so callers have to stay on one thread.
constexpr const char* kEmbeddedFamily = "Veltrane";

struct EmbeddedFont {
    const unsigned char* data = nullptr;
    size_t size = 0;
};

EmbeddedFont& Embedded() {
    static EmbeddedFont font;
    return font;
}

std::map<std::string, std::unique_ptr<Font>>& Fonts() {
    static auto* fonts = new std::map<std::string, std::unique_ptr<Font>>;  // never released
    return *fonts;
}

// Larger sizes draw at this one: a glyph's coverage bitmap stays a few megabytes.
constexpr unsigned kMaxPixelSize = 2048;

std::string& DefaultFace() {
    static std::string face = kEmbeddedFamily;
    return face;
}

// Whole pixels from 1 to kMaxPixelSize; NaN is 1.
unsigned PixelSize(float size) {
    const float pixels = std::fabs(size);
    // Written as a negation because a comparison with NaN is false; NaN must not reach the cast
    // below.
    if (!(pixels >= 1)) return 1u;
    // The limit is tested before the cast, as converting a float too large for unsigned is
    // undefined. 13.9 gives 13.
    return pixels >= static_cast<float>(kMaxPixelSize) ? kMaxPixelSize : static_cast<unsigned>(pixels);
}

std::unique_ptr<platform::font::SizedFace> OpenEmbedded(unsigned pixels) {
    // A reference, so the registration below fills the very fields that the last line reads.
    const EmbeddedFont& font = Embedded();
    if (font.data == nullptr) {
        if (!RegisterEmbeddedFont(Bootstrapper::ProgramResources())) return nullptr;
    }
    return platform::font::OpenMemoryFace(font.data, font.size, pixels);
}

}  // namespace

std::string FontKey(const std::string& face, float size) {
    char number[64];
    // Six decimals, so sizes that differ by less share a key. The largest float takes 46
    // characters and fits.
    std::snprintf(number, sizeof number, "%f", static_cast<double>(std::fabs(size)));
    return face + "-" + number + "-normal";
}

bool RegisterEmbeddedFont(const Bootstrapper::ResourceTable& resources) {
    Bootstrapper::ResourceData data =
        Bootstrapper::LoadResourceData(resources, "VeltraneReg.ttf", Bootstrapper::RESOURCE_TYPE_FONT);
    if (!data) return false;
    Embedded().data = data.data;
    Embedded().size = data.size;
    return true;
}

Font& GetFont(const std::string& face, float size) {
    const std::string key = FontKey(face, size);
    auto& fonts = Fonts();
    if (auto found = fonts.find(key); found != fonts.end()) return *found->second;
    auto font = std::make_unique<Font>();
    font->face = face;
    font->size = std::fabs(size);
    const unsigned pixels = PixelSize(size);
    if (face != kEmbeddedFamily) font->sized = platform::font::OpenInstalledFace(face, pixels);
    if (!font->sized) font->sized = OpenEmbedded(pixels);
    Font& result = *font;
    // Stored even when no face opened, so the failure is not retried. The map holds pointers, so
    // `result` stays valid after the move and as the map grows.
    fonts.emplace(key, std::move(font));
    return result;
}

const std::string& GetDefaultFace() {
    return DefaultFace();
}

void SetDefaultFace(const std::string& face) {
    DefaultFace() = face;
}

bool IsFontFaceInstalled(const std::string& face) {
    // False until the font has been registered, which GetFont does on its first fall-back.
    if (face == kEmbeddedFamily) return Embedded().data != nullptr;
    return platform::font::IsFamilyInstalled(face);
}

std::string SelectFallbackFontFace(const std::string& locale) {
    std::string lower;
    // Changes ASCII letters alone, so the result does not depend on the C locale.
    for (char c : locale) lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    // The system faces first; then faces that Linux systems carry for the same script.
    std::vector<std::string> candidates;
    if (lower == "kokr") {
        candidates = {"맑은 고딕", "Malgun Gothic", "Noto Sans CJK KR", "NanumGothic", "WenQuanYi Micro Hei"};
    } else if (lower == "zhcn") {
        candidates = {"微软雅黑", "Microsoft YaHei", "Noto Sans CJK SC", "WenQuanYi Micro Hei"};
    } else if (lower == "zhtw") {
        candidates = {"微軟正黑", "Microsoft JhengHei", "Noto Sans CJK TC", "WenQuanYi Micro Hei"};
    }
    // The order is the preference; an unlisted locale has no candidates and falls through to the
    // empty result.
    for (const std::string& face : candidates) {
        if (IsFontFaceInstalled(face)) return face;
    }
    return {};
}

}  // namespace ui
