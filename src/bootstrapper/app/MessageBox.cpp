// The message box window.
#include "bootstrapper/app/MessageBox.h"

#include <cstdio>

#include "bootstrapper/ui/draw/Bitmap.h"
#include "bootstrapper/ui/draw/Text.h"
#include "platform/window/Window.h"

namespace Bootstrapper {

namespace {

// Draws a fixed-size box into a bitmap once, then runs its own event loop until the user dismisses
// it. The text goes to standard error first, and if no window can be made the function returns
// right after that. The loop shows the same finished picture on every redraw, and the button is
// just a rectangle in it that mouse events are tested against.
constexpr int BOX_WIDTH = 380;
constexpr int BOX_HEIGHT = 150;
// Centred across the box: (380 - 80) / 2 = 150. It covers x 150 to 229 and y 108 to 135.
constexpr ui::Rect OK_BUTTON{150, 108, 80, 28};

// Clips to the bitmap pixel by pixel, so a rectangle reaching outside is cut off instead of
// writing past a row. It writes 32 bits per pixel. On a little-endian machine 0xFF2B2B30 is stored
// as 30 2B 2B FF: blue, green, red, alpha.
void FillRect(ui::Bitmap& target, const ui::Rect& rect, uint32_t bgra) {
    for (int y = static_cast<int>(rect.y); y < static_cast<int>(rect.y + rect.height); ++y) {
        if (y < 0 || y >= target.Height()) continue;
        auto* row = reinterpret_cast<uint32_t*>(target.Row(y));
        for (int x = static_cast<int>(rect.x); x < static_cast<int>(rect.x + rect.width); ++x) {
            if (x >= 0 && x < target.Width()) row[x] = bgra;
        }
    }
}

// The right and bottom edges are excluded, matching what FillRect paints: for the button, x 229 is
// inside and 230 is not.
bool Inside(const ui::Rect& rect, int px, int py) {
    const auto x = static_cast<float>(px);
    const auto y = static_cast<float>(py);
    return x >= rect.x && x < rect.x + rect.width && y >= rect.y && y < rect.y + rect.height;
}

}  // namespace

void ShowMessageBox(const std::string& caption, const std::string& text) {
    // Written before the window is tried, so the message gets out even when there is no display.
    std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
    platform::window::WindowSpec request;
    request.title = caption;
    request.className = "Veltrane Bootstrapper";
    request.geometry = {0, 0, BOX_WIDTH, BOX_HEIGHT};
    platform::window::OpenResult result = platform::window::OpenResult::Ok;
    std::unique_ptr<platform::window::AppWindow> window =
        platform::window::CreateDisplayWindow(request, result);
    if (!window) return;
    // Centred across and a third of the free height down. On a 1920 by 1080 screen this gives x
    // (1920 - 380) / 2 = 770 and y (1080 - 150) / 3 = 310.
    const platform::window::Geometry geometry{(window->ScreenWidth() - BOX_WIDTH) / 2,
                                              (window->ScreenHeight() - BOX_HEIGHT) / 3, BOX_WIDTH,
                                              BOX_HEIGHT};
    window->Show(geometry, true);

    ui::Bitmap frame(BOX_WIDTH, BOX_HEIGHT);
    FillRect(frame, {0, 0, BOX_WIDTH, BOX_HEIGHT}, 0xFF2B2B30);
    FillRect(frame, {0, 0, BOX_WIDTH, 2}, 0xFFC08A2E);
    const ui::Color white{1, 1, 1, 1};
    // The text area ends at y 18 + 80 = 98, which leaves 10 pixels above the button.
    ui::DrawLabelText(frame, text, ui::GetDefaultFace(), 13, white, {16, 18, BOX_WIDTH - 32, 80}, {});
    FillRect(frame, OK_BUTTON, 0xFF4A4A52);
    ui::LayoutFlags centred(4, false);
    centred[ui::LAYOUT_SINGLE_LINE] = true;
    centred[ui::LAYOUT_CENTERED] = true;
    centred[ui::LAYOUT_VCENTERED] = true;
    ui::DrawLabelText(frame, "OK", ui::GetDefaultFace(), 13, white, OK_BUTTON, centred);

    bool pressed = false;
    for (;;) {
        platform::window::Event event;
        // A wait that brings no event simply starts over, so the box never closes by itself.
        if (!window->NextEvent(event, 1000)) continue;
        using platform::window::EventType;
        if (event.type == EventType::Redraw || event.type == EventType::Restored) {
            window->Present(frame.Pixels().data(), frame.Width(), frame.Height(), frame.Stride());
        } else if (event.type == EventType::Close || event.type == EventType::KeyReturn) {
            return;
        } else if (event.type == EventType::LeftDown) {
            // A press elsewhere clears the flag, so dragging onto the button from outside doesn't
            // count as a click.
            pressed = Inside(OK_BUTTON, event.x, event.y);
        } else if (event.type == EventType::LeftUp) {
            // Closes only if press and release were both on the button; moving off it before
            // letting go cancels the click.
            if (pressed && Inside(OK_BUTTON, event.x, event.y)) return;
            pressed = false;
        }
    }
}

}  // namespace Bootstrapper
