// The program's window on an X display: an undecorated window with a 32-bit ARGB visual where the server
// has one, its frames put with XPutImage, and its events read in a poll() loop.
#include "platform/window/Window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <X11/keysym.h>
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

namespace platform::window {

namespace {

// X errors arrive through a process-wide handler; creation checks for one after a round trip.
std::mutex g_errorLock;
// Written by RecordError and reset by Create, which holds g_errorLock for as long as the handler
// is installed.
int g_lastError = 0;

// Replaces Xlib's default handler, which ends the program. Xlib ignores the returned value, so the
// code is left in g_lastError for Create to read.
int RecordError(Display*, XErrorEvent* error) {
    g_lastError = error->error_code;
    return 0;
}

// Chooses what the server sends, so an event type that Translate handles needs its mask here.
// ClientMessage is the exception, as it arrives without one.
constexpr long EVENT_MASK = ExposureMask | KeyPressMask | ButtonPressMask | ButtonReleaseMask |
                            PointerMotionMask | LeaveWindowMask | StructureNotifyMask | FocusChangeMask;

// Owns one display connection and what is created on it. Requests are queued by Xlib, so methods
// that change the window end with XFlush to take effect without waiting for the event loop.
// NextEvent pulls raw events and Translate turns them into the program's own, using m_deleteAtom
// and m_captured to tell them apart.
class DisplayWindow : public AppWindow {
public:
    // Takes over the display: the destructor closes it, even when Create failed.
    DisplayWindow(Display* display, const XVisualInfo& visual) : m_display(display), m_visual(visual) {}
    ~DisplayWindow() override {
        if (m_image != nullptr) {
            // The pixels belong to m_buffer, and XDestroyImage would free them too, so the pointer
            // is cleared first.
            m_image->data = nullptr;
            XDestroyImage(m_image);
        }
        if (m_gc != nullptr) XFreeGC(m_display, m_gc);
        if (m_window != 0) XDestroyWindow(m_display, m_window);
        if (m_cursor != 0) XFreeCursor(m_display, m_cursor);
        if (m_colormap != 0) XFreeColormap(m_display, m_colormap);
        // Last, because the calls above still need the connection.
        XCloseDisplay(m_display);
    }

    // Call once, before the other methods. Window ids are chosen on the client side, so a nonzero
    // id does not prove that the server accepted the window; errors come back later. They are
    // collected by RecordError, and the answer is true only if none was recorded.
    bool Create(const WindowSpec& request) {
        // The error handler is shared by the whole process. Without the lock, two creations could
        // mix up their errors or restore the wrong handler.
        std::lock_guard<std::mutex> lock(g_errorLock);
        XErrorHandler previous = XSetErrorHandler(&RecordError);
        g_lastError = 0;
        const int screen = DefaultScreen(m_display);
        const ::Window root = RootWindow(m_display, screen);
        m_colormap = XCreateColormap(m_display, root, m_visual.visual, AllocNone);
        XSetWindowAttributes attributes{};
        // A window whose visual differs from its parent's needs its own colormap and an explicit
        // border pixel; with the inherited ones the server answers BadMatch.
        attributes.colormap = m_colormap;
        attributes.background_pixel = 0;
        attributes.border_pixel = 0;
        attributes.event_mask = EVENT_MASK;
        const Geometry& g = request.geometry;
        // X refuses a width or height of zero, so sizes below 1 become 1.
        m_window = XCreateWindow(m_display, root, g.x, g.y, static_cast<unsigned>(g.width > 0 ? g.width : 1),
                                 static_cast<unsigned>(g.height > 0 ? g.height : 1), 0, m_visual.depth,
                                 InputOutput, m_visual.visual,
                                 CWColormap | CWBackPixel | CWBorderPixel | CWEventMask, &attributes);
        if (m_window != 0) {
            SetHints(request);
            m_gc = XCreateGC(m_display, m_window, 0, nullptr);
        }
        // Waits until the server has handled everything sent so far, so that errors arrive while
        // RecordError is still installed.
        XSync(m_display, False);
        const bool failed = m_window == 0 || g_lastError != 0;
        XSetErrorHandler(previous);
        // The starting value for GetGeometry, which falls back on it when the server cannot be
        // asked.
        m_geometry = g;
        return !failed;
    }

