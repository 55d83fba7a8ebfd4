// Draws the window skins: backgrounds, buttons, bars, checkbox and icons, written as RGBA PNG files.
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

// Paints a fixed set of interface pictures and saves them into one folder. Each picture is a
// Canvas onto which shapes are laid in order, later ones over earlier ones. A shape is a pair of
// functions: RoundRect and Segment say whether a point is inside, Vertical and Solid give the
// colour there. Colour and alpha run from 0 to 1, are kept unpremultiplied, and become bytes only
// in Canvas::Write.
struct Rgba {
    float r, g, b, a;
};

// A straight-alpha RGBA canvas drawn with 4x4 supersampled shapes.
class Canvas {
public:
    // Starts out fully transparent, so whatever no shape touches stays see-through in the PNG.
    // Pixels are stored row by row, at y * width + x.
    Canvas(int width, int height)
        : m_w(width), m_h(height), m_pixels(static_cast<size_t>(width * height), Rgba{0, 0, 0, 0}) {}

    // Paints every pixel where `inside` holds for the covered fraction of its 16 samples, colour from
    // `paint`.
    void Shape(const std::function<bool(float, float)>& inside,
               const std::function<Rgba(float, float)>& paint) {
        for (int y = 0; y < m_h; ++y) {
            for (int x = 0; x < m_w; ++x) {
                int hits = 0;
                for (int sy = 0; sy < 4; ++sy) {
                    for (int sx = 0; sx < 4; ++sx) {
                        // The samples sit at 0.125, 0.375, 0.625 and 0.875 of the pixel in each
                        // direction, so none lies on a pixel border.
                        if (inside(static_cast<float>(x) + (static_cast<float>(sx) + 0.5f) / 4,
                                   static_cast<float>(y) + (static_cast<float>(sy) + 0.5f) / 4)) {
                            ++hits;
                        }
                    }
                }
                if (hits == 0) continue;
                // The colour is taken once, at the pixel's centre; only the coverage is
                // supersampled.
                Rgba src = paint(static_cast<float>(x) + 0.5f, static_cast<float>(y) + 0.5f);
                // Coverage scales the alpha, which smooths the edges: 8 of 16 samples inside halve
                // it.
                src.a *= static_cast<float>(hits) / 16;
                Over(m_pixels[static_cast<size_t>(y * m_w + x)], src);
            }
        }
    }
    // Every sample counts as inside, so `paint` alone decides the result, its alpha included.
    void Fill(const std::function<Rgba(float, float)>& paint) {
        Shape([](float, float) { return true; }, paint);
    }

