// The worker's real state sequence over the real locator and launch manager: folder layouts in a temporary
// root decide whether the agent is fetched, which trees are checked and what the install is told.
#include <gtest/gtest.h>

#include <algorithm>

#include "bootstrapper/launch/LaunchManager.h"
#include "bootstrapper/locator/LocatorFixture.h"
#include "bootstrapper/worker/Bootstrap.h"
#include "bootstrapper/worker/FakeWorker.h"
#include "bootstrapper/worker/adapters/LaunchManagerAdapter.h"
#include "bootstrapper/worker/adapters/LocatorAdapter.h"
#include "bootstrapper/worker/adapters/RegionAdapter.h"
#include "foundation/log/Log.h"

namespace locator_test {
namespace {

using testing_support::Game;
using testing_support::WorkerScript;

// The launch manager initialised from the test's argument words, not the test program's.
class ScriptedLaunch : public Bootstrapper::LaunchManagerAdapter {
public:
    ScriptedLaunch(std::shared_ptr<Bootstrapper::LaunchManager> manager, std::vector<std::string> arguments)
        : LaunchManagerAdapter(std::move(manager)), m_arguments(std::move(arguments)) {}
    // Replaces the initialisation the worker would trigger, so paths, mode and locale come from
    // the row's words.
    void Initialize() override { GetManager().Initialize(m_arguments); }

private:
    std::vector<std::string> m_arguments;
};

// Real locator and launch manager; the rest scripted.
class LayoutFactory : public testing_support::FakeFactory {
public:
    LayoutFactory(WorkerScript& s, Bootstrapper::LocatorContext context, Bootstrapper::Settings* settings)
        : FakeFactory(s), m_context(std::move(context)), m_settings(settings) {}
    std::shared_ptr<Bootstrapper::LocatorPort> MakeLocator() override {
        // Kept as a member as well, so that the test can question the same locator the worker used
        // once the run is over.
        adapter = Bootstrapper::MakeLocatorAdapter(nullptr, m_context);
        return adapter;
    }
    std::shared_ptr<Bootstrapper::LaunchPort> MakeLaunchManager(
        const std::shared_ptr<Bootstrapper::LocatorPort>& locator) override {
        // The launch manager needs the real locator behind the port. Sharing it means that folders
        // and locales given as arguments reach the locator the worker asks. A port of another type
        // yields no launch manager.
        auto* real = dynamic_cast<Bootstrapper::LocatorAdapter*>(locator.get());
        if (real == nullptr) return nullptr;
        manager = std::make_shared<Bootstrapper::LaunchManager>(real->GetShared(), m_settings);
        return std::make_shared<ScriptedLaunch>(manager, arguments);
    }

    // Copied into the launch manager when that is made, so it must be filled before the worker is
    // constructed. The first word is the program's path.
    std::vector<std::string> arguments;
    std::shared_ptr<Bootstrapper::LocatorAdapter> adapter;
    std::shared_ptr<Bootstrapper::LaunchManager> manager;

private:
    Bootstrapper::LocatorContext m_context;
    // Not owned; the settings must outlive the worker's run.
    Bootstrapper::Settings* m_settings;
};

struct Layout {
    const char* name;
    bool agentExe;
    std::vector<std::string> buildFolders;  // holding "Agent.exe"
    bool discId;                            // "disc.id" on the medium the copy was started from
    bool clientArchive;                     // "SetupWin.tsr" with client files beside the program
    std::vector<std::string> arguments;     // after the program's path; "<disc>" and "<root>" replaced
    // Expected:
    bool agentFetched;
    std::string base;  // the checked base folder, "<root>"-relative
    bool setupMode;
    bool noMedia;
    // For example "frFR eu - []": locale, region, a dash for the mode, and an empty tome in
    // brackets.
    std::string install;  // the install call's locale, region, mode and tome ("<downloads>" replaced)
};

class WorkerOverLocator : public LocatorFixture {
protected:
    static std::string Replace(std::string text, const std::string& key, const std::string& value) {
        // The search goes on behind the inserted value, so a value that contains the key is not
        // replaced again. The key must not be empty, since an empty one matches at every position
        // and the loop would not end.
        for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
            text.replace(at, key.size(), value);
        }
        return text;
    }
    std::string Expand(const std::string& text) const {
        return Replace(Replace(Replace(text, "<disc>", m_disc), "<root>", m_root.path().string()),
                       "<downloads>", m_downloads);
    }