    int ScreenWidth() const override { return DisplayWidth(m_display, DefaultScreen(m_display)); }
    int ScreenHeight() const override { return DisplayHeight(m_display, DefaultScreen(m_display)); }

    Geometry GetGeometry() override {
        XWindowAttributes attributes{};
        if (XGetWindowAttributes(m_display, m_window, &attributes) != 0) {
            int x = 0;
            int y = 0;
            ::Window child = 0;
            // The attributes give a position relative to the parent, which may be a window
            // manager's frame. Translating the window's own corner (0, 0) to the root gives screen
            // coordinates.
            XTranslateCoordinates(m_display, m_window, attributes.root, 0, 0, &x, &y, &child);
            m_geometry = {x, y, attributes.width, attributes.height};
        }
        return m_geometry;
    }

    // With move false just the size is sent, which leaves the window where it, or the window
    // manager, last put it.
    void Show(const Geometry& geometry, bool move) override {
        if (move) {
            XMoveResizeWindow(m_display, m_window, geometry.x, geometry.y, Dimension(geometry.width),
                              Dimension(geometry.height));
        } else {
            XResizeWindow(m_display, m_window, Dimension(geometry.width), Dimension(geometry.height));
        }
        XMapRaised(m_display, m_window);
        XFlush(m_display);
        // Records what was asked for, not what the server reports: IsShown stays true while the
        // window is minimized.
        m_shown = true;
    }

    void Hide() override {
        XUnmapWindow(m_display, m_window);
        XFlush(m_display);
        m_shown = false;
    }

    bool IsShown() const override { return m_shown; }

    void Move(int x, int y) override {
        XMoveWindow(m_display, m_window, x, y);
        XFlush(m_display);
    }

    void Minimize() override {
        XIconifyWindow(m_display, m_window, DefaultScreen(m_display));
        XFlush(m_display);
    }

    bool IsMinimized() override {
        // WM_STATE is kept on the window by the window manager. Until it exists, the query yields
        // no usable data and the window counts as not minimized.
        const Atom wmState = XInternAtom(m_display, "WM_STATE", False);
        Atom type = 0;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        bool iconic = false;
        if (XGetWindowProperty(m_display, m_window, wmState, 0, 2, False, wmState, &type, &format, &count,
                               &after, &data) == Success &&
            data != nullptr) {
            // Xlib hands out format-32 items as longs, even where a long has 64 bits, so the data
            // must not be read as 32-bit integers.
            if (format == 32 && count >= 1) iconic = reinterpret_cast<const long*>(data)[0] == IconicState;
            XFree(data);
        }
        return iconic;
    }

    void Capture() override {
        // With owner_events False, pointer events are reported relative to this window even
        // outside it, so a drag can go on past the edge with coordinates that are negative or
        // beyond its size.
        XGrabPointer(m_display, m_window, False, ButtonPressMask | ButtonReleaseMask | PointerMotionMask,
                     GrabModeAsync, GrabModeAsync, None, None, CurrentTime);
        XFlush(m_display);
        // Translate reads this to tell a lost capture from an ordinary grab notice.
        m_captured = true;
    }

    void ReleaseCapture() override {
        XUngrabPointer(m_display, CurrentTime);
        XFlush(m_display);
        m_captured = false;
    }

    bool GetCursor(int& x, int& y) override {
        ::Window root = 0;
        ::Window child = 0;
        int windowX = 0;
        int windowY = 0;
        unsigned int mask = 0;
        // x and y receive root coordinates, unlike those in pointer events, which are relative to
        // the window. The answer is false when the pointer is on another screen.
        return XQueryPointer(m_display, m_window, &root, &child, &x, &y, &windowX, &windowY, &mask) != 0;
    }