    bool Write(const std::string& path) const {
        FILE* file = std::fopen(path.c_str(), "wb");
        if (file == nullptr) return false;
        png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        png_infop info = png_create_info_struct(png);
        // libpng reports an error by jumping back to this point, so it has to be set before the
        // first call that writes. The branch then releases the PNG structures and the file.
        if (setjmp(png_jmpbuf(png)) != 0) {
            png_destroy_write_struct(&png, &info);
            std::fclose(file);
            return false;
        }
        png_init_io(png, file);
        png_set_IHDR(png, info, static_cast<png_uint_32>(m_w), static_cast<png_uint_32>(m_h), 8,
                     PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                     PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        std::vector<unsigned char> row(static_cast<size_t>(m_w) * 4);
        for (int y = 0; y < m_h; ++y) {
            for (int x = 0; x < m_w; ++x) {
                const Rgba& p = m_pixels[static_cast<size_t>(y * m_w + x)];
                const float c[4] = {p.r, p.g, p.b, p.a};
                for (int k = 0; k < 4; ++k) {
                    // Clamped first, because a value outside 0 to 1 would wrap around in a byte.
                    // 0.5 becomes 127.5 and rounds to 128.
                    row[static_cast<size_t>(x * 4 + k)] =
                        static_cast<unsigned char>(std::lround(std::clamp(c[k], 0.0f, 1.0f) * 255));
                }
            }
            png_write_row(png, row.data());
        }
        png_write_end(png, nullptr);
        png_destroy_write_struct(&png, &info);
        std::fclose(file);
        return true;
    }

    int Width() const { return m_w; }
    int Height() const { return m_h; }

private:
    // Standard "over" blending on unpremultiplied colours: each is weighted by its alpha and the
    // sum is divided by the new alpha. White at 0.5 over opaque black gives alpha 0.5 + 1 * 0.5 =
    // 1 and a grey of 0.5.
    static void Over(Rgba& dst, const Rgba& src) {
        const float a = src.a + dst.a * (1 - src.a);
        // Nothing visible on either side; dividing by this alpha would not give a colour.
        if (a <= 0) {
            dst = Rgba{0, 0, 0, 0};
            return;
        }
        dst.r = (src.r * src.a + dst.r * dst.a * (1 - src.a)) / a;
        dst.g = (src.g * src.a + dst.g * dst.a * (1 - src.a)) / a;
        dst.b = (src.b * src.a + dst.b * dst.a * (1 - src.a)) / a;
        dst.a = a;
    }

    int m_w;
    int m_h;
    std::vector<Rgba> m_pixels;
};

// Linear in all four components. The clamp on `t` holds the end colours beyond either end of a
// gradient.
Rgba Mix(Rgba a, Rgba b, float t) {
    t = std::clamp(t, 0.0f, 1.0f);
    return Rgba{a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t, a.a + (b.a - a.a) * t};
}

// Measures the distance to the nearest point of the rectangle shrunk by `radius`, which rounds
// only the corners. With radius 6 at the origin, (2, 2) is inside, as 16 + 16 is at most 36, while
// (1, 1) is outside with 25 + 25. The radius may not exceed half of either side, since std::clamp
// needs its bounds in order.
std::function<bool(float, float)> RoundRect(float x0, float y0, float x1, float y1, float radius) {
    return [=](float x, float y) {
        if (x < x0 || x > x1 || y < y0 || y > y1) return false;
        const float cx = std::clamp(x, x0 + radius, x1 - radius);
        const float cy = std::clamp(y, y0 + radius, y1 - radius);
        return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= radius * radius;
    };
}

// A thick line with round ends, `half` being half its width. `t` is the nearest position along the
// line, clamped to its ends: for (3, 5.5) to (8, 5.5), the point (9, 5.5) gives 1.2, becomes 1 and
// lies at distance 1. The end points must differ, as their squared distance is the divisor.
std::function<bool(float, float)> Segment(float ax, float ay, float bx, float by, float half) {
    return [=](float x, float y) {
        const float dx = bx - ax, dy = by - ay;
        const float t = std::clamp(((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy), 0.0f, 1.0f);
        const float px = ax + t * dx - x, py = ay + t * dy - y;
        return px * px + py * py <= half * half;
    };
}

// The gradient is measured from the top of the canvas, not of the shape. A shape that starts at 6
// on a height of 22 begins about 27 percent of the way down.
std::function<Rgba(float, float)> Vertical(Rgba top, Rgba bottom, float height) {
    return [=](float, float y) { return Mix(top, bottom, y / height); };
}

std::function<Rgba(float, float)> Solid(Rgba c) {
    return [=](float, float) { return c; };
}

// The shared palette, as fractions of 255: 0.043 is written as 11. kEdge is white at low alpha, so
// it lightens whatever lies beneath it.
const Rgba kNight{0.043f, 0.055f, 0.086f, 1};
const Rgba kDusk{0.086f, 0.110f, 0.165f, 1};
const Rgba kAccent{0.0f, 0.682f, 1.0f, 1};
const Rgba kAccentDeep{0.0f, 0.42f, 0.75f, 1};
const Rgba kEdge{1, 1, 1, 0.12f};

// A window: dark gradient, a lighter title band, a thin border.
void Window(Canvas& c, float titleHeight, bool landscape) {
    // Painting order matters from here on: body, title band, scenery, and the edge last so that
    // nothing covers it.
    const float w = static_cast<float>(c.Width()), h = static_cast<float>(c.Height());
    c.Shape(RoundRect(0, 0, w, h, 6), Vertical(kDusk, kNight, h));
    c.Shape(RoundRect(0, 0, w, titleHeight, 6), Vertical(Rgba{0.13f, 0.16f, 0.24f, 1}, kDusk, titleHeight));
    // In the 468-pixel window the ridge line lies around y = 257, and the two sine terms move it
    // by at most 65, so it stays between about 192 and 322.
    if (landscape) {
        // Ridges of the game's world behind the options panel.
        c.Shape(
            [=](float x, float y) { return y > h * 0.55f + 40 * std::sin(x / 70) + 25 * std::sin(x / 23); },
            Vertical(Rgba{0.07f, 0.10f, 0.17f, 0.9f}, Rgba{0.03f, 0.04f, 0.07f, 1}, h));
        // Darkens the left 230 columns below the title band; the glow that follows is centred on
        // them, at x = 115.
        c.Shape([=](float x, float y) { return x < 230 && y > titleHeight; },
                Solid(Rgba{0.0f, 0.0f, 0.0f, 0.25f}));
        c.Shape(
            [=](float x, float y) {
                const float dx = x - 115, dy = y - 220;
                return dx * dx + dy * dy < 70 * 70;
            },
            [=](float x, float y) {
                // 0 at the centre and 1 at the rim, so the glow fades from alpha 0.35 to nothing.
                const float d = std::sqrt((x - 115) * (x - 115) + (y - 220) * (y - 220)) / 70;
                return Rgba{0.0f, 0.55f, 0.9f, 0.35f * (1 - d)};
            });
    }
    c.Shape([=](float x, float y) { return x < 1 || y < 1 || x > w - 1 || y > h - 1; }, Solid(kEdge));
}

void Button(Canvas& c, Rgba top, Rgba bottom, float border) {
    const float w = static_cast<float>(c.Width()), h = static_cast<float>(c.Height());
    // The border colour fills the whole shape and the opaque face then covers all but a ring one
    // pixel wide. The inner radius is smaller by that same pixel, which keeps the ring even around
    // the corners.
    c.Shape(RoundRect(0, 0, w, h, 4), Solid(Rgba{1, 1, 1, border}));
    c.Shape(RoundRect(1, 1, w - 1, h - 1, 3), Vertical(top, bottom, h));
}

// The full bar uses the same 6-pixel inset as the track of the empty one, so the two line up when
// laid over each other. Its margin stays transparent.
void Bar(Canvas& c, bool full) {
    const float w = static_cast<float>(c.Width()), h = static_cast<float>(c.Height());
    if (!full) {
        c.Shape(RoundRect(0, 0, w, h, 5), Solid(Rgba{0, 0, 0, 0.45f}));
        c.Shape(RoundRect(6, 6, w - 6, h - 6, 3), Solid(Rgba{1, 1, 1, 0.08f}));
    } else {
        c.Shape(RoundRect(6, 6, w - 6, h - 6, 3), Vertical(Rgba{0.35f, 0.85f, 1, 1}, kAccentDeep, h));
    }
}

bool Save(const std::string& folder, const char* name, const Canvas& c) {
    const std::string path = folder + "/" + name;
    if (!c.Write(path)) {
        std::fprintf(stderr, "skinmaker: cannot write %s\n", path.c_str());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: skinmaker <folder>\n");
        return 2;
    }
    const std::string out = argv[1];
    // Gathers the results with &=, which still evaluates its right side after a failure, so one
    // unwritable picture does not keep the others from being made.
    bool ok = true;

    Canvas small(408, 108);
    Window(small, 30, false);
    ok &= Save(out, "bg_small_window.png", small);

    Canvas large(738, 468);
    Window(large, 30, true);
    ok &= Save(out, "krennoth_background.png", large);

    Canvas logo(200, 60);
    logo.Shape(RoundRect(0, 10, 40, 50, 8), Vertical(kAccent, kAccentDeep, 60));
    // Two strokes that meet at (20, 20) and form a peak on the 40 by 40 tile.
    logo.Shape(Segment(10, 40, 20, 20, 3), Solid(Rgba{1, 1, 1, 1}));
    logo.Shape(Segment(20, 20, 30, 40, 3), Solid(Rgba{1, 1, 1, 1}));
    ok &= Save(out, "img_qmchlogo.png", logo);

    Canvas line(440, 1);
    // Brightest in the middle, at x = 220, and fading to nothing towards both ends.
    line.Fill([](float x, float) { return Rgba{1, 1, 1, 0.25f * (1 - std::fabs(x - 220) / 220)}; });
    ok &= Save(out, "img_line_h.png", line);

    Canvas deny(11, 11);
    // A radius of about 5.48 just fits the 11-pixel canvas around its centre at 5.5.
    deny.Shape([](float x, float y) { return (x - 5.5f) * (x - 5.5f) + (y - 5.5f) * (y - 5.5f) < 30; },
               Solid(Rgba{1, 0.047f, 0.047f, 1}));
    deny.Shape(Segment(3, 5.5f, 8, 5.5f, 1), Solid(Rgba{1, 1, 1, 1}));
    ok &= Save(out, "img_deny.png", deny);

    Canvas box(20, 20);
    box.Shape(RoundRect(1, 1, 19, 19, 3), Solid(Rgba{1, 1, 1, 0.55f}));
    // Covers all but a one-pixel ring of the light shape beneath, as Button does.
    box.Shape(RoundRect(2, 2, 18, 18, 2), Solid(kNight));
    ok &= Save(out, "btn_chk_box.png", box);

    Canvas mark(20, 20);
    // Drawn on a canvas of the same size as the box, so the mark can be laid over it without an
    // offset.
    mark.Shape(Segment(5, 10, 9, 14, 1.4f), Solid(kAccent));
    mark.Shape(Segment(9, 14, 15, 6, 1.4f), Solid(kAccent));
    ok &= Save(out, "btn_chk_mark.png", mark);

    // In both widths the border is strongest for hover and weakest for down, with normal in
    // between.
    const struct {
        const char* name;
        int w;
        int h;
        Rgba top;
        Rgba bottom;
        float border;
    } buttons[] = {
        {"btn_long_normal.png", 165, 36, Rgba{0.0f, 0.6f, 0.95f, 1}, kAccentDeep, 0.25f},
        {"btn_long_hover.png", 165, 36, Rgba{0.3f, 0.8f, 1, 1}, Rgba{0.0f, 0.55f, 0.9f, 1}, 0.4f},
        {"btn_long_down.png", 165, 36, kAccentDeep, Rgba{0.0f, 0.3f, 0.55f, 1}, 0.2f},
        {"btn_small_normal.png", 92, 36, Rgba{0.16f, 0.19f, 0.27f, 1}, Rgba{0.10f, 0.12f, 0.18f, 1}, 0.2f},
        {"btn_small_hover.png", 92, 36, Rgba{0.22f, 0.26f, 0.36f, 1}, Rgba{0.14f, 0.17f, 0.25f, 1}, 0.35f},
        {"btn_small_down.png", 92, 36, Rgba{0.08f, 0.10f, 0.15f, 1}, Rgba{0.12f, 0.14f, 0.21f, 1}, 0.15f},
    };
    for (const auto& b : buttons) {
        Canvas c(b.w, b.h);
        Button(c, b.top, b.bottom, b.border);
        ok &= Save(out, b.name, c);
    }

    const struct {
        const char* name;
        float alpha;
    } states[] = {{"normal", 0.55f}, {"hover", 0.9f}, {"down", 0.4f}};
    for (const auto& s : states) {
        Canvas close(21, 19);
        // The hover background goes down first, so the strokes stay on top of it.
        if (std::string(s.name) == "hover")
            close.Shape(RoundRect(0, 0, 21, 19, 3), Solid(Rgba{0.8f, 0.1f, 0.1f, 0.8f}));
        // The two diagonals cross at (10.5, 9.5), the exact centre of the 21 by 19 canvas.
        close.Shape(Segment(6, 5, 15, 14, 1), Solid(Rgba{1, 1, 1, s.alpha}));
        close.Shape(Segment(15, 5, 6, 14, 1), Solid(Rgba{1, 1, 1, s.alpha}));
        ok &= Save(out, (std::string("btn_close_") + s.name + ".png").c_str(), close);
        Canvas minimize(21, 19);
        if (std::string(s.name) == "hover")
            minimize.Shape(RoundRect(0, 0, 21, 19, 3), Solid(Rgba{1, 1, 1, 0.15f}));
        minimize.Shape(Segment(6, 13, 15, 13, 1), Solid(Rgba{1, 1, 1, s.alpha}));
        ok &= Save(out, (std::string("btn_min_") + s.name + ".png").c_str(), minimize);
    }

    Canvas smallEmpty(362, 22), smallFull(362, 22), largeEmpty(451, 22), largeFull(451, 22);
    Bar(smallEmpty, false);
    Bar(smallFull, true);
    Bar(largeEmpty, false);
    Bar(largeFull, true);
    ok &= Save(out, "bar_small_empty.png", smallEmpty);
    ok &= Save(out, "bar_small_full.png", smallFull);
    ok &= Save(out, "bar_large_empty.png", largeEmpty);
    ok &= Save(out, "bar_large_full.png", largeFull);

    Canvas lead(60, 28);
    // A strip centred on y = 14 whose alpha climbs from 0 at the left to 0.7 at the right.
    lead.Shape([](float, float y) { return y > 9 && y < 19; },
               [](float x, float) {
                   return Rgba{1, 1, 1, 0.7f * x / 60};
               });
    // The glow ends the strip: its centre lies on the strip's middle line, and its radius of 6
    // just reaches the right edge at 60.
    lead.Shape([](float x, float y) { return (x - 54) * (x - 54) + (y - 14) * (y - 14) < 36; },
               [](float x, float y) {
                   const float d = std::sqrt((x - 54) * (x - 54) + (y - 14) * (y - 14)) / 6;
                   return Rgba{0.8f, 0.95f, 1, 1 - d};
               });
    ok &= Save(out, "bar_lead.png", lead);

    Canvas shade(500, 21);
    // Two falloffs multiplied together, giving 0.35 at the centre (250, 10.5) and fading to 0 at
    // all four edges.
    shade.Fill([](float x, float y) {
        return Rgba{0.6f, 0.05f, 0.05f,
                    0.35f * (1 - std::fabs(x - 250) / 250) * (1 - std::fabs(y - 10.5f) / 10.5f)};
    });
    ok &= Save(out, "img_error_shade.png", shade);

    Canvas link(11, 10);
    // The shaft of an arrow to the upper right; the next two strokes meet its tip at (9, 1) and
    // form the head.
    link.Shape(Segment(2, 8, 9, 1, 0.9f), Solid(kAccent));
    link.Shape(Segment(4, 1, 9, 1, 0.9f), Solid(kAccent));
    link.Shape(Segment(9, 1, 9, 6, 0.9f), Solid(kAccent));
    ok &= Save(out, "img_link.png", link);

    Canvas border(440, 120);
    // A square-cornered frame one pixel wide; the inside stays transparent.
    border.Shape([](float x, float y) { return x < 1 || y < 1 || x > 439 || y > 119; },
                 Solid(Rgba{1, 1, 1, 0.2f}));
    ok &= Save(out, "img_uninstall_border.png", border);

    return ok ? 0 : 1;
}
