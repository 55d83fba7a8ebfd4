// The client core on the test's thread: marshalling, routing to listeners and contexts, games known,
// registration text, opt-in, cancels across products and the unreachable agent.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agent/core/AgentManagerImpl.h"
#include "agent/operation/InstallOperation.h"
#include "agent/operation/ProductOperations.h"
#include "agent/support/FakeAgent.h"
#include "agent/support/StandinAgent.h"

namespace {

using agent_test::Reply;
using Lines = std::vector<std::string>;

// The scripted connection as a session the core can own.
class ScriptedSession : public Agent::AgentSession {
public:
    // Keeps a reference, not a copy, so the connection must outlive the session. The fixture
    // declares m_connection before m_session for that reason.
    explicit ScriptedSession(agent_test::ScriptedConnection& connection) : m_connection(connection) {}
    void EnsureConnected() override { m_connection.EnsureConnected(); }
    void ClearConnected() override { m_connection.ClearConnected(); }
    void PrepareRequest(Agent::AgentRequest& r) override { m_connection.PrepareRequest(r); }
    int SendRequest(Agent::AgentRequest& r, Agent::AgentResponse& s) override {
        return m_connection.SendRequest(r, s);
    }
    void ToggleTransport() override { m_connection.ToggleTransport(); }
    // Cancel and Shutdown are counted instead of being passed on to the scripted connection, which
    // lets the stop test check how often the core calls each. The counters are plain ints, and
    // that test reads them after Stop has returned.
    void Cancel() override { ++cancels; }
    void Shutdown() override { ++shutdowns; }
    std::string GetAgentVersion() override { return "7.1.0.100"; }
    std::string GetSession() override { return "S1"; }
    std::string GetUserId() override { return "u-1"; }
    std::string GetAgentPath() override { return m_connection.agentPath; }
    int32_t GetAgentProcessId() override { return 77; }
    int cancels = 0, shutdowns = 0;

private:
    agent_test::ScriptedConnection& m_connection;
};

// An install context that writes the callbacks it receives into lines, so a test can compare their
// order as text. It answers the install form from inside the callback, the most demanding moment
// for the core to take an answer.
class Context : public Agent::InstallContext {
public:
    Context(Agent::AgentManager& manager, std::string uid) : m_manager(manager), m_uid(std::move(uid)) {}
    std::string GetUid() override { return m_uid; }
    std::string GetPatchUrl() override { return "http://patch.vltq.test"; }
    std::string GetProduct() override { return "VLTQ"; }
    std::string GetDatasetValue() override { return "enUS"; }
    std::string GetExtraValue() override { return "EU"; }
    Agent::InstallType GetInstallType() override { return Agent::INSTALL_TYPE_DISK; }
    void OnAttached() override { lines.push_back("attached"); }
    // The form itself is ignored and a fixed folder is sent back through SetLocalRequest. The game
    // is then read again before the callback returns, to record what the core shows at that
    // moment. FindGame is dereferenced directly, so a game with this uid must already be known.
    void RequestInstallForm(Agent::Scoped<Agent::InstallForm>) override {
        lines.push_back("form");
        auto answers = Agent::MakeScoped<Agent::LocalRequestInfo>();
        answers->gameDir = "/opt/VLTQ";
        m_manager.SetLocalRequest(m_uid, answers);
        // Made on the policy thread, yet it takes effect only on the next turn.
        answersSeenDuringCall = m_manager.FindGame(m_uid)->GetGameData()->localRequest->gameDir;
    }
    void OnInstallPending() override { lines.push_back("pending"); }
    void OnFormAccepted() override { lines.push_back("accepted"); }
    Lines lines;
    // The start value differs from an empty folder, so a test can tell "the callback did not run"
    // (unset) from "it ran and the answers were not yet applied" (empty).
    std::string answersSeenDuringCall = "unset";

private:
    Agent::AgentManager& m_manager;
    std::string m_uid;
};

// Owns a core whose turns the tests run by hand with RunTurnForTesting, so a queued request goes
// out at a known point. The stop test is the one that calls Start on this core, and the last test
// adds a thread of its own to raise events.
class AgentManagerCore : public ::testing::Test {
protected:
    AgentManagerCore()
        : m_session(Agent::MakeScoped<ScriptedSession>(m_connection)),
          m_manager(std::make_unique<Agent::AgentManagerImpl>(m_session, m_clock)) {
        m_manager->AddListener(&m_listener);
        // No product-state policies: each test scripts only the requests it is about.
        m_manager->SetDisabled(true);
    }
    // m_listener is declared after m_manager and would be destroyed before it. Removing the
    // listener and then resetting the manager here keeps the core from holding a pointer to a
    // listener that is gone.
    ~AgentManagerCore() override {
        m_manager->RemoveListener(&m_listener);
        m_manager.reset();
    }
    // Answers the opt-in request the core queues at construction.
    void OptIn(int32_t status = 200) {
        // The reply must be scripted before the turn that sends the request. This request stays in
        // m_connection.sent as its first entry, so later counts and indexes in the tests start
        // from one, not zero.
        m_connection.Script({Reply("POST", "/agent", status, "{}")});
        m_manager->RunTurnForTesting();
    }
    // Marks a product as installed by changing a snapshot of its server data and putting that in
    // place of the old pointer, so whoever holds the earlier data does not see it change.
    Agent::Scoped<Agent::GameResource> Installed(const std::string& uid) {
        auto resource = m_manager->GetGame(uid);
        auto server = Agent::Snapshot(*resource->GetGameData()->serverData);
        server->installed = true;
        resource->GetGameData()->serverData = server;
        return resource;
    }
    // Serves both to set an operation up and to look it up again later. The state checks after a
    // turn rely on the second call giving back the same operation for that uid and kind.
    Agent::Scoped<Agent::Operation> Op(const std::string& uid, Agent::AgentOpType kind) {
        return m_manager->GetGame(uid)->GetOperation(kind, true);
    }

