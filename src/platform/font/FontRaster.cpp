// FreeType faces and fontconfig lookups.
#include "platform/font/FontRaster.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <mutex>
#include <unordered_map>

namespace platform::font {

namespace {

// Opens font faces with FreeType, finds installed ones through fontconfig, and renders glyphs on
// demand into a cache held by each face. The single FreeType library object is created on first
// use; if that fails the null is kept, and later attempts to open a face return null. Both open
// functions hold g_libraryLock while they create a face and pass it to Sized, which sets the size
// and wraps it in a FreeTypeFace that closes it when destroyed.
FT_Library Library() {
    static FT_Library library = [] {
        FT_Library made = nullptr;
        if (FT_Init_FreeType(&made) != 0) made = nullptr;
        return made;
    }();
    return library;
}

int Pixels(FT_Pos value26_6) {
    return static_cast<int>((value26_6 + 32) >> 6);
}

class FreeTypeFace : public SizedFace {
public:
    // The face must already have its pixel size set, because the metrics are read here once.
    // FreeType's descender is negative below the baseline, hence the sign change.
    explicit FreeTypeFace(FT_Face face) : m_face(face) {
        m_ascender = Pixels(face->size->metrics.ascender);
        m_descender = -Pixels(face->size->metrics.descender);
    }
    ~FreeTypeFace() override { FT_Done_Face(m_face); }
    FreeTypeFace(const FreeTypeFace&) = delete;
    FreeTypeFace& operator=(const FreeTypeFace&) = delete;

    int Ascender() const override { return m_ascender; }
    int Descender() const override { return m_descender; }

    const Glyph& GetGlyph(char32_t codePoint) override {
        auto found = m_glyphs.find(codePoint);
        if (found != m_glyphs.end()) return found->second;
        // The entry is made before rendering, so a glyph that fails to load is cached as an empty
        // one with no advance and is not tried again. References into an unordered_map survive
        // later insertions, so glyphs already handed out stay valid as long as the face.
        Glyph& glyph = m_glyphs[codePoint];
        FT_UInt index = FT_Get_Char_Index(m_face, codePoint);
        if (FT_Load_Glyph(m_face, index, FT_LOAD_DEFAULT | FT_LOAD_TARGET_NORMAL) != 0) return glyph;
        if (FT_Render_Glyph(m_face->glyph, FT_RENDER_MODE_NORMAL) != 0) return glyph;
        // The slot is reused by the next load on this face, so the pixels have to be copied out.
        const FT_GlyphSlot slot = m_face->glyph;
        glyph.left = slot->bitmap_left;
        glyph.top = slot->bitmap_top;
        glyph.width = static_cast<int>(slot->bitmap.width);
        glyph.rows = static_cast<int>(slot->bitmap.rows);
        glyph.advance = Pixels(slot->advance.x);
        glyph.coverage.resize(static_cast<size_t>(glyph.width) * static_cast<size_t>(glyph.rows));
        for (int row = 0; row < glyph.rows; ++row) {
            // Source rows are pitch bytes apart and may be padded, while coverage is packed. With
            // width 5 and pitch 8, row 2 is read from offset 16 and written at offset 10.
            const unsigned char* from =
                slot->bitmap.buffer + static_cast<ptrdiff_t>(row) * slot->bitmap.pitch;
            std::copy(from, from + glyph.width,
                      glyph.coverage.begin() + static_cast<ptrdiff_t>(row) * glyph.width);
        }
        return glyph;
    }

private:
    FT_Face m_face;
    int m_ascender = 0;
    int m_descender = 0;
    std::unordered_map<char32_t, Glyph> m_glyphs;
};

// Takes over the face: it is closed here on failure and by the returned object otherwise. The
// width of 0 tells FreeType to use the height for both.
std::unique_ptr<SizedFace> Sized(FT_Face face, unsigned pixelSize) {
    if (FT_Set_Pixel_Sizes(face, 0, pixelSize) != 0) {
        FT_Done_Face(face);
        return nullptr;
    }
    return std::make_unique<FreeTypeFace>(face);
}

std::mutex g_libraryLock;  // FreeType's library object is not thread-safe for opening faces

// The file and face index of the installed face of that family, from fontconfig.
bool FindFamily(const std::string& family, std::string& file, int& index) {
    if (family.empty() || FcInit() == FcFalse) return false;
    // An empty pattern matches every font; the object set names the properties wanted in the
    // result.
    FcPattern* pattern = FcPatternCreate();
    FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, FC_FILE, FC_INDEX, nullptr);
    FcFontSet* set = FcFontList(nullptr, pattern, objects);
    bool found = false;
    for (int i = 0; set != nullptr && i < set->nfont && !found; ++i) {
        FcChar8* name = nullptr;
        // A font can carry several family names, for instance one per language, so each is
        // compared. The match is exact, including case.
        for (int n = 0; FcPatternGetString(set->fonts[i], FC_FAMILY, n, &name) == FcResultMatch; ++n) {
            if (family == reinterpret_cast<const char*>(name)) {
                FcChar8* path = nullptr;
                if (FcPatternGetString(set->fonts[i], FC_FILE, 0, &path) == FcResultMatch) {
                    // The path belongs to the font set, so it is copied before the set is
                    // destroyed below.
                    file = reinterpret_cast<const char*>(path);
                    if (FcPatternGetInteger(set->fonts[i], FC_INDEX, 0, &index) != FcResultMatch) index = 0;
                    found = true;
                }
                break;
            }
        }
    }
    if (set != nullptr) FcFontSetDestroy(set);
    FcObjectSetDestroy(objects);
    FcPatternDestroy(pattern);
    return found;
}

}  // namespace

std::unique_ptr<SizedFace> OpenMemoryFace(const unsigned char* data, size_t size, unsigned pixelSize) {
    std::lock_guard<std::mutex> lock(g_libraryLock);
    if (Library() == nullptr || data == nullptr || size == 0) return nullptr;
    FT_Face face = nullptr;
    if (FT_New_Memory_Face(Library(), data, static_cast<FT_Long>(size), 0, &face) != 0) return nullptr;
    return Sized(face, pixelSize);
}

std::unique_ptr<SizedFace> OpenInstalledFace(const std::string& family, unsigned pixelSize) {
    std::string file;
    int index = 0;
    // The fontconfig search comes before the lock, which is needed only for work on the FreeType
    // library.
    if (!FindFamily(family, file, index)) return nullptr;
    std::lock_guard<std::mutex> lock(g_libraryLock);
    if (Library() == nullptr) return nullptr;
    FT_Face face = nullptr;
    if (FT_New_Face(Library(), file.c_str(), index, &face) != 0) return nullptr;
    return Sized(face, pixelSize);
}

// Only the lookup is done; the file is not opened, so OpenInstalledFace can still return null for
// a family reported here.
bool IsFamilyInstalled(const std::string& family) {
    std::string file;
    int index = 0;
    return FindFamily(family, file, index);
}

}  // namespace platform::font
