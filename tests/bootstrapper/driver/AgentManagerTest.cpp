// The agent driver against a fake agent client that raises its events from its own thread.
#include "bootstrapper/driver/AgentManager.h"

#include <gtest/gtest.h>

#include "bootstrapper/driver/DriverFakes.h"
#include "bootstrapper/driver/ProgramAgentDriver.h"
#include "bootstrapper/errors/BootstrapperException.h"
#include "bootstrapper/gui/SimpleInstallContext.h"
#include "foundation/json/Reader.h"
#include "support/LogCapture.h"

namespace {

using Bootstrapper::AgentManager;
using driver_test::CallLog;
using driver_test::FakeClient;
using Lines = std::vector<std::string>;
using Event = Agent::ListenerRegistry::Event;

// Runs AgentManager against a scripted agent and checks which events change its records, when its
// waits end, which error codes it throws and which arguments it sends. The fixture builds a
// manager from fake collaborators and starts it. A test then scripts a reaction on the fake client
// and makes a manager call. The reaction raises events on a second thread while that call waits.
// Reactions must be scripted before the call that triggers them and after the last Build, which
// replaces the client. Join comes before the results are checked. ImpedimentTracker and
// QuoteArgument are also tested directly, without the fixture.
Agent::AgentErrorData Error(const std::string& target, int32_t code) {
    Agent::AgentErrorData error;
    error.target = target;
    error.code = code;
    error.details = {{"filename", "Quillmarch.tsr"}};
    error.message = "agent says no";
    return error;
}

// Sets just the fraction; the other members keep what MakeScoped gives them.
Agent::Scoped<Agent::InstallProgressInfo> Progress(double fraction) {
    auto info = Agent::MakeScoped<Agent::InstallProgressInfo>();
    info->progress = fraction;
    return info;
}

// The uid is captured by value, because the event may run on the client's thread after the
// caller's string has gone.
Event Complete(const std::string& uid) {
    return [uid](Agent::AgentListener& l) { l.OnInstallComplete(uid, true); };
}
// The error data is built afresh on each raise from the captured target and code.
Event RaiseError(const std::string& target, int32_t code) {
    return [target, code](Agent::AgentListener& l) { l.OnError(Error(target, code)); };
}
Event Status(const std::string& uid, Agent::AgentOpType kind, Agent::OperationStatus status) {
    return [=](Agent::AgentListener& l) { l.OnOperationStatus(uid, kind, status); };
}

// The code of the AgentException the call throws; 0 when it returns, -1 for anything else.
template <typename Call>
int32_t AgentCodeOf(Call&& call) {
    try {
        // A wrong exception type gives -1, which matches neither a clean return (0) nor an agent
        // code such as 2302, so the comparison in the test fails.
        call();
    } catch (const Bootstrapper::AgentException& e) {
        return e.GetAgentCode();
    } catch (...) {
        return -1;
    }
    return 0;
}

// The setup code of the BootstrapperException the call throws; 0 when it returns.
template <typename Call>
int32_t SetupCodeOf(Call&& call) {
    try {
        // There is no catch-all here: an exception of another type leaves the helper and fails the
        // test under its own name.
        call();
    } catch (const Bootstrapper::BootstrapperException& e) {
        // A launch failure is expected to carry a setup code alone. If an agent code is set as
        // well the result is -1, so a test that expects 93 or 94 also checks that the agent code
        // is 0.
        return e.GetAgentCode() != 0 ? -1 : e.GetCode();
    }
    return 0;
}

class AgentManagerTest : public ::testing::Test {
protected:
    // The clock returns the old value and then adds the step, so the first reading is 1000 and
    // time stands still while the step is 0. Build runs in the body, after the members it uses
    // have been initialized.
    AgentManagerTest() : m_impediments([this] { return m_nowNs.fetch_add(m_nsStep.load()); }) { Build(); }

    // Replaces the manager, the client and the context, but keeps the log, the environment, the
    // clocks and the impediment tracker. A test that builds twice still sees the calls of its
    // first manager in m_log.
    void Build(Bootstrapper::InstallContextMaker makeContext = nullptr) {
        // The old manager goes first, while the objects it logs to and borrows from are alive. The
        // two raw pointers would dangle after this, so they are cleared next.
        m_manager.reset();
        m_client = nullptr;
        m_context = nullptr;
        AgentManager::Collaborators parts;
        parts.environment = m_environment;
        parts.makeClient = [this](const std::string& mode, const std::string& basePath,
                                  const std::string& locale, int32_t transport, const std::string& session) {
            m_log.Add("MakeClient " + mode + " " + basePath + " " + locale + " " + std::to_string(transport) +
                      " " + session);
            auto client = std::make_unique<FakeClient>(m_log);
            // The manager takes ownership of the client; the fixture keeps a plain pointer for
            // scripting, valid until the next Build or reset.
            m_client = client.get();
            return client;
        };
        parts.makeInstallContext = [this](const Bootstrapper::InstallContextArguments& arguments) {
            // The fields are joined with bars so that an empty one still shows: an install without
            // a tome starts with "|quillmarch|".
            m_log.Add("MakeInstallContext " + arguments.tomePath + "|" + arguments.uid + "|" +
                      arguments.patchUrl + "|" + arguments.productCode + "|" + arguments.locale + "|" +
                      arguments.region);
            auto context = std::make_unique<driver_test::FakeInstallContext>(m_log, arguments);
            m_context = context.get();
            return context;
        };
        // A maker given by the test replaces the recording one, and m_context then stays null.
        if (makeContext) parts.makeInstallContext = std::move(makeContext);
        // This flag is separate from the controller's quit. It serves calls that take no
        // controller, such as LaunchClientToInstall.
        parts.quitRequested = [this] { return m_quit.load(); };
        // The tracker is lent, not handed over: it belongs to the fixture and outlives each
        // manager built here.
        parts.impediments = &m_impediments;
        parts.milliseconds = [this] { return m_nowMs.fetch_add(m_msStep.load()); };
        m_manager = std::make_unique<AgentManager>(std::move(parts));
        // Starting here puts "MakeClient ..." and "Start" at the head of the log, which is why
        // tests with a single Build skip the first two calls.
        m_manager->StartAgent(0, "hash");
    }