    agent_test::FakeClock m_clock;
    agent_test::ScriptedConnection m_connection;
    Agent::Scoped<ScriptedSession> m_session;
    std::unique_ptr<Agent::AgentManagerImpl> m_manager;
    agent_test::RecordingListener m_listener;
};

TEST_F(AgentManagerCore, OptInIsSentUntilItSucceeds) {
    // The HTTP status is 200 but the body carries an error, and that counts as a refusal:
    // IsOptedIn stays false after the turn.
    agent_test::Step refused = Reply("POST", "/agent", 200, R"({"error":2301})");
    // On a step, body is the request text the core is expected to send, while the last argument of
    // Reply is what comes back. The tabs and line breaks are part of the comparison.
    refused.body = "{\n\t\"opt_in_feedback\" : true\n}";
    m_connection.Script({refused});
    m_manager->RunTurnForTesting();
    EXPECT_FALSE(m_manager->IsOptedIn());
    m_manager->SetOptInFeedback(true);
    m_manager->SetOptInFeedback(true);  // two before an answer: two requests
    m_connection.Script({Reply("POST", "/agent", 200, "{}"), Reply("POST", "/agent", 200, "{}")});
    m_manager->RunTurnForTesting();
    EXPECT_TRUE(m_manager->IsOptedIn());
    // Once the opt-in has succeeded, a further call queues nothing. The total stays at three
    // requests: the refused one from construction and the two sent together.
    m_manager->SetOptInFeedback(false);
    m_manager->RunTurnForTesting();
    EXPECT_EQ(0u, m_connection.Remaining());
    EXPECT_EQ(3u, m_connection.sent.size());
}

TEST_F(AgentManagerCore, DesktopAppAndClientRouting) {
    OptIn();
    struct Case {
        std::string uid;
        Lines expected;
    };
    // The same eight reports are made for three names. The lower-case desktop app gets progress,
    // operation status and one ClientUpdated line; client gets the first two only; the other
    // install events are held back. The capitalised spelling matches neither special name and gets
    // all eight events, so routing compares case although the game lookup at the end does not.
    const Case cases[] = {
        {"quillmarch",
         {"Progress quillmarch 0", "OperationStatus quillmarch 1 1", "ClientUpdated quillmarch 9.9"}},
        {"client", {"Progress client 0", "OperationStatus client 1 1"}},
        {"Quillmarch",
         {"Progress Quillmarch 0", "OperationStatus Quillmarch 1 1", "InstallStarted Quillmarch 1",
          "Playable Quillmarch", "InstallComplete Quillmarch 1", "InstallFailed Quillmarch 1",
          "Waiting Quillmarch", "Version Quillmarch 9.9"}},
    };
    for (const Case& c : cases) {
        m_listener.Lines();
        // Each case gets its own listener, with the fixture's taken out meanwhile, so the lines of
        // one case cannot mix with those of another.
        agent_test::RecordingListener fresh;
        m_manager->RemoveListener(&m_listener);
        m_manager->AddListener(&fresh);
        m_manager->ReportProgress(c.uid, Agent::MakeScoped<Agent::InstallProgressInfo>(), false);
        m_manager->ReportOperationStatus(c.uid, Agent::AGENT_OP_INSTALL, Agent::OPERATION_STATUS_RUNNING);
        m_manager->ReportInstallStarted(c.uid, true);
        m_manager->ReportPlayable(c.uid);
        m_manager->ReportInstallComplete(c.uid, "9.9", true);
        m_manager->ReportInstallFailed(c.uid, true);
        m_manager->ReportWaiting(c.uid);
        m_manager->ReportVersion(c.uid, "9.9");
        EXPECT_EQ(c.expected, fresh.Lines()) << c.uid;
        m_manager->RemoveListener(&fresh);
        m_manager->AddListener(&m_listener);
    }
    // One record for both spellings.
    EXPECT_EQ(m_manager->GetGame("QUILLMARCH"), m_manager->GetGame("quillmarch"));
}

TEST_F(AgentManagerCore, ListenersGetSnapshots) {
    OptIn();
    struct Keeper : Agent::AgentListener {
        Agent::Scoped<Agent::InstallProgressInfo> kept;
        void OnInstallProgress(const std::string&, Agent::Scoped<Agent::InstallProgressInfo> p) override {
            kept = p;
        }
    } keeper;
    m_manager->AddListener(&keeper);
    // The object is changed after it was reported. A listener given the live pointer would see
    // 0.75; the kept one must still hold 0.25. Both values are exact in binary, so comparing them
    // with EXPECT_EQ is sound.
    auto live = Agent::MakeScoped<Agent::InstallProgressInfo>();
    live->progress = 0.25;
    m_manager->ReportProgress("VLTQ", live, false);
    live->progress = 0.75;
    EXPECT_EQ(0.25, keeper.kept->progress);
    EXPECT_NE(live.get(), keeper.kept.get());
    m_manager->RemoveListener(&keeper);
}

TEST_F(AgentManagerCore, GamesKnownOnceWhenEveryListedProductWasRead) {
    OptIn();
    m_manager->SetGameKnown("VLTR");  // before the list: remembered
    // VLTR was marked known earlier and quillmarch needs no read of its own, so VLTS is the one
    // product still waited for and GamesKnown must not be raised yet.
    m_manager->ReportGameList({"quillmarch", "VLTR", "VLTS"});
    EXPECT_EQ(Lines{}, m_listener.Lines({"GamesKnown"}));
    m_manager->ReportGameStateKnown("VLTS");
    // VLTS completed the first list. A longer list with VLTT, followed by VLTT becoming known,
    // must not raise the event a second time: one line in total is expected.
    m_manager->ReportGameList({"quillmarch", "VLTR", "VLTS", "VLTT"});
    m_manager->ReportGameStateKnown("VLTT");
    EXPECT_EQ(Lines{"GamesKnown"}, m_listener.Lines({"GamesKnown"}));

    // A second core on the same session and clock, with no turn run on it. Its list holds just the
    // two client names, which need no state read, so GamesKnown comes straight from the report,
    // and repeating the list adds nothing.
    Agent::AgentManagerImpl other(m_session, m_clock);
    agent_test::RecordingListener otherListener;
    other.AddListener(&otherListener);
    other.ReportGameList({"quillmarch", "client"});
    other.ReportGameList({"quillmarch", "client"});
    EXPECT_EQ(Lines{"GamesKnown"}, otherListener.Lines({"GamesKnown"}));
    other.RemoveListener(&otherListener);
}

TEST_F(AgentManagerCore, InstallContextFlow) {
    OptIn();
    Context context(*m_manager, "VLTQ");
    ASSERT_TRUE(m_manager->AddInstallContext(&context));
    Context second(*m_manager, "VLTQ");
    // A uid takes one context at a time, so the second is refused while the first is registered.
    // Below, a product already marked installed is refused as well.
    EXPECT_FALSE(m_manager->AddInstallContext(&second));
    Installed("VLTR");
    Context installed(*m_manager, "VLTR");
    EXPECT_FALSE(m_manager->AddInstallContext(&installed));
    EXPECT_EQ(Lines{"attached"}, context.lines);

    // The reply's response_uri decides where the answers go: the next scripted request is POST
    // /install/1. The form member is what makes the core call RequestInstallForm.
    agent_test::Step install = Reply("POST", "/install", 201, R"({"response_uri":"/install/1","form":{}})");
    m_connection.Script({install});
    m_manager->RunTurnForTesting();  // InstallGame closure, then the install's first run
    EXPECT_EQ((Lines{"attached", "form"}), context.lines);
    // Empty, not "unset": the callback did run, and the answers it gave were still waiting in the
    // queue when it looked.
    EXPECT_EQ("", context.answersSeenDuringCall);
    agent_test::Step answers = Reply("POST", "/install/1", 200, "{}");
    // The context set only the folder, yet tome_torrent goes out too, with an empty value. The
    // eula and language were not in the form and are left out.
    answers.body = "{\n\t\"game_dir\" : \"/opt/VLTQ\",\n\t\"tome_torrent\" : \"\"\n}";
    m_connection.Script({answers});
    m_manager->RunTurnForTesting();
    EXPECT_EQ((Lines{"attached", "form", "accepted"}), context.lines);
    EXPECT_EQ(Lines{"FormAccepted VLTQ"}, m_listener.Lines({"FormAccepted"}));
    EXPECT_EQ(0u, m_connection.Remaining());
    m_manager->RemoveInstallContext(&second);  // not the registered one: nothing
    m_manager->RemoveInstallContext(&context);
    EXPECT_TRUE(m_manager->AddInstallContext(&second));
    // The contexts live on the test's stack and are destroyed before the fixture and its core, so
    // a registered one has to be removed first. The installed one was refused and needs no
    // removal.
    m_manager->RemoveInstallContext(&second);
}

TEST_F(AgentManagerCore, InstallRetryAfterAFailedInstallKeepsItsPatchUrl) {
    OptIn();
    m_manager->InstallGame("VLTQ", "http://patch.vltq.test/1", "VLTQ", "enUS", "EU",
                           Agent::INSTALL_TYPE_TORRENT);
    // An error inside a 200 reply ends the install as failed. The product must then accept a new
    // InstallGame rather than stay tied to the failed attempt.
    m_connection.Script({Reply("POST", "/install", 200, R"({"error":2201})")});
    m_manager->RunTurnForTesting();
    EXPECT_EQ(Lines{"InstallFailed VLTQ 1"}, m_listener.Lines({"InstallFailed"}));
    m_manager->InstallGame("VLTQ", "http://patch.vltq.test/2", "VLTQ", "enUS", "EU",
                           Agent::INSTALL_TYPE_TORRENT);
    m_connection.Script({Reply("POST", "/install", 200, "{}")});
    m_manager->RunTurnForTesting();
    EXPECT_EQ(0u, m_connection.Remaining());
    ASSERT_EQ(3u, m_connection.sent.size());
    // Entry 0 is the opt-in, 1 the failed install and 2 the retry. The retry must carry the
    // address ending in /2 from the second call, not the one kept from the first.
    EXPECT_NE(std::string::npos, m_connection.sent[2].find("http://patch.vltq.test/2"));
}

TEST_F(AgentManagerCore, ExclusiveUpdateCancelsTheOthersButNeverTheDesktopApp) {
    OptIn();
    // The operations below poll and cancel without a scripted reply for each request, since this
    // test looks at their states and not at the traffic.
    m_connection.lenient = true;
    for (const char* uid : {"quillmarch", "VLTQ", "VLTR"}) {
        for (Agent::AgentOpType kind : {Agent::AGENT_OP_INSTALL, Agent::AGENT_OP_BACKFILL}) {
            auto op = Op(uid, kind);
            // Putting the operation straight into the poll state, with a path to poll, skips the
            // starting request, so the cancels find six operations already under way: an install
            // and a backfill for each of three products.
            op->SetState(Agent::OPERATION_STATE_POLL);
            (void)op->SetPollPath("/poll");
        }
        Installed(uid);
    }
    m_manager->RunTurnForTesting();  // the new operations' first runs
    m_manager->UpdateGame("VLTR", false);
    m_manager->RunTurnForTesting();
    // With the flag false, the update cancels the backfills of VLTQ and of VLTR itself but leaves
    // the desktop app's backfill and VLTQ's install alone.
    EXPECT_EQ(Agent::OPERATION_STATE_POLL, Op("quillmarch", Agent::AGENT_OP_BACKFILL)->GetState());
    EXPECT_EQ(Agent::OPERATION_STATE_CANCEL, Op("VLTQ", Agent::AGENT_OP_BACKFILL)->GetState());
    EXPECT_EQ(Agent::OPERATION_STATE_CANCEL, Op("VLTR", Agent::AGENT_OP_BACKFILL)->GetState());
    EXPECT_EQ(Agent::OPERATION_STATE_POLL, Op("VLTQ", Agent::AGENT_OP_INSTALL)->GetState());

    // With the flag true, installs are cancelled too. Before this turn VLTQ's install was still
    // polling; afterwards it and VLTR's are cancelled, while the desktop app's own install goes
    // on.
    m_manager->UpdateGame("quillmarch", true);
    m_manager->RunTurnForTesting();
    EXPECT_EQ(Agent::OPERATION_STATE_POLL, Op("quillmarch", Agent::AGENT_OP_INSTALL)->GetState());
    EXPECT_EQ(Agent::OPERATION_STATE_CANCEL, Op("VLTQ", Agent::AGENT_OP_INSTALL)->GetState());
    EXPECT_EQ(Agent::OPERATION_STATE_CANCEL, Op("VLTR", Agent::AGENT_OP_INSTALL)->GetState());
}

TEST_F(AgentManagerCore, CancelVersusAbortFinalStatus) {
    OptIn();
    for (const char* uid : {"VLTQ", "VLTR"}) {
        auto install = Op(uid, Agent::AGENT_OP_INSTALL);
        install->SetState(Agent::OPERATION_STATE_POLL);
        (void)install->SetPollPath(std::string("/install/") + uid);
    }
    // Equal due times run in the policy map's (hash) order: VLTR before VLTQ.
    m_connection.Script({Reply("GET", "/install/VLTR", 200, R"({"state":1001})"),
                         Reply("GET", "/install/VLTQ", 200, R"({"state":1001})")});
    m_manager->RunTurnForTesting();
    // Both calls lead to the same DELETE on the poll path in the next turn. They differ in the
    // final status reported: 2 for the cancel, 0 for the abort. The numbers in the lines are the
    // operation kind, then the status.
    m_manager->CancelUpdate("VLTQ");
    m_manager->AbortUpdate("VLTR");
    m_connection.Script(
        {Reply("DELETE", "/install/VLTR", 200, "{}"), Reply("DELETE", "/install/VLTQ", 200, "{}")});
    m_manager->RunTurnForTesting();
    EXPECT_EQ(0u, m_connection.Remaining());
    EXPECT_EQ((Lines{"OperationStatus VLTQ 1 1", "OperationStatus VLTQ 1 2"}),
              m_listener.Lines({"OperationStatus VLTQ"}));
    EXPECT_EQ((Lines{"OperationStatus VLTR 1 1", "OperationStatus VLTR 1 0"}),
              m_listener.Lines({"OperationStatus VLTR"}));
}

TEST_F(AgentManagerCore, LaunchCancelsBackgroundDownloadsFirst) {
    OptIn();
    Installed("VLTQ");
    m_connection.lenient = true;
    // The backfill belongs to VLTR while VLTQ is launched, so the cancel has to reach across
    // products.
    auto backfill = Op("VLTR", Agent::AGENT_OP_BACKFILL);
    backfill->SetState(Agent::OPERATION_STATE_POLL);
    m_manager->LaunchGameWithArguments("VLTQ", {"--game=VLTQ"});
    EXPECT_EQ(Agent::OPERATION_STATE_POLL, backfill->GetState());  // queued only
    m_manager->RunTurnForTesting();
    EXPECT_EQ(Agent::OPERATION_STATE_CANCEL, backfill->GetState());
    bool launched = false;
    // rfind with position 0 is a prefix test, so the rest of the request text does not matter
    // here.
    for (const std::string& line : m_connection.sent)
        launched = launched || line.rfind("POST /gamesession", 0) == 0;
    EXPECT_TRUE(launched) << ::testing::PrintToString(m_connection.sent);
}

TEST_F(AgentManagerCore, RegistrationText) {
    // Empty values are left out of the text instead of being written as empty strings, so a lone
    // patch address gives a single member.
    EXPECT_EQ(R"({ "instructions_patch_url" : "http://p" })",
              Agent::BuildInstallInstructionsText("", "http://p", "", "", ""));
    EXPECT_EQ(
        R"({ "instructions_patch_url" : "http://p", "instructions_product" : "VLTQ", "primary_locale_hint" : "enUS", )"
        R"("patch_region_hint" : "EU", "install_dir" : "C:/Games/VLTQ" })",
        Agent::BuildInstallInstructionsText("VLTQ", "http://p", "enUS", "EU", "C:\\Games\\VLTQ\\"));
    EXPECT_EQ(R"({ "instructions_patch_url" : "a\"b" })",
              Agent::BuildInstallInstructionsText("", "a\"b", "", "", ""));
    // A folder of 300 characters is cut to 259. The search includes both quotes, so a result one
    // character longer or shorter would not be found.
    const std::string longFolder(300, 'x');
    EXPECT_NE(std::string::npos, Agent::BuildInstallInstructionsText("", "u", "", "", longFolder)
                                     .find("\"" + std::string(259, 'x') + "\""));
    OptIn();
    // With nothing but the two VLTQ arguments filled in, the call must not produce a request, even
    // after a turn.
    m_manager->RegisterInstallInstructions("VLTQ", "", "", "", "", "VLTQ");
    m_manager->RunTurnForTesting();
    EXPECT_EQ(1u, m_connection.sent.size());  // the opt-in only
}

