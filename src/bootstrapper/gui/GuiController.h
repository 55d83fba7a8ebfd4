// The UI side of the setup program: UI states, progress, status text, screens, the screen actions and
// the install form. The window is a derived class that implements the abstract operations.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "bootstrapper/gui/GuiWorker.h"
#include "bootstrapper/gui/InstallFormHost.h"
#include "bootstrapper/gui/InstallFormInfo.h"
#include "bootstrapper/gui/UIState.h"
#include "bootstrapper/settings/Personality.h"
#include "bootstrapper/ui/widgets/Screen.h"
#include "bootstrapper/worker/ports/ControllerPort.h"
#include "bootstrapper/worker/ports/ProgressZone.h"
#include "foundation/thread/ThreadSafeQueue.h"

namespace Bootstrapper {

// The bar value at the start of zone z is T[z], at its end T[z + 1].
float GetProgressTableValue(int32_t index);

// The analytics reports the controller makes.
class GuiAnalytics {
public:
    virtual ~GuiAnalytics() = default;
    virtual void ReportInstall(const std::string& step, int32_t retailBuild, int32_t betaBuild) = 0;
    virtual void ReportError(int32_t type, const std::string& message, const std::string& context) = 0;
    virtual void ReportSessionStop() = 0;
};

// What the controller is made with; empty members take the program's own.
struct GuiServices {
    // Makes the worker object, with the controller it reports to.
    std::function<std::unique_ptr<GuiWorker>(ControllerPort*)> makeWorker;
    // Milliseconds of a monotonic clock, low 32 bits.
    std::function<uint32_t()> clock;
    // The string table's text of a key.
    std::function<std::string(const std::string&)> text;
    // The string table's locale name ("enUS", "koKR", ...).
    std::function<std::string()> tableLocale;
    // Free bytes for the user on the volume of a folder or of its nearest existing parent; 0 when none.
    std::function<uint64_t(const std::string&)> freeSpace;
    // The page on the redirect service that explains an error (locale, display code); empty for none.
    std::function<std::string(const std::string&, const std::string&)> errorLink;
    // Opens an address in the user's browser.
    std::function<bool(const std::string&)> openBrowser;
    // The personality; null answers as a plain product without an interstitial screen.
    std::function<Personality*()> personality;
    std::shared_ptr<GuiAnalytics> analytics;
    // Loads a screen description by name.
    std::function<std::unique_ptr<ui::Screen>(const std::string&)> loadScreen;
    // The redirect service's host (a setting); empty leaves the app page closed.
    std::string redirectHost;
};

// The texts of the two actions no stored screen uses.
constexpr const char* ACTION_CONTINUE_INTERSTITIAL = "continue_interstitial";
constexpr const char* ACTION_APP_PAGE = "open_app_page";

// Screen-name hashes of the Return key.
constexpr uint32_t SCREEN_HASH_ERROR = 0x21918751;
constexpr uint32_t SCREEN_HASH_SPLASH = 0x96E31366;

class GuiController : public ControllerPort,
                      public InstallFormHost,
                      public std::enable_shared_from_this<GuiController> {
public:
    explicit GuiController(GuiServices services);
    ~GuiController() override;
    GuiController(const GuiController&) = delete;
    GuiController& operator=(const GuiController&) = delete;

    virtual int32_t GetProgressZone() const { return m_progressZone.load(); }

    // The window's operations.
    virtual void FitWindowToScreen() = 0;
    // The user picks a folder, starting at `path`; true with `path` = the choice joined with `folderName`.
    virtual bool ChooseFolder(std::string& path, const std::string& folderName) = 0;
    virtual void UpdateBootstrapProgress() = 0;
    virtual void ShowError() = 0;
    virtual void Repaint() = 0;
    virtual void ShowFatalMessage() = 0;
    virtual void Quit() = 0;
    // UI thread: the user asked to quit.
    virtual void RequestQuit();
    virtual void DragWindow() = 0;
    virtual void Minimize() = 0;

    // ControllerPort, any thread.
    bool IsQuitRequested() const override { return m_quitRequested.load(); }
    void SetProgress(int32_t zone, double fraction) override;
    void PostError(const std::string& displayCode, const std::string& message, bool native) override;
    void SetWorkerDone() override { m_workerDone.exchange(true); }
    void SetKeepHidden() override { m_keepHidden.store(true); }
    void SetWaitingForAgent(bool waiting) { m_waitingForAgent.store(waiting); }

    // InstallFormHost.
    void Post(std::function<void()> closure) override;
    void SetPendingUIState(int32_t state) override { m_pendingUIState.store(state); }
    void ShowInstallForm(const InstallFormInfo& info) override;

    // UI thread.
    void Tick();
    void SetUIState(int32_t state);
    void RefreshStatusText();
    void Refresh();
    ui::Screen& GetScreen(const std::string& name);
    void ShowScreen(const std::string& name);
    void BindActions(ui::Screen& screen);
    void OnReturnKey();
    void ShowSplashForm(const InstallFormInfo& info);
    void OnInstallClicked();
    void OnChangeFolder();
    void OnErrorLink();
    void OnContinueInterstitial();
    void OnAppPageLink();

    // Starts the worker thread; false when it cannot be started.
    [[nodiscard]] bool StartWorker();

    int32_t GetUIState() const { return m_uiState; }
    int32_t GetPendingUIState() const { return m_pendingUIState.load(); }
    float GetOverallProgress() const { return m_overallProgress.load(); }
    const std::string& GetStatusText() const { return m_statusText; }
    ui::Screen* GetActiveScreen() const { return m_activeScreen; }
    const std::string& GetActiveScreenName() const { return m_activeScreenName; }
    const std::string& GetFormFolderName() const { return m_formFolderName; }
    uint32_t GetShowDelay() const { return m_showDelay; }
    // The posted error, copied under its lock.
    std::string GetErrorCode() const;
    std::string GetErrorMessage() const;
    bool IsErrorNative() const;
    std::recursive_mutex& GetFormLock() { return m_formLock; }
    GuiWorker* GetWorker() { return m_worker.get(); }

protected:
    const GuiServices& Services() const { return m_services; }
    std::string Text(const std::string& key) const { return m_services.text(key); }
    Personality* GetPersonality() const { return m_services.personality(); }
    uint32_t Now() const { return m_services.clock(); }
    // The status text, which UpdateBootstrapProgress extends with dots.
    std::string& StatusText() { return m_statusText; }

private:
    bool IsErrorPosted() const { return m_errorPosted.load(std::memory_order_acquire); }
    void RunAnalyticsStep(int32_t state);
    void ShutdownStep();

    GuiServices m_services;
    std::unique_ptr<GuiWorker> m_worker;
    std::atomic<int32_t> m_progressZone{ZONE_VERSIONCHECK};
    std::atomic<float> m_overallProgress{0};
    std::atomic<bool> m_quitRequested{false};
    // The posted error: the worker writes it while the UI thread ticks, so it is handed over under a lock.
    mutable std::mutex m_errorLock;
    std::string m_errorCode;
    std::string m_errorMessage;
    bool m_errorNative = false;
    std::atomic<bool> m_errorPosted{false};
    std::string m_statusText;
    std::atomic<bool> m_waitingForAgent{false};
    std::atomic<bool> m_workerDone{false};
    std::atomic<bool> m_keepHidden{false};
    std::string m_formFolderName;
    std::mutex m_screenCacheLock;
    std::unordered_map<std::string, std::unique_ptr<ui::Screen>> m_screenCache;
    ui::Screen* m_activeScreen = nullptr;
    std::string m_activeScreenName;
    int32_t m_uiState = UISTATE_RUNNING_INVISIBLE;
    std::atomic<int32_t> m_pendingUIState{UISTATE_RUNNING_INVISIBLE};
    uint32_t m_startTime = 0;
    uint32_t m_quitTime = 0;
    // Recursive: the form code nests (the interstitial continuation fills the form under the same lock).
    std::recursive_mutex m_formLock;
    Veltrane::Util::ThreadSafeQueue<std::function<void()>> m_uiQueue;
    std::deque<std::function<void()>> m_drained;
    std::function<void()> m_interstitialContinuation;
    bool m_interstitialDone = false;
    uint32_t m_showDelay = 0;
};

}  // namespace Bootstrapper
