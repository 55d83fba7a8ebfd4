/*
 * Drives the GUI controller tick by tick: a test posts an error, asks to quit or marks the worker
 * as done, calls Tick, and then checks the UI state, the screen and what the fakes recorded.
 * SetUIState takes effect at once, so tests of late states can start there without going through
 * the earlier ones. The clock belongs to the fixture and stands still until a test moves it. Two
 * tests add a real thread, one to hold the form lock and one to post errors during reads.
 */
#include "bootstrapper/gui/GuiController.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "bootstrapper/gui/FakeShell.h"
#include "bootstrapper/gui/TextFormat.h"
#include "bootstrapper/ui/widgets/Widgets.h"

namespace Bootstrapper {
namespace {

using Testing::ShellFixture;

TEST(GuiControllerProgress, ZoneMathsAndNames) {
    ShellFixture f;
    GuiController& c = f.Make();
    struct Case {
        int32_t zone;
        double fraction;
        float expected;
    };
    // Each zone maps its own fraction onto the overall bar. Halfway through ZONE_UPDATEAGENT the
    // bar stands at 0.55. ZONE_INSTALLCLIENT_WEB_START runs backwards, from 1 at fraction 0 to 0
    // at fraction 1, and ZONE_DONE shows a full bar even at fraction 0.3.
    const Case cases[] = {
        {ZONE_UPDATEAGENT, 0.5, 0.55f},          {ZONE_INSTALLCLIENT_WEB_START, 0, 1.0f},
        {ZONE_INSTALLCLIENT_WEB_START, 1, 0.0f}, {ZONE_VERSIONCHECK, 1, 0.05f},
        {ZONE_INSTALLCLIENT_WEB, 0.5, 0.45f},    {ZONE_DONE, 0.3, 1.0f},
    };
    for (const Case& k : cases) {
        c.SetProgress(k.zone, k.fraction);
        EXPECT_NEAR(c.GetOverallProgress(), k.expected, 1e-6) << k.zone << " " << k.fraction;
        EXPECT_EQ(c.GetProgressZone(), k.zone);
    }
    // Zones outside the table change nothing.
    c.SetProgress(13, 0.5);
    c.SetProgress(-1, 0.5);
    EXPECT_EQ(c.GetProgressZone(), ZONE_DONE);
    EXPECT_NEAR(c.GetOverallProgress(), 1.0f, 1e-6);
    // The comparison is exact, and the leading space belongs to the expected name.
    EXPECT_STREQ(GetProgressZoneName(ZONE_INSTALLAGENT), " ZONE_INSTALLAGENT");
    EXPECT_STREQ(GetProgressZoneName(13), "Unknown");
    EXPECT_STREQ(GetUIStateName(7), "Unknown");
    // The first table value is a tiny subnormal float, above zero but below 1e-44. Putting a plain
    // 0 in its place would fail the first of these two checks.
    EXPECT_GT(GetProgressTableValue(0), 0.0f);
    EXPECT_LT(GetProgressTableValue(0), 1e-44f);
}

// In setup mode the first tick already shows the startup screen. Otherwise the window stays
// invisible until the show delay of 1500 ms is over.
TEST(GuiControllerTick, ShowDelayByMode) {
    for (bool setup : {true, false}) {
        ShellFixture f;
        f.worker.setupMode = setup;
        GuiController& c = f.Make();
        c.Tick();
        EXPECT_EQ(c.GetUIState(), setup ? UISTATE_RUNNING_BOOTSTRAP : UISTATE_RUNNING_INVISIBLE);
        if (!setup) {
            EXPECT_EQ(c.GetShowDelay(), 1500u);
            // Checks both sides of the limit: still hidden after 1499 ms, shown after 1500 ms.
            // With the clock starting at 10000, that is at 11499 and 11500.
            f.now += 1499;
            c.Tick();
            EXPECT_EQ(c.GetUIState(), UISTATE_RUNNING_INVISIBLE);
            f.now += 1;
            c.Tick();
            EXPECT_EQ(c.GetUIState(), UISTATE_RUNNING_BOOTSTRAP);
            EXPECT_EQ(c.GetActiveScreenName(), "bootstrap");
        }
    }
}

TEST(GuiControllerTick, InvisibleStateTransitions) {
    struct Case {
        const char* name;
        bool error;
        bool done;
        bool keepHidden;
        int32_t expected;
    };
    // An error wins over a finished worker, so a failure is shown even if the worker has already
    // ended. The fixture is in setup mode by default, so no show delay interferes and one tick
    // decides each row.
    const Case cases[] = {
        {"error wins", true, true, false, UISTATE_RUNNING_ERROR},
        {"done", false, true, false, UISTATE_SHUTDOWN},
        {"kept hidden", false, false, true, UISTATE_RUNNING_INVISIBLE},
        {"shown", false, false, false, UISTATE_RUNNING_BOOTSTRAP},
    };
    for (const Case& k : cases) {
        ShellFixture f;
        Testing::FakeShell& c = f.Make();
        if (k.error) c.PostError("VLTQMTBTS00000001", "It broke", false);
        if (k.done) c.SetWorkerDone();
        if (k.keepHidden) c.SetKeepHidden();
        c.Tick();
        EXPECT_EQ(c.GetUIState(), k.expected) << k.name;
    }
}

TEST(GuiControllerTick, QuitOnStartupScreenWaitsOneSecondUnlessErrorOrDoneComesFirst) {
    // Variant 0 lets the full second pass, variant 1 posts an error during the wait, and variant 2
    // reports the worker as done.
    for (int variant = 0; variant < 3; ++variant) {
        ShellFixture f;
        Testing::FakeShell& c = f.Make();
        c.Tick();
        ASSERT_EQ(c.GetUIState(), UISTATE_RUNNING_BOOTSTRAP);
        c.RequestQuit();
        // One millisecond short of the limit. The closing text is already shown, but the state
        // must not have changed yet. Variants 1 and 2 leave the clock here, so their change of
        // state cannot come from the wait running out.
        f.now += 999;
        c.Tick();
        EXPECT_EQ(c.GetStatusText(), "<Close_Waiting>");
        if (variant == 0) {
            EXPECT_EQ(c.GetUIState(), UISTATE_RUNNING_BOOTSTRAP);
            f.now += 1;
            c.Tick();
            EXPECT_EQ(c.GetUIState(), UISTATE_SHUTDOWN);
        } else if (variant == 1) {
            c.PostError("VLTQMTBTS00000002", "Broken", false);
            c.Tick();
            EXPECT_EQ(c.GetUIState(), UISTATE_RUNNING_ERROR);
        } else {
            c.SetWorkerDone();
            c.Tick();
            EXPECT_EQ(c.GetUIState(), UISTATE_SHUTDOWN);
        }
    }
}

TEST(GuiControllerTick, LaterStatesTable) {
    struct Case {
        int32_t from;
        bool quit;
        bool error;
        bool done;
        int32_t expected;
    };
    // The rows fix which input wins. On the interstitial, quit beats an error and a finished
    // worker changes nothing. During install progress an error beats a finished worker. The error
    // state ignores a finished worker, so the message stays until the user quits. The clock does
    // not move here, so quitting from these states takes no waiting second.
    const Case cases[] = {
        {UISTATE_RUNNING_INTERSTITIAL, true, true, false, UISTATE_SHUTDOWN},
        {UISTATE_RUNNING_INTERSTITIAL, false, true, false, UISTATE_RUNNING_ERROR},
        {UISTATE_RUNNING_INTERSTITIAL, false, false, true, UISTATE_RUNNING_INTERSTITIAL},
        {UISTATE_RUNNING_INSTALL_INIT, false, true, false, UISTATE_RUNNING_ERROR},
        {UISTATE_RUNNING_INSTALL_INIT, true, false, false, UISTATE_SHUTDOWN},
        {UISTATE_RUNNING_INSTALL_PROGRESS, true, false, false, UISTATE_SHUTDOWN},
        {UISTATE_RUNNING_INSTALL_PROGRESS, false, true, true, UISTATE_RUNNING_ERROR},
        {UISTATE_RUNNING_INSTALL_PROGRESS, false, false, true, UISTATE_SHUTDOWN},
        {UISTATE_RUNNING_ERROR, false, false, true, UISTATE_RUNNING_ERROR},
        {UISTATE_RUNNING_ERROR, true, false, false, UISTATE_SHUTDOWN},
    };
    for (const Case& k : cases) {
        ShellFixture f;
        Testing::FakeShell& c = f.Make();
        // Enters the state directly, before the inputs are set, so that the single tick below
        // makes just one decision from it.
        c.SetUIState(k.from);
        if (k.quit) c.RequestQuit();
        if (k.error) c.PostError("VLTQMTBTS00000003", "Broken", false);
        if (k.done) c.SetWorkerDone();
        c.Tick();
        EXPECT_EQ(c.GetUIState(), k.expected) << k.from << k.quit << k.error << k.done;
    }
}

TEST(GuiControllerState, SideEffectsAndAnalytics) {
    ShellFixture f;
    f.worker.superstrapper = true;
    Testing::FakeShell& c = f.Make();
    // Sets some progress first, so that the reset on entering the install progress state can be
    // seen below: back to ZONE_VERSIONCHECK and 0.
    c.SetProgress(ZONE_UPDATECLIENT, 0.5);
    c.SetUIState(UISTATE_RUNNING_INTERSTITIAL);
    c.SetUIState(UISTATE_RUNNING_INSTALL_INIT);
    EXPECT_EQ(c.GetActiveScreenName(), "splash");
    c.SetUIState(UISTATE_RUNNING_INSTALL_PROGRESS);
    EXPECT_EQ(c.GetProgressZone(), ZONE_VERSIONCHECK);
    EXPECT_EQ(c.GetOverallProgress(), 0.0f);
    EXPECT_EQ(c.GetActiveScreenName(), "install");
    c.PostError("VLTQMTBTS0000000C", "Disk full", false);
    c.SetUIState(UISTATE_RUNNING_ERROR);
    c.SetUIState(UISTATE_RUNNING_ERROR);  // unchanged: nothing again
    c.SetUIState(UISTATE_SHUTDOWN);
    // The whole list is compared, so an extra, missing or reordered report fails, including a
    // second error report from the repeated state above. Only the landing line carries build
    // numbers; its 2300 is the fake worker's answer for mask 1.
    const std::vector<std::string> expected = {
        "install install-conversion-interstitial -1 -1",
        "install install-qmch -1 -1",
        "install install-landing 2300 2310",
        "install install-qmch -1 -1",
        "error 0 VLTQMTBTS0000000C []",
        "stop",
    };
    EXPECT_EQ(f.analytics->events, expected);
    EXPECT_TRUE(c.calls.empty()) << "no fatal message for an error that is not native";
}

// The last argument of PostError marks the error as native. Entering the error state then shows
// the fatal message and asks to quit within the same tick, in that order, and the next tick shuts
// down with the clock unmoved.
TEST(GuiControllerState, NativeErrorShowsTheMessageThenQuits) {
    ShellFixture f;
    Testing::FakeShell& c = f.Make();
    c.PostError("VLTQMTBTS0000000D", "No access", true);
    c.Tick();
    EXPECT_EQ(c.GetUIState(), UISTATE_RUNNING_ERROR);
    EXPECT_EQ(c.calls, (std::vector<std::string>{"fatal", "request quit"}));
    EXPECT_TRUE(c.IsQuitRequested());
    c.Tick();
    EXPECT_EQ(c.GetUIState(), UISTATE_SHUTDOWN);
}

// A requested quit outranks waiting for the agent, which outranks the text of the zone. Before any
// progress is set, the initializing text shows.
TEST(GuiControllerStatus, Precedence) {
    ShellFixture f;
    Testing::FakeShell& c = f.Make();
    EXPECT_EQ(c.GetStatusText(), "<Initializing>");
    struct Case {
        int32_t zone;
        const char* text;
    };
    // Some zones, among them the two start zones here, have an empty text. It must replace the
    // text of the zone before it, not leave that standing.
    const Case cases[] = {{ZONE_NONE, ""},
                          {ZONE_VERSIONCHECK, "<Checking_Version>"},
                          {ZONE_INSTALLAGENT, "<Updating_Agent>"},
                          {ZONE_INSTALLCLIENT_DISC_START, ""},
                          {ZONE_UPDATECLIENT_DISC, "<Updating_Client>"},
                          {ZONE_INSTALLCLIENT_WEB_START, ""},
                          {ZONE_DONE, "<Launching_Client>"}};
    for (const Case& k : cases) {
        c.SetProgress(k.zone, 0);
        c.RefreshStatusText();
        EXPECT_EQ(c.GetStatusText(), k.text) << k.zone;
    }
    // The zone is still ZONE_DONE, whose text would be the launching one, so this shows that the
    // wait overrides it. The wait stays set for the quit check that follows.
    c.SetWaitingForAgent(true);
    c.RefreshStatusText();
    EXPECT_EQ(c.GetStatusText(), "<Updating_Wait>");
    c.RequestQuit();
    c.RefreshStatusText();
    EXPECT_EQ(c.GetStatusText(), "<Close_Waiting>");
}

TEST(GuiControllerRefresh, InstallScreenTextsAndBusyFormLock) {
    ShellFixture f;
    Testing::FakeShell& c = f.Make();
    c.SetUIState(UISTATE_RUNNING_INSTALL_PROGRESS);
    c.SetProgress(ZONE_INSTALLCLIENT_WEB, 0.5);
    c.Tick();
    ui::Screen& screen = *c.GetActiveScreen();
    auto* bar = screen.FindAs<ui::Progress>("install_progress");
    auto* zoneText = screen.FindAs<ui::Label>("install_zone_text");
    auto* progressText = screen.FindAs<ui::Label>("install_progress_text");
    ASSERT_TRUE(bar && zoneText && progressText);
    // The same 0.45 as in the zone table: half of ZONE_INSTALLCLIENT_WEB, passed on to the widget.
    EXPECT_NEAR(bar->percent, 0.45, 1e-6);
    EXPECT_EQ(zoneText->text, "<Installing_Client>");
    EXPECT_EQ(progressText->text, "<Installing_App>");  // the fake texts have no placeholder
    // The fake texts cannot show the percentage being filled in, so the formatter is checked
    // directly: %d takes the "45" and %% becomes a single percent sign.
    EXPECT_EQ(FillFormat("Installing Quillmarch... (%d%%)", {"45"}), "Installing Quillmarch... (45%)");

    // While another thread holds the form lock, the tick skips the refresh.
    const int repaints = c.repaints;
    // The two flags fix the order: the main thread waits for held before it ticks, and the holder
    // keeps the lock until release is set. Without held, the tick could run before the lock was
    // taken.
    std::atomic<bool> held{false};
    std::atomic<bool> release{false};
    // Has to be another thread, since the lock is recursive and the test thread could take its own
    // lock again. It captures locals by reference, so it is joined before they go out of scope.
    std::thread holder([&] {
        std::lock_guard<std::recursive_mutex> lock(c.GetFormLock());
        held = true;
        while (!release) std::this_thread::yield();
    });
    while (!held) std::this_thread::yield();
    // Runs while the lock is held elsewhere, so setting progress must not wait for the form lock.
    // The same goes for the tick: release is set only after it returns, so a blocking lock would
    // hang the test here.
    c.SetProgress(ZONE_DONE, 0);
    c.Tick();
    release = true;
    holder.join();
    EXPECT_EQ(c.repaints, repaints) << "a busy lock skips the tick's refresh";
    EXPECT_TRUE(bar->visible);
    // With the lock free again, this tick catches up on the progress set earlier: the bar is
    // hidden, the zone text is cleared and the launching text appears.
    c.Tick();
    EXPECT_FALSE(bar->visible);
    EXPECT_EQ(zoneText->text, "");
    EXPECT_EQ(progressText->text, "<Launching_Client>");
    // The lock is recursive: the owner may take it again.
    std::lock_guard<std::recursive_mutex> outer(c.GetFormLock());
    EXPECT_TRUE(c.GetFormLock().try_lock());
    // Undoes the try_lock only; the outer guard gives up its own hold at the end of the test.
    c.GetFormLock().unlock();
}

// The controller leaves the content of these two screens to the shell: one tick on each must give
// exactly one call to the matching update operation.
TEST(GuiControllerRefresh, StartupAndErrorScreensCallTheShell) {
    ShellFixture f;
    Testing::FakeShell& c = f.Make();
    c.Tick();
    EXPECT_EQ(c.bootstrapUpdates, 1);
    c.PostError("VLTQMTBTS00000004", "Broken", false);
    c.Tick();
    EXPECT_EQ(c.GetActiveScreenName(), "error");
    EXPECT_EQ(c.errorUpdates, 1);
    EXPECT_EQ(c.GetErrorMessage(), "Broken");
}

TEST(GuiControllerScreens, VisibilityRules) {
    struct Case {
        bool quelth;
        bool setup;
        const char* locale;
        bool logo;
        bool spaceNote;
        bool uninstall;
    };
    // Logo and header exclude each other, so the test derives the header from the logo column. The
    // quelth row hides both the logo and the space note. The uninstall texts appear in the last
    // row, outside setup mode and with the locale written in lower case.
    const Case cases[] = {
        {false, true, "enUS", true, true, false},
        {true, true, "enUS", false, false, false},
        {false, false, "kokr", true, false, true},
    };
    for (const Case& k : cases) {
        ShellFixture f;
        f.personality.quelth = k.quelth;
        f.worker.setupMode = k.setup;
        f.tableLocale = k.locale;
        Testing::FakeShell& c = f.Make();
        // Shows the screen without a tick, so the visibility must already be right when ShowScreen
        // returns.
        c.ShowScreen("splash");
        ui::Screen& s = *c.GetActiveScreen();
        EXPECT_EQ(s.Find("install_logo")->visible, k.logo);
        EXPECT_EQ(s.Find("install_header")->visible, !k.logo);
        EXPECT_EQ(s.Find("game_required_space_description")->visible, k.spaceNote);
        for (const char* id : {"uninstall_instructions_header", "uninstall_instructions_border",
                               "uninstall_instructions_description"}) {
            EXPECT_EQ(s.Find(id)->visible, k.uninstall) << id;
        }
        if (k.uninstall) {
            EXPECT_EQ(s.FindAs<ui::Label>("uninstall_instructions_description")->text,
                      "<Uninstall_Description_Win>");
        }
        EXPECT_FALSE(s.Find("mac_close_button")->visible);
        EXPECT_FALSE(s.Find("mac_minimize_button")->visible);
        // The window is fitted once when the screen is first shown.
        EXPECT_EQ(c.fits, 1);
        // A second show takes the cached screen.
        c.ShowScreen("splash");
        // Compares addresses: the second show must return the same screen object, so pointers to
        // its widgets stay valid.
        EXPECT_EQ(c.GetActiveScreen(), &s);
    }
}

TEST(GuiControllerQueue, ClosuresRunInOrderOutsideTheLockAndMayPostAgain) {
    ShellFixture f;
    Testing::FakeShell& c = f.Make();
    std::vector<int> order;
    c.Post([&] { order.push_back(1); });
    // An empty closure must be skipped without stopping the ones queued after it.
    c.Post(nullptr);
    // Posts from inside a running closure. If the queue ran its closures while holding its lock,
    // this inner Post could block on it.
    c.Post([&] {
        order.push_back(2);
        c.Post([&] { order.push_back(3); });
    });
    c.Tick();
    // The closure posted during the tick waits for the next one, so a closure that keeps posting
    // itself cannot trap a tick in a loop.
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    c.Tick();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(GuiControllerShutdown, AsksTheWorkerToExitOnEveryTickAndQuitsOnceItStopped) {
    ShellFixture f;
    Testing::FakeShell& c = f.Make();
    c.SetWorkerDone();
    // This tick only enters the shutdown state. Requests to the worker start with the next one,
    // hence 2 requests after three ticks.
    c.Tick();
    ASSERT_EQ(c.GetUIState(), UISTATE_SHUTDOWN);
    c.Tick();
    c.Tick();
    EXPECT_EQ(f.worker.exitRequests, 2);
    EXPECT_TRUE(c.calls.empty());
    // The next tick still asks for the exit once more, making 3, and then quits because the worker
    // no longer runs. Until then calls must stay empty, so that the shell does not leave ahead of
    // its worker.
    f.worker.running = false;
    c.Tick();
    EXPECT_EQ(f.worker.exitRequests, 3);
    EXPECT_EQ(c.calls, (std::vector<std::string>{"quit"}));
}

TEST(GuiControllerErrors, PostedErrorIsReadWhileTheWorkerWrites) {
    ShellFixture f;
    Testing::FakeShell& c = f.Make();
    std::thread worker([&] {
        for (int i = 0; i < 2000; ++i) {
            // Adding i to 10000000 keeps the number at eight digits, so each code has 9 + 8 = 17
            // characters. The message length runs from 0 to 96, so the stored string keeps
            // changing size while the other thread reads.
            c.PostError("VLTQMTBTS" + std::to_string(10000000 + i),
                        std::string(static_cast<size_t>(i % 97), 'x'), false);
        }
    });
    for (int i = 0; i < 2000; ++i) {
        const std::string code = c.GetErrorCode();
        // The code is either empty, before the first post, or complete. Any other length would
        // mean that a read saw a half-written string.
        EXPECT_TRUE(code.empty() || code.size() == 17);
    }
    // Joined before the tick, so the errors are all posted and the thread no longer uses the
    // controller when the fixture is destroyed.
    worker.join();
    c.Tick();
    EXPECT_EQ(c.GetUIState(), UISTATE_RUNNING_ERROR);
}

}  // namespace
}  // namespace Bootstrapper
