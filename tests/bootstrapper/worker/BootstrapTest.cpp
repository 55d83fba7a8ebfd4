// The worker's state machine against scripted collaborators: roads through the states, each handler's
// choices, the exception policy as the main loop applies it, construction and destruction.
#include "bootstrapper/worker/Bootstrap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "bootstrapper/errors/ErrorCodes.h"
#include "bootstrapper/worker/FakeWorker.h"
#include "foundation/log/Log.h"
#include "support/Gate.h"
#include "support/LogCapture.h"

namespace Bootstrapper {
namespace {

using testing_support::Game;
using testing_support::WorkerScript;

// Turns state numbers into their logged names, so an expected road can be written as numbers and
// compared with what States() reads from the log. Names({0, 11}) gives the names of the
// environment check and the restart state.
std::vector<std::string> Names(std::initializer_list<int32_t> states) {
    std::vector<std::string> names;
    for (int32_t state : states) names.push_back(GetStateName(state));
    return names;
}

// Fixture that joins one worker to fakes sharing a single script, m_s. A test sets answers and
// failures in the script, runs the loop or calls one handler, then checks the next state, the
// script's journal of calls and the captured log. The journal and the log run on when a test makes
// several workers, so a check after a loop also sees what earlier workers did.
class BootstrapTest : public ::testing::Test {
protected:
    // The worker must end here, while the fakes, the script and the log capture still exist,
    // because its destructor calls the fakes and writes log lines. Clearing the registry
    // afterwards also covers tests that never made a worker through Make().
    void TearDown() override {
        m_worker.reset();
        ErrorCodeRegistry::Clear();
    }

    // Builds a fresh worker from the current script. Flags that shape the initial progress, such
    // as setupMode, spawned, forceUpdate and manifestUrl, must be set before this call. The
    // returned reference is valid until the next Make() or reset of m_worker, since the old worker
    // is destroyed first.
    Bootstrap& Make() {
        WorkerServices services;
        services.permissions = &m_services;
        services.security = &m_services;
        services.regions = &m_services;
        services.settings = &m_services;
        services.restart = &m_services;
        services.startup = &m_services;
        services.strings = &m_services;
        services.environment = &m_services;
        services.errorTexts = m_texts;
        m_worker.reset();  // one worker at a time: the old one's end clears the error-code registry
        m_worker = std::make_unique<Bootstrap>(&m_controller, m_factory, services);
        return *m_worker;
    }

    // Runs the main loop to its end; the exception that left it, if any, is rethrown.
    std::vector<std::string> Run() {
        // A worker the test has already prepared is kept, with its progress and next state. After
        // a finished run the old worker is still there, so a test that wants a second full run
        // must reset m_worker or call Make() first.
        if (!m_worker) Make();
        m_worker->MainLoop();
        return States();
    }

    std::vector<std::string> Lines() { return m_log.Messages(); }
    // Rebuilds the road through the states from the log: lines that begin with the prefix count,
    // and the rest of such a line is the state name. States come out in the order they were
    // entered, repeats included.
    std::vector<std::string> States() {
        static const std::string prefix = "Bootstrapper State: ";
        std::vector<std::string> states;
        for (const std::string& line : Lines()) {
            // rfind with start position 0 can match only at the beginning, so this is a
            // starts-with test that doesn't scan the rest of the line.
            if (line.rfind(prefix, 0) == 0) states.push_back(line.substr(prefix.size()));
        }
        return states;
    }
    // Compares whole log lines, so a text that is only part of a message does not count as logged.
    bool Logged(const std::string& text) {
        const std::vector<std::string> lines = Lines();
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    }
    // The code of the exception that leaves the main loop; -1 when it ends without one.
    int32_t RunForError(int32_t* agentCode = nullptr) {
        // Only BootstrapperException is turned into a number, and agent errors arrive through the
        // same type. Anything else passes through and fails the test. agentCode is written only
        // when such an exception arrives, so the caller's initial value survives a run that ends
        // normally.
        try {
            Run();
        } catch (const BootstrapperException& e) {
            if (agentCode) *agentCode = e.GetAgentCode();
            return e.GetCode();
        }
        return -1;
    }

    // An installed agent: its version is readable and a build folder exists.
    void AgentInstalled() {
        // Both halves are needed: AgentDownloadDecision shows that an unreadable version or a
        // missing build folder alone already leads to a download. The last of the four parts,
        // 3000, matches the build folder.
        VersionNumbers version;
        version.parts = {1, 0, 0, 3000};
        m_s.fileVersions[m_s.agentExecutablePath] = version;
        m_s.highestInstalledAgentBuild = 3000;
    }