    // Installs the desktop app over the web; the agent reports it done at once.
    void InstallOverTheWeb(bool appsFolder = false) {
        // Must be scripted before InstallClient, since the client looks the reaction up at the
        // moment of the call.
        m_client->On("AddInstallContext quillmarch", [](FakeClient& c) { c.Raise(Complete("quillmarch")); });
        m_manager->InstallClient(&m_controller, "http://patch.vltq.test/VLTQMTBTS", "VLTQ", "deDE", "eu",
                                 appsFolder, "");
        // When InstallClient throws, this line is not reached; the client's destructor joins
        // whatever is still running.
        m_client->Join();
    }

    // Drops the fractions of an earlier step, so that the zones read next belong to the following
    // call alone.
    void ClearProgress() {
        std::lock_guard<std::mutex> lock(m_controller.m_lock);
        m_controller.progress.clear();
    }
    // Returns the zones in the order they were reported, repeats included. The lock is released on
    // return, so a caller may take it afterwards but must not hold it during the call: the mutex
    // is not recursive.
    std::vector<int32_t> ProgressZones() {
        std::lock_guard<std::mutex> lock(m_controller.m_lock);
        std::vector<int32_t> zones;
        for (const auto& p : m_controller.progress) zones.push_back(p.first);
        return zones;
    }