    // Copies the frame into m_buffer without row padding, then sends it. pixels must hold height
    // rows, stride bytes apart, with at least width * 4 bytes in each. The caller may reuse them
    // after the return.
    void Present(const uint8_t* pixels, int width, int height, size_t stride) override {
        if (width <= 0 || height <= 0 || m_gc == nullptr) return;
        // For a width of 100 a row is 400 bytes; with a stride of 416, the last 16 bytes of each
        // source row are left out.
        const size_t row = static_cast<size_t>(width) * 4;
        m_buffer.resize(row * static_cast<size_t>(height));
        for (int y = 0; y < height; ++y) {
            std::memcpy(m_buffer.data() + row * static_cast<size_t>(y),
                        pixels + stride * static_cast<size_t>(y), row);
        }
        // The image header is kept between frames and rebuilt when the size changes. If that
        // fails, m_image stays null and the next frame tries again.
        if (m_image == nullptr || m_image->width != width || m_image->height != height) {
            if (m_image != nullptr) {
                m_image->data = nullptr;
                XDestroyImage(m_image);
            }
            m_image =
                XCreateImage(m_display, m_visual.visual, static_cast<unsigned>(m_visual.depth), ZPixmap, 0,
                             nullptr, Dimension(width), Dimension(height), 32, static_cast<int>(row));
            if (m_image == nullptr) return;
        }
        // Set for each frame, since the resize above may have moved the buffer.
        m_image->data = reinterpret_cast<char*>(m_buffer.data());
        XPutImage(m_display, m_window, m_gc, m_image, 0, 0, 0, 0, Dimension(width), Dimension(height));
        XFlush(m_display);
    }

    // Gives the first event that Translate accepts, or false at the deadline or when the
    // connection fails. The deadline is fixed once, so ignored events and signals do not lengthen
    // the wait. A timeout of 0 looks through what is already pending and returns.
    bool NextEvent(Event& event, int timeoutMs) override {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            // Must come before poll: Xlib may already have read events into its own queue, where
            // poll on the socket cannot see them. XPending also flushes requests still waiting to
            // be sent.
            while (XPending(m_display) > 0) {
                XEvent raw{};
                XNextEvent(m_display, &raw);
                if (Translate(raw, event)) return true;
            }
            // Rounded up: a wait cut short by rounding would come back for the last part again and again.
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd descriptor{ConnectionNumber(m_display), POLLIN, 0};
            const int ready = poll(&descriptor, 1, static_cast<int>(left.count()));
            // A signal is no failure; the loop goes round and waits for the time that remains. A
            // poll that times out also goes round, giving the queue one last look.
            if (ready < 0 && errno != EINTR) return false;
            if (ready > 0 && (descriptor.revents & (POLLHUP | POLLERR)) != 0) return false;
        }
    }

    uint64_t NativeId() const override { return m_window; }

private:
    static unsigned Dimension(int value) { return static_cast<unsigned>(value > 0 ? value : 1); }

    // Runs inside Create, before the window is first mapped, so a window manager finds the
    // properties when it takes the window over. Errors here make Create fail.
    void SetHints(const WindowSpec& request) {
        // No decorations: the skin draws its own frame and buttons.
        const Atom motif = XInternAtom(m_display, "_MOTIF_WM_HINTS", False);
        const long hints[5] = {2, 0, 0, 0, 0};
        XChangeProperty(m_display, m_window, motif, motif, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(hints), 5);
        XClassHint classHint{};
        // XClassHint wants writable strings, hence the local copy. It has to live until
        // XSetClassHint returns.
        std::string name = request.className;
        classHint.res_name = name.data();
        classHint.res_class = name.data();
        XSetClassHint(m_display, m_window, &classHint);
        const Atom utf8 = XInternAtom(m_display, "UTF8_STRING", False);
        const Atom netName = XInternAtom(m_display, "_NET_WM_NAME", False);
        XChangeProperty(m_display, m_window, netName, utf8, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(request.title.data()),
                        static_cast<int>(request.title.size()));
        // The older WM_NAME property, for window managers that do not read _NET_WM_NAME.
        XStoreName(m_display, m_window, request.title.c_str());
        // The property starts with a width and a height, so fewer than two numbers cannot be an
        // icon.
        if (request.icon.size() >= 2) {
            // Format-32 properties are longs on the client side.
            std::vector<long> icon(request.icon.begin(), request.icon.end());
            const Atom netIcon = XInternAtom(m_display, "_NET_WM_ICON", False);
            XChangeProperty(m_display, m_window, netIcon, XA_CARDINAL, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(icon.data()),
                            static_cast<int>(icon.size()));
        }
        m_deleteAtom = XInternAtom(m_display, "WM_DELETE_WINDOW", False);
        // Having announced this protocol, the program gets a ClientMessage when the user closes
        // the window, instead of having its connection cut.
        XSetWMProtocols(m_display, m_window, &m_deleteAtom, 1);
        m_cursor = XCreateFontCursor(m_display, XC_left_ptr);
        XDefineCursor(m_display, m_window, m_cursor);
    }