    // Declared first because the fakes below are constructed from it and members are built in
    // declaration order.
    WorkerScript m_s;
    testing_support::FakeController m_controller{m_s};
    testing_support::FakeFactory m_factory{m_s};
    testing_support::FakeServices m_services{m_s};
    std::shared_ptr<testing_support::FakeErrorTexts> m_texts =
        std::make_shared<testing_support::FakeErrorTexts>();
    // Declared after the fakes it points to. The log capture comes later still and would be
    // destroyed before the worker, which is one more reason for the explicit reset in TearDown().
    std::unique_ptr<Bootstrap> m_worker;
    testing_support::LogCapture m_log;
};

// Pins the edges of the name tables. States run from -1 to 12, and -1 has a name of its own
// although it is no valid target; -2 and 13 fall outside and give "Unknown". Restart reasons run
// from 0 to 2.
TEST(BootstrapStateTest, Names) {
    EXPECT_STREQ(GetStateName(-1), "STATE_INVALID_PROGRESS_STATE");
    EXPECT_STREQ(GetStateName(0), "STATE_CHECK_ENVIRONMENT");
    EXPECT_STREQ(GetStateName(9), "STATE_CHECK_UNREGISTERED_CLIENT");
    EXPECT_STREQ(GetStateName(12), "STATE_EXITING");
    EXPECT_STREQ(GetStateName(13), "Unknown");
    EXPECT_STREQ(GetStateName(-2), "Unknown");
    EXPECT_STREQ(Bootstrap::GetStateName(6), "STATE_CHECK_CLIENT");
    EXPECT_STREQ(GetRestartReasonName(0), "RESTART_RUN_SETUP");
    EXPECT_STREQ(GetRestartReasonName(1), "RESTART_RUN_ORIGINAL");
    EXPECT_STREQ(GetRestartReasonName(2), "RESTART_ELEVATE");
    EXPECT_STREQ(GetRestartReasonName(3), "Unknown");
}

// --- roads through the states ---------------------------------------------------------------------------

TEST_F(BootstrapTest, SetupFirstRun) {
    // The records are handed out one per query. The first visit to state 6 finds no record and
    // goes to 9 to register; the second finds a record that is known but not installed and, since
    // registration is done, goes to 10 to install, then 7, 8 and 12.
    m_s.games = {std::nullopt, Game(true, false)};
    EXPECT_EQ(Run(), Names({0, 1, 2, 3, 4, 5, 6, 9, 6, 10, 7, 8, 12}));
    EXPECT_TRUE(m_s.Called("InstallAgent verify=0"));
    EXPECT_TRUE(m_s.Called("TrackAgentUpdate"));
    EXPECT_TRUE(m_s.Called("RegisterClientInstructions QMCH"));
    EXPECT_TRUE(m_s.Called("InstallClient http://patch.veltrane.test:1119/patch QMCH enUS eu - []"));
    EXPECT_TRUE(m_s.Called("LaunchClientToInstall"));
    EXPECT_FALSE(m_s.Called("LaunchClient"));
    const std::vector<std::string> journal = m_s.Journal();
    // Progress for the final state is reported twice, 0 before the launch and 1 after it, so the
    // screen reaches its end only once the launch call has returned.
    const auto done0 = std::find(journal.begin(), journal.end(), "SetProgress 12 0.000000");
    const auto launch = std::find(journal.begin(), journal.end(), "LaunchClientToInstall");
    const auto done1 = std::find(journal.begin(), journal.end(), "SetProgress 12 1.000000");
    EXPECT_TRUE(done0 < launch && launch < done1);
    EXPECT_EQ(m_worker->GetCurrentState(), STATE_EXITING);
    // The current state's name is also kept in a global that has its own lock, so it is read here
    // under that lock.
    std::lock_guard<std::mutex> guard(CurrentStateNameLock);
    EXPECT_EQ(CurrentStateName, "STATE_EXITING");
}

// With the agent present and the app installed, state 6 leads straight to 7 and skips 9 and 10.
// Setup mode still updates before launching and still uses the install form of the launch.
TEST_F(BootstrapTest, SetupWithTheDesktopAppInstalled) {
    AgentInstalled();
    m_s.games = {Game(true, true)};
    EXPECT_EQ(Run(), Names({0, 1, 2, 3, 4, 5, 6, 7, 8, 12}));
    EXPECT_FALSE(m_s.Called("InstallAgent verify=0"));
    EXPECT_TRUE(m_s.Called("TrackAgentUpdate"));  // setup mode tracks the agent's own update
    EXPECT_TRUE(m_s.Called("UpdateClient"));
    EXPECT_TRUE(m_s.Called("LaunchClientToInstall"));
}

// Same installed machine as the test before, but in launcher mode, where state 7 drops out of the
// road. In the journal text "FetchRemoteVersions  0" the gap between the two spaces is the empty
// manifest address.
TEST_F(BootstrapTest, LauncherGoesFromCheckClientStraightToLaunch) {
    AgentInstalled();
    m_s.setupMode = false;
    m_s.administrator = false;  // launcher mode neither counts instances nor elevates
    m_s.games = {Game(true, true)};
    EXPECT_EQ(Run(), Names({0, 1, 2, 3, 4, 5, 6, 8, 12}));
    EXPECT_FALSE(m_s.Called("CountOtherInstances Quillmarch Setup"));
    EXPECT_FALSE(m_s.Called("TrackAgentUpdate"));
    EXPECT_FALSE(m_s.Called("UpdateClient"));
    EXPECT_FALSE(m_s.Called("FetchRemoteVersions  0"));
    EXPECT_TRUE(m_s.Called("LaunchClient"));
    EXPECT_FALSE(m_s.Called("LaunchClientToInstall"));
}

// The superstrapper flag leaves the setup road unchanged, state 7 included. What changes is that
// other instances are not counted and the plain launch is used.
TEST_F(BootstrapTest, SuperstrapperInSetupModeLaunchesWithoutInstall) {
    AgentInstalled();
    m_s.superstrapper = true;
    m_s.games = {Game(true, true)};
    EXPECT_EQ(Run(), Names({0, 1, 2, 3, 4, 5, 6, 7, 8, 12}));
    EXPECT_FALSE(m_s.Called("CountOtherInstances Quillmarch Setup"));
    EXPECT_TRUE(m_s.Called("LaunchClient"));
}

// The flag is looked at before a state is entered, so even the first state is neither logged nor
// made current.
TEST_F(BootstrapTest, QuitFlagEndsTheLoopBeforeTheNextState) {
    m_s.quit = true;
    EXPECT_EQ(Run(), std::vector<std::string>{});
    EXPECT_EQ(m_worker->GetCurrentState(), STATE_INVALID_PROGRESS_STATE);
}

// --- the main loop --------------------------------------------------------------------------------------

TEST_F(BootstrapTest, InvalidTransitionsEndTheLoopWithoutThePolicy) {
    // State 13 is past the last state and -1 is the invalid marker. The loop refuses both with a
    // plain runtime_error instead of the worker's own exception type, so the exception policy has
    // no part in it.
    for (const auto& [state, message] : std::vector<std::pair<int32_t, std::string>>{
             {13, "Invalid transition to state: Unknown"},
             {-1, "Invalid transition to state: STATE_INVALID_PROGRESS_STATE"}}) {
        Bootstrap& worker = Make();
        worker.SetNextState(state);
        try {
            worker.MainLoop();
            ADD_FAILURE() << "no error for " << state;
        } catch (const BootstrapperException&) {
            ADD_FAILURE() << "the policy saw " << state;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), message);
            // What the error screen then shows.
            const BootstrapperException shown = MakeUnexpectedException(e);
            // The last eight digits of a display code are the error code in hexadecimal: 7D0 is
            // 2000. The letters before them, BTS here and AGT for agent errors, name the
            // registered table.
            EXPECT_EQ(FormatExceptionCode(shown), "VLTQMTBTS000007D0");
            EXPECT_EQ(GetExceptionMessage(shown), "Whoops! Looks like something broke. " + message);
        }
        // Signs that HandleException did not run: it would have counted the exception, and the
        // policy's free-space query would be in the journal.
        EXPECT_EQ(worker.GetProgress().exceptionCount, 0);
        EXPECT_FALSE(m_s.Called("GetFreeSpace /var/lib/Quillmarch"));
    }
}

// TriggerRestart only records the reason and selects the restart state; the relaunch itself
// happens when the loop runs that state. A reason outside the table, such as 7, is not refused but
// logged as "Unknown".
TEST_F(BootstrapTest, TriggerRestartStoresTheReasonAndRunsTheRestartState) {
    Bootstrap& worker = Make();
    worker.TriggerRestart(RESTART_RUN_ORIGINAL);
    EXPECT_EQ(worker.GetNextState(), STATE_TRIGGER_RESTART);
    EXPECT_EQ(worker.GetRestartReason(), RESTART_RUN_ORIGINAL);
    EXPECT_TRUE(Logged("Restart triggered with reason: RESTART_RUN_ORIGINAL"));
    worker.TriggerRestart(7);
    EXPECT_TRUE(Logged("Restart triggered with reason: Unknown"));
}

// A setup start without administrator rights goes from 0 to 11. The shared fake then selects state
// 12 from within Restart; the two thread tests below use a port that doesn't, and there the loop
// waits.
TEST_F(BootstrapTest, ElevationRestartRunsTheRelaunchAndExits) {
    m_s.administrator = false;
    EXPECT_EQ(Run(), Names({0, 11, 12}));
    EXPECT_TRUE(m_s.Called("Restart RESTART_ELEVATE"));
}

TEST_F(BootstrapTest, RecoveryIntoTheSameStateRunsItAgain) {
    // A spawned copy does not ask the patch service at first; a failure there retries with the query.
    AgentInstalled();
    // A spawned copy starts with checkSetupUpdate off, so the first pass through state 1 makes no
    // remote query.
    m_s.spawned = true;
    m_s.games = {Game(true, true)};
    // Each Fail() call queues one failure for the named call, so the second pass through state 1
    // succeeds. The recovery selects the state the loop is already in, and the loop must treat
    // that as a new transition and run the handler again.
    m_s.Fail("GetInstalledSetupBuild", BootstrapperException(ERROR_PATCH_INFO));
    EXPECT_EQ(Run(), Names({0, 1, 1, 2, 3, 4, 5, 6, 7, 8, 12}));
    EXPECT_EQ(m_s.CountOf("FetchRemoteVersions  0"), 1u);
    EXPECT_TRUE(m_worker->GetProgress().versionCheckDone);
}

TEST_F(BootstrapTest, WorkerThreadWaitsForTheControllerAndStopsOnQuit) {
    // Nothing left to do after the environment check: the loop must wait, not spin, until shut-down.
    m_s.administrator = false;
    WorkerScript* script = &m_s;
    // Local restart port that deliberately selects no next state. The gate tells the test that the
    // worker thread has arrived in the restart state, so no sleeping or polling is needed.
    struct Restarter : Bootstrapper::RestartPort {
        WorkerScript* script;
        testing_support::Gate entered;
        void Restart(Bootstrap&) override {
            script->Call("Restart without a next state");
            entered.Open();
        }
    } restarter;
    restarter.script = script;
    // Make() is not used because it would install the shared fake as the restart port. The other
    // services are the same as there.
    WorkerServices services;
    services.permissions = &m_services;
    services.security = &m_services;
    services.regions = &m_services;
    services.settings = &m_services;
    services.restart = &restarter;
    services.startup = &m_services;
    services.strings = &m_services;
    services.environment = &m_services;
    services.errorTexts = m_texts;
    m_worker = std::make_unique<Bootstrap>(&m_controller, m_factory, services);
    // The thread entry is a plain function taking void*, so the lambda captures nothing and
    // receives the worker as its argument. It sets the running flag around the loop.
    ASSERT_TRUE(m_worker->StartThread([](void* worker) -> void* {
        static_cast<Bootstrap*>(worker)->ExchangeRunning(true);
        static_cast<Bootstrap*>(worker)->MainLoop();
        static_cast<Bootstrap*>(worker)->ExchangeRunning(false);
        return nullptr;
    }));
    // Blocks until the worker thread is inside Restart. Setting the quit flag earlier could end
    // the loop before state 11 and change the expected road.
    restarter.entered.Pass();
    // The quit flag alone, without a state write, ends the waiting loop.
    m_s.quit = true;
    // Must happen inside the test body: the worker holds a pointer to restarter, a local that is
    // gone once the test returns.
    m_worker.reset();  // waits for the thread
    // State 12 is missing because the quit flag ends the loop without entering another state.
    EXPECT_EQ(States(), Names({0, 11}));
    // A loop that ran the same state again instead of waiting would have called Restart more than
    // once.
    EXPECT_EQ(m_s.CountOf("Restart without a next state"), 1u);
}