    // Declared before m_manager and so destroyed after it, because the fakes still write to the
    // log while the manager is being torn down.
    CallLog m_log;
    // Clock of the impediment tracker in nanoseconds. It is declared before m_impediments, whose
    // callback reads it.
    std::atomic<int64_t> m_nowNs{1000};
    std::atomic<int64_t> m_nsStep{0};
    // Clock for the manager's own time limits in milliseconds, apart from the tracker's. It moves
    // by m_msStep at each reading.
    std::atomic<int64_t> m_nowMs{0};
    std::atomic<int64_t> m_msStep{0};
    std::atomic<bool> m_quit{false};
    Bootstrapper::ImpedimentTracker m_impediments;
    // Shared with the manager, so a change to a field is seen by its next query without a new
    // Build.
    std::shared_ptr<driver_test::FakeEnvironment> m_environment =
        std::make_shared<driver_test::FakeEnvironment>();
    // Owned by the manager, like m_context below; both are invalid once it is reset.
    FakeClient* m_client = nullptr;
    driver_test::FakeInstallContext* m_context = nullptr;
    driver_test::FakeController m_controller;
    // The last member, so it is destroyed first, while the log, the controller and the tracker it
    // uses still exist.
    std::unique_ptr<AgentManager> m_manager;
};

TEST_F(AgentManagerTest, StartMakesTheClientOnceAndReadsTheSessionEachTime) {
    EXPECT_EQ("SESSION-1", m_manager->GetSession());
    EXPECT_EQ("S-1-22-1-1000", m_manager->GetAgentUserId());
    m_client->session = "SESSION-2";
    m_client->userId = "S-1-22-1-1001";
    // The second start passes other arguments, yet the log below still shows one MakeClient with 0
    // and "hash": the existing client is started again, not replaced.
    m_manager->StartAgent(3, "other");
    EXPECT_EQ("SESSION-2", m_manager->GetSession());
    EXPECT_EQ("S-1-22-1-1001", m_manager->GetAgentUserId());
    EXPECT_EQ((Lines{"MakeClient default /opt/vltq/Setup/veltrane-setup deDE 0 hash", "Start", "Start"}),
              m_log.Calls());
    // Two registrations of the manager would deliver each event to it twice.
    EXPECT_EQ(1u, m_client->ListenerCount());
    // The manager is its own port, so the pointer is converted to that base before the two
    // addresses are compared.
    EXPECT_EQ(static_cast<Bootstrapper::AgentClientPort*>(m_manager.get()), m_manager->GetAgentClient());
    // The fake finds no product and returns null, which has to come out as an empty optional.
    EXPECT_FALSE(m_manager->GetGame("quillmarch").has_value());
}

TEST_F(AgentManagerTest, TheCopyTheUserStartedIsTheAgentsBase) {
    // Set before Build, because the path is read when the client is made. With the field empty,
    // the previous test gets the executable path instead.
    m_environment->processPath = "/home/vltq/Downloads/veltrane-setup";
    Build();
    EXPECT_TRUE(m_log.Has("MakeClient default /home/vltq/Downloads/veltrane-setup deDE 0 hash"));
}

// The desktop app is matched by its whole uid and the agent by a prefix, both without regard to
// case. So "veltrane_update_agentX" counts as the agent, while "quillmarch_ptr" touches neither
// record.
TEST_F(AgentManagerTest, UidsChooseTheRecord) {
    struct Case {
        const char* what;
        Event event;
        bool client;
        bool agent;
    };
    const Case cases[] = {
        {"desktop app in capitals", Complete("QUILLMARCH"), true, false},
        {"agent prefix with more letters", Complete("veltrane_update_agentX"), false, true},
        {"agent in mixed case, updated",
         [](Agent::AgentListener& l) { l.OnClientUpdated("Veltrane_Update_Agent", "2"); }, false, true},
        {"desktop app updated", [](Agent::AgentListener& l) { l.OnClientUpdated("quillmarch", "2"); }, true,
         false},
        {"another product", Complete("quillmarch_ptr"), false, false},
        {"undetermined uid", Complete("qma_undetermined_1"), false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A record that is done would stay so for the next case, so each case gets a new manager.
        Build();
        // Raised from the test's own thread, not from a reaction, so there is no thread to join.
        m_client->Raise(c.event);
        EXPECT_EQ(c.client, m_manager->GetClientRecord().done);
        EXPECT_EQ(c.agent, m_manager->GetAgentRecord().done);
        // A timeout of 0 asks whether the event is already set. Completion of the agent's own
        // update marks its record but does not wake a client wait.
        EXPECT_EQ(c.client, m_manager->WaitClientEvent(0));
    }
}

// A target that begins with "agent", in any case, is an error of the agent as a whole and lands in
// both records. A product's uid reaches its own record, and "__system__" reaches neither.
TEST_F(AgentManagerTest, ErrorTargetsChooseTheRecords) {
    struct Case {
        const char* target;
        bool client;
        bool agent;
    };
    const Case cases[] = {
        {"AGENT", true, true},
        {"agentfoo", true, true},
        {"agent", true, true},
        {"Quillmarch", true, false},
        {"veltrane_update_agent_beta", false, true},
        {"__system__", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        Build();
        testing_support::LogCapture logs;
        m_client->Raise(RaiseError(c.target, 2300));
        EXPECT_EQ(c.client ? 2300 : 0, m_manager->GetClientRecord().errorCode);
        EXPECT_EQ(c.agent ? 2300 : 0, m_manager->GetAgentRecord().errorCode);
        EXPECT_EQ(c.client, m_manager->WaitClientEvent(0));
        if (c.client) {
            EXPECT_EQ("Quillmarch.tsr", m_manager->GetClientRecord().errorDetails["filename"]);
            // The stored code must come back out as an AgentException with the same number.
            EXPECT_EQ(2300, AgentCodeOf([&] { m_manager->CheckClientRecordError(); }));
        } else {
            EXPECT_EQ(0, AgentCodeOf([&] { m_manager->CheckClientRecordError(); }));
        }
        const Lines lines = logs.Lines();
        // The log line is expected in each case, also for "__system__", whose error is stored in
        // no record.
        EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(),
                                         std::string("E Error reported by agent: target=") + c.target +
                                             " code=2300 message=agent says no"));
    }
}

// The status has to fit the kind of operation: RUNNING acknowledges a launch and FINISHED a
// registration, not the other way round. A registration also counts under a "qma_undetermined_"
// uid, although a completed install under such a uid changes no record.
TEST_F(AgentManagerTest, OnlyLaunchRunningAndRegisterFinishedAcknowledge) {
    struct Case {
        const char* uid;
        Agent::AgentOpType kind;
        Agent::OperationStatus status;
        bool acknowledged;
    };
    const Case cases[] = {
        {"quillmarch", Agent::AGENT_OP_EXECUTE, Agent::OPERATION_STATUS_RUNNING, true},
        {"QuillMarch", Agent::AGENT_OP_REGISTER, Agent::OPERATION_STATUS_FINISHED, true},
        {"qma_undetermined_7", Agent::AGENT_OP_REGISTER, Agent::OPERATION_STATUS_FINISHED, true},
        {"quillmarch", Agent::AGENT_OP_EXECUTE, Agent::OPERATION_STATUS_FINISHED, false},
        {"quillmarch", Agent::AGENT_OP_REGISTER, Agent::OPERATION_STATUS_RUNNING, false},
        {"quillmarch", Agent::AGENT_OP_INSTALL, Agent::OPERATION_STATUS_FINISHED, false},
        {"veltrane_update_agent", Agent::AGENT_OP_EXECUTE, Agent::OPERATION_STATUS_RUNNING, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.uid) + " " + std::to_string(c.kind) + " " + std::to_string(c.status));
        Build();
        m_client->Raise(Status(c.uid, c.kind, c.status));
        EXPECT_EQ(c.acknowledged, m_manager->GetClientRecord().acknowledged);
        // The wake-up goes with the acknowledgement: a status that does not count must not end a
        // wait either.
        EXPECT_EQ(c.acknowledged, m_manager->WaitClientEvent(0));
    }
}

