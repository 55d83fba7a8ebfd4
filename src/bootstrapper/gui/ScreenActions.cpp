// The screen actions, the Return key and the install form.
#include <string>

#include "analytics/report/Reports.h"
#include "bootstrapper/gui/GuiController.h"
#include "bootstrapper/gui/InstallAnswersPort.h"
#include "bootstrapper/gui/SimpleInstallContext.h"
#include "bootstrapper/gui/TextFormat.h"
#include "bootstrapper/strings/Strings.h"
#include "bootstrapper/ui/widgets/Widgets.h"
#include "foundation/hash/Hash.h"

namespace Bootstrapper {

namespace {

// FNV-1a over the raw bytes, so action texts match only when they are identical, including case.
uint32_t Hash(const std::string& text) {
    return Veltrane::Hash::Fnv1a32(text.data(), text.size());
}

// These hashes are computed once, at program start, so binding a screen costs one hash per widget
// action and a few integer compares.
const uint32_t HASH_INSTALL = Hash("install");
const uint32_t HASH_CHANGE_FOLDER = Hash("change_qmch");
const uint32_t HASH_ERROR_LINK = Hash("click_error_link");
const uint32_t HASH_EXIT = Hash("exit");
const uint32_t HASH_MINIMIZE = Hash("minimize");
const uint32_t HASH_DRAG = Hash("drag");
const uint32_t HASH_CONTINUE = Hash(ACTION_CONTINUE_INTERSTITIAL);
const uint32_t HASH_APP_PAGE = Hash(ACTION_APP_PAGE);

// Notice kinds of the install form.
constexpr int NOTICE_NONE = 0;
// This kind raises the space line of the form, while NOTICE_FOLDER raises the location line. Both
// show the notice label.
constexpr int NOTICE_SPACE = 1;
constexpr int NOTICE_FOLDER = 2;
// The starting kind in ShowSplashForm: an error code without a case of its own keeps it, which
// blocks the install button but shows no notice text.
constexpr int NOTICE_OTHER = 3;

}  // namespace

// Connects the action texts of a screen's widgets to controller methods. The widget's type counts
// as well as its text: "exit" works on a button, but on a link it binds nothing. The handlers
// capture the plain controller pointer, so a bound screen must not be used after its controller is
// gone.
void GuiController::BindActions(ui::Screen& screen) {
    for (const std::unique_ptr<ui::Layer>& widget : screen.Widgets()) {
        if (widget->action.empty()) continue;
        const uint32_t hash = Hash(widget->action);
        auto* button = dynamic_cast<ui::Button*>(widget.get());
        auto* link = dynamic_cast<ui::Link*>(widget.get());
        auto* frame = dynamic_cast<ui::Frame*>(widget.get());
        if (button != nullptr) {
            if (hash == HASH_INSTALL) {
                button->clickFunction = [this](ui::Button&) { OnInstallClicked(); };
            } else if (hash == HASH_EXIT) {
                button->clickFunction = [this](ui::Button&) { RequestQuit(); };
            } else if (hash == HASH_MINIMIZE) {
                button->clickFunction = [this](ui::Button&) { Minimize(); };
            } else if (hash == HASH_CONTINUE) {
                button->clickFunction = [this](ui::Button&) { OnContinueInterstitial(); };
            }
        } else if (link != nullptr) {
            if (hash == HASH_CHANGE_FOLDER) {
                link->clickFunction = [this](ui::Link&) { OnChangeFolder(); };
            } else if (hash == HASH_ERROR_LINK) {
                link->clickFunction = [this](ui::Link&) { OnErrorLink(); };
            } else if (hash == HASH_APP_PAGE) {
                link->clickFunction = [this](ui::Link&) { OnAppPageLink(); };
            }
        } else if (frame != nullptr && hash == HASH_DRAG) {
            // The two drag values are ignored, because DragWindow moves the window by its own
            // means.
            frame->dragFunction = [this](float, float) { DragWindow(); };
        }
    }
}

// The screen is recognised by comparing the hash of its name with the constants in the header, so
// renaming a screen also needs a new constant. On other screens the key does nothing.
void GuiController::OnReturnKey() {
    const uint32_t hash = Hash(m_activeScreenName);
    if (hash == SCREEN_HASH_ERROR) {
        RequestQuit();
    } else if (hash == SCREEN_HASH_SPLASH) {
        auto* button = GetScreen("splash").FindAs<ui::Button>("install_button");
        // ShowSplashForm disables the button while the form has an error, and this check stops the
        // Return key from getting past that. A splash screen without such a button does not block
        // the key.
        if (button == nullptr || button->state != ui::BUTTON_DISABLED) OnInstallClicked();
    }
}

// Fills the form at once, or parks it while the interstitial screen still has to be confirmed.
// OnContinueInterstitial then runs the parked closure, and later forms go straight to
// ShowSplashForm.
void GuiController::ShowInstallForm(const InstallFormInfo& info) {
    Personality* personality = GetPersonality();
    if (personality != nullptr && personality->HasInterstitial() && !m_interstitialDone) {
        std::lock_guard<std::recursive_mutex> lock(m_formLock);
        // The closure holds its own copy of the info. If another form arrives before the user
        // continues, it replaces this one, so the newest is shown.
        m_interstitialContinuation = [this, info] { ShowSplashForm(info); };
        // States only move forward here: a controller already at the interstitial state or beyond
        // it is not sent back.
        if (m_uiState < UISTATE_RUNNING_INTERSTITIAL) m_pendingUIState.store(UISTATE_RUNNING_INTERSTITIAL);
        return;
    }
    ShowSplashForm(info);
}

// Writes one set of agent questions into the splash screen. The error code is first reduced to a
// notice kind, and that kind then decides the notice, the raised lines, the note and the install
// button. Every widget is optional, so a screen that lacks one still gets the rest.
void GuiController::ShowSplashForm(const InstallFormInfo& info) {
    std::lock_guard<std::recursive_mutex> lock(m_formLock);
    // OnChangeFolder passes this name to ChooseFolder later, and the check at the end of this
    // method uses it to decide whether to change state.
    m_formFolderName = info.dirName;
    ui::Screen& screen = GetScreen("splash");
    auto* location = screen.FindAs<ui::Status>("qmch_install_location");
    auto* space = screen.FindAs<ui::Status>("qmch_install_space");
    auto* notice = screen.FindAs<ui::Label>("install_form_error");
    if (location != nullptr) location->text = info.shownDir;

    // A negative size counts as 0. Without this, the cast would turn -1 into 18446744073709551615
    // needed bytes.
    const uint64_t needed = info.requiredSpace > 0 ? static_cast<uint64_t>(info.requiredSpace) : 0;
    const uint64_t available = m_services.freeSpace(info.gameDir);
    if (space != nullptr) {
        space->text = FillFormat(Text("Install_Space_Requirements"),
                                 {Strings::FormatByteSize(needed), Strings::FormatByteSize(available)});
    }

    int kind = NOTICE_OTHER;
    const char* noticeKey = nullptr;
    // Example: code 801 gives the space notice, raises the space line and disables the button.
    // Code 804 does the same with the folder notice and the location line.
    switch (info.errorCode) {
        case 0:
            kind = NOTICE_NONE;
            break;
        case 800:
        case 804:
        case 805:
        case 806:
            noticeKey = "Notice_InvalidInstallFolder";
            kind = NOTICE_FOLDER;
            break;
        case 801:
            noticeKey = "Notice_InsufficientSpace";
            kind = NOTICE_SPACE;
            break;
        case 808:
            noticeKey = "Notice_InvalidFolderName";
            kind = NOTICE_FOLDER;
            break;
        default:
            break;
    }
    if (notice != nullptr) {
        // Without a key the old text stays in the label, but the label is then hidden by the next
        // line.
        if (noticeKey != nullptr) notice->text = Text(noticeKey);
        notice->visible = kind == NOTICE_SPACE || kind == NOTICE_FOLDER;
    }
    if (space != nullptr) space->raised = kind == NOTICE_SPACE;
    if (location != nullptr) location->raised = kind == NOTICE_FOLDER;
    if (ui::Layer* note = screen.Find("game_required_space_description")) {
        Personality* personality = GetPersonality();
        const bool quelth = personality != nullptr && personality->IsQuelthTool();
        // Before a worker exists the form counts as setup mode and not as a game map start, so
        // neither condition hides the note.
        const bool setupMode = !m_worker || m_worker->IsSetupMode();
        const bool gameMap = m_worker && m_worker->IsSuperstrapper();
        note->visible = !quelth && kind == NOTICE_NONE && setupMode && !gameMap;
    }
    if (auto* button = screen.FindAs<ui::Button>("install_button")) {
        // Any error kind blocks the install until a form without an error arrives.
        if (kind != NOTICE_NONE) {
            button->state = ui::BUTTON_DISABLED;
        } else if (button->state == ui::BUTTON_DISABLED) {
            button->state = ui::BUTTON_UP;
        }
    }
    // Moves on to the install form only when the agent named a folder, and never back from a later
    // state. The next tick applies the pending state.
    if (!m_formFolderName.empty() && m_uiState < UISTATE_RUNNING_INSTALL_INIT) {
        m_pendingUIState.store(UISTATE_RUNNING_INSTALL_INIT);
    }
}

// Sends the user's choices to the worker side. Both the install button and the Return key end up
// here. Without a worker or its answers interface the click has no effect.
void GuiController::OnInstallClicked() {
    auto* checkbox = GetScreen("splash").FindAs<ui::Checkbox>("qmch_shortcut_checkbox");
    // A screen without the checkbox counts as "no shortcut".
    const bool shortcut = checkbox != nullptr && checkbox->checked;
    InstallAnswersPort* answers = m_worker ? m_worker->GetInstallAnswers() : nullptr;
    if (answers == nullptr) return;
    // The shortcut has to go first, because the next call makes the answers final and wakes the
    // worker that hands them over.
    answers->SetInstallShortcut(shortcut);
    answers->FinishInstallAnswers();
}

// Lets the user pick another folder, starting from the one shown. The label is not changed here:
// the choice goes to the install context as an answer, and the label changes when a form is next
// filled in.
void GuiController::OnChangeFolder() {
    std::string folder;
    {
        // The lock covers only the reading of the label. It is released before ChooseFolder, which
        // can last as long as the user takes.
        std::lock_guard<std::recursive_mutex> lock(m_formLock);
        if (auto* location = GetScreen("splash").FindAs<ui::Label>("qmch_install_location")) {
            folder = location->text;
        }
    }
    // On success the folder already ends with the form's folder name: picking "/data" with the
    // name "Game" gives "/data/Game". If the user cancels, the answers stay as they are.
    if (!ChooseFolder(folder, m_formFolderName)) return;
    InstallAnswersPort* answers = m_worker ? m_worker->GetInstallAnswers() : nullptr;
    SimpleInstallContext* context = answers != nullptr ? answers->GetInstallContext() : nullptr;
    if (context != nullptr) context->SetInstallFolder(folder);
}

void GuiController::OnErrorLink() {
    auto* link = GetScreen("error").FindAs<ui::Link>("error_link");
    if (link == nullptr) return;
    const std::string code = GetErrorCode();
    // The click is reported even when no page can be opened. The browser needs both an error code
    // and a link address.
    m_services.analytics->ReportError(qma::analytics::ERROR_TYPE_CLICK_THROUGH, code, "");
    if (!code.empty() && !link->url.empty()) (void)m_services.openBrowser(link->url);
}

void GuiController::OnContinueInterstitial() {
    // Set before the continuation runs, so forms that arrive from now on skip the interstitial. If
    // no form was parked yet, the flag alone is enough.
    m_interstitialDone = true;
    if (m_interstitialContinuation) m_interstitialContinuation();
}

void GuiController::OnAppPageLink() {
    if (m_services.redirectHost.empty()) return;
    const std::string locale = m_worker ? m_worker->GetLocale() : std::string();
    (void)m_services.openBrowser("https://" + m_services.redirectHost +
                                 FillFormat("/App/%s/setup/app", {locale}));
}

}  // namespace Bootstrapper