TEST_F(BootstrapTest, ControllerShutDownWakesAWaitingLoop) {
    m_s.administrator = false;
    // Like the port in the test before, it selects no next state, so the loop is left waiting
    // after state 11.
    struct Restarter : Bootstrapper::RestartPort {
        testing_support::Gate entered;
        void Restart(Bootstrap&) override { entered.Open(); }
    } restarter;
    WorkerServices services;
    services.permissions = &m_services;
    services.security = &m_services;
    services.regions = &m_services;
    services.settings = &m_services;
    services.restart = &restarter;
    services.startup = &m_services;
    services.strings = &m_services;
    services.environment = &m_services;
    services.errorTexts = m_texts;
    m_worker = std::make_unique<Bootstrap>(&m_controller, m_factory, services);
    ASSERT_TRUE(m_worker->StartThread([](void* worker) -> void* {
        static_cast<Bootstrap*>(worker)->MainLoop();
        return nullptr;
    }));
    restarter.entered.Pass();
    // Writing a next state is enough to wake the waiting loop. Unlike a quit, this is a normal
    // transition, so state 12 shows up in the road.
    m_worker->SetNextState(STATE_EXITING);  // without the quit flag: the loop reaches STATE_EXITING itself
    m_worker.reset();
    EXPECT_EQ(States(), Names({0, 11, 12}));
}

// --- construction and destruction ------------------------------------------------------------------------

TEST_F(BootstrapTest, ConstructionOrder) {
    // Construction alone creates the collaborators, initializes the launch manager, selects the
    // locale and sets up crash reporting, in this order. The 2368 passed there is the build that
    // HighestSetupBuildDecidesWhoTakesOver treats as up to date. Both error tables are registered
    // by then, and no state has been entered.
    Bootstrap& worker = Make();
    const std::vector<std::string> expected = {
        "MakeLocator",       "MakeLaunchManager",
        "MakeUpdateHandler", "MakeAgentDriver",
        "MakeAnalytics",     "LaunchManager::Initialize",
        "SelectLocale enUS", "ConfigureCrashReporting /var/lib/Quillmarch/Agent 2368"};
    EXPECT_EQ(m_s.Journal(), expected);
    EXPECT_TRUE(ErrorCodeRegistry::HasTable("BTS"));
    EXPECT_TRUE(ErrorCodeRegistry::HasTable("AGT"));
    EXPECT_EQ(worker.GetNextState(), STATE_CHECK_ENVIRONMENT);
    EXPECT_EQ(worker.GetCurrentState(), STATE_INVALID_PROGRESS_STATE);
    EXPECT_FALSE(worker.IsRunning());
}

// One filled service is not enough: the constructor throws when others are null, so an incomplete
// set shows up at once and not later inside a handler.
TEST_F(BootstrapTest, MissingServiceIsRefused) {
    WorkerServices services;
    services.permissions = &m_services;
    EXPECT_THROW(Bootstrap(&m_controller, m_factory, services), std::invalid_argument);
}

// The order of destruction is a rule of its own, not the reverse of creation: the agent driver
// goes first, logging is shut down before analytics ends, and the launch manager goes last
// although it was made second.
TEST_F(BootstrapTest, DestructionOrder) {
    Make();
    const size_t before = m_s.Journal().size();
    m_worker.reset();
    std::vector<std::string> journal = m_s.Journal();
    // Cuts off the entries written during construction, so only those of the destructor are
    // compared. The cast is there because iterator offsets are signed.
    journal.erase(journal.begin(), journal.begin() + static_cast<std::ptrdiff_t>(before));
    const std::vector<std::string> expected = {"~AgentDriver",   "ShutdownLogging", "~Analytics",
                                               "~UpdateHandler", "~Locator",        "~LaunchManager"};
    EXPECT_EQ(journal, expected);
    EXPECT_TRUE(Logged("Bootstrapper work completed. Shutting down."));
    EXPECT_FALSE(ErrorCodeRegistry::HasTable("BTS"));
}

// Inputs and the expected checkSetupUpdate. In these cases the flag is on when an update is
// forced, when a manifest address is given, or when a setup-mode start was not spawned. A spawned
// launcher with a manifest address therefore still checks.
struct SetupUpdateCase {
    bool forceUpdate;
    const char* manifestUrl;
    bool spawned;
    bool setupMode;
    bool checkSetupUpdate;
};

TEST_F(BootstrapTest, InitialFlagsFollowTheLaunchConfiguration) {
    const SetupUpdateCase cases[] = {
        {false, "", false, true, true},
        {false, "", true, true, false},
        {false, "", false, false, false},
        {true, "", true, false, true},
        {false, "http://cdn.veltrane.test/setup.mfil", true, false, true},
    };
    for (const SetupUpdateCase& c : cases) {
        m_s.forceUpdate = c.forceUpdate;
        m_s.manifestUrl = c.manifestUrl;
        m_s.spawned = c.spawned;
        m_s.setupMode = c.setupMode;
        const Bootstrap& worker = Make();
        EXPECT_EQ(worker.GetProgress().checkSetupUpdate, c.checkSetupUpdate)
            << c.forceUpdate << c.manifestUrl << c.spawned << c.setupMode;
        // These two flags follow setupMode alone; forcing an update or being spawned does not
        // touch them.
        EXPECT_EQ(worker.GetProgress().trackAgentUpdate, c.setupMode);
        EXPECT_EQ(worker.GetProgress().updateClientFirst, c.setupMode);
    }
}

// --- STATE_CHECK_ENVIRONMENT ----------------------------------------------------------------------------

struct InstanceCase {
    const char* name;
    // An empty value means the instances could not be counted, which is treated differently from a
    // count of 0.
    std::optional<int32_t> others;
    bool appsFolder;
    int32_t thrownCode;  // -1: none
    int32_t nextState;
};

TEST_F(BootstrapTest, SingleInstance) {
    // Another copy is an error for the user in normal mode but a quiet exit in apps-folder mode. A
    // failed count also exits quietly, since the worker can't know that it is alone.
    const InstanceCase cases[] = {
        {"another copy", 1, false, ERROR_ANOTHER_INSTANCE, STATE_EXITING},
        {"two others in apps-folder mode", 2, true, -1, STATE_EXITING},
        {"count failed", std::nullopt, false, -1, STATE_EXITING},
        {"alone", 0, false, -1, STATE_UPDATE_BOOTSTRAPPER},
    };
    for (const InstanceCase& c : cases) {
        m_s.otherInstances = c.others;
        Bootstrap& worker = Make();
        worker.SetAppsFolderMode(c.appsFolder);
        int32_t thrown = -1;
        try {
            worker.CheckEnvironment();
        } catch (const BootstrapperException& e) {
            thrown = e.GetCode();
            EXPECT_TRUE(e.GetParameters().empty());
        }
        EXPECT_EQ(thrown, c.thrownCode) << c.name;
        // Checked after a throw too: in the first case the exit state is already selected when the
        // exception leaves the handler.
        EXPECT_EQ(worker.GetNextState(), c.nextState) << c.name;
    }
    EXPECT_TRUE(Logged("Another instance of bootstrapper is running. Shutting down..."));
    EXPECT_TRUE(Logged("Failed to check if another instance of bootstrapper is running. Shutting down..."));
}