    // Set anew for each layout; Expand reads it at the time of the call.
    std::string m_disc;
};

TEST_F(WorkerOverLocator, DecisionsFollowTheFolderLayout) {
    // The agent is fetched when "Agent.exe" is missing and also when it exists without any build
    // folder. The region follows the locale: koKR gives kr, enCN gives cn, frFR and deDE give eu.
    // In the medium row the process path makes the disc's "Launcher.db" win over the one beside
    // the program. With client files in the setup archive, that archive is handed to the install
    // as its tome. A locale given as an argument stays enCN.
    const Layout layouts[] = {
        {"no agent",
         false,
         {},
         false,
         false,
         {},
         true,
         "<root>/var/lib/Quillmarch",
         true,
         true,
         "frFR eu - []"},
        {"agent with build folders",
         true,
         {"Agent.3000", "Agent.beta.3100"},
         false,
         false,
         {},
         false,
         "<root>/var/lib/Quillmarch",
         true,
         true,
         "frFR eu - []"},
        {"agent without build folders",
         true,
         {},
         false,
         false,
         {},
         true,
         "<root>/var/lib/Quillmarch",
         true,
         true,
         "frFR eu - []"},
        {"started from a medium with disc.id",
         false,
         {},
         true,
         false,
         {"--processpath=<disc>/Krennoth Saga Setup", "--mode=setup"},
         true,
         "<root>/var/lib/Quillmarch",
         true,
         false,
         "koKR kr - []"},
        {"setup archive with client files",
         true,
         {"Agent.3000"},
         false,
         true,
         {},
         false,
         "<root>/var/lib/Quillmarch",
         true,
         true,
         "deDE eu - [<downloads>/SetupWin.tsr]"},
        {"base folder given",
         false,
         {},
         false,
         false,
         {"--qmchdir=<root>/srv/qm", "--locale=enCN"},
         true,
         "<root>/srv/qm",
         true,
         true,
         "enCN cn - []"},
        {"launcher copy",
         true,
         {"Agent.3000"},
         false,
         false,
         {"--mode=launcher"},
         false,
         "<root>/var/lib/Quillmarch",
         false,
         true,
         "frFR eu - []"},
    };
    Bootstrapper::RegionAdapter regions;
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.name);
        testing_support::TempDir scratch;
        // Has to be set before the worker creates its locator, which derives its folders from this
        // root.
        Bootstrapper::SetKnownFolderRootForTesting(scratch.path().string());
        // Rebuild the fixture's paths below this layout's own root.
        const std::filesystem::path top = scratch.path();
        m_downloads = (top / "home/player/Downloads").string();
        m_executable = m_downloads + "/Krennoth Saga Setup";
        m_disc = (top / "media/disc").string();
        Write(m_executable, "not an archive");
        // "xx" is no valid locale, so the search moves on to the archive's "deDE". A valid "frFR"
        // here would win and hide the archive as a source.
        Write(m_downloads + "/Launcher.db", layout.clientArchive ? "xx" : "frFR");
        Write(m_disc + "/Launcher.db", "koKR");
        if (layout.discId) Write(m_disc + "/disc.id", "1");
        if (layout.clientArchive) {
            Write(m_downloads + "/SetupWin.tsr",
                  ArchiveOf({Member("Launcher.db", "deDE"), Member("Quillmarch\\Krennoth.exe", "client")}));
        }
        const std::string agent = (top / "var/lib/Quillmarch/Agent").string();
        if (layout.agentExe) Write(agent + "/Agent.exe", "agent");
        for (const std::string& f : layout.buildFolders) Write(agent + "/" + f + "/Agent.exe", "agent");

