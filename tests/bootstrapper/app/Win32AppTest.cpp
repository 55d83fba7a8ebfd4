/*
 * Drives the application shell through an in-memory window, with fakes for the worker, clock,
 * folder dialog and message box, so that placement, input, painting and shutdown can be checked
 * without a display. A test builds an AppFixture, sets its inputs, and calls MakeApp to wire them
 * in; those that look at the window then call CreateAppWindow, which has to come before they use
 * the fixture's window pointer. Pushed events are handled when RunLoop runs, while Tick is called
 * directly where only time or posted state matters. Results are read back from the window, from
 * the fixture's records and from the shell's quit flags.
 */
#include "bootstrapper/app/Win32App.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "bootstrapper/gui/FakeShell.h"
#include "bootstrapper/ui/widgets/Widgets.h"
#include "platform/window/Window.h"
#include "support/TempDir.h"

namespace Bootstrapper {
namespace {

using platform::window::Event;
using platform::window::EventType;
using platform::window::OffscreenWindow;

// A shell over the offscreen window, with the fixture's fakes.
struct AppFixture : Testing::ShellFixture {
    // The window factory reads both sizes when it is called, so a test must set them before
    // CreateAppWindow.
    int screenWidth = 1024;
    int screenHeight = 768;
    // Borrowed: the shell owns the window. It stays null until the factory succeeds and must not
    // be used once the app is gone.
    OffscreenWindow* window = nullptr;
    // Each message box is kept as its caption and text joined by a bar, in the order shown.
    std::vector<std::string> boxes;
    platform::window::FolderChoice choice = platform::window::FolderChoice::Cancelled;
    std::string chosen;
    std::string dialogStart;
    std::unique_ptr<Win32App> app;