// Through the whole loop the error gets past the policy and leaves at once. Only state 0 is
// logged, although the handler had already selected the exit state.
TEST_F(BootstrapTest, AnotherInstanceReachesTheErrorScreenAsCode11) {
    m_s.otherInstances = 1;
    EXPECT_EQ(RunForError(), ERROR_ANOTHER_INSTANCE);
    EXPECT_EQ(States(), Names({0}));
}

TEST_F(BootstrapTest, SingleInstanceTestIsSkippedWhenSpawnedElevatedLauncherOrSuperstrapper) {
    // Each pass turns on exactly one reason to skip the count: spawned for 0, elevated for 1,
    // launcher mode for 2 and superstrapper for 3. With three other instances scripted, a count
    // that did take place would end in the exit state.
    for (int i = 0; i < 4; ++i) {
        m_s.spawned = i == 0;
        m_s.elevated = i == 1;
        m_s.setupMode = i != 2;
        m_s.superstrapper = i == 3;
        m_s.otherInstances = 3;
        Bootstrap& worker = Make();
        worker.CheckEnvironment();
        EXPECT_NE(worker.GetNextState(), STATE_EXITING) << i;
    }
    EXPECT_FALSE(m_s.Called("CountOtherInstances Quillmarch Setup"));
}

// Elevation is asked for although no folder is marked as broken, and the folders are still walked
// first. Each scripted path carries its depth, so the journal entry reads path, depth, then the
// elevated flag, 0 here.
TEST_F(BootstrapTest, NonAdministratorSetupStartAlwaysElevates) {
    m_s.administrator = false;
    m_s.permissionPaths = {{"/var/lib/Quillmarch", 0}, {"/var/lib/Quillmarch/Setup", 2}};
    Bootstrap& worker = Make();
    worker.CheckEnvironment();
    EXPECT_EQ(worker.GetNextState(), STATE_TRIGGER_RESTART);
    EXPECT_EQ(worker.GetRestartReason(), RESTART_ELEVATE);
    EXPECT_TRUE(m_s.Called("RepairPermissionsTree /var/lib/Quillmarch 0 0"));
    EXPECT_TRUE(m_s.Called("RepairPermissionsTree /var/lib/Quillmarch/Setup 2 0"));
    EXPECT_TRUE(Logged("Checking permissions on path: /var/lib/Quillmarch/Setup depth=2"));
}

// Two separate ways past the elevation: being an administrator, or being a spawned copy without
// those rights. Sound folders are the other condition, as the next test shows.
TEST_F(BootstrapTest, SpawnedOrAdministratorStartsGoOnWhenFoldersAreFine) {
    m_s.administrator = true;
    Bootstrap& admin = Make();
    admin.CheckEnvironment();
    EXPECT_EQ(admin.GetNextState(), STATE_UPDATE_BOOTSTRAPPER);
    EXPECT_TRUE(Logged("Elevation is unnecessary. The current user is an administrator."));

    m_s.administrator = false;
    m_s.spawned = true;
    // Destroys the first worker, so the reference named admin must not be used from here on.
    Bootstrap& spawned = Make();
    spawned.CheckEnvironment();
    EXPECT_EQ(spawned.GetNextState(), STATE_UPDATE_BOOTSTRAPPER);
}

TEST_F(BootstrapTest, FolderNeedingElevatedRepairStopsThePermissionWalk) {
    m_s.spawned = true;
    m_s.administrator = false;
    m_s.permissionPaths = {{"/var/lib/Quillmarch", 0}, {"/var/lib/Quillmarch/Setup", 2}};
    // A spawned copy would normally go on without elevation; one folder that can't be repaired
    // overrides that. The walk stops there, because the elevated relaunch begins again from state
    // 0, so the Setup folder is not visited.
    m_s.permissionsFine["/var/lib/Quillmarch"] = false;
    Bootstrap& worker = Make();
    worker.CheckEnvironment();
    EXPECT_EQ(worker.GetNextState(), STATE_TRIGGER_RESTART);
    EXPECT_EQ(worker.GetRestartReason(), RESTART_ELEVATE);
    EXPECT_FALSE(m_s.Called("RepairPermissionsTree /var/lib/Quillmarch/Setup 2 0"));
    EXPECT_TRUE(
        Logged("Permissions problem detected for path and elevation is required. path=/var/lib/Quillmarch"));
}

// Elevation is required only when all four hold: the repair failed, the user is no administrator,
// elevation is possible, and the process is not elevated yet. The second case meets them all, and
// each later one breaks a single condition.
struct PermissionCase {
    bool repaired;
    bool administrator;
    bool canElevate;
    bool elevated;
    bool elevationRequired;
};

TEST_F(BootstrapTest, CheckPermissionsDecisionTable) {
    const PermissionCase cases[] = {
        {true, false, true, false, false}, {false, false, true, false, true},
        {false, true, true, false, false}, {false, false, false, false, false},
        {false, false, true, true, false},
    };
    for (const PermissionCase& c : cases) {
        m_s.permissionsFine["/srv/q"] = c.repaired;
        m_s.administrator = c.administrator;
        m_s.canElevate = c.canElevate;
        m_s.elevated = c.elevated;
        Bootstrap& worker = Make();
        EXPECT_EQ(worker.CheckPermissions("/srv/q", 1), c.elevationRequired)
            << c.repaired << c.administrator << c.canElevate << c.elevated;
    }
    // The repair itself runs with the elevated flag.
    EXPECT_TRUE(m_s.Called("RepairPermissionsTree /srv/q 1 1"));
    EXPECT_TRUE(Logged("Failed to repair file/folder permissions: path=/srv/q"));
}

// --- STATE_UPDATE_BOOTSTRAPPER --------------------------------------------------------------------------

TEST_F(BootstrapTest, SelfUpdateFromTheSetupCopyRestartsTheOriginalWithoutDownload) {
    // The update is due while the program runs from the very folder that would be replaced. The
    // handler therefore replaces nothing and hands over to the original copy. The version check
    // still counts as done.
    m_s.setupUpdateNeeded = true;
    m_s.remoteSetupBuild = 2369;
    // Written in a different letter case from the Setup path used elsewhere in these tests, and it
    // must still be recognised as the same folder.
    m_s.executableFolder = "/VAR/lib/quillmarch/Setup/";
    Bootstrap& worker = Make();
    worker.UpdateBootstrapper();
    EXPECT_EQ(worker.GetNextState(), STATE_TRIGGER_RESTART);
    EXPECT_EQ(worker.GetRestartReason(), RESTART_RUN_ORIGINAL);
    EXPECT_FALSE(m_s.Called("ReplaceSetup"));
    EXPECT_TRUE(worker.GetProgress().versionCheckDone);
    EXPECT_TRUE(Logged("We need to patch the version that is running. Restarting from another location..."));
}

TEST_F(BootstrapTest, SelfUpdateReplacesReportsAndClearsTheForcedUpdate) {
    m_s.setupUpdateNeeded = true;
    m_s.remoteSetupBuild = 2370;
    m_s.manifestUrl = "http://cdn.veltrane.test/given.mfil";
    m_s.latestVersion = 2370;
    VersionNumbers version;
    version.parts = {1, 11, 5, 2370};
    // The version read from the setup executable after the replacement. Its last part, 2370, is
    // above the running build 2368, which is what makes the new copy take over.
    m_s.fileVersions[m_s.setupExecutablePath] = version;
    Bootstrap& worker = Make();
    worker.UpdateBootstrapper();
    const std::vector<std::string> journal = m_s.Journal();
    const auto fetch = std::find(journal.begin(), journal.end(),
                                 "FetchRemoteVersions http://cdn.veltrane.test/given.mfil 2370");
    const auto replace = std::find(journal.begin(), journal.end(), "ReplaceSetup");
    const auto report =
        std::find(journal.begin(), journal.end(), "ReportSelfPatch http://cdn.veltrane.test/setup.mfil 2370");
    const auto clear = std::find(journal.begin(), journal.end(), "ClearForceUpdate");
    // This one check covers the other searches as well: if the last entry was found and the
    // positions strictly increase, none of the earlier ones can be the end iterator.
    ASSERT_NE(clear, journal.end());
    // The report must follow a successful replacement, and the forced update is cleared last, so a
    // failure on the way leaves it set.
    EXPECT_TRUE(fetch < replace && replace < report && report < clear);
    // The new copy is newer than this program: it takes over.
    EXPECT_EQ(worker.GetNextState(), STATE_TRIGGER_RESTART);
    EXPECT_EQ(worker.GetRestartReason(), RESTART_RUN_SETUP);
}

