// The windowless stand-in of the program's window.
#include <cstring>
#include <thread>

#include "platform/window/Window.h"

namespace platform::window {

// Keeps a window's state in plain fields with no display behind it: placement calls change the
// stored geometry, Present keeps a packed copy of the frame, and NextEvent hands out what Push
// queued, oldest first.
OffscreenWindow::OffscreenWindow(const WindowSpec& request, int screenWidth, int screenHeight)
    : m_title(request.title),
      m_screenWidth(screenWidth),
      m_screenHeight(screenHeight),
      m_geometry(request.geometry) {}

// Without `move` the stored x and y stay. Showing also ends the minimised state.
void OffscreenWindow::Show(const Geometry& geometry, bool move) {
    if (move) {
        m_geometry = geometry;
    } else {
        m_geometry.width = geometry.width;
        m_geometry.height = geometry.height;
    }
    m_shown = true;
    m_minimized = false;
}

void OffscreenWindow::Move(int x, int y) {
    m_geometry.x = x;
    m_geometry.y = y;
}

bool OffscreenWindow::GetCursor(int& x, int& y) {
    x = m_cursorX;
    y = m_cursorY;
    return true;
}

void OffscreenWindow::Present(const uint8_t* pixels, int width, int height, size_t stride) {
    if (width <= 0 || height <= 0) return;
    const size_t row = static_cast<size_t>(width) * 4;
    m_frame.resize(row * static_cast<size_t>(height));
    // Rows are copied singly to drop padding: width 3 with stride 16 stores 12 bytes per row.
    for (int y = 0; y < height; ++y) {
        std::memcpy(m_frame.data() + row * static_cast<size_t>(y), pixels + stride * static_cast<size_t>(y),
                    row);
    }
    m_frameWidth = width;
    m_frameHeight = height;
    ++m_presents;
}

// The queue is not looked at again after the sleep, so events must be pushed before the call.
bool OffscreenWindow::NextEvent(Event& event, int timeoutMs) {
    if (m_events.empty()) {
        if (timeoutMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
        return false;
    }
    event = m_events.front();
    m_events.pop_front();
    return true;
}

}  // namespace platform::window