TEST_F(AgentManagerTest, AResolvedErrorClearsOnlyTheCodeItNames) {
    // This error sets the client event. The wait after it takes that event away, so the later
    // checks see just what the resolved errors do.
    m_client->Raise(RaiseError("quillmarch", 2301));
    (void)m_manager->WaitClientEvent(0);
    // Code 2300 is not the stored 2301, so the record keeps its error and no wait is woken.
    m_client->Raise([](Agent::AgentListener& l) { l.OnErrorResolved("quillmarch", 2300); });
    EXPECT_EQ(2301, m_manager->GetClientRecord().errorCode);
    EXPECT_FALSE(m_manager->WaitClientEvent(0));
    // The code is right but the uid is the agent's, so the client record is left alone.
    m_client->Raise([](Agent::AgentListener& l) { l.OnErrorResolved("veltrane_update_agent", 2301); });
    EXPECT_EQ(2301, m_manager->GetClientRecord().errorCode);
    // Uid and code both fit, the uid without regard to case: the code returns to 0 and the wait is
    // woken.
    m_client->Raise([](Agent::AgentListener& l) { l.OnErrorResolved("QUILLMARCH", 2301); });
    EXPECT_EQ(0, m_manager->GetClientRecord().errorCode);
    EXPECT_TRUE(m_manager->WaitClientEvent(0));
}

TEST_F(AgentManagerTest, RemovedProductsAndDataChangesWakeTheWorker) {
    // A removal wakes the wait for any uid, whereas a data change has to name the desktop app.
    // Each wait takes the event away, so the checks must stay in this order.
    m_client->Raise([](Agent::AgentListener& l) { l.OnGameRemoved("anything"); });
    EXPECT_TRUE(m_manager->WaitClientEvent(0));
    m_client->Raise([](Agent::AgentListener& l) { l.OnGameDataChanged("other", nullptr); });
    EXPECT_FALSE(m_manager->WaitClientEvent(0));
    m_client->Raise([](Agent::AgentListener& l) { l.OnGameDataChanged("quillmarch", nullptr); });
    EXPECT_TRUE(m_manager->WaitClientEvent(0));
    // An event nobody waited for stays set for the next wait, once.
    EXPECT_FALSE(m_manager->WaitClientEvent(0));
}

TEST_F(AgentManagerTest, AgentUpdateIsTrackedInItsZoneUntilDone) {
    // The desktop app's 0.9 is mixed in on purpose, and completion comes last because it ends the
    // tracking.
    m_client->On("UpdateAgent", [](FakeClient& c) {
        c.Raise([](Agent::AgentListener& l) { l.OnInstallProgress("veltrane_update_agent", Progress(0.5)); });
        c.Raise([](Agent::AgentListener& l) { l.OnInstallProgress("quillmarch", Progress(0.9)); });
        c.Raise(Complete("veltrane_update_agent"));
    });
    m_manager->TrackAgentUpdate(&m_controller);
    m_client->Join();
    const Lines calls = m_log.Calls();
    // The first two entries come from Build. The opt-in call belongs after the update request.
    EXPECT_EQ((Lines{"UpdateAgent", "SetOptInFeedback 1"}), Lines(calls.begin() + 2, calls.end()));
    // The wait may end before a fraction is shown, so an empty list passes too; the loop rules out
    // a wrong zone.
    for (int32_t zone : ProgressZones()) EXPECT_EQ(Bootstrapper::ZONE_UPDATEAGENT, zone);
    // Only the agent's own fraction is shown, never the desktop app's.
    std::lock_guard<std::mutex> lock(m_controller.m_lock);
    for (const auto& p : m_controller.progress) EXPECT_DOUBLE_EQ(0.5, p.second);
}

TEST_F(AgentManagerTest, TrackingEndsOnAnErrorOrAQuit) {
    // The target "agent" reaches both records, so the agent's own update sees the code and stops
    // with it.
    m_client->On("UpdateAgent", [](FakeClient& c) { c.Raise(RaiseError("agent", 2302)); });
    testing_support::LogCapture logs;
    EXPECT_EQ(2302, AgentCodeOf([&] { m_manager->TrackAgentUpdate(&m_controller); }));
    m_client->Join();
    const Lines lines = logs.Lines();
    EXPECT_NE(lines.end(),
              std::find(lines.begin(), lines.end(), "E Fatal error occurred while updating: 2302"));

    Build();
    // The new client has no reaction scripted, so nothing but this flag can end the wait. A quit
    // is a normal return: no exception, although the update was requested.
    m_controller.quit = true;
    EXPECT_EQ(0, AgentCodeOf([&] { m_manager->UpdateClient(&m_controller); }));
    EXPECT_TRUE(m_log.Has("UpdateGame quillmarch exclusive"));
}

TEST_F(AgentManagerTest, ASilentAgentStillTimesOutItsImpediment) {
    // The agent reports 806 once and then says nothing; every reading of the clock moves it by a second.
    m_client->On("UpdateAgent", [](FakeClient& c) { c.Raise(RaiseError("veltrane_update_agent", 806)); });
    // The tracker throws once the same code has been held for more than 15 s, so 16 further
    // readings are enough. It can get there only if the wait keeps checking the held code without
    // new events.
    m_nsStep = 1000000000;
    EXPECT_EQ(806, AgentCodeOf([&] { m_manager->TrackAgentUpdate(&m_controller); }));
}