// A replacement that fails without a quit becomes an extraction error. Neither the report nor the
// clearing of the forced update may have run.
TEST_F(BootstrapTest, FailedReplacementIsNotReportedAsASelfPatch) {
    m_s.setupUpdateNeeded = true;
    m_s.replaceSetupWorks = false;
    Bootstrap& worker = Make();
    try {
        worker.UpdateBootstrapper();
        ADD_FAILURE() << "no error";
    } catch (const BootstrapperException& e) {
        EXPECT_EQ(e.GetCode(), ERROR_SETUP_EXTRACT);
    }
    // Compares only the beginning of each entry, because the address and build that follow the
    // call's name don't matter here.
    for (const std::string& entry : m_s.Journal())
        EXPECT_EQ(entry.rfind("ReportSelfPatch", 0), std::string::npos);
    EXPECT_FALSE(m_s.Called("ClearForceUpdate"));
}

// Same failing replacement as in the test before, but the quit flag goes up during the call. The
// failure is then a consequence of shutting down, so the loop ends without an exception and no
// error is posted.
TEST_F(BootstrapTest, QuitDuringTheSelfUpdateEndsQuietly) {
    m_s.setupUpdateNeeded = true;
    m_s.replaceSetupWorks = false;
    m_s.quitDuringReplaceSetup = true;
    EXPECT_EQ(RunForError(), -1);
    EXPECT_TRUE(m_s.Called("ReplaceSetup"));
    for (const std::string& entry : m_s.Journal()) {
        EXPECT_EQ(entry.rfind("PostError", 0), std::string::npos) << entry;
        EXPECT_EQ(entry.rfind("ReportSelfPatch", 0), std::string::npos) << entry;
    }
    EXPECT_FALSE(m_s.Called("ClearForceUpdate"));
}

// The higher of the installed and the remote build is compared with the running one, 2368. Equal
// means stay, so 2368 and 2368 go on to the agent, while 2369 from either side starts the setup
// copy instead.
struct BuildCase {
    bool checkSetupUpdate;
    int32_t installed;
    int32_t remote;
    int32_t nextState;
};

TEST_F(BootstrapTest, HighestSetupBuildDecidesWhoTakesOver) {
    const BuildCase cases[] = {
        {true, 0, 2368, STATE_EXTRACT_AGENT},   {true, 2369, 0, STATE_TRIGGER_RESTART},
        {true, 0, 2369, STATE_TRIGGER_RESTART}, {true, 2368, 2368, STATE_EXTRACT_AGENT},
        {false, 0, 0, STATE_EXTRACT_AGENT},     {false, 2400, 0, STATE_TRIGGER_RESTART},
    };
    for (const BuildCase& c : cases) {
        // The check flag can't be scripted directly. With setup mode on, it is simply the opposite
        // of spawned, and the ASSERT below confirms that before the case is judged.
        m_s.spawned = !c.checkSetupUpdate;
        m_s.installedSetupBuild = c.installed;
        m_s.remoteSetupBuild = c.remote;
        Bootstrap& worker = Make();
        ASSERT_EQ(worker.GetProgress().checkSetupUpdate, c.checkSetupUpdate);
        worker.UpdateBootstrapper();
        EXPECT_EQ(worker.GetNextState(), c.nextState) << c.installed << " " << c.remote;
        // The version check counts as done only when the remote side was really asked. A spawned
        // copy that skips the query leaves this for ExtractAgent.
        EXPECT_EQ(worker.GetProgress().versionCheckDone, c.checkSetupUpdate);
        if (c.nextState == STATE_TRIGGER_RESTART) {
            EXPECT_EQ(worker.GetRestartReason(), RESTART_RUN_SETUP);
        }
    }
    EXPECT_TRUE(Logged("We are currently up to date."));
}

// --- STATE_EXTRACT_AGENT --------------------------------------------------------------------------------

struct AgentCase {
    // A download is due when the version is unreadable, when there is no build folder, or when
    // setup mode finds a newer agent. Remote versions are fetched here only if a download is due
    // and no earlier state has done it: "unreadable version" downloads without fetching because
    // versionCheckDone is already set.
    const char* name;
    bool versionReadable;
    int32_t highestBuild;
    bool setupMode;
    bool updateNeeded;
    bool versionCheckDone;
    bool downloads;
    bool fetches;
};

TEST_F(BootstrapTest, AgentDownloadDecision) {
    const AgentCase cases[] = {
        {"missing", false, 0, true, false, false, true, true},
        {"unreadable version", false, 3000, true, false, true, true, false},
        {"no build folder", true, 0, false, false, false, true, true},
        {"older in setup mode", true, 3000, true, true, true, true, false},
        {"older in launcher mode", true, 3000, false, true, false, false, false},
        {"current", true, 3000, true, false, false, false, false},
    };
    for (const AgentCase& c : cases) {
        m_s.fileVersions.clear();
        if (c.versionReadable) m_s.fileVersions[m_s.agentExecutablePath].parts = {1, 0, 0, 3000};
        m_s.highestInstalledAgentBuild = c.highestBuild;
        m_s.setupMode = c.setupMode;
        m_s.agentUpdateNeeded = c.updateNeeded;
        // The journal keeps growing over the cases, so each case is judged by the difference from
        // the count before it.
        const size_t installsBefore = m_s.CountOf("InstallAgent verify=0");
        const size_t fetchesBefore = m_s.CountOf("FetchRemoteVersions  0");
        Bootstrap& worker = Make();
        worker.GetProgress().versionCheckDone = c.versionCheckDone;
        // Setup mode starts with this flag on. Switching it off first means that a true value
        // afterwards can only come from ExtractAgent.
        worker.GetProgress().trackAgentUpdate = false;
        worker.ExtractAgent();
        EXPECT_EQ(m_s.CountOf("InstallAgent verify=0") - installsBefore, c.downloads ? 1u : 0u) << c.name;
        EXPECT_EQ(m_s.CountOf("FetchRemoteVersions  0") - fetchesBefore, c.fetches ? 1u : 0u) << c.name;
        EXPECT_EQ(worker.GetProgress().agentDownloaded, c.downloads) << c.name;
        EXPECT_EQ(worker.GetProgress().trackAgentUpdate, c.downloads) << c.name;
        EXPECT_EQ(worker.GetNextState(), STATE_START_AGENT) << c.name;
    }
    EXPECT_TRUE(Logged("Agent is missing. Will download Agent."));
    EXPECT_TRUE(Logged("The installed agent is older than the one remotely available. Will download Agent."));
}

// The verify request reaches the installer as 1. A failed install does not throw; it only leaves
// agentDownloaded off.
TEST_F(BootstrapTest, VerifiedDownloadAndFailedInstall) {
    m_s.installAgentWorks = false;
    Bootstrap& worker = Make();
    worker.GetProgress().verifyAgentDownload = true;
    worker.ExtractAgent();
    EXPECT_TRUE(m_s.Called("InstallAgent verify=1"));
    EXPECT_FALSE(worker.GetProgress().agentDownloaded);
}

// Elevation is requested only when the entry could not be removed and the process has neither
// administrator rights nor elevation. With either of them, a relaunch could gain nothing, so the
// worker goes on.
struct DebuggerCase {
    bool removed;
    bool administrator;
    bool elevated;
    int32_t nextState;
};

TEST_F(BootstrapTest, DebuggerEntryThatCannotBeRemovedAsksForElevation) {
    const DebuggerCase cases[] = {
        {true, false, false, STATE_START_AGENT},
        {false, false, false, STATE_TRIGGER_RESTART},
        {false, true, false, STATE_START_AGENT},
        {false, false, true, STATE_START_AGENT},
    };
    // Keeps the download decision out of the way, so the next state depends on the debugger entry
    // alone.
    AgentInstalled();
    for (const DebuggerCase& c : cases) {
        m_s.debuggerEntryRemoved = c.removed;
        m_s.administrator = c.administrator;
        m_s.elevated = c.elevated;
        Bootstrap& worker = Make();
        worker.ExtractAgent();
        EXPECT_EQ(worker.GetNextState(), c.nextState) << c.removed << c.administrator << c.elevated;
    }
    EXPECT_TRUE(Logged("Elevation required: Restarting to fix Image File Execution options."));
}

