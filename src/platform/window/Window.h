// The program's top-level window: an undecorated ARGB window on the X display, or an offscreen stand-in
// with the same operations for runs without a display.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace platform::window {

enum class EventType {
    Close,      // the window manager's close request
    KeyReturn,  // Return or keypad Enter
    KeyOther,
    PointerMove,   // x, y in the window
    LeftDown,      // left button, x, y in the window
    LeftUp,        // left button, x, y in the window
    PointerLeave,  // the pointer left the window
    CaptureLost,   // another client took the pointer while we held it
    Restored,      // mapped again after being minimised
    Redraw,        // the window's content must be presented again
};

struct Event {
    EventType type = EventType::Redraw;
    int x = 0;
    int y = 0;
};

struct Geometry {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

struct WindowSpec {
    std::string title;      // UTF-8
    std::string className;  // WM_CLASS name and class
    Geometry geometry;
    // The icon as the window manager takes it: width, height, then width*height ARGB pixels.
    std::vector<uint32_t> icon;
};

class AppWindow {
public:
    virtual ~AppWindow() = default;
    virtual int ScreenWidth() const = 0;
    virtual int ScreenHeight() const = 0;
    // The window's place on the screen and its size.
    virtual Geometry GetGeometry() = 0;
    // Resizes (and moves, when asked) the window, then shows it on top.
    virtual void Show(const Geometry& geometry, bool move) = 0;
    virtual void Hide() = 0;
    virtual bool IsShown() const = 0;
    virtual void Move(int x, int y) = 0;
    virtual void Minimize() = 0;
    virtual bool IsMinimized() = 0;
    // Pointer capture: every pointer event comes to this window until Release.
    virtual void Capture() = 0;
    virtual void ReleaseCapture() = 0;
    // The pointer's position on the screen; false when unknown.
    virtual bool GetCursor(int& x, int& y) = 0;
    // Shows a frame of premultiplied BGRA pixels (rows top first) at the window's top left.
    virtual void Present(const uint8_t* pixels, int width, int height, size_t stride) = 0;
    // Waits up to timeoutMs (0: only looks) for the next event; false when none came.
    virtual bool NextEvent(Event& event, int timeoutMs) = 0;
    // The display's id of the window (0 offscreen), for tests that drive it from outside.
    virtual uint64_t NativeId() const = 0;
};

enum class OpenResult {
    Ok,
    NoDisplay,     // no display could be opened, or it has no usable visual
    CreateFailed,  // the display refused the window
};

// A window on the display named by $DISPLAY, created hidden. Null with the reason when it cannot be made.
std::unique_ptr<AppWindow> CreateDisplayWindow(const WindowSpec& request, OpenResult& result);

// The offscreen stand-in: keeps the last frame, takes events from a queue the caller fills.
class OffscreenWindow : public AppWindow {
public:
    OffscreenWindow(const WindowSpec& request, int screenWidth, int screenHeight);

    int ScreenWidth() const override { return m_screenWidth; }
    int ScreenHeight() const override { return m_screenHeight; }
    Geometry GetGeometry() override { return m_geometry; }
    void Show(const Geometry& geometry, bool move) override;
    void Hide() override { m_shown = false; }
    bool IsShown() const override { return m_shown; }
    void Move(int x, int y) override;
    void Minimize() override { m_minimized = true; }
    bool IsMinimized() override { return m_minimized; }
    void Capture() override { m_captured = true; }
    void ReleaseCapture() override { m_captured = false; }
    bool GetCursor(int& x, int& y) override;
    void Present(const uint8_t* pixels, int width, int height, size_t stride) override;
    bool NextEvent(Event& event, int timeoutMs) override;
    uint64_t NativeId() const override { return 0; }

    // Test controls.
    void Push(const Event& event) { m_events.push_back(event); }
    void SetCursor(int x, int y) {
        m_cursorX = x;
        m_cursorY = y;
    }
    bool IsCaptured() const { return m_captured; }
    const std::string& Title() const { return m_title; }
    // The last frame, tightly packed BGRA rows.
    const std::vector<uint8_t>& Frame() const { return m_frame; }
    int FrameWidth() const { return m_frameWidth; }
    int FrameHeight() const { return m_frameHeight; }
    int PresentCount() const { return m_presents; }

private:
    std::string m_title;
    int m_screenWidth;
    int m_screenHeight;
    Geometry m_geometry;
    bool m_shown = false;
    bool m_minimized = false;
    bool m_captured = false;
    int m_cursorX = 0;
    int m_cursorY = 0;
    std::deque<Event> m_events;
    std::vector<uint8_t> m_frame;
    int m_frameWidth = 0;
    int m_frameHeight = 0;
    int m_presents = 0;
};

}  // namespace platform::window