TEST_F(AgentManagerCore, UnreachableAgentOnTheCallersThread) {
    OptIn();
    m_connection.unreachable = true;
    // No turn is run, so both errors are raised inside the getters, on the caller's thread. Each
    // call reports separately and still returns the session's value instead of an empty one.
    EXPECT_EQ("7.1.0.100", m_manager->GetAgentVersion());
    EXPECT_EQ("S1", m_manager->GetSession());
    EXPECT_EQ((Lines{"Error agent 1", "Error agent 1"}), m_listener.Lines({"Error"}));
}

TEST_F(AgentManagerCore, StopCancelsTheSessionBeforeJoiningAndStartAfterStopIsRefused) {
    OptIn();
    m_connection.Script({Reply("GET", "/game", 200, "{}")});
    // Undoes the fixture's setting so that the product list is requested. The reply was scripted
    // beforehand because the core may use the connection as soon as Start is called.
    m_manager->SetDisabled(false);
    m_manager->Start();
    ASSERT_TRUE(m_listener.WaitFor("GameList"));
    m_manager->Stop();
    EXPECT_EQ(1, m_session->cancels);
    EXPECT_EQ(1, m_session->shutdowns);
    m_manager->Start();  // refused: the session is gone
    m_manager->Stop();
    // Still one: neither the refused start nor the second Stop reaches the session's Shutdown
    // again.
    EXPECT_EQ(1, m_session->shutdowns);
}

}  // namespace

