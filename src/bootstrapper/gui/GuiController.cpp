// The GUI controller: UI states, progress, status text, screens and the shut-down.
#include "bootstrapper/gui/GuiController.h"

#include <chrono>
#include <utility>

#include "analytics/report/Reports.h"
#include "bootstrapper/errors/ErrorCodeRegistry.h"
#include "bootstrapper/gui/TextFormat.h"
#include "bootstrapper/settings/AppGlobals.h"
#include "bootstrapper/strings/Strings.h"
#include "bootstrapper/ui/screen/ScreenLoader.h"
#include "bootstrapper/ui/widgets/Widgets.h"
#include "foundation/log/Log.h"
#include "foundation/text/String.h"
#include "foundation/url/Browser.h"
#include "streaming/manifest/ManifestInfo.h"

namespace Bootstrapper {

namespace {

// Runs the setup window as a state machine that Tick advances. The worker reports through
// SetProgress, PostError and Post, which store values or queue closures; Tick then picks the next
// UI state, runs the closures and refreshes the active screen. SetUIState shows the screen of a
// new state and reports it to analytics. Screens are loaded on first use and kept in a cache owned
// by the controller. After construction StartWorker starts the work, and in the shutdown state
// Tick keeps asking the worker to exit and quits once it has stopped.
qmch::log::LogSource& Log() {
    return qmch::log::GetMainSource();
}

// Outside setup mode a worker that is done within this time never brings up the bootstrap screen,
// because Tick checks for done before the delay.
constexpr uint32_t LAUNCHER_SHOW_DELAY_MS = 1500;
// How long the bootstrap screen stays after a quit request while the worker winds down; a worker
// that is done sooner ends the wait.
constexpr uint32_t QUIT_WAIT_MS = 1000;

// The share of the overall bar at each zone boundary; the first value is the smallest denormal float.
constexpr float PROGRESS_TABLE[14] = {7.0e-45f, 0.0f, 0.05f, 0.25f, 0.45f, 0.65f, 1.0f,
                                      0.0f,     0.2f, 1.0f,  0.0f,  0.9f,  1.0f,  1.0f};

// The status-text key of each zone; empty for none.
const char* const ZONE_STATUS_KEYS[] = {
    "",
    "Checking_Version",
    "Downloading_Setup",
    "Updating_Agent",
    "Updating_Agent",
    "Updating_Client",
    "",
    "Installing_Client",
    "Updating_Client",
    "",
    "Installing_Client",
    "Updating_Client",
    "Launching_Client",
};
// Fixes ZONE_DONE at 12. PROGRESS_TABLE needs one entry more than this list, because SetProgress
// reads the boundary after the zone, index 13 for the last one.
static_assert(sizeof(ZONE_STATUS_KEYS) / sizeof(ZONE_STATUS_KEYS[0]) == ZONE_DONE + 1);

class ProgramAnalytics : public GuiAnalytics {
public:
    void ReportInstall(const std::string& step, int32_t retailBuild, int32_t betaBuild) override {
        qma::analytics::ReportInstall(step, retailBuild, betaBuild);
    }
    void ReportError(int32_t type, const std::string& message, const std::string& context) override {
        qma::analytics::ReportError(type, message, context);
    }
    void ReportSessionStop() override { qma::analytics::ReportSessionStop(); }
};

// The count is cut to 32 bits and wraps about every 49.7 days. Times may therefore only be
// compared by unsigned subtraction: from 4294967000 to 500 gives 796 ms elapsed.
uint32_t ProgramMilliseconds() {
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// Fills only the services the caller left empty. makeWorker gets no default, so a controller may
// have no worker, and each use of m_worker has to check for null.
void FillDefaults(GuiServices& services) {
    if (!services.clock) services.clock = &ProgramMilliseconds;
    if (!services.text) services.text = [](const std::string& key) { return Strings::Get(key); };
    if (!services.tableLocale) services.tableLocale = [] { return Strings::GetLocaleName(); };
    if (!services.freeSpace) {
        services.freeSpace = [](const std::string& path) { return Bootstrapper::GetFreeSpaceForPath(path); };
    }
    if (!services.errorLink) services.errorLink = &GetErrorLink;
    if (!services.openBrowser) {
        services.openBrowser = [](const std::string& url) { return Veltrane::URL::OpenInBrowser(url); };
    }
    if (!services.personality) services.personality = [] { return Bootstrapper::GetPersonality(); };
    if (!services.analytics) services.analytics = std::make_shared<ProgramAnalytics>();
    if (!services.loadScreen)
        services.loadScreen = [](const std::string& name) { return ui::LoadScreen(name); };
}

template <typename T>
T* Find(ui::Screen& screen, const char* id) {
    return screen.FindAs<T>(id);
}

// An id the screen does not have is ignored, so the same calls serve screens with different
// layouts.
void SetVisible(ui::Screen& screen, const char* id, bool visible) {
    if (ui::Layer* widget = screen.Find(id)) widget->visible = visible;
}

void SetText(ui::Screen& screen, const char* id, const std::string& text) {
    if (auto* label = Find<ui::Label>(screen, id)) label->text = text;
}

}  // namespace

float GetProgressTableValue(int32_t index) {
    // ZONE_DONE + 1 is a valid index, the end boundary of the last zone; index 14 and above, or a
    // negative one, gives 0.
    if (index < 0 || index > ZONE_DONE + 1) return 0.0f;
    return PROGRESS_TABLE[index];
}

GuiController::GuiController(GuiServices services) : m_services(std::move(services)) {
    // Has to come first, since the steps below already call the services.
    FillDefaults(m_services);
    m_startTime = Now();
    // The worker gets this pointer while construction is still going on, so it must not yet rely
    // on the members set below.
    if (m_services.makeWorker) m_worker = m_services.makeWorker(this);
    Personality* personality = GetPersonality();
    std::function<std::string(const std::string&)> text = m_services.text;
    // The resolver holds a copy of the text function and the bare personality pointer instead of
    // this, so it does not depend on the controller's lifetime, but the personality must outlive
    // its use. A value without a brace key is returned unchanged.
    ui::SetTextResolver([personality, text](const std::string& value) {
        const std::string key = ui::BraceKey(value);
        if (key.empty()) return value;
        return text(personality != nullptr ? personality->MapStringKey(key) : key);
    });
    ui::SetImageResolver([personality](const std::string& value) {
        const std::string key = ui::BraceKey(value);
        if (key.empty()) return value;
        return personality != nullptr ? personality->MapImageName(key) : key;
    });
    // Without a worker or in setup mode the delay is 0, so the first Tick may already leave the
    // invisible state.
    m_showDelay = (m_worker && !m_worker->IsSetupMode()) ? LAUNCHER_SHOW_DELAY_MS : 0;
    m_statusText = Text("Initializing");
}

GuiController::~GuiController() {
    {
        std::lock_guard<std::mutex> lock(m_screenCacheLock);
        // Cleared before the cache, which owns the screen it points to.
        m_activeScreen = nullptr;
        m_screenCache.clear();
    }
    // The worker's destructor waits for its thread, which may still report to this controller.
    m_worker.reset();
    m_interstitialContinuation = nullptr;
    // Closures still held here are dropped without being run.
    m_drained.clear();
}

bool GuiController::StartWorker() {
    return m_worker && m_worker->Start();
}

void GuiController::RequestQuit() {
    QMCH_LOG(Log(), qmch::log::LEVEL_DEBUG) << "The user has asked bootstrapper to quit";
    // Set before the flag, so that a Tick seeing the flag measures the wait from this request.
    m_quitTime = Now();
    m_quitRequested.exchange(true);
    // A manifest download and its pauses between tries would hold the worker long after the quit.
    Veltrane::Streaming::CancelManifestLoad();
}

void GuiController::SetProgress(int32_t zone, double fraction) {
    // A zone outside the table would read past it.
    if (zone < 0 || zone > ZONE_DONE) return;
    // The exchange returns the previous zone, so repeated reports within one zone are logged once.
    if (m_progressZone.exchange(zone) != zone) {
        QMCH_LOG(Log(), qmch::log::LEVEL_INFO) << "Progress zone changed to: " << GetProgressZoneName(zone);
    }
    // Maps the fraction into the zone's share of the bar: zone 3 runs from 0.25 to 0.45, so
    // fraction 0.5 gives 0.35. The fraction is not clamped; callers pass 0 to 1.
    const float start = PROGRESS_TABLE[zone];
    const float end = PROGRESS_TABLE[zone + 1];
    m_overallProgress.store(start + (end - start) * static_cast<float>(fraction));
}

void GuiController::PostError(const std::string& displayCode, const std::string& message, bool native) {
    {
        std::lock_guard<std::mutex> lock(m_errorLock);
        m_errorCode = displayCode;
        m_errorMessage = message;
        m_errorNative = native;
    }
    // Raised only after the fields are written, so whoever sees the flag finds the matching texts.
    // An empty display code withdraws the posted error.
    m_errorPosted.store(!displayCode.empty(), std::memory_order_release);
}

std::string GuiController::GetErrorCode() const {
    // The string is copied under the lock because PostError may replace it from another thread.
    std::lock_guard<std::mutex> lock(m_errorLock);
    return m_errorCode;
}

std::string GuiController::GetErrorMessage() const {
    std::lock_guard<std::mutex> lock(m_errorLock);
    return m_errorMessage;
}

bool GuiController::IsErrorNative() const {
    std::lock_guard<std::mutex> lock(m_errorLock);
    return m_errorNative;
}

void GuiController::Post(std::function<void()> closure) {
    // Runs in the next drain of the queue by Tick, not here.
    m_uiQueue.Push(closure);
}

void GuiController::Tick() {
    // A state requested through m_pendingUIState is applied first, so the transitions below are
    // judged from the new state.
    const int32_t pending = m_pendingUIState.load();
    if (pending != m_uiState) SetUIState(pending);

    // The inputs are read once, so every branch of the switch decides on the same values.
    const uint32_t now = Now();
    const bool quit = m_quitRequested.load();
    const bool error = IsErrorPosted();
    const bool done = m_workerDone.load();
    int32_t next = m_uiState;
    switch (m_uiState) {
        case UISTATE_RUNNING_INVISIBLE:
            // Error is tested before done, so a worker that failed and then finished still leads
            // to the error screen. A quit request is not looked at in this state.
            if (error) {
                next = UISTATE_RUNNING_ERROR;
            } else if (done) {
                next = UISTATE_SHUTDOWN;
            } else if (!m_keepHidden.load() && now - m_startTime >= m_showDelay) {
                next = UISTATE_RUNNING_BOOTSTRAP;
            }
            break;
        case UISTATE_RUNNING_BOOTSTRAP:
            // An error during the wait still switches to the error screen, from which the pending
            // quit shuts down on the next Tick.
            if (quit && now - m_quitTime >= QUIT_WAIT_MS) {
                next = UISTATE_SHUTDOWN;
            } else if (error) {
                next = UISTATE_RUNNING_ERROR;
            } else if (done) {
                next = UISTATE_SHUTDOWN;
            }
            break;
        case UISTATE_RUNNING_INTERSTITIAL:
        case UISTATE_RUNNING_INSTALL_INIT:
            // A finished worker is no reason to leave these two screens; in this switch only a
            // quit or an error is.
            if (quit) {
                next = UISTATE_SHUTDOWN;
            } else if (error) {
                next = UISTATE_RUNNING_ERROR;
            }
            break;
        case UISTATE_RUNNING_INSTALL_PROGRESS:
            // Quit wins over an error, but done counts only without one, so a failed install shows
            // its error instead of closing.
            if (quit || (!error && done)) {
                next = UISTATE_SHUTDOWN;
            } else if (error) {
                next = UISTATE_RUNNING_ERROR;
            }
            break;
        case UISTATE_RUNNING_ERROR:
            if (quit) next = UISTATE_SHUTDOWN;
            break;
        case UISTATE_SHUTDOWN:
            ShutdownStep();
            break;
        default:
            break;
    }
    if (next != m_uiState) SetUIState(next);

    // The queue is emptied into m_drained before anything runs, so a closure may call Post without
    // disturbing this loop; what it posts waits for the next Tick.
    m_uiQueue.SwapAll(m_drained);
    for (std::function<void()>& closure : m_drained) {
        if (closure) closure();
    }
    m_drained.clear();

    // Comes after the state change and the closures, so the text drawn by Refresh already reflects
    // both.
    RefreshStatusText();
    Refresh();
}

void GuiController::ShutdownStep() {
    // Asks and polls instead of blocking: Tick comes back here, repeating the request, until the
    // worker is no longer running.
    if (m_worker) m_worker->RequestExit();
    if (!m_worker || !m_worker->IsRunning()) {
        QMCH_LOG(Log(), qmch::log::LEVEL_DEBUG) << "Bootstrapper is now ready to shutdown";
        Quit();
    }
}

void GuiController::SetUIState(int32_t state) {
    // Without this a repeated request would show the screen and send its analytics report again.
    if (state == m_uiState) return;
    QMCH_LOG(Log(), qmch::log::LEVEL_INFO) << "UI State changed to: " << GetUIStateName(state);
    m_uiState = state;
    // Must follow m_uiState. If the pending value kept the old state, the next Tick would see a
    // difference and switch back.
    m_pendingUIState.store(state);
    switch (state) {
        case UISTATE_RUNNING_BOOTSTRAP:
            ShowScreen("bootstrap");
            break;
        case UISTATE_RUNNING_INTERSTITIAL:
            ShowScreen("interstitial");
            break;
        case UISTATE_RUNNING_INSTALL_INIT:
            ShowScreen("splash");
            break;
        case UISTATE_RUNNING_INSTALL_PROGRESS:
            // Reset before the screen is shown, so the install bar does not start from the value
            // the bootstrap phase left.
            m_progressZone.store(ZONE_VERSIONCHECK);
            m_overallProgress.store(0);
            ShowScreen("install");
            break;
        case UISTATE_RUNNING_ERROR:
            ShowScreen("error");
            // A native error leaves nothing to wait for once its message has been shown, so the
            // quit request lets the next Tick go from the error state to shutdown.
            if (IsErrorNative()) {
                ShowFatalMessage();
                RequestQuit();
            }
            break;
        default:
            break;
    }
    RunAnalyticsStep(state);
}

void GuiController::RunAnalyticsStep(int32_t state) {
    // Not null, because FillDefaults has put in ProgramAnalytics when the caller gave none.
    GuiAnalytics& analytics = *m_services.analytics;
    switch (state) {
        case UISTATE_RUNNING_INTERSTITIAL:
            if (m_worker && m_worker->IsSuperstrapper()) {
                analytics.ReportInstall("install-conversion-interstitial", -1, -1);
            }
            analytics.ReportInstall("install-qmch", -1, -1);
            break;
        case UISTATE_RUNNING_INSTALL_INIT:
            // Without a worker both builds are reported as -1.
            analytics.ReportInstall("install-landing", m_worker ? m_worker->GetHighestInstalledBuild(1) : -1,
                                    m_worker ? m_worker->GetHighestInstalledBuild(2) : -1);
            break;
        case UISTATE_RUNNING_INSTALL_PROGRESS:
            analytics.ReportInstall("install-qmch", -1, -1);
            break;
        case UISTATE_RUNNING_ERROR:
            analytics.ReportError(qma::analytics::ERROR_TYPE_IMPRESSION, GetErrorCode(), "");
            break;
        case UISTATE_SHUTDOWN:
            analytics.ReportSessionStop();
            break;
        default:
            break;
    }
}

void GuiController::RefreshStatusText() {
    // Quit outranks waiting for the agent, which outranks the zone's text. A zone outside the
    // table leaves the previous text standing.
    if (m_quitRequested.load()) {
        m_statusText = Text("Close_Waiting");
    } else if (m_waitingForAgent.load()) {
        m_statusText = Text("Updating_Wait");
    } else {
        const int32_t zone = m_progressZone.load();
        if (zone < 0 || zone > ZONE_DONE) return;
        const char* key = ZONE_STATUS_KEYS[zone];
        m_statusText = *key == '\0' ? std::string() : Text(key);
    }
}

void GuiController::Refresh() {
    // If another thread holds the form, this refresh is skipped rather than stalling the UI; the
    // next Tick tries again. The mutex is recursive, so a holder on the same thread gets through.
    std::unique_lock<std::recursive_mutex> lock(m_formLock, std::try_to_lock);
    if (!lock.owns_lock()) return;
    if (m_activeScreen != nullptr && m_activeScreenName == "bootstrap") {
        UpdateBootstrapProgress();
    } else if (m_activeScreen != nullptr) {
        if (m_uiState == UISTATE_RUNNING_ERROR) ShowError();
        if (m_uiState == UISTATE_RUNNING_INSTALL_PROGRESS) {
            ui::Screen& screen = *m_activeScreen;
            const float progress = m_overallProgress.load();
            if (auto* bar = Find<ui::Progress>(screen, "install_progress")) bar->percent = progress;
            // Until the last zone the percentage is cut, not rounded: 0.999 shows as 99. In
            // ZONE_DONE the bar gives way to the launching text.
            if (m_progressZone.load() != ZONE_DONE) {
                SetText(screen, "install_zone_text", m_statusText);
                SetText(
                    screen, "install_progress_text",
                    FillFormat(Text("Installing_App"), {std::to_string(static_cast<int>(progress * 100))}));
            } else {
                SetText(screen, "install_zone_text", "");
                SetVisible(screen, "install_progress", false);
                SetText(screen, "install_progress_text", Text("Launching_Client"));
            }
        }
    }
    Repaint();
}

ui::Screen& GuiController::GetScreen(const std::string& name) {
    std::lock_guard<std::mutex> lock(m_screenCacheLock);
    auto found = m_screenCache.find(name);
    if (found != m_screenCache.end()) return *found->second;
    std::unique_ptr<ui::Screen> screen = m_services.loadScreen(name);
    // A screen that cannot be loaded is replaced by an empty one, so callers always get a valid
    // reference. It is cached too, so loading is not tried again.
    if (!screen) screen = std::make_unique<ui::Screen>(name);
    ui::Screen& loaded = *screen;
    // The map holds pointers, so the screen's address stays the same as the cache grows, and
    // m_activeScreen can point to it.
    m_screenCache.emplace(name, std::move(screen));
    // Runs once per screen, as later calls return the cached one above. The cache lock is still
    // held, so binding must not call GetScreen.
    BindActions(loaded);
    return loaded;
}

void GuiController::ShowScreen(const std::string& name) {
    ui::Screen& screen = GetScreen(name);
    Personality* personality = GetPersonality();
    const bool quelth = personality != nullptr && personality->IsQuelthTool();
    if (name == "splash" || name == "install") {
        SetVisible(screen, "install_logo", !quelth);
        SetVisible(screen, "install_header", quelth);
    }
    if (name == "splash") {
        const bool setupMode = !m_worker || m_worker->IsSetupMode();
        if (ui::Layer* note = screen.Find("game_required_space_description")) {
            // Can only hide the note: one hidden by its layout stays hidden, and since the screen
            // is cached, one hidden here is not shown again by a later call.
            note->visible = note->visible && !quelth && setupMode;
        }
        const bool korean = Veltrane::String::EqualNoCase(m_services.tableLocale(), "koKR");
        SetVisible(screen, "uninstall_instructions_header", korean);
        SetVisible(screen, "uninstall_instructions_border", korean);
        SetVisible(screen, "uninstall_instructions_description", korean);
        if (korean) SetText(screen, "uninstall_instructions_description", Text("Uninstall_Description_Win"));
    }
    SetVisible(screen, "mac_close_button", false);
    SetVisible(screen, "mac_minimize_button", false);
    m_activeScreenName = name;
    m_activeScreen = &screen;
    QMCH_LOG(Log(), qmch::log::LEVEL_INFO) << "Active screen changed: " << name;
    FitWindowToScreen();
}

}  // namespace Bootstrapper
