// The real window on a virtual display, driven with synthetic input and read back pixel for pixel.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "ScreenPreview.h"
#include "bootstrapper/app/Win32App.h"
#include "bootstrapper/gui/FakeShell.h"
#include "bootstrapper/settings/Settings.h"
#include "bootstrapper/strings/Strings.h"
#include "bootstrapper/ui/widgets/Widgets.h"
#include "platform/window/TestDisplay.h"

namespace Bootstrapper {
namespace {

using platform::window::DisplayClient;
using platform::window::VirtualDisplay;

// Points the process at the display for the object's life.
class DisplayVariable {
public:
    // The old value is copied into a string before setenv runs, because the pointer from getenv
    // may not survive a change to the environment.
    explicit DisplayVariable(const std::string& name) {
        if (const char* old = std::getenv("DISPLAY")) m_old = old;
        setenv("DISPLAY", name.c_str(), 1);
    }
    ~DisplayVariable() {
        // An empty saved value stands for a variable that was not set, so it is removed rather
        // than set to an empty string.
        if (m_old.empty()) {
            unsetenv("DISPLAY");
        } else {
            setenv("DISPLAY", m_old.c_str(), 1);
        }
    }

private:
    std::string m_old;
};

// Wires the real shell to fakes for everything but the window. The service lambdas capture this
// fixture, so it must stay in place while the app lives. The fakes inherited from ShellFixture
// outlive the app, since base members are destroyed after those of the derived struct.
struct DisplayFixture : Testing::ShellFixture {
    std::unique_ptr<Win32App> app;
    Testing::RecordingAnswers answers;