    // The argument picks what the window factory reports. Anything but Ok makes it return no
    // window, which leaves the fixture's window pointer null.
    Win32App& MakeApp(platform::window::OpenResult failure = platform::window::OpenResult::Ok) {
        GuiServices services;
        services.makeWorker = [this](ControllerPort*) {
            return std::make_unique<Testing::FakeGuiWorker>(worker);
        };
        services.clock = [this] { return now; };
        // Text lookups return the key itself, so the tests compare labels with key names and do
        // not depend on a language table. The link label is the exception and gets a readable
        // text.
        services.text = [](const std::string& key) { return key == "Error_Link_Label" ? "More help" : key; };
        services.tableLocale = [this] { return tableLocale; };
        services.freeSpace = [this](const std::string&) { return freeBytes; };
        services.errorLink = [](const std::string& locale, const std::string& code) {
            return "https://help.veltrane.test/App/" + locale + "/setup/error/" + code;
        };
        services.openBrowser = [this](const std::string& url) {
            opened.push_back(url);
            return true;
        };
        services.personality = [this] { return &personality; };
        services.analytics = analytics;
        auto makeWindow =
            [this, failure](
                const platform::window::WindowSpec& request,
                platform::window::OpenResult& result) -> std::unique_ptr<platform::window::AppWindow> {
            result = failure;
            if (failure != platform::window::OpenResult::Ok) return nullptr;
            auto made = std::make_unique<OffscreenWindow>(request, screenWidth, screenHeight);
            // The raw pointer is taken before ownership passes to the shell with the return.
            window = made.get();
            return made;
        };
        // The chosen path is written out whatever the choice is, so the shell has to go by the
        // returned choice and not by the text.
        auto dialog = [this](const std::string&, const std::string&, const std::string& start,
                             std::string& out) {
            dialogStart = start;
            out = chosen;
            return choice;
        };
        auto box = [this](const std::string& caption, const std::string& text) {
            boxes.push_back(caption + "|" + text);
        };
        app = std::make_unique<Win32App>(std::move(services), makeWindow, dialog, box);
        return *app;
    }
};

// Centred across and a third of the way down: (1024 - 496) / 2 = 264 and (768 - 176) / 3 = 197. On
// an axis where the screen is smaller than the window the place is 50 instead, for example 400
// against 496. The two axes are decided separately.
TEST(Win32App, InitialPlaceAndTitle) {
    struct Case {
        int screenWidth;
        int screenHeight;
        int x;
        int y;
    };
    const Case cases[] = {{1024, 768, 264, 197}, {400, 768, 50, 197}, {1024, 100, 264, 50}};
    for (const Case& c : cases) {
        AppFixture f;
        f.screenWidth = c.screenWidth;
        f.screenHeight = c.screenHeight;
        Win32App& app = f.MakeApp();
        ASSERT_TRUE(app.CreateAppWindow());
        const platform::window::Geometry g = f.window->GetGeometry();
        EXPECT_EQ(g.x, c.x);
        EXPECT_EQ(g.y, c.y);
        EXPECT_EQ(g.width, 496);
        EXPECT_EQ(g.height, 176);
        EXPECT_FALSE(f.window->IsShown()) << "hidden until the first screen fits it";
        EXPECT_EQ(f.window->Title(), "WindowTitle_Setup");
    }
    AppFixture launcher;
    // The title follows the worker's mode, which is set before the app is made.
    launcher.worker.setupMode = false;
    ASSERT_TRUE(launcher.MakeApp().CreateAppWindow());
    EXPECT_EQ(launcher.window->Title(), "WindowTitle_Launcher");
}

// Run returns 1 for both failures but reports them differently: without a display the message goes
// to standard error, while a refused window is reported in a message box.
TEST(Win32App, WindowFailuresEndWithExitCodeOne) {
    AppFixture noDisplay;
    // Capturing has to start before Run, because the message is written during that call.
    testing::internal::CaptureStderr();
    EXPECT_EQ(noDisplay.MakeApp(platform::window::OpenResult::NoDisplay).Run(), 1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Error!: Window registration Failed!"),
              std::string::npos);

    AppFixture refused;
    EXPECT_EQ(refused.MakeApp(platform::window::OpenResult::CreateFailed).Run(), 1);
    EXPECT_EQ(refused.boxes, (std::vector<std::string>{"Error!|Window creation failed"}));
}

// A growing window keeps its middle: from 496 x 176, x becomes 264 - (738 - 496) / 2 = 143 and y
// becomes 197 - (468 - 176) / 2 = 51. A result below zero is raised to zero, as with 40 - 121 =
// -81. Growth in height alone leaves y as it was, so 300 stays 300, and shrinking moves nothing.
TEST(Win32App, FitWindowToScreen) {
    struct Case {
        const char* name;
        platform::window::Geometry start;
        platform::window::Geometry expected;
    };
    // The install form's background is 738 x 468.
    const Case cases[] = {
        {"both grow", {264, 197, 496, 176}, {143, 51, 738, 468}},
        {"taller only keeps its place", {100, 300, 738, 200}, {100, 300, 738, 468}},
        {"wider only keeps its height's place", {300, 120, 500, 468}, {181, 120, 738, 468}},
        {"left edge stays on the screen", {40, 300, 496, 176}, {0, 154, 738, 468}},
        {"top edge stays on the screen", {264, 20, 496, 176}, {143, 0, 738, 468}},
        {"smaller keeps its place", {264, 197, 800, 500}, {264, 197, 738, 468}},
    };
    for (const Case& c : cases) {
        AppFixture f;
        Win32App& app = f.MakeApp();
        ASSERT_TRUE(app.CreateAppWindow());
        // Show replaces the place chosen at creation with the case's starting geometry, so it must
        // come after CreateAppWindow and before the screen is switched.
        f.window->Show(c.start, true);
        app.ShowScreen("splash");
        const platform::window::Geometry g = f.window->GetGeometry();
        EXPECT_EQ(g.x, c.expected.x) << c.name;
        EXPECT_EQ(g.y, c.expected.y) << c.name;
        EXPECT_EQ(g.width, c.expected.width) << c.name;
        EXPECT_EQ(g.height, c.expected.height) << c.name;
    }
}

// The end comes in stages, and each check shows one condition still holding it back: first the
// second of waiting, then the running worker.
TEST(Win32App, NormalEndExitsWithZeroAfterTheWorkerStops) {
    AppFixture f;
    Win32App& app = f.MakeApp();
    ASSERT_TRUE(app.CreateAppWindow());
    // The window is created hidden; the first turn of the loop puts up the start-up screen and
    // shows it.
    app.RunLoop(1);
    EXPECT_TRUE(f.window->IsShown());
    f.window->Push({EventType::Close, 0, 0});
    app.RunLoop(2);
    EXPECT_TRUE(app.IsQuitRequested());
    EXPECT_FALSE(app.IsQuitReceived()) << "the start-up screen waits a second after a quit request";
    // Exactly 1000 ms is enough to end the wait, which leaves the worker as the only thing holding
    // up the end.
    f.now += 1000;
    app.RunLoop(2);
    EXPECT_FALSE(app.IsQuitReceived()) << "shut-down waits for the worker";
    f.worker.running = false;
    app.RunLoop(2);
    EXPECT_TRUE(app.IsQuitReceived());
    EXPECT_EQ(app.GetExitCode(), 0);
}

// The text and the bar follow different rules: the text changes at most once per 100 ms, while the
// bar takes the latest progress on every tick.
TEST(Win32App, BootstrapTextIsRefreshedAtMostEvery100msWithDots) {
    AppFixture f;
    Win32App& app = f.MakeApp();
    ASSERT_TRUE(app.CreateAppWindow());
    f.now = 1000;  // (1000 / 500) mod 4 = 2 dots
    app.Tick();
    ui::Screen& screen = *app.GetActiveScreen();
    auto* text = screen.FindAs<ui::Label>("bootstrap_text");
    auto* bar = screen.FindAs<ui::Progress>("bootstrap_progress");
    EXPECT_EQ(text->text, "Checking_Version..");
    app.SetProgress(ZONE_REPLACESETUP, 0.5);
    // 550 ms have passed since the last refresh, so the text may change. 1550 / 500 = 3, which
    // gives three dots.
    f.now = 1550;
    app.Tick();
    EXPECT_EQ(text->text, "Downloading_Setup...");
    app.SetProgress(ZONE_UPDATEAGENT, 0.5);
    // Only 50 ms after the last refresh, so the text keeps the old zone although the progress has
    // moved on to the next one.
    f.now = 1600;
    app.Tick();
    EXPECT_EQ(text->text, "Downloading_Setup...") << "not again within 100 ms";
    EXPECT_NEAR(bar->percent, 0.55, 1e-6) << "the bar follows every call";
    // Exactly 100 ms after the refresh at 1550, which is already enough. 1650 / 500 is still 3, so
    // the dots stay and only the zone's text changes.
    f.now = 1650;
    app.Tick();
    EXPECT_EQ(text->text, "Updating_Agent...");
    f.now = 2000;
    app.Tick();
    EXPECT_EQ(text->text, "Updating_Agent") << "no dots at (2000 / 500) mod 4 = 0";
}

TEST(Win32App, ErrorScreenShowsTheLinkOncePerCode) {
    AppFixture f;
    Win32App& app = f.MakeApp();
    ASSERT_TRUE(app.CreateAppWindow());
    app.PostError("VLTQMTBTS0000000C", "The disk is full.", false);
    app.Tick();
    // The screen is fetched after the tick because the posted error changes which one is active.
    ui::Screen& screen = *app.GetActiveScreen();
    auto* link = screen.FindAs<ui::Link>("error_link");
    EXPECT_EQ(screen.FindAs<ui::Label>("error_text")->text, "The disk is full.");
    EXPECT_EQ(link->text, "More help: VLTQMTBTS0000000C");
    // The link is put together from the table's locale and the error code, so both can be seen in
    // the address.
    EXPECT_EQ(link->url, "https://help.veltrane.test/App/enUS/setup/error/VLTQMTBTS0000000C");
    // The changed text serves as a marker: if the next tick wrote the link again, the marker would
    // be gone.
    link->text = "changed";
    app.Tick();
    EXPECT_EQ(link->text, "changed") << "the same code is not written again";
}

// Return depends on the active screen and does nothing during start-up. A native error bypasses
// the error screen altogether.
TEST(Win32App, KeysAndNativeErrors) {
    AppFixture f;
    Win32App& app = f.MakeApp();
    ASSERT_TRUE(app.CreateAppWindow());
    app.Tick();
    f.window->Push({EventType::KeyReturn, 0, 0});
    f.window->Push({EventType::KeyOther, 0, 0});
    app.RunLoop(2);
    EXPECT_FALSE(app.IsQuitRequested()) << "Return on the start-up screen does nothing";
    // With true as the last argument the tick hides the window, shows a box captioned with the
    // window's title and asks to quit, with no key press needed.
    app.PostError("VLTQMTBTS0000000D", "No access to the folder.", true);
    app.Tick();
    EXPECT_FALSE(f.window->IsShown());
    EXPECT_EQ(f.boxes, (std::vector<std::string>{"WindowTitle_Setup|No access to the folder."}));
    EXPECT_TRUE(app.IsQuitRequested());
}

// The same key that start-up ignores leaves the error screen, since there is nothing else to do
// there.
TEST(Win32App, ReturnOnTheErrorScreenQuits) {
    AppFixture f;
    Win32App& app = f.MakeApp();
    ASSERT_TRUE(app.CreateAppWindow());
    app.PostError("VLTQMTBTS0000000E", "Broken.", false);
    app.Tick();
    f.window->Push({EventType::KeyReturn, 0, 0});
    app.RunLoop(2);
    EXPECT_TRUE(app.IsQuitRequested());
}

// One window goes through a drag, a click on the close button and a broken-off press, so each part
// must leave no captured mouse behind for the next.
TEST(Win32App, MouseRoutingPressDragAndClose) {
    AppFixture f;
    Win32App& app = f.MakeApp();
    ASSERT_TRUE(app.CreateAppWindow());
    app.Tick();
    const platform::window::Geometry g = f.window->GetGeometry();
    // Drag by the frame's box: the window follows the cursor, keeping the press point under it.
    f.window->Push({EventType::LeftDown, 300, 30});
    // The press is handled before the cursor moves, so that the press point is recorded and the
    // mouse captured first.
    app.RunLoop(2);
    EXPECT_TRUE(f.window->IsCaptured());
    // The cursor is set in screen coordinates and the event in window coordinates, both describing
    // the same shift. The new origin is the cursor less the press point: g.x + 325 - 300 = g.x +
    // 25.
    f.window->SetCursor(g.x + 300 + 25, g.y + 30 + 10);
    f.window->Push({EventType::PointerMove, 325, 40});
    f.window->Push({EventType::LeftUp, 325, 40});
    app.RunLoop(2);
    EXPECT_FALSE(f.window->IsCaptured());
    EXPECT_EQ(f.window->GetGeometry().x, g.x + 25);
    EXPECT_EQ(f.window->GetGeometry().y, g.y + 10);
    // The close button: press, release on it.
    f.window->Push({EventType::PointerMove, 384, 15});
    f.window->Push({EventType::LeftDown, 384, 15});
    f.window->Push({EventType::LeftUp, 384, 15});
    app.RunLoop(2);
    EXPECT_TRUE(app.IsQuitRequested());
    // A lost capture forgets the pressed widget; leaving forgets the hover.
    f.window->Push({EventType::LeftDown, 384, 15});
    f.window->Push({EventType::CaptureLost, 0, 0});
    f.window->Push({EventType::PointerLeave, 900, 15});
    app.RunLoop(2);
    EXPECT_EQ(app.GetActiveScreen()->GetPressHolder(), nullptr);
    EXPECT_EQ(app.GetActiveScreen()->GetHoverWidget(), nullptr);
}

// A frame is presented when something visible has changed or the window asks for it, not on every
// tick.
TEST(Win32App, UnchangedScreenIsNotDrawnAgain) {
    AppFixture f;
    Win32App& app = f.MakeApp();
    ASSERT_TRUE(app.CreateAppWindow());
    f.now = 1000;
    app.Tick();
    const int presents = f.window->PresentCount();
    EXPECT_GE(presents, 1);
    // Five steps of 20 ms end at 1100, where a text refresh is due again. 1100 / 500 is still 2,
    // so the dots and the text are the same and nothing needs drawing.
    for (int i = 0; i < 5; ++i) {
        f.now += 20;
        app.Tick();
    }
    EXPECT_EQ(f.window->PresentCount(), presents);
    app.SetProgress(ZONE_VERSIONCHECK, 1);
    app.Tick();
    EXPECT_EQ(f.window->PresentCount(), presents + 1);
    // Nothing on the screen has changed here, yet the event forces a drawing. Two turns of the
    // loop still give just one more present.
    f.window->Push({EventType::Redraw, 0, 0});
    app.RunLoop(2);
    EXPECT_EQ(f.window->PresentCount(), presents + 2) << "an exposed window is drawn again";
}

// The compositor expects premultiplied colour, so no colour byte may exceed its pixel's alpha, and
// a pixel with alpha 0 must be zero throughout.
TEST(Win32App, PaintKeepsTransparentPixelsAndPremultipliedColour) {
    AppFixture f;
    Win32App& app = f.MakeApp();
    ASSERT_TRUE(app.CreateAppWindow());
    app.Tick();
    // A window larger than the screen's widgets: what nothing covers stays transparent.
    f.window->Show({0, 0, 500, 200}, true);
    app.Paint();
    ASSERT_EQ(f.window->FrameWidth(), 500);
    const std::vector<uint8_t>& frame = f.window->Frame();
    // Four bytes make a pixel, with alpha last. An assertion is used so that the first bad pixel
    // ends the test instead of reporting thousands.
    for (size_t i = 0; i < frame.size(); i += 4) {
        const uint8_t alpha = frame[i + 3];
        ASSERT_LE(frame[i], alpha);
        ASSERT_LE(frame[i + 1], alpha);
        ASSERT_LE(frame[i + 2], alpha);
    }
    // Packs a pixel's four bytes with the first one lowest, so alpha lands in the top eight bits
    // whatever the machine's byte order. The factor 500 is the frame width asserted above.
    auto pixel = [&](int x, int y) {
        const size_t at = (static_cast<size_t>(y) * 500 + static_cast<size_t>(x)) * 4;
        return static_cast<uint32_t>(frame[at]) | static_cast<uint32_t>(frame[at + 1]) << 8 |
               static_cast<uint32_t>(frame[at + 2]) << 16 | static_cast<uint32_t>(frame[at + 3]) << 24;
    };
    // The start-up screen covers 408 x 108. The point 450,150 lies beyond it both ways, 200,150
    // lies just below it, and 5,100 is inside near its left edge.
    EXPECT_EQ(pixel(450, 150), 0u);
    EXPECT_EQ(pixel(200, 150), 0u);
    EXPECT_EQ(pixel(5, 100) >> 24, 255u) << "the background is opaque";
}

// The chosen folder is a parent to which the game's folder name is added. Any answer other than
// Chosen returns false and leaves the path untouched.
TEST(Win32App, ChooseFolder) {
    testing_support::TempDir root;
    const std::string existing = root / "games";
    std::filesystem::create_directories(existing);
    struct Case {
        platform::window::FolderChoice choice;
        std::string chosen;
        bool answer;
        std::string path;
    };
    // In the second case the folder "new" does not exist, so its existing parent is used and the
    // result is the same as in the first.
    const Case cases[] = {
        {platform::window::FolderChoice::Chosen, existing, true, existing + "/Quillmarch"},
        {platform::window::FolderChoice::Chosen, existing + "/new", true, existing + "/Quillmarch"},
        {platform::window::FolderChoice::Cancelled, "", false, "/opt/games/Quillmarch"},
        {platform::window::FolderChoice::Unavailable, "", false, "/opt/games/Quillmarch"},
    };
    for (const Case& c : cases) {
        AppFixture f;
        f.choice = c.choice;
        f.chosen = c.chosen;
        // No window is created here: choosing a folder has to work without one.
        Win32App& app = f.MakeApp();
        std::string path = "/opt/games/Quillmarch";
        EXPECT_EQ(app.ChooseFolder(path, "Quillmarch"), c.answer) << c.chosen;
        EXPECT_EQ(path, c.path);
        // The dialog opens at the parent of the current path, so /opt/games/Quillmarch gives
        // /opt/games.
        EXPECT_EQ(f.dialogStart, "/opt/games");
    }
}

}  // namespace
}  // namespace Bootstrapper
