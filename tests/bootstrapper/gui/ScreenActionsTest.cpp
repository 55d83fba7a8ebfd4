/*
 * Drives the setup screens through a FakeShell built by ShellFixture and checks which notices,
 * buttons and states a form produces and where clicks and the return key lead. A test sets the
 * fixture's fields before it calls Make, then passes an InstallFormInfo to ShowSplashForm or
 * ShowInstallForm and reads the widgets back by name. Effects outside the widgets appear as a
 * pending UI state, which Tick makes current, or as entries in recording lists such as c.calls,
 * answers.calls and f.opened.
 */
#include <gtest/gtest.h>

#include "bootstrapper/gui/FakeAgentClient.h"
#include "bootstrapper/gui/FakeShell.h"
#include "bootstrapper/gui/GuiController.h"
#include "bootstrapper/ui/widgets/Widgets.h"
#include "foundation/hash/Hash.h"

namespace Bootstrapper {
namespace {

using Testing::ShellFixture;

// Both paths are the same here, so a test that must tell the shown folder from the real one
// overwrites shownDir itself. The folder name is a parameter because an empty one keeps the shell
// from moving to the form state.
InstallFormInfo Info(int32_t errorCode, std::string dirName = "Quillmarch") {
    InstallFormInfo info;
    info.gameDir = "/opt/games/Quillmarch";
    info.shownDir = "/opt/games/Quillmarch";
    info.dirName = std::move(dirName);
    info.requiredSpace = 3 * 1024 * 1024;
    info.errorCode = errorCode;
    return info;
}

// The lengths 5 and 6 leave out the terminating null, so the constants must be hashes of the bare
// screen names.
TEST(ScreenActions, ReturnKeyHashesAreFnv1a) {
    EXPECT_EQ(Veltrane::Hash::Fnv1a32("error", 5), SCREEN_HASH_ERROR);
    EXPECT_EQ(Veltrane::Hash::Fnv1a32("splash", 6), SCREEN_HASH_SPLASH);
}

TEST(ScreenActions, NoticeTable) {
    struct Case {
        int32_t code;
        const char* notice;  // null: hidden
        bool spaceRaised;
        bool locationRaised;
        int button;
    };
    // Codes 800, 804, 805 and 806 share one notice, while 808 raises the same location field with
    // a different text. Code 809 is the odd one: it disables the button without showing a notice
    // or raising a field.
    const Case cases[] = {
        {0, nullptr, false, false, ui::BUTTON_UP},
        {800, "<Notice_InvalidInstallFolder>", false, true, ui::BUTTON_DISABLED},
        {804, "<Notice_InvalidInstallFolder>", false, true, ui::BUTTON_DISABLED},
        {805, "<Notice_InvalidInstallFolder>", false, true, ui::BUTTON_DISABLED},
        {806, "<Notice_InvalidInstallFolder>", false, true, ui::BUTTON_DISABLED},
        {801, "<Notice_InsufficientSpace>", true, false, ui::BUTTON_DISABLED},
        {808, "<Notice_InvalidFolderName>", false, true, ui::BUTTON_DISABLED},
        {809, nullptr, false, false, ui::BUTTON_DISABLED},
    };
    // A fresh fixture for each row keeps a raised field or a visible notice from leaking into the
    // next code.
    for (const Case& k : cases) {
        ShellFixture f;
        Testing::FakeShell& c = f.Make();
        ui::Screen& s = c.GetScreen("splash");
        // Starting from a disabled button makes the code 0 row meaningful: BUTTON_UP can then only
        // come from the form being filled, not from the button's initial state.
        s.FindAs<ui::Button>("install_button")->state = ui::BUTTON_DISABLED;
        c.ShowSplashForm(Info(k.code));
        auto* notice = s.FindAs<ui::Label>("install_form_error");
        EXPECT_EQ(notice->visible, k.notice != nullptr) << k.code;
        if (k.notice != nullptr) {
            EXPECT_EQ(notice->text, k.notice);
        }
        EXPECT_EQ(s.FindAs<ui::Status>("qmch_install_space")->raised, k.spaceRaised) << k.code;
        EXPECT_EQ(s.FindAs<ui::Status>("qmch_install_location")->raised, k.locationRaised) << k.code;
        EXPECT_EQ(s.FindAs<ui::Button>("install_button")->state, k.button) << k.code;
        // The space description gives way to any error in the table, including 809, which has no
        // notice to put in its place.
        EXPECT_EQ(s.Find("game_required_space_description")->visible, k.code == 0) << k.code;
    }
}

// Filling the form must undo what an earlier fill did. After 801 the button is disabled and the
// space field raised; code 0 on the same screen has to reset the button, the notice and the field,
// or the user could not go on after fixing the problem.
TEST(ScreenActions, RefillAfterInsufficientSpaceEnablesTheButtonAgain) {
    ShellFixture f;
    Testing::FakeShell& c = f.Make();
    c.ShowSplashForm(Info(801));
    ui::Screen& s = c.GetScreen("splash");
    EXPECT_EQ(s.FindAs<ui::Button>("install_button")->state, ui::BUTTON_DISABLED);
    c.ShowSplashForm(Info(0));
    EXPECT_EQ(s.FindAs<ui::Button>("install_button")->state, ui::BUTTON_UP);
    EXPECT_FALSE(s.Find("install_form_error")->visible);
    EXPECT_FALSE(s.FindAs<ui::Status>("qmch_install_space")->raised);
}

TEST(ScreenActions, SpaceTextAndFolder) {
    ShellFixture f;
    f.freeBytes = 0;  // a folder on a root that does not exist
    Testing::FakeShell& c = f.Make();
    InstallFormInfo info = Info(0);
    // Differs from gameDir, which stays at /opt/games/Quillmarch, so the location text below
    // proves that the screen takes shownDir.
    info.shownDir = "/opt/shown/Quillmarch";
    c.ShowSplashForm(info);
    ui::Screen& s = c.GetScreen("splash");
    EXPECT_EQ(s.FindAs<ui::Status>("qmch_install_location")->text, "/opt/shown/Quillmarch");
    EXPECT_EQ(s.FindAs<ui::Status>("qmch_install_space")->text, "<Install_Space_Requirements>");
    EXPECT_EQ(c.GetFormFolderName(), "Quillmarch");
}

// Variant 0 sets superstrapper, variant 1 clears setupMode and variant 2 sets quelth, with the
// other two fields left in the state that allows the description. Each condition alone must hide
// it; the code 0 row of NoticeTable covers the visible case.
TEST(ScreenActions, GameSpaceNoteNeedsSetupModeAndNoGameMap) {
    for (int variant = 0; variant < 3; ++variant) {
        ShellFixture f;
        f.worker.superstrapper = variant == 0;
        f.worker.setupMode = variant != 1;
        f.personality.quelth = variant == 2;
        Testing::FakeShell& c = f.Make();
        c.ShowSplashForm(Info(0));
        EXPECT_FALSE(c.GetScreen("splash").Find("game_required_space_description")->visible) << variant;
    }
}

// The pending state may go forward to the form but not back to it. A form without a folder name
// changes nothing, a full one requests INSTALL_INIT, and once the state is INSTALL_PROGRESS
// another fill leaves it there, even with an error code.
TEST(ScreenActions, PendingStateMovesToTheFormOnlyFromEarlierStates) {
    ShellFixture f;
    Testing::FakeShell& c = f.Make();
    c.ShowSplashForm(Info(0, ""));
    EXPECT_EQ(c.GetPendingUIState(), UISTATE_RUNNING_INVISIBLE) << "no folder name, no form";
    c.ShowSplashForm(Info(0));
    EXPECT_EQ(c.GetPendingUIState(), UISTATE_RUNNING_INSTALL_INIT);
    c.Tick();
    EXPECT_EQ(c.GetUIState(), UISTATE_RUNNING_INSTALL_INIT);
    c.SetUIState(UISTATE_RUNNING_INSTALL_PROGRESS);
    c.ShowSplashForm(Info(801));
    EXPECT_EQ(c.GetPendingUIState(), UISTATE_RUNNING_INSTALL_PROGRESS) << "a re-fill never leaves state 4";
}

TEST(ScreenActions, InterstitialHoldsTheFirstFormUntilContinue) {
    ShellFixture f;
    f.personality.interstitial = true;
    Testing::FakeShell& c = f.Make();
    // ShowInstallForm is the entry that respects the interstitial, unlike ShowSplashForm, which
    // the other tests use to fill the screen directly. The empty folder name below shows that the
    // form is held and not yet filled.
    c.ShowInstallForm(Info(801));
    EXPECT_EQ(c.GetPendingUIState(), UISTATE_RUNNING_INTERSTITIAL);
    EXPECT_EQ(c.GetFormFolderName(), "");
    c.Tick();
    EXPECT_EQ(c.GetUIState(), UISTATE_RUNNING_INTERSTITIAL);
    c.ShowInstallForm(Info(0, "Other"));  // a later form before the continue replaces the held one
    // Continuing fills the form within this call, so the folder name and the new pending state can
    // be checked without a Tick.
    c.OnContinueInterstitial();
    EXPECT_EQ(c.GetFormFolderName(), "Other") << "the latest continuation runs";
    EXPECT_EQ(c.GetPendingUIState(), UISTATE_RUNNING_INSTALL_INIT);
    // Once continued, a later form is filled at once.
    c.ShowInstallForm(Info(0, "Later"));
    EXPECT_EQ(c.GetFormFolderName(), "Later");
}

TEST(ScreenActions, BindingByActionText) {
    ShellFixture f;
    Testing::FakeShell& c = f.Make();
    ui::Screen screen("custom");
    // The action text has to be set before the widget is moved into the screen. The callers'
    // static_casts are valid because Add gives back the widget just passed in, whose concrete type
    // they know.
    auto add = [&](std::unique_ptr<ui::Layer> widget, const char* action) -> ui::Layer& {
        widget->action = action;
        return screen.Add(std::move(widget));
    };
    auto& exitButton = static_cast<ui::Button&>(add(std::make_unique<ui::Button>(), "exit"));
    auto& minimize = static_cast<ui::Button&>(add(std::make_unique<ui::Button>(), "minimize"));
    auto& unknown = static_cast<ui::Button&>(add(std::make_unique<ui::Button>(), "explode"));
    auto& empty = static_cast<ui::Button&>(add(std::make_unique<ui::Button>(), ""));
    auto& frame = static_cast<ui::Frame&>(add(std::make_unique<ui::Frame>(), "drag"));
    auto& appPage = static_cast<ui::Link&>(add(std::make_unique<ui::Link>(), ACTION_APP_PAGE));
    // Binding goes by the action text, not by screen or widget name, so it works on a screen the
    // shell does not know. Unknown and empty texts leave the handler unset instead of failing.
    c.BindActions(screen);
    EXPECT_FALSE(unknown.clickFunction);
    EXPECT_FALSE(empty.clickFunction);
    // A fatal check, because the handlers are called directly below and an unset one must not be
    // invoked.
    ASSERT_TRUE(exitButton.clickFunction && minimize.clickFunction && frame.dragFunction &&
                appPage.clickFunction);
    minimize.clickFunction(minimize);
    frame.dragFunction(3, 4);
    exitButton.clickFunction(exitButton);
    EXPECT_EQ(c.calls, (std::vector<std::string>{"minimize", "drag", "request quit"}));
    // The test gives this link no url, so the address that opens comes from the action itself.
    appPage.clickFunction(appPage);
    EXPECT_EQ(f.opened, (std::vector<std::string>{"https://help.veltrane.test/App/enUS/setup/app"}));
}

TEST(ScreenActions, ReturnKeyByScreen) {
    ShellFixture f;
    Testing::RecordingAnswers answers;
    f.worker.answers = &answers;
    Testing::FakeShell& c = f.Make();
    // The return key has no effect on this screen: neither the shell nor the answers record a
    // call.
    c.ShowScreen("bootstrap");
    c.OnReturnKey();
    EXPECT_TRUE(c.calls.empty());
    EXPECT_TRUE(answers.calls.empty());

    c.ShowScreen("splash");
    c.ShowSplashForm(Info(801));
    // On the splash screen the key stands for the install button, so it has to respect the
    // button's disabled state after code 801.
    c.OnReturnKey();
    EXPECT_TRUE(answers.calls.empty()) << "disabled install button";
    c.ShowSplashForm(Info(0));
    c.GetScreen("splash").FindAs<ui::Checkbox>("qmch_shortcut_checkbox")->checked = true;
    c.OnReturnKey();
    // The shortcut choice must reach the answers before the finish call, since finishing confirms
    // whatever has been set by then.
    EXPECT_EQ(answers.calls, (std::vector<std::string>{"shortcut on", "finish"}));

    c.ShowScreen("error");
    c.OnReturnKey();
    EXPECT_EQ(c.calls, (std::vector<std::string>{"request quit"}));
}

TEST(ScreenActions, ChangeFolderHandsTheChoiceToTheInstallContext) {
    ShellFixture f;
    Testing::RecordingAnswers answers;
    Testing::FakeAgentClient client;
    f.worker.answers = &answers;
    Testing::FakeShell& c = f.Make();
    SimpleInstallContext context("", &client, &c, "quillmarch", "", "QMC", "enUS", "eu");
    // Connects the recorder to a real install context, so the chosen folder can be checked where
    // it finally lands.
    answers.context = &context;
    c.ShowSplashForm(Info(0));
    // No folder has been chosen yet, which counts as a cancel: the chooser opens at the form's
    // folder, but the context receives no answer.
    c.OnChangeFolder();  // cancelled
    EXPECT_EQ(c.chooserStart, "/opt/games/Quillmarch");
    EXPECT_FALSE(context.IsAnswered());
    c.folderChoice = "/srv/big";
    c.OnChangeFolder();
    // The user picks a parent folder and the form's folder name is appended, so /srv/big becomes
    // /srv/big/Quillmarch.
    EXPECT_EQ(context.GetAnswers().gameDir, "/srv/big/Quillmarch");
    EXPECT_TRUE(context.IsAnswered());
}

TEST(ScreenActions, ErrorLinkReportsFirstThenOpensOnlyWithCodeAndAddress) {
    ShellFixture f;
    Testing::FakeShell& c = f.Make();
    auto* link = c.GetScreen("error").FindAs<ui::Link>("error_link");
    ASSERT_NE(link, nullptr);
    // The first click has to find a link without an address, so the url is emptied before the
    // error is posted.
    link->url.clear();
    c.PostError("VLTQMTBTS00000005", "Broken", false);
    c.OnErrorLink();
    EXPECT_TRUE(f.opened.empty()) << "no address";
    link->url = "https://help.veltrane.test/App/enUS/setup/error/VLTQMTBTS00000005";
    c.OnErrorLink();
    EXPECT_EQ(f.opened, (std::vector<std::string>{link->url}));
    // Two clicks leave two events although just the second opened an address, so reporting does
    // not depend on the link having one.
    EXPECT_EQ(f.analytics->events,
              (std::vector<std::string>{"error 1 VLTQMTBTS00000005 []", "error 1 VLTQMTBTS00000005 []"}));
}

}  // namespace
}  // namespace Bootstrapper