// Each step sets the clock, passes one code and names the code that must be thrown, 0 for none.
// Time counts from the first sight of the current code: with 805 at 0 s and 806 at 10 s, 806 has
// been held for just 14 s at 24 s and does not throw.
TEST(ImpedimentTrackerTest, TheSameCodeHeldMoreThanFifteenSecondsThrows) {
    struct Step {
        double seconds;
        int32_t code;
        int32_t thrown;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
    };
    // In the fourth case 0 at 1 s ends the first spell and 805 starts again at 14 s, so 28 s is 14
    // s in and 29.2 s is 15.2 s in. In the last case 2300 neither ends nor restarts the spell, so
    // 805 at 20 s has been held for 20 s.
    const Case cases[] = {
        {"a new code starts its own time", {{0, 805, 0}, {10, 806, 0}, {24, 806, 0}}},
        {"held 15.1 s", {{0, 806, 0}, {15.1, 806, 806}}},
        {"held exactly 15 s", {{0, 806, 0}, {15, 806, 0}}},
        {"cleared by 0, then a fresh start",
         {{0, 805, 0}, {1, 0, 0}, {14, 805, 0}, {28, 805, 0}, {29.2, 805, 805}}},
        {"other codes are not its business", {{0, 805, 0}, {10, 2300, 0}, {20, 805, 805}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int64_t now = 0;
        Bootstrapper::ImpedimentTracker tracker([&] { return now; });
        for (const Step& step : c.steps) {
            // The tracker reads this variable by reference, so it is set before Check. 15 s
            // becomes exactly 15000000000 ns, which tests that the limit itself is still allowed.
            now = static_cast<int64_t>(step.seconds * 1e9);
            EXPECT_EQ(step.thrown, AgentCodeOf([&] {
                          tracker.Check(step.code, {{"filename", "a"}});
                      }))
                << "at " << step.seconds;
        }
    }
}

TEST(ImpedimentTrackerTest, ResolutionLogsItsDurationOnce) {
    testing_support::LogCapture logs;
    int64_t now = 0;
    Bootstrapper::ImpedimentTracker tracker([&] { return now; });
    tracker.Check(805, {});
    // 2456000000 ns are 2.456 s, which the log shows with one decimal as 2.5.
    now = 2456000000;
    tracker.Check(0, {});
    now = 5000000000;
    // The impediment is already gone, so a second 0 adds no line.
    tracker.Check(0, {});
    EXPECT_EQ((Lines{"W Agent update impedimente resolved in 2.5 seconds"}), logs.Lines());
}

// An acknowledgement outweighs a code such as 5000. Without one, 2410 becomes setup code 94 and
// the other codes listed become 93.
TEST_F(AgentManagerTest, LaunchOutcomes) {
    struct Case {
        const char* what;
        bool acknowledged;
        int32_t code;
        int32_t setupCode;
    };
    const Case cases[] = {
        {"acknowledged", true, 0, 0},  {"acknowledged with an unrelated code", true, 5000, 0},
        {"conflict", false, 2410, 94}, {"2100", false, 2100, 93},
        {"3003", false, 3003, 93},     {"1", false, 1, 93},
        {"2", false, 2, 93},           {"another code", false, 3004, 93},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Build();
        // The case is copied into the reaction, which runs on the client's thread while
        // LaunchClient waits.
        m_client->On("LaunchGameWithArguments quillmarch", [c](FakeClient& client) {
            // The acknowledgement first: the wait may end on it before the code arrives.
            if (c.acknowledged)
                client.Raise(Status("quillmarch", Agent::AGENT_OP_EXECUTE, Agent::OPERATION_STATUS_RUNNING));
            if (c.code != 0) client.Raise(RaiseError("quillmarch", c.code));
        });
        EXPECT_EQ(c.setupCode, SetupCodeOf([&] { m_manager->LaunchClient(); }));
        // Joined inside the loop, so that no late event is still being raised when the next Build
        // destroys this client.
        m_client->Join();
    }
}

TEST_F(AgentManagerTest, TheLaunchWaitIsBoundedAndHonoursQuit) {
    // No reaction is scripted, so the agent stays silent and just the clock can end the wait, with
    // setup code 93.
    m_msStep = 10000;  // each slice moves the clock by 10 s
    EXPECT_EQ(93, SetupCodeOf([&] { m_manager->LaunchClient(); }));

    Build();
    // LaunchClientToInstall takes no controller, so the quit comes through the fixture's
    // quitRequested callback. It ends the wait without an error.
    m_quit = true;
    EXPECT_EQ(0, SetupCodeOf([&] { m_manager->LaunchClientToInstall(); }));
    EXPECT_TRUE(m_log.Has("LaunchGameWithArguments quillmarch"));
}

// Spaces, tabs and backslashes are cut from the end of the value, then quotes of both kinds are
// escaped. For example a"b followed by a space, a backslash and a tab becomes a\"b. Leading blanks
// and backslashes inside a path stay as they are.
TEST(QuoteArgumentTest, TrailingBlanksGoAndQuotesAreEscaped) {
    struct Case {
        std::string value;
        std::string expected;
    };
    const Case cases[] = {
        {"a\"b \\\t", "--game=a\\\"b"},
        {" \t\\ \\", "--game="},
        {"", "--game="},
        {"it's", "--game=it\\'s"},
        {"C:\\Games\\Quillmarch", "--game=C:\\Games\\Quillmarch"},
        // A backslash before a quote is doubled, so it cannot end a quoted argument.
        {"a\\\"b", "--game=a\\\\\\\"b"},
        {" lead", "--game= lead"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> arguments{"--first"};
        // The result is appended as one element of prefix and value; what is already in the list
        // stays in front.
        AgentManager::QuoteArgument(arguments, "--game=", c.value);
        EXPECT_EQ((Lines{"--first", c.expected}), arguments) << c.value;
    }
}

// The game path is the configured one if set, else the folder of the started program, else the
// folder of the executable.
TEST_F(AgentManagerTest, LaunchArgumentsFallBackForTheGamePath) {
    m_environment->passThrough = {"--verbose", "--uid=quillmarch"};
    m_environment->processPath = "/home/vltq/Downloads/veltrane-setup";
    m_environment->processFolder = "/home/vltq/Downloads";
    EXPECT_EQ(
        (Lines{"--verbose", "--uid=quillmarch", "--gamepath=/home/vltq/Downloads", "--game=quillmarch"}),
        m_manager->BuildLaunchArguments());
    // Only the path is cleared and processFolder keeps its value, so the path decides whether that
    // folder is used.
    m_environment->processPath.clear();
    EXPECT_EQ((Lines{"--verbose", "--uid=quillmarch", "--gamepath=/opt/vltq/Setup", "--game=quillmarch"}),
              m_manager->BuildLaunchArguments());
    // The trailing backslash is cut off as in QuoteArgument, and the blank inside the name stays.
    m_environment->gamePath = "/games/Quill march\\";
    EXPECT_EQ((Lines{"--verbose", "--uid=quillmarch", "--gamepath=/games/Quill march", "--game=quillmarch"}),
              m_manager->BuildLaunchArguments());

    // Language and region are added once an install has been made. The install was given "eu", the
    // argument reads "EU".
    InstallOverTheWeb();
    EXPECT_EQ((Lines{"--verbose", "--uid=quillmarch", "--gamepath=/games/Quill march", "--game=quillmarch",
                     "--setlanguage=deDE", "--setregion=EU"}),
              m_manager->BuildLaunchArguments());
    // In tool mode the game path and the game are left out; the language and region remain.
    m_environment->tool = true;
    EXPECT_EQ((Lines{"--verbose", "--uid=quillmarch", "--setlanguage=deDE", "--setregion=EU"}),
              m_manager->BuildLaunchArguments());
}

// The order is fixed: passed-through arguments, install arguments, those for the media, then the
// metadata. A disc with its id is named by its folder, otherwise the tome file itself is named,
// and an empty version adds no argument.
TEST_F(AgentManagerTest, InstallLaunchArgumentsFollowTheMedia) {
    m_environment->passThrough = {"--verbose"};
    m_environment->metadata = "eyJzZXNzaW9uIjoiVkxUUSJ9";
    struct Case {
        const char* what;
        Bootstrapper::InstallMedia media;
        Lines middle;
    };
    const Case cases[] = {
        {"no media", {}, {"--torrentinstall"}},
        {"disc with its id",
         {true, true, "/media/vltq", "/media/vltq/Installer Tome 1.TSR", "3"},
         {"--diskinstall", "--tomepath=/media/vltq", "--majorinstallver=3"}},
        {"tome without an id or version",
         {true, false, "/media/vltq", "/media/vltq/Installer Tome 1.TSR", ""},
         {"--diskinstall", "--tomepath=/media/vltq/Installer Tome 1.TSR"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The manager shares this environment object, so the loop needs no new Build.
        m_environment->media = c.media;
        Lines expected{"--verbose", "--install", "--game=quillmarch", "--installlocale=deDE",
                       "--installregion=EU"};
        expected.insert(expected.end(), c.middle.begin(), c.middle.end());
        expected.push_back("Client.ExternalMetadata=eyJzZXNzaW9uIjoiVkxUUSJ9");
        EXPECT_EQ(expected, m_manager->BuildInstallLaunchArguments());
    }

    InstallOverTheWeb();
    // In tool mode the install and media arguments are dropped, although the last case's media is
    // still set.
    m_environment->tool = true;
    EXPECT_EQ((Lines{"--verbose", "--setlanguage=deDE", "--setregion=EU",
                     "Client.ExternalMetadata=eyJzZXNzaW9uIjoiVkxUUSJ9"}),
              m_manager->BuildInstallLaunchArguments());
    // Empty metadata removes the whole argument rather than sending it without a value.
    m_environment->metadata.clear();
    EXPECT_EQ((Lines{"--verbose", "--setlanguage=deDE", "--setregion=EU"}),
              m_manager->BuildInstallLaunchArguments());
}

TEST_F(AgentManagerTest, TheLaunchHandsTheListToTheAgent) {
    m_environment->passThrough = {"--verbose"};
    m_client->On("LaunchGameWithArguments quillmarch", [](FakeClient& client) {
        client.Raise(Status("quillmarch", Agent::AGENT_OP_EXECUTE, Agent::OPERATION_STATUS_RUNNING));
    });
    m_manager->LaunchClientToInstall();
    m_client->Join();
    // Building the list again from the unchanged environment gives the same result, so the two can
    // be compared directly.
    EXPECT_EQ(m_manager->BuildInstallLaunchArguments(), m_client->launchArguments);
}

TEST_F(AgentManagerTest, RegisteringAFolderSendsItAsJson) {
    m_client->On("RegisterInstructions quillmarch", [](FakeClient& c) {
        c.Raise(Status("quillmarch", Agent::AGENT_OP_REGISTER, Agent::OPERATION_STATUS_FINISHED));
    });
    // The quotes in the folder name make the JSON escaping matter: the text has to parse and give
    // back the same path.
    m_manager->RegisterClientFolder(&m_controller, "/home/vltq/Apps/Quill \"march\"");
    m_client->Join();
    json::Object object;
    // Parsed rather than compared as text, so the spacing of the JSON does not matter.
    json::Reader::Read(object, m_client->instructions);
    EXPECT_EQ("/home/vltq/Apps/Quill \"march\"", object["install_dir"].CastTo<json::String>().Value());
    EXPECT_EQ(1u, object.size());
}

// The flag must be set while a registration is pending and cleared however the wait ends: by an
// acknowledgement, an error or a quit.
TEST_F(AgentManagerTest, RegistrationWaitSetsAndClearsTheWaitingFlag) {
    struct Case {
        const char* what;
        Event last;
        bool quit;
    };
    const Case cases[] = {
        {"acknowledged", Status("quillmarch", Agent::AGENT_OP_REGISTER, Agent::OPERATION_STATUS_FINISHED),
         false},
        {"error", RaiseError("quillmarch", 2300), false},
        {"quit", [](Agent::AgentListener&) {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Build();
        m_controller.waitingChanges.clear();
        m_controller.quit = false;
        driver_test::FakeController* controller = &m_controller;
        // The key has to match the logged call in full. The three empty brackets are the locale,
        // region and folder hints, which are sent empty.
        m_client->On(
            "RegisterInstallInstructions VLTQ http://patch.vltq.test/VLTQMTBTS [][][] quillmarch",
            [c, controller](FakeClient& client) {
                client.Raise([](Agent::AgentListener& l) { l.OnRegisterPending("quillmarch", 1008); });
                // The flag is seen set before the wait can end.
                for (int i = 0; i < 3000; ++i) {
                    {
                        // The lock is held for the check alone and not during the sleep, or the
                        // driver could not set the flag. The loop gives up after 3000 turns, so a
                        // flag that stays unset fails the test instead of hanging it.
                        std::lock_guard<std::mutex> lock(controller->m_lock);
                        if (controller->waiting) break;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                client.Raise(c.last);
                // The quit case raises an event that does nothing, so this flag is what ends the
                // wait.
                if (c.quit) controller->quit = true;
            });
        m_manager->RegisterClientInstructions(&m_controller, "VLTQ");
        m_client->Join();
        std::lock_guard<std::mutex> lock(m_controller.m_lock);
        ASSERT_FALSE(m_controller.waitingChanges.empty());
        // The first change must be to true and the final state false, which together show that the
        // flag was set and then cleared.
        EXPECT_TRUE(m_controller.waitingChanges.front());
        EXPECT_FALSE(m_controller.waiting);
    }
}

// With the apps folder chosen, the driver gives the answers itself: language, folder below the
// base folder, shortcut, finish. The context is added to the agent before the first answer, and
// the wait for the answers comes last.
TEST_F(AgentManagerTest, AppsFolderInstallAnswersWithoutTheUser) {
    InstallOverTheWeb(true);
    const Lines calls = m_log.Calls();
    const Lines tail(calls.begin() + 2, calls.end());
    EXPECT_EQ(
        (Lines{"MakeInstallContext |quillmarch|http://patch.vltq.test/VLTQMTBTS|VLTQ|deDE|eu",
               "AddInstallContext quillmarch", "AddEntry deDE", "SetInstallFolder /home/vltq/Apps/Quillmarch",
               "SetShortcut 1", "FinishAnswers", "WaitForAnswers"}),
        tail);
    for (int32_t zone : ProgressZones()) EXPECT_EQ(Bootstrapper::ZONE_INSTALLCLIENT_WEB, zone);
}

TEST_F(AgentManagerTest, ASecondInstallIsRefusedAndTheZoneFollowsTheSource) {
    InstallOverTheWeb();
    // One manager takes one install. The second attempt is turned down with 2600, although the
    // first has completed.
    EXPECT_EQ(2600, AgentCodeOf([&] { InstallOverTheWeb(); }));

    ClearProgress();
    m_client->On("UpdateGame quillmarch exclusive", [](FakeClient& c) {
        c.Raise([](Agent::AgentListener& l) { l.OnInstallProgress("quillmarch", Progress(0.25)); });
        c.Raise(Complete("quillmarch"));
    });
    // The update gets no source of its own, so its zone shows that the manager remembers the web
    // install before it.
    m_manager->UpdateClient(&m_controller);
    m_client->Join();
    for (int32_t zone : ProgressZones()) EXPECT_EQ(Bootstrapper::ZONE_UPDATECLIENT_WEB, zone);

    // A new manager is needed for the disc install, as the old one would refuse it with 2600. The
    // new client also starts without the earlier reactions.
    Build();
    ClearProgress();
    m_client->On("AddInstallContext quillmarch", [](FakeClient& c) {
        c.Raise([](Agent::AgentListener& l) { l.OnInstallProgress("quillmarch", Progress(0.5)); });
        c.Raise(Complete("quillmarch"));
    });
    // The tome path in the last argument is what makes this a disc install.
    m_manager->InstallClient(&m_controller, "http://patch.vltq.test/VLTQMTBTS", "VLTQ", "deDE", "eu", false,
                             "/media/vltq/Installer Tome 1.TSR");
    m_client->Join();
    // An ASSERT, because the next line reads through the pointer.
    ASSERT_NE(nullptr, m_context);
    EXPECT_EQ("/media/vltq/Installer Tome 1.TSR", m_context->given.tomePath);
    for (int32_t zone : ProgressZones()) {
        EXPECT_EQ(Bootstrapper::ZONE_INSTALLCLIENT_DISC, zone);
    }
    ClearProgress();
    m_client->On("UpdateGame quillmarch exclusive", [](FakeClient& c) {
        c.Raise([](Agent::AgentListener& l) { l.OnInstallProgress("quillmarch", Progress(0.25)); });
        c.Raise(Complete("quillmarch"));
    });
    // The same call as before now reports the disc zone, taken from the install just made.
    m_manager->UpdateClient(&m_controller);
    m_client->Join();
    for (int32_t zone : ProgressZones()) EXPECT_EQ(Bootstrapper::ZONE_UPDATECLIENT_DISC, zone);
}

TEST_F(AgentManagerTest, InstallButtonReachesTheContextOnlyWhenThereIsOne) {
    // There is no context yet, so both calls must pass without effect and without a crash.
    m_manager->SetInstallShortcut(false);
    m_manager->FinishInstallAnswers();
    EXPECT_FALSE(m_log.Has("SetShortcut 0"));
    InstallOverTheWeb();
    m_manager->SetInstallShortcut(false);
    m_manager->FinishInstallAnswers();
    const Lines calls = m_log.Calls();
    // Compares the last two entries, which belong to the button calls and not to the install
    // before them.
    EXPECT_EQ((Lines{"SetShortcut 0", "FinishAnswers"}), Lines(calls.end() - 2, calls.end()));
}

// A form host that shows nothing and drops posted work, so that the program's real install context
// can run without a window.
class FormHost : public Bootstrapper::InstallFormHost {
public:
    void Post(std::function<void()>) override {}
    bool IsQuitRequested() const override { return false; }
    void SetPendingUIState(int32_t) override {}
    void ShowInstallForm(const Bootstrapper::InstallFormInfo&) override {}
};

TEST_F(AgentManagerTest, AppsFolderInstallFinalizesTheProgramsAnswers) {
    FormHost host;
    Bootstrapper::SimpleInstallContext::ResetResendTime();
    // Uses the real context maker instead of the recording fake, so the answers can be read back
    // from the context itself.
    Build(Bootstrapper::MakeSimpleInstallContextMaker(&host));
    EXPECT_EQ(nullptr, m_manager->GetInstallContext());
    m_client->On("AddInstallContext quillmarch", [](FakeClient& c) {
        // The client stores the context before it starts the reaction, so the pointer is set here.
        // The form is accepted before completion is raised, as both come from the agent's side.
        c.installContext.load()->OnFormAccepted();
        c.Raise(Complete("quillmarch"));
    });
    m_manager->InstallClient(&m_controller, "http://patch.vltq.test/VLTQMTBTS", "VLTQ", "deDE", "eu", true,
                             "");
    m_client->Join();
    Bootstrapper::SimpleInstallContext* context = m_manager->GetInstallContext();
    ASSERT_NE(nullptr, context);
    EXPECT_EQ("quillmarch", context->GetUid());
    EXPECT_EQ("deDE", context->GetDatasetValue());
    // The driver's answers arrive in the agent's own form: the shortcut given as true reads "all"
    // and false reads "none".
    Agent::LocalRequestValues answers = context->GetAnswers();
    EXPECT_EQ("/home/vltq/Apps/Quillmarch", answers.gameDir);
    EXPECT_EQ("all", answers.shortcut);
    EXPECT_TRUE(answers.finalized);
    EXPECT_EQ((Lines{"deDE"}), answers.languages);
    // The install button later changes the same context.
    m_manager->SetInstallShortcut(false);
    EXPECT_EQ("none", context->GetAnswers().shortcut);
}

// Stop comes first so that the client is halted before anything is taken from it. The context is
// removed while it is still alive, since the removal reads its uid, and the client itself goes
// last.
TEST_F(AgentManagerTest, DestructionStopsTheClientBeforeItsContextGoes) {
    InstallOverTheWeb();
    m_manager.reset();
    const Lines calls = m_log.Calls();
    EXPECT_EQ((Lines{"Stop", "RemoveInstallContext quillmarch", "~InstallContext", "~Client"}),
              Lines(calls.end() - 4, calls.end()));
}

}  // namespace