namespace {

// Listeners and install contexts that come and go on one thread while another raises events: after the
// removal returns, nothing reaches them, and a removed context may be destroyed at once.
TEST_F(AgentManagerCore, ListenersAndContextsComeAndGoWhileEventsAreRaised) {
    // Counts errors that arrive after removal. Both members are atomic because the raising thread
    // runs OnError while the test's thread sets the flag and reads the count.
    struct Watch : Agent::AgentListener {
        std::atomic<bool> removed{false};
        std::atomic<int> late{0};
        void OnError(const Agent::AgentErrorData&) override {
            if (removed.load()) ++late;
        }
    };
    // The late-call counter is a reference to one in the test, because the context is destroyed
    // long before the count is checked.
    struct WatchedContext : Context {
        WatchedContext(Agent::AgentManager& manager, std::atomic<int>& late)
            : Context(manager, "VLTW"), m_late(late) {}
        ~WatchedContext() override { removed = true; }
        void OnInstallPending() override {
            if (removed.load()) ++m_late;
        }
        std::atomic<bool> removed{false};
        std::atomic<int>& m_late;
    };
    std::atomic<bool> done{false};
    std::atomic<int> lateContextCalls{0};
    // Raises one event for listeners and one for the context without pause, so that additions and
    // removals below fall at varying moments of a delivery.
    std::thread raiser([&] {
        Agent::AgentErrorData error;
        error.target = "agent";
        while (!done.load()) {
            m_manager->ReportError(error);
            m_manager->ReportInstallPending("VLTW");
        }
    });
    int lateListenerCalls = 0;
    // Many short rounds, with yields in between, give the two threads many chances to meet at an
    // awkward moment. One round would prove little.
    for (int i = 0; i < 300; ++i) {
        auto watch = std::make_unique<Watch>();
        m_manager->AddListener(watch.get());
        auto context = std::make_unique<WatchedContext>(*m_manager, lateContextCalls);
        ASSERT_TRUE(m_manager->AddInstallContext(context.get()));
        std::this_thread::yield();
        m_manager->RemoveInstallContext(context.get());
        // Destroyed directly after the removal returns. This holds only if RemoveInstallContext
        // waits for a call into the context that is still running on the other thread.
        context.reset();
        m_manager->RemoveListener(watch.get());
        // The flag is set after RemoveListener has returned, so a delivery that overlaps the
        // removal is not counted, but one after it is. The yield that follows gives such a call
        // time to show up before the count is read.
        watch->removed = true;
        std::this_thread::yield();
        lateListenerCalls += watch->late.load();
    }
    // The flag must be set before the join, since the raising loop has no other way to end.
    done = true;
    raiser.join();
    EXPECT_EQ(0, lateListenerCalls);
    EXPECT_EQ(0, lateContextCalls.load());
}

}  // namespace