        WorkerScript s;
        s.games = {std::nullopt, Game(true, false)};
        s.otherInstances = 0;
        // The scripted version ends in 3000, like the Agent.3000 folder of the rows that have one.
        if (layout.agentExe) {
            Bootstrapper::VersionNumbers version;
            version.parts = {1, 0, 0, 3000};
            s.fileVersions[agent + "/Agent.exe"] = version;
        }
        // Built here and not by Make, because the factory creates the locator when the worker asks
        // for it.
        Bootstrapper::LocatorContext context;
        context.executablePath = m_executable;
        context.settings = m_settings.get();
        context.personality = [this] { return &m_personality; };
        LayoutFactory factory(s, context, m_settings.get());
        factory.arguments = {m_executable};
        for (const std::string& a : layout.arguments) {
            // "<root>" is this layout's own folder, not the fixture's root.
            factory.arguments.push_back(Replace(Replace(a, "<disc>", m_disc), "<root>", top.string()));
        }
        testing_support::FakeController controller(s);
        testing_support::FakeServices services(s);
        Bootstrapper::WorkerServices ports;
        // One scripted object stands behind most of the ports, while the regions are real. That is
        // why the expected region follows from the locale.
        ports.permissions = &services;
        ports.security = &services;
        ports.regions = &regions;
        ports.settings = &services;
        ports.restart = &services;
        ports.startup = &services;
        ports.strings = &services;
        ports.environment = &services;
        ports.errorTexts = std::make_shared<testing_support::FakeErrorTexts>();
        {
            // The inner scope ends the worker before the script, the services and the factory it
            // refers to, and before the shared state is reset below.
            Bootstrapper::Bootstrap worker(&controller, factory, ports);
            // The checks below dereference the adapter, so the test stops here if the worker did
            // not ask for a locator.
            ASSERT_TRUE(factory.adapter);
            worker.MainLoop();
            // The loop must have run through to its end, or the journal checked below would be
            // incomplete.
            EXPECT_EQ(worker.GetCurrentState(), Bootstrapper::STATE_EXITING);

            EXPECT_EQ(s.Called("InstallAgent verify=0"), layout.agentFetched);
            const std::string base = Replace(layout.base, "<root>", top.string());
            // The path and the -1 are those the locator lists for its permission check, so a given
            // base folder has to show up here.
            EXPECT_TRUE(s.Called("RepairPermissionsTree " + base + " -1 0"));
            // This tree stays below the common data folder even in the row that moves the base
            // folder.
            EXPECT_TRUE(
                s.Called("RepairPermissionsTree " + top.string() + "/var/lib/Veltrane Entertainment 2 0"));
            EXPECT_EQ(factory.manager->IsSetupMode(), layout.setupMode);
            EXPECT_EQ(factory.adapter->GetBaseFolder(), base);
            Bootstrapper::Locator& real = factory.adapter->GetLocator();
            // Called by the test itself, so the answer does not depend on whether the run detected
            // media. Repeating it changes nothing.
            real.DetectMedia();
            EXPECT_EQ(real.HasNoMedia(), layout.noMedia);

            const std::string install = "InstallClient http://patch.veltrane.test:1119/patch?";
            const std::vector<std::string> journal = s.Journal();
            const auto found = std::find_if(journal.begin(), journal.end(), [&](const std::string& line) {
                // Searching backwards from position 0 can match only at the start, so this is a
                // prefix test.
                return line.rfind(install, 0) == 0;
            });
            ASSERT_TRUE(found != journal.end());
            const std::string expected = Expand(layout.install);
            const std::string locale = expected.substr(0, 4);
            EXPECT_EQ(*found, install + locale + " QMCH " + expected);
            // A setup copy hands over to the desktop app's installer; a launcher copy starts the app.
            EXPECT_EQ(s.Called("LaunchClientToInstall"), layout.setupMode);
            EXPECT_EQ(s.Called("LaunchClient"), !layout.setupMode);
        }
        // The registry and the superstrapper flag are not tied to the worker, so they are put back
        // or one layout could influence the next.
        Bootstrapper::ErrorCodeRegistry::Clear();
        Bootstrapper::SetSuperstrapper(false);
        DefaultLocale("");
    }
}

}  // namespace
}  // namespace locator_test
