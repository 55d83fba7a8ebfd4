// For tests: a virtual X display of our own, synthetic input through XTEST, and window contents read back.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform::window {

// A virtual display started on a free display number, stopped (and collected) with the object.
class VirtualDisplay {
public:
    // Starts one; Name() is empty when the server is missing or did not come up.
    VirtualDisplay(int width, int height);
    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;
    const std::string& Name() const { return m_name; }

private:
    std::string m_name;
    int m_pid = 0;
};

// A client connection of the test to a display.
class DisplayClient {
public:
    explicit DisplayClient(const std::string& name);
    ~DisplayClient();
    DisplayClient(const DisplayClient&) = delete;
    DisplayClient& operator=(const DisplayClient&) = delete;
    bool IsOpen() const { return m_display != nullptr; }

    // The first mapped top-level window whose WM_CLASS class is `className`; 0 when none.
    uint64_t FindWindow(const std::string& className);
    bool IsMapped(uint64_t window);
    // Place on the screen and size; false when the window is gone.
    bool GetGeometry(uint64_t window, int& x, int& y, int& width, int& height);
    int Depth(uint64_t window);
    // A text property (UTF-8 or Latin-1) of the window, or empty.
    std::string GetTextProperty(uint64_t window, const std::string& property);
    // The WM_CLASS class.
    std::string GetClass(uint64_t window);
    // Number of values of a format-32 property; 0 when absent.
    size_t PropertyLength(uint64_t window, const std::string& property);
    // The window's pixels as BGRA bytes (alpha as the window's visual keeps it), rows top first.
    bool Grab(uint64_t window, int& width, int& height, std::vector<uint8_t>& bgra);

    // Synthetic input, as if from the real devices.
    void MovePointer(int screenX, int screenY);
    void PressButton();
    void ReleaseButton();
    void PressKey(const std::string& keyName);  // "Return", "Escape", "a", ...
    // Asks the window manager's way to close the window (WM_DELETE_WINDOW).
    void RequestClose(uint64_t window);
    void Sync();

private:
    void* m_display = nullptr;
};

// A program started without a shell on a display, in a process group of its own, with DISPLAY and the given
// "NAME=value" entries in its environment; the whole group is killed and the program collected with the
// object.
class DisplayProgram {
public:
    DisplayProgram(const std::string& path, const std::string& display,
                   const std::vector<std::string>& environment);
    ~DisplayProgram();
    DisplayProgram(const DisplayProgram&) = delete;
    DisplayProgram& operator=(const DisplayProgram&) = delete;
    bool Started() const { return m_pid > 0; }
    // False once the program has ended.
    bool IsRunning();

private:
    int m_pid = 0;
};

// The smallest client: opens the display named by DISPLAY, maps a small window of WM_CLASS `className`,
// waits for its MapNotify and then until it is killed. 1 when the display does not open.
int RunMappedWindowClient(const std::string& className);

}  // namespace platform::window
