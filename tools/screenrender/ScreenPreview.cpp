// Screen previews for people and for golden-image tests.
#include "ScreenPreview.h"

#include <png.h>

#include <algorithm>

#include "bootstrapper/settings/Settings.h"
#include "bootstrapper/strings/Strings.h"
#include "bootstrapper/ui/draw/Font.h"
#include "bootstrapper/ui/screen/ScreenLoader.h"
#include "bootstrapper/ui/widgets/Widgets.h"

namespace preview {

// Renders the program's screens off-screen with invented progress, sizes and messages, and
// converts the result to and from PNG. PrepareLocale has to run first, because it installs the
// font, the language and the resolvers as shared state that later loading, filling and drawing
// depend on. RenderScreen then loads a screen, lets FillSample write the sample values into its
// widgets and draws it. WritePng and ReadPngRgba use the same byte layout as ToRgba, so a rendered
// surface can be compared directly with a stored picture.
const std::vector<std::string>& ScreenNames() {
    static const std::vector<std::string> names = {"bootstrap", "splash", "install", "error"};
    return names;
}

// Can be called again to switch locale, since each call replaces the face and the resolvers. If
// the font cannot be registered it returns at once and leaves the earlier setup in place.
void PrepareLocale(const std::string& locale) {
    if (!ui::RegisterEmbeddedFont(Bootstrapper::ProgramResources())) return;
    Bootstrapper::Strings::SelectLocale(Bootstrapper::Strings::LocaleCodeFromName(locale));
    const std::string fallback = ui::SelectFallbackFontFace(locale);
    // An empty fallback means that the locale needs no special face, so the default "Veltrane" is
    // used.
    ui::SetDefaultFace(fallback.empty() ? "Veltrane" : fallback);
    // Static so that the settings outlive the call, as the resolvers installed below do; those
    // keep their own copy of `map`.
    static Bootstrapper::Settings settings;
    const auto map = settings.Access().GetResourceMap();
    ui::SetTextResolver([map](const std::string& value) {
        return ui::ResolveWithMap(value, map,
                                  [](const std::string& key) { return Bootstrapper::Strings::Get(key); });
    });
    // Images get no string lookup: the last argument is empty where the text resolver passes
    // Strings::Get.
    ui::SetImageResolver([map](const std::string& value) { return ui::ResolveWithMap(value, map, {}); });
}

namespace {

// Callers test the result for null, so a screen without the widget simply goes without that
// sample.
template <typename T>
T* Find(ui::Screen& screen, const char* id) {
    return screen.FindAs<T>(id);
}

void Hide(ui::Screen& screen, const char* id) {
    if (ui::Layer* widget = screen.Find(id)) widget->visible = false;
}

// Runs before drawing. A name outside the four branches only gets the two window buttons hidden.
void FillSample(const std::string& name, ui::Screen& screen) {
    Hide(screen, "mac_close_button");
    Hide(screen, "mac_minimize_button");
    if (name == "bootstrap") {
        if (auto* p = Find<ui::Progress>(screen, "bootstrap_progress")) p->percent = 0.45;
        if (auto* l = Find<ui::Label>(screen, "bootstrap_text"))
            l->text = Bootstrapper::Strings::Get("Updating_Agent");
    } else if (name == "splash") {
        if (auto* s = Find<ui::Status>(screen, "qmch_install_location")) s->text = "/opt/Veltrane/Quillmarch";
        if (auto* s = Find<ui::Status>(screen, "qmch_install_space")) {
            std::string text = Bootstrapper::Strings::Get("Install_Space_Requirements");
            // Each pass replaces the first "%s" still left, so the sizes land in order: "1.54 GB"
            // in the first place, "212 GB" in the second. A text with fewer places ignores the
            // rest.
            for (const char* size : {"1.54 GB", "212 GB"}) {
                const size_t at = text.find("%s");
                if (at != std::string::npos) text.replace(at, 2, size);
            }
            s->text = text;
        }
    } else if (name == "install") {
        // `percent` is a fraction, so 0.62 has to match the "62%" written into the text below.
        if (auto* p = Find<ui::Progress>(screen, "install_progress")) p->percent = 0.62;
        if (auto* l = Find<ui::Label>(screen, "install_progress_text")) {
            std::string text = Bootstrapper::Strings::Get("Installing_App");
            // The string is a printf format, where "%d%%" prints a number and a percent sign; all
            // four characters are replaced.
            if (const size_t at = text.find("%d%%"); at != std::string::npos) text.replace(at, 4, "62%");
            l->text = text;
        }
        if (auto* l = Find<ui::Label>(screen, "install_zone_text")) l->text = "12.4 MB/s";
    } else if (name == "error") {
        if (auto* l = Find<ui::Label>(screen, "error_text")) {
            l->text = Bootstrapper::Strings::Get("Notice_InsufficientSpace") + ". VLTQMTBTS0000000C";
        }
        if (auto* k = Find<ui::Link>(screen, "error_link"))
            k->text = Bootstrapper::Strings::Get("Error_Link_Label");
    }
}

}  // namespace

ui::Bitmap RenderScreen(const std::string& name) {
    std::unique_ptr<ui::Screen> screen = ui::LoadScreen(name);
    int width = 1;
    int height = 1;
    // The first widget's bounds give the size of the whole picture. A screen without widgets still
    // yields a valid 1 by 1 surface.
    if (!screen->Widgets().empty()) {
        width = static_cast<int>(screen->Widgets().front()->bounds.width);
        height = static_cast<int>(screen->Widgets().front()->bounds.height);
    }
    FillSample(name, *screen);
    ui::Bitmap surface(width, height);
    screen->Draw(surface);
    return surface;
}

std::vector<uint8_t> ToRgba(const ui::Bitmap& surface) {
    std::vector<uint8_t> rgba(static_cast<size_t>(surface.Width()) * static_cast<size_t>(surface.Height()) *
                              4);
    size_t i = 0;
    for (int y = 0; y < surface.Height(); ++y) {
        for (int x = 0; x < surface.Width(); ++x, i += 4) {
            const uint32_t p = surface.PixelAt(x, y);
            const unsigned a = p >> 24;
            const unsigned b = p & 0xFF, g = (p >> 8) & 0xFF, r = (p >> 16) & 0xFF;
            auto straight = [a](unsigned c) {
                // Undoes the premultiplied alpha, rounding to nearest. With alpha 128 and a stored
                // 64, (64 * 255 + 64) / 128 gives 128. Alpha 0 would divide by zero and yields 0
                // instead, and the cap handles a colour larger than its alpha.
                return static_cast<uint8_t>(a == 0 ? 0 : std::min(255u, (c * 255 + a / 2) / a));
            };
            rgba[i] = straight(r);
            rgba[i + 1] = straight(g);
            rgba[i + 2] = straight(b);
            rgba[i + 3] = static_cast<uint8_t>(a);
        }
    }
    return rgba;
}

bool WritePng(const std::string& path, const ui::Bitmap& surface) {
    const std::vector<uint8_t> rgba = ToRgba(surface);
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(surface.Width());
    image.height = static_cast<png_uint_32>(surface.Height());
    image.format = PNG_FORMAT_RGBA;
    // The row stride of 0 tells libpng that the rows are tightly packed, as ToRgba makes them.
    return png_image_write_to_file(&image, path.c_str(), 0, rgba.data(), 0, nullptr) != 0;
}

bool ReadPngRgba(const std::string& path, int& width, int& height, std::vector<uint8_t>& rgba) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_file(&image, path.c_str()) == 0) return false;
    // Must be set between the two read calls: it makes libpng convert any PNG to 8-bit RGBA, and
    // PNG_IMAGE_SIZE computes the buffer size from it.
    image.format = PNG_FORMAT_RGBA;
    rgba.resize(PNG_IMAGE_SIZE(image));
    if (png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr) == 0) {
        png_image_free(&image);
        return false;
    }
    // Set only after a complete read, so a failure leaves the caller's width and height as they
    // were.
    width = static_cast<int>(image.width);
    height = static_cast<int>(image.height);
    return true;
}

}  // namespace preview