    Win32App& MakeApp() {
        worker.answers = &answers;
        GuiServices services;
        // The tests later change worker.running to let the shell finish, so the fake must keep
        // following the fixture's worker after it has been made.
        services.makeWorker = [this](ControllerPort*) {
            return std::make_unique<Testing::FakeGuiWorker>(worker);
        };
        // Time stands still unless a test changes now; loop turns alone do not advance this clock.
        services.clock = [this] { return now; };
        personality.mapName = [](const std::string& key) {
            return GetSettings().Access().MapResourceName(key);
        };
        services.tableLocale = [this] { return tableLocale; };
        // 40 shifted left by 30 is 40 GiB, well above the 6 GiB that the install form asks for
        // below, so lack of space does not get in the way.
        services.freeSpace = [](const std::string&) { return uint64_t{40} << 30; };
        services.errorLink = [](const std::string& locale, const std::string& code) {
            return "https://help.veltrane.test/App/" + locale + "/setup/error/" + code;
        };
        services.openBrowser = [this](const std::string& url) {
            opened.push_back(url);
            return true;
        };
        services.personality = [this] { return &personality; };
        services.analytics = analytics;
        app = std::make_unique<Win32App>(std::move(services));
        return *app;
    }
};

// The source rows are packed with no padding, so row y starts at y * width * 4. For a width of
// 408, row 2 starts at byte 3264. The caller must pass at least width * height * 4 bytes.
ui::Bitmap ToBitmap(int width, int height, const std::vector<uint8_t>& bgra) {
    ui::Bitmap bitmap(width, height);
    for (int y = 0; y < height; ++y) {
        std::copy_n(bgra.data() + static_cast<size_t>(y) * static_cast<size_t>(width) * 4,
                    static_cast<size_t>(width) * 4, bitmap.Row(y));
    }
    return bitmap;
}

// Reads the window back, writes both pictures as PNG files, and compares them pixel for pixel.
void ExpectWindowShowsFrame(DisplayClient& client, Win32App& app, const std::string& name) {
    const uint64_t id = app.GetWindow()->NativeId();
    int width = 0;
    int height = 0;
    std::vector<uint8_t> grabbed;
    ASSERT_TRUE(client.Grab(id, width, height, grabbed));
    const ui::Bitmap* frame = app.GetFrame();
    ASSERT_NE(frame, nullptr);
    ASSERT_EQ(width, frame->Width());
    ASSERT_EQ(height, frame->Height());
    std::filesystem::create_directories("gui-screens");
    const ui::Bitmap screen = ToBitmap(width, height, grabbed);
    // Both pictures are written before the comparison, so a mismatch leaves them on disk to look
    // at.
    EXPECT_TRUE(preview::WritePng("gui-screens/" + name + ".display.png", screen));
    EXPECT_TRUE(preview::WritePng("gui-screens/" + name + ".offscreen.png", *frame));
    // Only a window of depth 32 carries alpha. At other depths the fourth byte of a pixel has no
    // meaning and is left out of the comparison.
    const bool alpha = client.Depth(id) == 32;
    size_t differing = 0;
    for (int y = 0; y < height; ++y) {
        const uint8_t* a = screen.Row(y);
        const uint8_t* b = frame->Row(y);
        for (int x = 0; x < width * 4; ++x) {
            if ((x % 4 == 3 && !alpha)) continue;
            // This counts bytes, not pixels: a pixel that differs in blue, green and red adds 3.
            if (a[x] != b[x]) ++differing;
        }
    }
    EXPECT_EQ(differing, 0u) << name;
}

// Runs the loop until the condition holds (at most two seconds of ticks).
template <typename Condition>
bool RunUntil(Win32App& app, Condition condition) {
    // The condition is tested before each turn, so one that already holds costs no ticks. It is
    // evaluated again for the result and must therefore be repeatable. Real time passes here, but
    // the fixture's clock does not move.
    for (int i = 0; i < 130 && !condition(); ++i) app.RunLoop(2);
    return condition();
}

// Takes window coordinates and adds the window's origin, since the pointer is placed on the
// screen: with the window at 264,197, a click at 10,20 lands on 274,217. The loop runs after each
// step so that the move, the press and the release are handled one at a time and in order.
void ClickAt(DisplayClient& client, Win32App& app, float windowX, float windowY) {
    const platform::window::Geometry g = app.GetWindow()->GetGeometry();
    client.MovePointer(g.x + static_cast<int>(windowX), g.y + static_cast<int>(windowY));
    app.RunLoop(3);
    client.PressButton();
    app.RunLoop(3);
    client.ReleaseButton();
    app.RunLoop(3);
}

TEST(DisplayWindow, RealWindowDrawsWhatTheOffscreenRenderDrawsAndTakesInput) {
    // The display is declared first so that it outlives the client and the app connected to it.
    VirtualDisplay display(1024, 768);
    if (display.Name().empty()) GTEST_SKIP() << "no Xvfb";
    // DISPLAY has to be set before the app opens its window, or the app would connect to whatever
    // display the process started with.
    DisplayVariable variable(display.Name());
    DisplayClient client(display.Name());
    ASSERT_TRUE(client.IsOpen());

    DisplayFixture f;
    Win32App& app = f.MakeApp();
    ASSERT_TRUE(app.CreateAppWindow());
    const uint64_t id = app.GetWindow()->NativeId();
    app.RunLoop(1);
    // Mapping happens in the display server, so it is waited for; properties and pixels are read
    // after that.
    ASSERT_TRUE(RunUntil(app, [&] { return client.IsMapped(id); }));
    app.RunLoop(3);

    // The window as the window manager sees it.
    EXPECT_EQ(client.FindWindow(WINDOW_CLASS_NAME), id);
    EXPECT_EQ(client.GetClass(id), WINDOW_CLASS_NAME);
    EXPECT_EQ(client.GetTextProperty(id, "_NET_WM_NAME"),
              Strings::Get(GetSettings().Access().MapResourceName("WindowTitle_Setup")));
    EXPECT_EQ(client.GetTextProperty(id, "_NET_WM_NAME"), app.GetWindowTitle());
    // The hints property holds five values. The icon holds its width and height followed by one
    // value per pixel, so 2 + 16 * 16 = 258.
    EXPECT_EQ(client.PropertyLength(id, "_MOTIF_WM_HINTS"), 5u);
    EXPECT_EQ(client.PropertyLength(id, "_NET_WM_ICON"), 2u + 16u * 16u);
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    ASSERT_TRUE(client.GetGeometry(id, x, y, width, height));
    // The window is created at 496 x 176 and then shrinks to the 408 x 108 start-up screen. Its
    // place still follows from the first size: (1024 - 496) / 2 = 264 and (768 - 176) / 3 = 197.
    EXPECT_EQ(width, 408);
    EXPECT_EQ(height, 108);
    EXPECT_EQ(x, 264) << "the smaller start-up screen keeps the window's place";
    EXPECT_EQ(y, 197);
    ExpectWindowShowsFrame(client, app, "bootstrap");

    // The install form: the window grows around its middle.
    InstallFormInfo info;
    info.gameDir = "/opt/games/Quillmarch";
    info.shownDir = "/opt/games/Quillmarch";
    info.dirName = "Quillmarch";
    info.requiredSpace = int64_t{6} << 30;
    // The form is shown from a task that runs inside the loop. It holds its own copy of info, so
    // it does not depend on this variable when it runs.
    app.Post([&app, info] { app.ShowInstallForm(info); });
    ASSERT_TRUE(RunUntil(app, [&] { return app.GetActiveScreenName() == "splash"; }));
    app.RunLoop(3);
    ASSERT_TRUE(client.GetGeometry(id, x, y, width, height));
    EXPECT_EQ(width, 738);
    EXPECT_EQ(height, 468);
    ExpectWindowShowsFrame(client, app, "splash");

    ui::Screen& splash = *app.GetActiveScreen();
    auto* checkbox = splash.FindAs<ui::Checkbox>("qmch_shortcut_checkbox");
    auto* install = splash.FindAs<ui::Button>("install_button");
    ASSERT_TRUE(checkbox && install);
    // The test compares against the state before the click, so it holds whichever way the box
    // starts out.
    const bool checkedBefore = checkbox->checked;
    ClickAt(client, app, checkbox->bounds.x + checkbox->bounds.width / 2,
            checkbox->bounds.y + checkbox->bounds.height / 2);
    EXPECT_NE(checkbox->checked, checkedBefore) << "the click ticks the box";
    const std::string shortcut = checkbox->checked ? "shortcut on" : "shortcut off";
    ClickAt(client, app, install->bounds.x + install->bounds.width / 2,
            install->bounds.y + install->bounds.height / 2);
    // One click on the install button yields two answers in this order: the shortcut choice first,
    // then finish.
    EXPECT_EQ(f.answers.calls, (std::vector<std::string>{shortcut, "finish"}));
    ExpectWindowShowsFrame(client, app, "splash-ticked");
    // Return on this screen acts like the install button and adds the same number of answers,
    // which takes the count from 2 to 4.
    client.PressKey("Return");
    ASSERT_TRUE(RunUntil(app, [&] { return f.answers.calls.size() == 4; }));

    // Dragging by the frame moves the window with the pointer.
    ASSERT_TRUE(client.GetGeometry(id, x, y, width, height));
    // The press point lies on the frame, clear of the widgets. Moving the pointer from x + 300, y
    // + 30 to x + 340, y + 55 should shift the window by exactly 40 and 25.
    client.MovePointer(x + 300, y + 30);
    app.RunLoop(3);
    client.PressButton();
    app.RunLoop(3);
    client.MovePointer(x + 340, y + 55);
    app.RunLoop(3);
    client.ReleaseButton();
    app.RunLoop(3);
    int movedX = 0;
    int movedY = 0;
    // The move takes effect in the display server, so the geometry is read again on every try. The
    // last values read are what the failure message prints.
    ASSERT_TRUE(RunUntil(app,
                         [&] {
                             return client.GetGeometry(id, movedX, movedY, width, height) &&
                                    movedX == x + 40 && movedY == y + 25;
                         }))
        << movedX << "," << movedY;

    // The error screen, then Return quits; the loop ends once the worker has stopped.
    app.PostError("VLTQMTBTS0000000C", "There is not enough space on the disk.", false);
    ASSERT_TRUE(RunUntil(app, [&] { return app.GetActiveScreenName() == "error"; }));
    app.RunLoop(3);
    ExpectWindowShowsFrame(client, app, "error");
    client.PressKey("Return");
    ASSERT_TRUE(RunUntil(app, [&] { return app.IsQuitRequested(); }));
    // The quit request alone does not end the loop. The worker is stopped only now, so that the
    // request is seen before the end.
    f.worker.running = false;
    ASSERT_TRUE(RunUntil(app, [&] { return app.IsQuitReceived(); }));
    EXPECT_EQ(app.GetExitCode(), 0);
}

// A close request from the window manager takes the normal quit path and ends with exit code 0.
TEST(DisplayWindow, CloseRequestQuits) {
    VirtualDisplay display(800, 600);
    if (display.Name().empty()) GTEST_SKIP() << "no Xvfb";
    DisplayVariable variable(display.Name());
    DisplayClient client(display.Name());
    DisplayFixture f;
    Win32App& app = f.MakeApp();
    ASSERT_TRUE(app.CreateAppWindow());
    const uint64_t id = app.GetWindow()->NativeId();
    ASSERT_TRUE(RunUntil(app, [&] { return client.IsMapped(id); }));
    // Escape is sent first to show that a key press is not itself a reason to quit.
    client.PressKey("Escape");
    app.RunLoop(3);
    EXPECT_FALSE(app.IsQuitRequested()) << "other keys do nothing";
    client.RequestClose(id);
    ASSERT_TRUE(RunUntil(app, [&] { return app.IsQuitRequested(); }));
    f.worker.running = false;
    // The start-up screen holds a quit back for a second of the fake clock, so the clock has to be
    // moved by hand; without this the wait below would run out.
    f.now += 1000;
    ASSERT_TRUE(RunUntil(app, [&] { return app.IsQuitReceived(); }));
    EXPECT_EQ(app.GetExitCode(), 0);
}

}  // namespace
}  // namespace Bootstrapper