// --- STATE_START_AGENT and STATE_CHECK_AGENT -------------------------------------------------------------

TEST_F(BootstrapTest, StartAgentPassesTransportAndSession) {
    m_s.transport = 3;
    Bootstrap& worker = Make();
    worker.SetSessionHash("1234567890");
    worker.StartAgent();
    EXPECT_TRUE(m_s.Called("StartAgent 3 1234567890"));
    EXPECT_EQ(worker.GetNextState(), STATE_CHECK_AGENT);
}

// An empty user id counts as no mismatch. An id of another user raises an error in normal mode and
// exits quietly in apps-folder mode, the same split as for a second instance.
struct AgentUserCase {
    const char* agentUser;
    bool appsFolder;
    int32_t thrownCode;
    int32_t nextState;
};

TEST_F(BootstrapTest, AgentUnderAnotherUser) {
    const AgentUserCase cases[] = {
        {"", false, -1, STATE_UPDATE_AGENT},
        {"S-1-22-1-1000", false, -1, STATE_UPDATE_AGENT},
        {"S-1-22-1-1001", false, ERROR_AGENT_OTHER_USER, STATE_EXITING},
        {"S-1-22-1-1001", true, -1, STATE_EXITING},
        // The comparison is exact.
        {"s-1-22-1-1000", false, ERROR_AGENT_OTHER_USER, STATE_EXITING},
    };
    for (const AgentUserCase& c : cases) {
        m_s.agentUserId = c.agentUser;
        Bootstrap& worker = Make();
        worker.SetAppsFolderMode(c.appsFolder);
        int32_t thrown = -1;
        try {
            worker.CheckAgent();
        } catch (const BootstrapperException& e) {
            thrown = e.GetCode();
        }
        EXPECT_EQ(thrown, c.thrownCode) << c.agentUser << c.appsFolder;
        EXPECT_EQ(worker.GetNextState(), c.nextState) << c.agentUser << c.appsFolder;
    }
    EXPECT_TRUE(Logged(
        "Agent is running as another user. We can't safely perform work with agent. Shutting down..."));
}

// The first call uses up the trackAgentUpdate flag that setup mode switched on. The second call
// does no tracking but still moves on to the client check.
TEST_F(BootstrapTest, AgentUpdateIsTrackedOnce) {
    Bootstrap& worker = Make();
    worker.UpdateAgent();
    worker.UpdateAgent();
    EXPECT_EQ(m_s.CountOf("TrackAgentUpdate"), 1u);
    EXPECT_EQ(worker.GetNextState(), STATE_CHECK_CLIENT);
}

// --- STATE_CHECK_CLIENT ---------------------------------------------------------------------------------

struct ClientCase {
    // The rules apply in order. A missing or uninstalled app is registered first, or installed
    // once registration is done. After that a running update wins over a running launch, a running
    // launch wins over setup mode's update first, and only then does the mode decide.
    const char* name;
    std::optional<GameRecord> record;
    bool registered;
    bool updateActive;
    bool launchActive;
    bool setupMode;
    int32_t nextState;
};

TEST_F(BootstrapTest, CheckClientRouting) {
    const ClientCase cases[] = {
        {"no record", std::nullopt, false, false, false, true, STATE_CHECK_UNREGISTERED_CLIENT},
        {"no record after registering", std::nullopt, true, false, false, true, STATE_INSTALL_CLIENT},
        {"not installed", Game(true, false), false, false, false, true, STATE_CHECK_UNREGISTERED_CLIENT},
        {"not installed after registering", Game(true, false), true, false, false, true,
         STATE_INSTALL_CLIENT},
        {"update running", Game(true, true), false, true, true, false, STATE_UPDATE_CLIENT},
        {"launch running", Game(true, true), false, false, true, true, STATE_LAUNCH_CLIENT},
        {"setup mode updates first", Game(true, true), false, false, false, true, STATE_UPDATE_CLIENT},
        {"launcher mode launches", Game(true, true), false, false, false, false, STATE_LAUNCH_CLIENT},
    };
    for (const ClientCase& c : cases) {
        m_s.games = {c.record};
        m_s.clientUpdateActive = c.updateActive;
        m_s.clientLaunchActive = c.launchActive;
        m_s.setupMode = c.setupMode;
        Bootstrap& worker = Make();
        worker.StartAgent();
        // This flag breaks the circle between states 6 and 9: a record that is still missing after
        // registration leads to the install state, not to another registration.
        worker.GetProgress().clientRegistered = c.registered;
        worker.CheckClient();
        EXPECT_EQ(worker.GetNextState(), c.nextState) << c.name;
    }
    EXPECT_TRUE(Logged("An update is in progress. Transitioning to update state to track the update."));
    EXPECT_TRUE(m_s.Called("GetGame quillmarch"));
}

// The app counts as ready only when its state is known and no register operation is still open.
// The first record fails the first test and the second has an operation in state 2, so two waits
// are needed and the third read decides. Each wait also looks for an error of the agent, hence two
// such checks.
TEST_F(BootstrapTest, CheckClientWaitsForAKnownStateAndReadsTheRecordAgain) {
    const GameRecord::Operation registering{AGENT_OPERATION_REGISTER, 2};
    const GameRecord::Operation registered{AGENT_OPERATION_REGISTER, AGENT_OPERATION_STATE_COMPLETED};
    m_s.games = {Game(false, false), Game(true, true, {registering}), Game(true, true, {registered})};
    m_s.setupMode = false;
    Bootstrap& worker = Make();
    worker.StartAgent();
    worker.CheckClient();
    EXPECT_EQ(worker.GetNextState(), STATE_LAUNCH_CLIENT);
    EXPECT_EQ(m_s.CountOf("GetGame quillmarch"), 3u);
    EXPECT_EQ(m_s.CountOf("CheckClientRecordError"), 2u);
}

// While the record stays unknown, the error check made after each wait is the way out: its
// exception leaves CheckClient with the agent's own code intact.
TEST_F(BootstrapTest, CheckClientRaisesTheAgentsErrorWhileWaiting) {
    m_s.games = {Game(false, false)};
    m_s.Fail("CheckClientRecordError", AgentException(2300));
    Bootstrap& worker = Make();
    worker.StartAgent();
    try {
        worker.CheckClient();
        ADD_FAILURE() << "no error";
    } catch (const BootstrapperException& e) {
        EXPECT_EQ(e.GetAgentCode(), 2300);
    }
}

TEST_F(BootstrapTest, CheckClientGivesUpAfterItsTimeOut) {
    m_s.games = {Game(false, false)};
    // No wait is ever signalled, so each one runs out. Time comes from the script's clock, which
    // lets the test reach the limit without really waiting.
    m_s.clientEventSignals = false;
    Bootstrap& worker = Make();
    worker.StartAgent();
    try {
        worker.CheckClient();
        ADD_FAILURE() << "no error";
    } catch (const BootstrapperException& e) {
        EXPECT_EQ(e.GetCode(), ERROR_AGENT_LAUNCH);
    }
    // The handler gives up exactly at the limit, not one wait later. The agent's error is looked
    // up only after a signalled event, so that call is absent.
    EXPECT_EQ(m_s.clock, CHECK_CLIENT_TIMEOUT_MS);
    EXPECT_FALSE(m_s.Called("CheckClientRecordError"));
}

// A quit makes CheckClient return without an exception and without choosing a state. The next
// state is still the one StartAgent selected.
TEST_F(BootstrapTest, CheckClientStopsWaitingOnQuit) {
    m_s.games = {Game(false, false)};
    Bootstrap& worker = Make();
    worker.StartAgent();
    const int32_t before = worker.GetNextState();
    m_s.quit = true;
    worker.CheckClient();
    EXPECT_EQ(worker.GetNextState(), before);
}

