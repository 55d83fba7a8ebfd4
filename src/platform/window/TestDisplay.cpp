// The test display, synthetic input and screen reads.
#include "platform/window/TestDisplay.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/process/Proc.h"

// Gives tests an X server of their own, programs running on it and a client that drives and
// inspects them. VirtualDisplay starts the server and publishes its name once a connection
// succeeds; that name then goes to DisplayClient and DisplayProgram. DisplayClient holds one Xlib
// connection, which must be open before its other methods are used, and its input calls end in
// Sync so the server has handled them on return. The server and program objects own their child
// processes and end them in their destructors, so the server object should outlive the others.
extern char** environ;

namespace platform::window {

namespace {

// The header stores the connection as void* and so needs no Xlib include; this restores the type.
Display* D(void* display) {
    return static_cast<Display*>(display);
}

// Either the socket or the lock file marks a number as taken. For 738 these are
// /tmp/.X11-unix/X738 and /tmp/.X738-lock.
bool SocketExists(int number) {
    struct stat info {};
    return stat(("/tmp/.X11-unix/X" + std::to_string(number)).c_str(), &info) == 0 ||
           stat(("/tmp/.X" + std::to_string(number) + "-lock").c_str(), &info) == 0;
}

}  // namespace

// Name and pid are set together, only after a probe connection has succeeded. On every other way
// out the name stays empty and the pid 0, which leaves the destructor nothing to stop.
VirtualDisplay::VirtualDisplay(int width, int height) {
    const std::optional<std::string> server = proc::FindProgram("Xvfb");
    if (!server) return;
    // Numbers by process id spread parallel tests apart; a taken number is skipped.
    for (int attempt = 0; attempt < 50; ++attempt) {
        // Gives numbers from 100 to 899. Process 1234 starts at 100 + 8638 % 800 = 738, then tries
        // 739 and so on.
        const int number = 100 + (getpid() * 7 + attempt) % 800;
        if (SocketExists(number)) continue;
        // -noreset keeps the server from resetting when its last client leaves, which the probe
        // below does at once.
        std::vector<std::string> words = {*server,
                                          ":" + std::to_string(number),
                                          "-screen",
                                          "0",
                                          std::to_string(width) + "x" + std::to_string(height) + "x24",
                                          "-nolisten",
                                          "tcp",
                                          "-noreset"};
        std::vector<char*> argv;
        for (std::string& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        const int spawned = posix_spawn(&pid, server->c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) return;
        const std::string name = ":" + std::to_string(number);
        // Up to 100 tries with 50 ms between them give the server about five seconds to accept
        // connections.
        for (int wait = 0; wait < 100; ++wait) {
            Display* probe = XOpenDisplay(name.c_str());
            if (probe != nullptr) {
                XCloseDisplay(probe);
                m_name = name;
                m_pid = pid;
                return;
            }
            int status = 0;
            // WNOHANG only looks. A server that has exited is collected here, and the outer loop
            // goes on to the next number.
            if (waitpid(pid, &status, WNOHANG) == pid) break;  // lost the number to another server
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // A server still running but not answering is stopped and collected before another number
        // is tried.
        if (kill(pid, 0) == 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
}

VirtualDisplay::~VirtualDisplay() {
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        waitpid(m_pid, nullptr, 0);
    }
}

DisplayClient::DisplayClient(const std::string& name) {
    m_display = XOpenDisplay(name.c_str());
}

DisplayClient::~DisplayClient() {
    if (m_display != nullptr) XCloseDisplay(D(m_display));
}

// Looks only at direct children of the root. XQueryTree lists them from bottom to top, so among
// several matches the lowest in the stack wins.
uint64_t DisplayClient::FindWindow(const std::string& className) {
    Display* display = D(m_display);
    ::Window root = DefaultRootWindow(display);
    ::Window parent = 0;
    ::Window* children = nullptr;
    unsigned int count = 0;
    uint64_t found = 0;
    if (XQueryTree(display, root, &root, &parent, &children, &count) == 0) return 0;
    for (unsigned int i = 0; i < count && found == 0; ++i) {
        if (GetClass(children[i]) == className && IsMapped(children[i])) found = children[i];
    }
    if (children != nullptr) XFree(children);
    return found;
}

// IsViewable is stricter than mapped: the window's ancestors must be mapped too.
bool DisplayClient::IsMapped(uint64_t window) {
    XWindowAttributes attributes{};
    return XGetWindowAttributes(D(m_display), window, &attributes) != 0 && attributes.map_state == IsViewable;
}

bool DisplayClient::GetGeometry(uint64_t window, int& x, int& y, int& width, int& height) {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(D(m_display), window, &attributes) == 0) return false;
    ::Window child = 0;
    // The attributes give a position relative to the parent, so the window's own origin is
    // translated to root coordinates instead.
    XTranslateCoordinates(D(m_display), window, attributes.root, 0, 0, &x, &y, &child);
    width = attributes.width;
    height = attributes.height;
    return true;
}

int DisplayClient::Depth(uint64_t window) {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(D(m_display), window, &attributes) == 0) return 0;
    return attributes.depth;
}

std::string DisplayClient::GetTextProperty(uint64_t window, const std::string& property) {
    Display* display = D(m_display);
    const Atom atom = XInternAtom(display, property.c_str(), False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::string text;
    // The length counts 32-bit units, so at most 16384 bytes are read; longer text is cut there.
    if (XGetWindowProperty(display, window, atom, 0, 4096, False, AnyPropertyType, &type, &format, &count,
                           &after, &data) == Success &&
        data != nullptr) {
        // Other formats hold 16-bit or 32-bit values rather than characters, and give an empty
        // string.
        if (format == 8) text.assign(reinterpret_cast<const char*>(data), count);
        XFree(data);
    }
    return text;
}

// Xlib allocates both strings of the hint, so both are freed although only the class is returned.
std::string DisplayClient::GetClass(uint64_t window) {
    XClassHint hint{};
    if (XGetClassHint(D(m_display), window, &hint) == 0) return {};
    std::string name = hint.res_class != nullptr ? hint.res_class : "";
    if (hint.res_name != nullptr) XFree(hint.res_name);
    if (hint.res_class != nullptr) XFree(hint.res_class);
    return name;
}

size_t DisplayClient::PropertyLength(uint64_t window, const std::string& property) {
    Display* display = D(m_display);
    const Atom atom = XInternAtom(display, property.c_str(), False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    size_t length = 0;
    // The limit of 1 << 20 units covers 4 MiB of property data, so `count` is the full number of
    // values up to 1048576.
    if (XGetWindowProperty(display, window, atom, 0, 1 << 20, False, AnyPropertyType, &type, &format, &count,
                           &after, &data) == Success &&
        data != nullptr) {
        if (format == 32) length = count;
        XFree(data);
    }
    return length;
}

// The window must be viewable, as XGetImage requires. The outputs are written only after the image
// has been obtained.
bool DisplayClient::Grab(uint64_t window, int& width, int& height, std::vector<uint8_t>& bgra) {
    Display* display = D(m_display);
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, window, &attributes) == 0) return false;
    XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    if (image == nullptr) return false;
    width = attributes.width;
    height = attributes.height;
    bgra.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // XGetPixel hides the image's byte order and row padding. Pixel 0x80402010 becomes
            // bytes 10 20 40 80 at depth 32; at other depths the last byte is FF, as there is no
            // alpha to read.
            const unsigned long pixel = XGetPixel(image, x, y);
            uint8_t* out = bgra.data() +
                           (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 4;
            out[0] = static_cast<uint8_t>(pixel & 0xFF);
            out[1] = static_cast<uint8_t>((pixel >> 8) & 0xFF);
            out[2] = static_cast<uint8_t>((pixel >> 16) & 0xFF);
            out[3] = attributes.depth == 32 ? static_cast<uint8_t>((pixel >> 24) & 0xFF) : 0xFF;
        }
    }
    XDestroyImage(image);
    return true;
}

// The coordinates are absolute on the screen. The last argument of the XTest calls is a delay, and
// CurrentTime is 0, so the event happens at once.
void DisplayClient::MovePointer(int screenX, int screenY) {
    XTestFakeMotionEvent(D(m_display), DefaultScreen(D(m_display)), screenX, screenY, CurrentTime);
    Sync();
}

// The button stays down until ReleaseButton, so a drag is a press, some MovePointer calls and a
// release.
void DisplayClient::PressButton() {
    XTestFakeButtonEvent(D(m_display), 1, True, CurrentTime);
    Sync();
}

void DisplayClient::ReleaseButton() {
    XTestFakeButtonEvent(D(m_display), 1, False, CurrentTime);
    Sync();
}

// Sends a full press and release without modifiers. A name that is unknown or on no key gives code
// 0, and nothing is sent.
void DisplayClient::PressKey(const std::string& keyName) {
    Display* display = D(m_display);
    const KeySym symbol = XStringToKeysym(keyName.c_str());
    const KeyCode code = XKeysymToKeycode(display, symbol);
    if (code == 0) return;
    XTestFakeKeyEvent(display, code, True, CurrentTime);
    XTestFakeKeyEvent(display, code, False, CurrentTime);
    Sync();
}

void DisplayClient::RequestClose(uint64_t window) {
    Display* display = D(m_display);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server delivers the message to the client that created the
    // window, which decides itself whether to close.
    XSendEvent(display, window, False, NoEventMask, &event);
    Sync();
}

// Waits until the server has processed every request sent so far; False keeps events already
// queued.
void DisplayClient::Sync() {
    XSync(D(m_display), False);
}

DisplayProgram::DisplayProgram(const std::string& path, const std::string& display,
                               const std::vector<std::string>& environment) {
    // DISPLAY and the given entries come first, and inherited variables are added only when their
    // name is not yet present.
    std::vector<std::string> entries = {"DISPLAY=" + display};
    for (const std::string& entry : environment) entries.push_back(entry);
    for (char** variable = environ; *variable != nullptr; ++variable) {
        const std::string entry = *variable;
        // The name keeps its "=", so HOME= does not match HOMEDIR=. An entry without "=" gives an
        // empty name (npos + 1 is 0), which matches anything, and is left out.
        const std::string name = entry.substr(0, entry.find('=') + 1);
        bool replaced = false;
        for (const std::string& given : entries)
            replaced = replaced || given.compare(0, name.size(), name) == 0;
        if (!replaced) entries.push_back(entry);
    }
    std::vector<char*> envp;
    // Taken only after the last push_back, which could have moved the strings.
    for (std::string& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = path;
    char* argv[] = {program.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group whose id is the child's own pid; the destructor relies on this to
    // kill by -m_pid.
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = 0;
    if (posix_spawn(&pid, path.c_str(), &actions, &attributes, argv, envp.data()) == 0) m_pid = pid;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
}

DisplayProgram::~DisplayProgram() {
    if (m_pid <= 0) return;
    kill(-m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
}

bool DisplayProgram::IsRunning() {
    if (m_pid <= 0) return false;
    // Zero means still running. The call that finds the program ended also collects it, and later
    // calls get an error; both give false.
    return waitpid(m_pid, nullptr, WNOHANG) == 0;
}

int RunMappedWindowClient(const std::string& className) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return 1;
    const ::Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 64, 64, 0, 0, 0);
    // Selected before mapping, or the MapNotify awaited below would not be delivered.
    XSelectInput(display, window, StructureNotifyMask);
    std::string name = className;
    XClassHint hint{name.data(), name.data()};
    // Set before the window is mapped, so FindWindow can match the class as soon as it sees the
    // window.
    XSetClassHint(display, window, &hint);
    XMapWindow(display, window);
    XEvent event{};
    do {
        XNextEvent(display, &event);
    } while (event.type != MapNotify);
    // The connection stays open because the server destroys the window when its client
    // disconnects. pause returns after a handled signal, hence the loop.
    for (;;) pause();
}

}  // namespace platform::window
