// A GUI controller over a recorded, windowless shell, a hand-moved clock and scripted collaborators.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bootstrapper/gui/GuiController.h"
#include "bootstrapper/gui/InstallAnswersPort.h"
#include "bootstrapper/gui/SimpleInstallContext.h"

namespace Bootstrapper::Testing {

// What the fake worker answers, kept outside the worker. The controller owns the worker object, so
// tests change these fields, and read exitRequests, without having to reach it.
struct FakeWorkerState {
    bool setupMode = true;
    bool superstrapper = false;
    bool running = true;
    int exitRequests = 0;
    std::string locale = "enUS";
    InstallAnswersPort* answers = nullptr;
};

class FakeGuiWorker : public GuiWorker {
public:
    // Keeps only a reference, so the state must outlive the worker. In return, a change made by a
    // test shows at the next call.
    explicit FakeGuiWorker(FakeWorkerState& state) : m_state(state) {}
    bool Start() override { return true; }
    // Only counts the request. The worker goes on reporting that it runs until the test sets
    // running to false, which lets a test look at the time in between.
    void RequestExit() override { ++m_state.exitRequests; }
    bool IsRunning() const override { return m_state.running; }
    bool IsSetupMode() const override { return m_state.setupMode; }
    bool IsSuperstrapper() const override { return m_state.superstrapper; }
    std::string GetLocale() const override { return m_state.locale; }
    // Mask 1 gives 2300 and any other mask 2310. The two differ so that a recorded report shows
    // which build went into which place.
    int32_t GetHighestInstalledBuild(int32_t mask) const override { return mask == 1 ? 2300 : 2310; }
    InstallAnswersPort* GetInstallAnswers() override { return m_state.answers; }

private:
    FakeWorkerState& m_state;
};

// Turns each report into one line of text in a single list, so a test can compare the kinds of
// report and their order together, as in "install install-landing 2300 2310".
class RecordingAnalytics : public GuiAnalytics {
public:
    void ReportInstall(const std::string& step, int32_t retail, int32_t beta) override {
        events.push_back("install " + step + " " + std::to_string(retail) + " " + std::to_string(beta));
    }
    void ReportError(int32_t type, const std::string& message, const std::string& context) override {
        events.push_back("error " + std::to_string(type) + " " + message + " [" + context + "]");
    }
    void ReportSessionStop() override { events.push_back("stop"); }
    std::vector<std::string> events;
};

// Gives fixed answers except for quelth, interstitial and mapName, which a test sets before the
// controller asks for them.
class FakePersonality : public Personality {
public:
    std::string GetProductUid() const override { return "quillmarch"; }
    std::string GetSetupProductCode() const override { return "QMS"; }
    int32_t GetReleaseChannel() const override { return 0; }
    std::string GetSetupExecutableName() const override { return "Quillmarch Setup"; }
    std::string GetPatchUrl(const std::string&) const override { return {}; }
    bool HasLocaleSpecificUid() const override { return false; }
    bool IsQuelthTool() const override { return quelth; }
    std::string MapStringKey(const std::string& key) const override { return mapName ? mapName(key) : key; }
    // Uses the same function as the string keys, so one mapName covers both.
    std::string MapImageName(const std::string& name) const override {
        return mapName ? mapName(name) : name;
    }
    // Reports that no locale was detected and leaves the output argument untouched.
    bool DetectLocale(const std::string&, std::string&) const override { return false; }
    bool HasInterstitial() const override { return interstitial; }