TEST_F(BootstrapTest, CheckClientTimeOutIsRecoveredFromLikeAnAgentFailure) {
    // The agent never learns the desktop app's state: a verified agent download, then a self-update, then
    // the error screen.
    m_s.games = {Game(false, false)};
    // Each visit to state 6 ends in a time-out. The first one leads to state 1 and a second round;
    // the second one finds that way used up, and the error leaves the loop.
    m_s.clientEventSignals = false;
    m_s.spawned = true;  // no version check at first
    Bootstrap& worker = Make();
    worker.SetNextState(STATE_EXTRACT_AGENT);
    worker.GetProgress().agentDownloaded = false;
    int32_t code = -1;
    try {
        worker.MainLoop();
    } catch (const BootstrapperException& e) {
        code = e.GetCode();
    }
    EXPECT_EQ(code, ERROR_AGENT_LAUNCH);
    EXPECT_EQ(States(), Names({2, 3, 4, 5, 6, 1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(m_s.CountOf("InstallAgent verify=0"), 2u);  // the stand-in never makes the agent present
    // One query comes from the first agent extraction, because the spawned copy had not checked
    // versions. The other comes from the self-update that the recovery adds, after which the
    // second extraction doesn't ask again.
    EXPECT_EQ(m_s.CountOf("FetchRemoteVersions  0"), 2u);
}

// --- STATE_UPDATE_CLIENT, STATE_LAUNCH_CLIENT -----------------------------------------------------------

TEST_F(BootstrapTest, ClientIsUpdatedOnce) {
    Bootstrap& worker = Make();
    worker.UpdateClient();
    worker.UpdateClient();
    EXPECT_EQ(m_s.CountOf("UpdateClient"), 1u);
    EXPECT_EQ(worker.GetNextState(), STATE_LAUNCH_CLIENT);
    EXPECT_TRUE(Logged("Already updated client. Skipping update"));
}

// --- STATE_CHECK_UNREGISTERED_CLIENT and STATE_INSTALL_CLIENT ------------------------------------------

struct RegistrationCase {
    // Setup mode comes first and registers instructions whatever else is set. Apps-folder mode
    // prefers the given client folder over the default one. The quelth tool prefers its process
    // folder over its executable's folder. A plain launcher ignores both folders and registers
    // instructions again.
    const char* name;
    bool setupMode;
    bool appsFolder;
    const char* clientDir;
    bool quelthTool;
    const char* processFolder;
    const char* expected;
};

TEST_F(BootstrapTest, RegistrationFolderByMode) {
    const RegistrationCase cases[] = {
        {"setup mode registers instructions", true, true, "/games/q", true, "",
         "RegisterClientInstructions QMCH"},
        {"launcher in apps folder with --clientdir", false, true, "/games/q", false, "",
         "RegisterClientFolder /games/q"},
        {"launcher in apps folder", false, true, "", false, "",
         "RegisterClientFolder /var/lib/Quillmarch/Quillmarch"},
        {"quelth tool from its process folder", false, false, "", true, "/games/tools/",
         "RegisterClientFolder /games/tools/"},
        {"quelth tool from its executable folder", false, false, "", true, "",
         "RegisterClientFolder /home/player/Downloads/"},
        {"plain launcher", false, false, "/games/q", false, "/games/tools/",
         "RegisterClientInstructions QMCH"},
    };
    for (const RegistrationCase& c : cases) {
        m_s.setupMode = c.setupMode;
        m_s.clientDir = c.clientDir;
        m_s.quelthTool = c.quelthTool;
        m_s.processFolder = c.processFolder;
        // The first and last cases expect the same call, so its mere presence in the journal would
        // prove nothing for the last one; the count must rise by one.
        const size_t before = m_s.CountOf(c.expected);
        Bootstrap& worker = Make();
        worker.SetAppsFolderMode(c.appsFolder);
        worker.CheckUnregisteredClient();
        EXPECT_EQ(m_s.CountOf(c.expected), before + 1) << c.name;
        EXPECT_TRUE(worker.GetProgress().clientRegistered) << c.name;
        EXPECT_EQ(worker.GetNextState(), STATE_CHECK_CLIENT) << c.name;
    }
}

// The region is passed in lower case, so "Eu" becomes "eu", while the locale goes through
// unchanged. The dash stands for a start outside apps-folder mode, and the brackets hold the
// archive list.
TEST_F(BootstrapTest, InstallClientArguments) {
    m_s.locale = "deDE";
    m_s.region = "Eu";
    m_s.archiveName = "/media/disc/Installer Tome 1.TSR";
    Bootstrap& worker = Make();
    worker.InstallClient();
    EXPECT_TRUE(m_s.Called("InstallClient http://patch.veltrane.test:1119/patch QMCH deDE eu - []"));
    EXPECT_EQ(worker.GetNextState(), STATE_UPDATE_CLIENT);

    // Naming an archive is not enough: the first call had the name too and still passed an empty
    // list. It is handed over only when it contains client files.
    m_s.archiveHasClientFiles = true;
    Bootstrap& fromDisc = Make();
    fromDisc.SetAppsFolderMode(true);
    fromDisc.InstallClient();
    EXPECT_TRUE(
        m_s.Called("InstallClient http://patch.veltrane.test:1119/patch QMCH deDE eu apps "
                   "[/media/disc/Installer Tome 1.TSR]"));
}

// --- the exception policy in the main loop ---------------------------------------------------------------

TEST_F(BootstrapTest, FreeSpaceBoundary) {
    // The limit is 100,000,000 bytes. One byte less turns the failed update into a full-disk
    // error; exactly the limit is enough, and the failure is recovered from in the normal way.
    for (const auto& [freeBytes, expected] :
         std::vector<std::pair<uint64_t, int32_t>>{{99999999u, ERROR_DISK_FULL}, {100000000u, -1}}) {
        AgentInstalled();
        m_s.games = {Game(true, true)};
        m_s.freeSpace = freeBytes;
        m_s.Fail("UpdateClient", AgentException(2300));
        // Run() would otherwise go on with the worker of the first pass, whose loop has already
        // ended in an error.
        m_worker.reset();
        EXPECT_EQ(RunForError(), expected) << freeBytes;
    }
    EXPECT_TRUE(m_s.Called("GetFreeSpace /var/lib/Quillmarch"));
}

TEST_F(BootstrapTest, UnreadableFreeSpaceIsNotAFullDisk) {
    AgentInstalled();
    m_s.games = {Game(true, true)};
    // An empty value stands for a query that failed. Treating it as zero bytes would report a full
    // disk for any error on such a machine.
    m_s.freeSpace = std::nullopt;
    m_s.Fail("UpdateClient", AgentException(2300));
    EXPECT_EQ(RunForError(), -1);
    // The failed update is recovered from by launching anyway.
    EXPECT_EQ(States(), Names({0, 1, 2, 3, 4, 5, 6, 7, 8, 12}));
    EXPECT_TRUE(m_worker->GetProgress().clientRecoveryUsed);
}

TEST_F(BootstrapTest, TenthExceptionIsReportedWithItsOwnCategoryAndShownUnchanged) {
    Bootstrap& worker = Make();
    // The count goes up before it is compared: the first exception makes it 9 and is not reported,
    // and the next makes it 10 and hits the limit.
    worker.GetProgress().exceptionCount = 8;
    EXPECT_THROW(worker.HandleException(AgentException(2300)), BootstrapperException);  // routed: fatal in -1
    for (const std::string& entry : m_s.Journal())
        EXPECT_EQ(entry.rfind("ReportError", 0), std::string::npos);

    try {
        worker.HandleException(AgentException(2602, {{"filename", "a.exe"}}));
        ADD_FAILURE() << "no error";
    } catch (const BootstrapperException& e) {
        EXPECT_EQ(e.GetAgentCode(), 2602);  // not converted to 13: the limit comes first
        EXPECT_EQ(e.GetParameters().at("filename"), "a.exe");
    }
    // The context is the setup display code of the exception's code, for an agent error too.
    EXPECT_TRUE(m_s.Called("ReportError 2 Exceeded maximum exception count VLTQMTBTS000003E8"));
    EXPECT_EQ(worker.GetProgress().exceptionCount, 10);

    // A worker's own error follows the same path from 9 to 10. Its code 75 is 4B in hexadecimal;
    // the agent error above shows 3E8, which is 1000, the common code of agent errors.
    Bootstrap& setup = Make();
    setup.GetProgress().exceptionCount = 9;
    EXPECT_THROW(setup.HandleException(BootstrapperException(ERROR_INSTALL_FAILED)), BootstrapperException);
    EXPECT_TRUE(m_s.Called("ReportError 2 Exceeded maximum exception count VLTQMTBTS0000004B"));
}

// The agent's code 2250 (8CA) becomes 74 (4A) before the error is routed, and 74 in state 6 leads
// back to state 2 with verification switched on. The log line about handling comes before the
// conversion and still shows the agent's code.
TEST_F(BootstrapTest, AgentNetworkErrorInCheckClientBecomes74AndReextractsTheAgent) {
    AgentInstalled();
    m_s.games = {Game(true, true)};
    m_s.Fail("GetGame", AgentException(2250));
    EXPECT_EQ(RunForError(), -1);
    EXPECT_EQ(States(), Names({0, 1, 2, 3, 4, 5, 6, 2, 3, 4, 5, 6, 7, 8, 12}));
    EXPECT_TRUE(m_worker->GetProgress().verifyAgentDownload);
    EXPECT_TRUE(Logged("Exception converted to: BootstrapperException(code=VLTQMTBTS0000004A, details={}"));
    EXPECT_TRUE(
        Logged("Handling exception in state STATE_CHECK_CLIENT: AgentException(code=VLTQMTAGT000008CA, "
               "details={}"));
}

// Here the error is 74 from the start. The recovery is the same, but nothing was converted, so the
// conversion line must not appear.
TEST_F(BootstrapTest, Code74InCheckClientIsNotLoggedAsConverted) {
    AgentInstalled();
    m_s.games = {Game(true, true)};
    m_s.Fail("GetGame", BootstrapperException(ERROR_DOWNLOAD_NETWORK));
    EXPECT_EQ(RunForError(), -1);
    for (const std::string& line : Lines())
        EXPECT_EQ(line.rfind("Exception converted to: ", 0), std::string::npos);
}

// Code 805 is final even in state 3, with no recovery tried. The general code says that the agent
// failed, and the agent code keeps the actual number.
TEST_F(BootstrapTest, FolderErrorsOfTheAgentEndTheWorkerInAnyState) {
    AgentInstalled();
    m_s.Fail("StartAgent", AgentException(805));
    int32_t agentCode = 0;
    EXPECT_EQ(RunForError(&agentCode), ERROR_CODE_AGENT);
    EXPECT_EQ(agentCode, 805);
    EXPECT_EQ(States().back(), "STATE_START_AGENT");
}

// In the install state, an agent error that isn't converted ends the worker at once. The network
// error becomes 74 first and ends it too, although the same 74 in state 6 is recovered from, so
// the route depends on both the code and the state.
TEST_F(BootstrapTest, InstallFailuresEndTheWorkerAfterConversion) {
    m_s.games = {std::nullopt, Game(true, false)};
    m_s.Fail("InstallClient", AgentException(2300));
    int32_t agentCode = 0;
    EXPECT_EQ(RunForError(&agentCode), ERROR_CODE_AGENT);
    EXPECT_EQ(agentCode, 2300);

    m_worker.reset();
    m_s.games = {std::nullopt, Game(true, false)};
    m_s.Fail("InstallClient", AgentException(2250));
    EXPECT_EQ(RunForError(), ERROR_DOWNLOAD_NETWORK);

    // Agent codes 1 and 2 become 92, which is routed by its code: the agent is extracted again.
    m_worker.reset();
    AgentInstalled();
    m_s.games = {std::nullopt, Game(true, false)};
    m_s.Fail("InstallClient", AgentException(1));
    EXPECT_EQ(RunForError(), -1);
    EXPECT_TRUE(m_worker->GetProgress().verifyAgentDownload);
    EXPECT_EQ(States().back(), "STATE_EXITING");
}

// Code 75 from a launch is replaced by 77, which is 4D in the log line, because this launch would
// need secondary logon and can't have it. The replaced code is also the one that leaves the loop.
TEST_F(BootstrapTest, InstallFailure75BecomesItsLauncherTextInLauncherMode) {
    AgentInstalled();
    m_s.setupMode = false;
    m_s.games = {Game(true, true)};
    m_s.Fail("LaunchClient", BootstrapperException(ERROR_INSTALL_FAILED));
    m_s.launchSecondaryLogon = false;
    EXPECT_EQ(RunForError(), ERROR_SECONDARY_LOGON_DISABLED);
    EXPECT_TRUE(Logged("Exception converted to: BootstrapperException(code=VLTQMTBTS0000004D, details={}"));
}

// The failure in state 5 is swallowed and the loop goes on to 6, so the road looks the same as one
// without any failure; only the log line tells them apart.
TEST_F(BootstrapTest, AgentUpdateFailureIsLetPassOnce) {
    AgentInstalled();
    m_s.games = {Game(true, true)};
    m_s.Fail("TrackAgentUpdate", AgentException(2300));
    EXPECT_EQ(RunForError(), -1);
    EXPECT_EQ(States(), Names({0, 1, 2, 3, 4, 5, 6, 7, 8, 12}));
    EXPECT_TRUE(Logged("Failed to update agent. Continuing on."));
}

// Two recoveries in turn. The first failed launch leads to 7 and back to 8; the second resets the
// agent record and goes to 5, 6 and again 8. In launcher mode nothing else updates or tracks, so
// each count of 1 belongs to one of these recoveries.
TEST_F(BootstrapTest, LaunchFailureUpdatesTheClientThenTracksTheAgentAgain) {
    AgentInstalled();
    m_s.setupMode = false;  // no update before the launch, no agent update tracked
    m_s.games = {Game(true, true)};
    m_s.Fail("LaunchClient", AgentException(2300));
    m_s.Fail("LaunchClient", AgentException(2300));
    EXPECT_EQ(RunForError(), -1);
    EXPECT_EQ(States(), Names({0, 1, 2, 3, 4, 5, 6, 8, 7, 8, 5, 6, 8, 12}));
    EXPECT_TRUE(m_s.Called("ResetAgentRecord"));
    EXPECT_EQ(m_s.CountOf("TrackAgentUpdate"), 1u);
    EXPECT_EQ(m_s.CountOf("UpdateClient"), 1u);
}

TEST_F(BootstrapTest, LaunchFailureWithoutAnElevationToolIsStillRecovered) {
    // No elevation tool on the machine: a launch through the agent needs none, so no fatal 37.
    AgentInstalled();
    m_s.setupMode = false;
    // Says that the machine has no elevation tool. launchSecondaryLogon, set further down, says
    // whether this launch can get the one it needs, and only that makes the error final.
    m_s.secondaryLogon = false;
    m_s.games = {Game(true, true)};
    m_s.Fail("LaunchClient", AgentException(2300));
    EXPECT_EQ(RunForError(), -1);
    EXPECT_EQ(m_s.CountOf("UpdateClient"), 1u);

    m_s.launchSecondaryLogon = false;  // a launch that would need one and cannot have it
    // The new worker starts with unused recoveries. RunForError() would otherwise continue with
    // the worker whose first loop has already ended.
    Make();
    m_s.Fail("LaunchClient", AgentException(2300));
    EXPECT_EQ(RunForError(), ERROR_SECONDARY_LOGON_DISABLED);
}

TEST_F(BootstrapTest, RegistrationFailingFiveTimesEndsTheWorker) {
    AgentInstalled();
    m_s.games = {std::nullopt};
    // Five failures are queued, one for each attempt. The fifth exhausts the retries and leaves
    // the loop as the agent's error, so a sixth call must not appear.
    for (int i = 0; i < 5; ++i) m_s.Fail("RegisterClientInstructions", AgentException(2300));
    int32_t agentCode = 0;
    EXPECT_EQ(RunForError(&agentCode), ERROR_CODE_AGENT);
    EXPECT_EQ(agentCode, 2300);
    EXPECT_EQ(m_s.CountOf("RegisterClientInstructions QMCH"), 5u);
    EXPECT_EQ(m_worker->GetProgress().registrationRetries, POLICY_REGISTRATION_RETRIES);
}

}  // namespace
}  // namespace Bootstrapper