    // Answers false for events the program does not need, leaving event untouched; NextEvent then
    // goes on to the next one.
    bool Translate(const XEvent& raw, Event& event) {
        switch (raw.type) {
            case ClientMessage:
                if (static_cast<Atom>(raw.xclient.data.l[0]) != m_deleteAtom) return false;
                event = {EventType::Close, 0, 0};
                return true;
            case KeyPress: {
                // Copied because XLookupKeysym takes a non-const pointer. Index 0 looks up the key
                // without modifiers, so Shift+Return is still Return.
                XKeyEvent key = raw.xkey;
                const KeySym symbol = XLookupKeysym(&key, 0);
                event = {
                    symbol == XK_Return || symbol == XK_KP_Enter ? EventType::KeyReturn : EventType::KeyOther,
                    0, 0};
                return true;
            }
            case MotionNotify:
                event = {EventType::PointerMove, raw.xmotion.x, raw.xmotion.y};
                return true;
            case ButtonPress:
                if (raw.xbutton.button != Button1) return false;
                event = {EventType::LeftDown, raw.xbutton.x, raw.xbutton.y};
                return true;
            case ButtonRelease:
                if (raw.xbutton.button != Button1) return false;
                event = {EventType::LeftUp, raw.xbutton.x, raw.xbutton.y};
                return true;
            case LeaveNotify:
                // A grab notice during our capture is reported as its loss. Other crossings caused
                // by grabs are dropped, because the pointer did not really leave; just normal ones
                // become PointerLeave.
                if (raw.xcrossing.mode == NotifyGrab && m_captured) {
                    event = {EventType::CaptureLost, 0, 0};
                    return true;
                }
                if (raw.xcrossing.mode != NotifyNormal) return false;
                event = {EventType::PointerLeave, raw.xcrossing.x, raw.xcrossing.y};
                return true;
            case FocusOut:
                if (raw.xfocus.mode != NotifyGrab || !m_captured) return false;
                event = {EventType::CaptureLost, 0, 0};
                return true;
            case MapNotify:
                event = {EventType::Restored, 0, 0};
                return true;
            case Expose:
                // The server numbers a run of exposures downwards, and count tells how many
                // follow. Counts of 2, 1, 0 give a single Redraw, at the last.
                if (raw.xexpose.count != 0) return false;
                event = {EventType::Redraw, 0, 0};
                return true;
            default:
                return false;
        }
    }

    Display* m_display;
    XVisualInfo m_visual;
    Colormap m_colormap = 0;
    ::Window m_window = 0;
    GC m_gc = nullptr;
    Cursor m_cursor = 0;
    Atom m_deleteAtom = 0;
    XImage* m_image = nullptr;
    // Backs m_image->data, so it must not be resized between setting that pointer and XPutImage.
    std::vector<uint8_t> m_buffer;
    Geometry m_geometry;
    bool m_shown = false;
    bool m_captured = false;
};

}  // namespace

// result is set on every path, and null is returned unless it is Ok.
std::unique_ptr<AppWindow> CreateDisplayWindow(const WindowSpec& request, OpenResult& result) {
    static std::once_flag threads;
    // XInitThreads has to run before other Xlib calls, and once is enough for the process.
    std::call_once(threads, [] { XInitThreads(); });
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        result = OpenResult::NoDisplay;
        return nullptr;
    }
    XVisualInfo visual{};
    const int screen = DefaultScreen(display);
    if (XMatchVisualInfo(display, screen, 32, TrueColor, &visual) == 0) {
        // No alpha channel on this server: the frame shows over black, which premultiplied colour already is.
        if (XMatchVisualInfo(display, screen, 24, TrueColor, &visual) == 0) {
            // No DisplayWindow owns the connection yet, so it is closed by hand. After the
            // make_unique below, the destructor does it.
            XCloseDisplay(display);
            result = OpenResult::NoDisplay;
            return nullptr;
        }
    }
    auto window = std::make_unique<DisplayWindow>(display, visual);
    if (!window->Create(request)) {
        result = OpenResult::CreateFailed;
        return nullptr;
    }
    result = OpenResult::Ok;
    return window;
}

}  // namespace platform::window
