// Runs the worker thread's start-up for real: the launch manager, the locator, the start-up context and
// the crash-report configuration, with scripted stand-ins for the rest. Prints what the error screen got
// and the reporter path before and after the agent folder moves.
//   startup_child <agent folder to move to> <option words...>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bootstrapper/launch/LaunchManager.h"
#include "bootstrapper/locator/Locator.h"
#include "bootstrapper/settings/AppGlobals.h"
#include "bootstrapper/startup/CrashReporting.h"
#include "bootstrapper/startup/Relauncher.h"
#include "bootstrapper/startup/StartupContext.h"
#include "bootstrapper/worker/Bootstrap.h"
#include "bootstrapper/worker/FakeWorker.h"
#include "bootstrapper/worker/adapters/LaunchManagerAdapter.h"
#include "bootstrapper/worker/adapters/LocatorAdapter.h"
#include "foundation/crash/Debug.h"
#include "foundation/log/Log.h"
#include "foundation/process/Process.h"

namespace {

// Runs a Bootstrap worker once, on its own thread, with a real locator, launch manager,
// relauncher, start-up context and crash reporting, and prints the outcome for a caller to read.
// ChildFactory builds the locator and the launch manager and keeps a pointer to both, so main can
// bind them to the context before the thread starts and still move the agent folder after the
// worker is gone. ChildController collects what the worker reports. The personality factory goes
// in first, because the locator fetches its personality through GetPersonality.
class ChildPersonality : public Bootstrapper::Personality {
public:
    std::string GetProductUid() const override { return "quillmarch"; }
    std::string GetSetupProductCode() const override { return "QMS1"; }
    int32_t GetReleaseChannel() const override { return 1; }
    std::string GetSetupExecutableName() const override { return "Quillmarch Setup"; }
    // A loopback URL, so a patch request built from it stays on this machine.
    std::string GetPatchUrl(const std::string&) const override { return "http://127.0.0.1:9/patch"; }
    bool HasLocaleSpecificUid() const override { return false; }
    bool IsQuelthTool() const override { return false; }
    std::string MapStringKey(const std::string& key) const override { return key; }
    std::string MapImageName(const std::string& name) const override { return name; }
    // Reports that no locale was found and leaves the output string untouched.
    bool DetectLocale(const std::string&, std::string&) const override { return false; }
    bool HasInterstitial() const override { return false; }
};

class ChildPersonalityFactory : public Bootstrapper::PersonalityFactory {
public:
    Bootstrapper::Personality* Create() override { return new ChildPersonality(); }
};

// The real locator and launch manager; scripted update handler, agent driver and analytics.
class ChildFactory : public testing_support::FakeFactory {
public:
    ChildFactory(testing_support::WorkerScript& script, Bootstrapper::StartupPort& startup,
                 std::vector<std::string> arguments)
        : FakeFactory(script), m_startup(startup), m_arguments(std::move(arguments)) {}

    std::shared_ptr<Bootstrapper::LocatorPort> MakeLocator() override {
        Bootstrapper::LocatorContext context;
        // Looks the personality up when the locator asks for it, not when the context is filled
        // in.
        context.personality = [] { return Bootstrapper::GetPersonality(); };
        // Stored under its concrete type as well as returned as a port, because GetShared and
        // GetLocator are needed later.
        locator = Bootstrapper::MakeLocatorAdapter(&m_startup, std::move(context));
        return locator;
    }
    std::shared_ptr<Bootstrapper::LaunchPort> MakeLaunchManager(
        const std::shared_ptr<Bootstrapper::LocatorPort>&) override {
        // Uses the member instead of the port passed in, so MakeLocator must have run before;
        // otherwise locator is still null here.
        launch = std::make_shared<Bootstrapper::LaunchManager>(locator->GetShared());
        // Initialize is called by the worker; the words it parses are ours.
        class Adapter : public Bootstrapper::LaunchManagerAdapter {
        public:
            // The base class is initialised before the members, so it gets its copy of manager
            // before the pointer is moved into m_manager.
            Adapter(std::shared_ptr<Bootstrapper::LaunchManager> manager, std::vector<std::string> words)
                : LaunchManagerAdapter(manager), m_manager(std::move(manager)), m_words(std::move(words)) {}
            void Initialize() override { m_manager->Initialize(m_words); }

        private:
            std::shared_ptr<Bootstrapper::LaunchManager> m_manager;
            std::vector<std::string> m_words;
        };
        return std::make_shared<Adapter>(launch, m_arguments);
    }