    bool quelth = false;
    bool interstitial = false;
    // The program's resource names for keys; none: keys are used as they are.
    std::function<std::string(const std::string&)> mapName;
};

// The answers interface of the agent driver, over a context or none.
class RecordingAnswers : public InstallAnswersPort {
public:
    void SetInstallShortcut(bool shortcut) override {
        calls.push_back(shortcut ? "shortcut on" : "shortcut off");
    }
    void FinishInstallAnswers() override { calls.push_back("finish"); }
    SimpleInstallContext* GetInstallContext() override { return context; }
    std::vector<std::string> calls;
    // Not owned; the test keeps the context alive. Null stands for a driver that has no install
    // context.
    SimpleInstallContext* context = nullptr;
};

// The shell's operations, recorded.
class FakeShell : public GuiController {
public:
    explicit FakeShell(GuiServices services) : GuiController(std::move(services)) {}
    void FitWindowToScreen() override { ++fits; }
    // Plays the folder dialog. The incoming path is saved first, because a choice overwrites it.
    // An empty folderChoice acts as a cancelled dialog: false, with path unchanged. With
    // folderChoice "/games" and folder name "Quillmarch", path becomes "/games/Quillmarch".
    bool ChooseFolder(std::string& path, const std::string& folderName) override {
        chooserStart = path;
        if (!folderChoice.empty()) {
            path = folderChoice + "/" + folderName;
            return true;
        }
        return false;
    }
    void UpdateBootstrapProgress() override { ++bootstrapUpdates; }
    void ShowError() override { ++errorUpdates; }
    void Repaint() override { ++repaints; }
    void ShowFatalMessage() override { calls.push_back("fatal"); }
    void Quit() override { calls.push_back("quit"); }
    void DragWindow() override { calls.push_back("drag"); }
    void Minimize() override { calls.push_back("minimize"); }
    // Records the call and then passes it on, because the controller's own handling is what makes
    // a later tick shut down.
    void RequestQuit() override {
        calls.push_back("request quit");
        GuiController::RequestQuit();
    }

    // Refresh operations are only counted and stay out of calls. That keeps calls short enough for
    // tests to compare it as an exact list.
    int fits = 0;
    int bootstrapUpdates = 0;
    int errorUpdates = 0;
    int repaints = 0;
    std::vector<std::string> calls;
    std::string chooserStart;
    std::string folderChoice;
};

// Everything a controller test needs, with the controller made last.
struct ShellFixture {
    FakeWorkerState worker;
    // The controller's clock in milliseconds. It moves only when a test adds to it, so delays can
    // be tested to the exact millisecond without waiting.
    uint32_t now = 10'000;
    std::shared_ptr<RecordingAnalytics> analytics = std::make_shared<RecordingAnalytics>();
    FakePersonality personality;
    std::string tableLocale = "enUS";
    uint64_t freeBytes = 0;
    std::vector<std::string> opened;
    // Declared last and so destroyed first, while the worker state, the personality and the other
    // members its services refer to still exist.
    std::unique_ptr<FakeShell> shell;

    // Builds the services around this fixture and returns the new shell. Most of them capture this
    // and read the fields when called, so tests can still change those after Make, but the fixture
    // must not be moved or copied from then on. A second call replaces the shell and ends the
    // earlier reference.
    FakeShell& Make() {
        GuiServices services;
        services.makeWorker = [this](ControllerPort*) { return std::make_unique<FakeGuiWorker>(worker); };
        services.clock = [this] { return now; };
        // Wraps the key in angle brackets instead of looking up a text, so a test sees which key
        // was asked for: Close_Waiting comes back as "<Close_Waiting>".
        services.text = [](const std::string& key) { return "<" + key + ">"; };
        services.tableLocale = [this] { return tableLocale; };
        services.freeSpace = [this](const std::string&) { return freeBytes; };
        services.errorLink = [](const std::string& locale, const std::string& code) {
            return "https://help.veltrane.test/App/" + locale + "/setup/error/" + code;
        };
        // Records the address and reports success; no browser starts.
        services.openBrowser = [this](const std::string& url) {
            opened.push_back(url);
            return true;
        };
        services.personality = [this] { return &personality; };
        services.analytics = analytics;
        services.redirectHost = "help.veltrane.test";
        shell = std::make_unique<FakeShell>(std::move(services));
        return *shell;
    }
};

}  // namespace Bootstrapper::Testing