    std::shared_ptr<Bootstrapper::LocatorAdapter> locator;
    std::shared_ptr<Bootstrapper::LaunchManager> launch;

private:
    // A reference, and its address goes to the locator adapter, so the object must outlive the
    // factory; main declares crash before factory.
    Bootstrapper::StartupPort& m_startup;
    std::vector<std::string> m_arguments;
};

class ChildController : public Bootstrapper::ControllerPort {
public:
    // True from the first query, so the worker is told to quit however early it asks.
    bool IsQuitRequested() const override { return true; }
    void SetProgress(int32_t, double) override {}
    // A later error overwrites an earlier one; the message text and the flag are dropped.
    void PostError(const std::string& displayCode, const std::string&, bool) override {
        posted = displayCode;
    }
    void SetWorkerDone() override { done = true; }
    void SetKeepHidden() override {}
    // Has no lock, like done, so main reads both after worker.reset() has returned.
    std::string posted;
    bool done = false;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string movedAgentFolder = argv[1];
    std::vector<std::string> words = Veltrane::Process::GetCommandLineArguments();
    // Index 0 is the program, so "startup_child /new --x" leaves "startup_child --x". The argc
    // check above ensures there is a second word to erase.
    words.erase(words.begin() + 1);  // the moved agent folder is ours, not an option

    Bootstrapper::InstallPersonalityFactory(std::make_unique<ChildPersonalityFactory>());
    qmch::log::EnableLogging();
    testing_support::WorkerScript script;
    script.quit = true;
    testing_support::FakeServices services(script);
    Bootstrapper::CrashReporting crash;
    Bootstrapper::Relauncher relauncher;
    ChildFactory factory(script, crash, words);
    ChildController controller;

    Bootstrapper::WorkerServices parts;
    parts.permissions = &services;
    parts.security = &services;
    parts.regions = &services;
    parts.settings = &services;
    parts.restart = &relauncher;
    parts.startup = &crash;
    parts.strings = &services;
    parts.environment = &services;
    parts.errorTexts = std::make_shared<testing_support::FakeErrorTexts>();
    Bootstrapper::StartupContext context;
    // The services are handed over as raw pointers to locals of main, declared outside the inner
    // block so that they outlive the worker.
    parts.startupContext = &context;
    {
        auto worker = std::make_unique<Bootstrapper::Bootstrap>(&controller, factory, parts);
        // Must follow the Bootstrap constructor, which has the factory fill launch and locator,
        // and precede StartThread, so that the thread finds the context bound.
        context.Bind(factory.launch, factory.locator->GetShared());
        if (!worker->StartThread(&Bootstrapper::Bootstrap::ThreadEntry)) return 3;
        // Ends the worker before its results are read from the controller.
        worker.reset();
        std::printf("posted=%s\n", controller.posted.c_str());
        std::printf("done=%d\n", controller.done ? 1 : 0);
    }
    std::printf("installed=%d\n", Veltrane::Debug::CrashHandlerInstalled() ? 1 : 0);
    std::printf("reporter=%s\n", Veltrane::Debug::CurrentReporterPath());
    // Works after the worker's end because the factory still holds the locator. Both "reporter="
    // lines have the same label, so their order tells the path before the move from the one after
    // it.
    factory.locator->GetLocator().SetAgentDir(movedAgentFolder, true);
    std::printf("reporter=%s\n", Veltrane::Debug::CurrentReporterPath());
    std::fflush(stdout);
    qmch::log::Shutdown();
    return 0;
}
