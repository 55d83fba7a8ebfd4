// The client core on the test's thread: marshalling, routing to listeners and contexts, games known,
// registration text, opt-in, cancels across products and the unreachable agent.
#include <gtest/gtest.h>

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
    explicit ScriptedSession(agent_test::ScriptedConnection& connection) : m_connection(connection) {}
    void EnsureConnected() override { m_connection.EnsureConnected(); }
    void ClearConnected() override { m_connection.ClearConnected(); }
    void PrepareRequest(Agent::AgentRequest& r) override { m_connection.PrepareRequest(r); }
    int SendRequest(Agent::AgentRequest& r, Agent::AgentResponse& s) override {
        return m_connection.SendRequest(r, s);
    }
    void ToggleTransport() override { m_connection.ToggleTransport(); }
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
    std::string answersSeenDuringCall = "unset";

private:
    Agent::AgentManager& m_manager;
    std::string m_uid;
};

class AgentManagerCore : public ::testing::Test {
protected:
    AgentManagerCore()
        : session(Agent::MakeScoped<ScriptedSession>(connection)),
          manager(std::make_unique<Agent::AgentManagerImpl>(session, clock)) {
        manager->AddListener(&listener);
        // No product-state policies: each test scripts only the requests it is about.
        manager->SetDisabled(true);
    }
    ~AgentManagerCore() override {
        manager->RemoveListener(&listener);
        manager.reset();
    }
    // Answers the opt-in request the core queues at construction.
    void OptIn(int32_t status = 200) {
        connection.Script({Reply("POST", "/agent", status, "{}")});
        manager->RunTurnForTesting();
    }
    Agent::Scoped<Agent::GameResource> Installed(const std::string& uid) {
        auto resource = manager->GetGame(uid);
        auto server = Agent::Snapshot(*resource->GetGameData()->serverData);
        server->installed = true;
        resource->GetGameData()->serverData = server;
        return resource;
    }
    Agent::Scoped<Agent::Operation> Op(const std::string& uid, Agent::AgentOpType kind) {
        return manager->GetGame(uid)->GetOperation(kind, true);
    }

    agent_test::FakeClock clock;
    agent_test::ScriptedConnection connection;
    Agent::Scoped<ScriptedSession> session;
    std::unique_ptr<Agent::AgentManagerImpl> manager;
    agent_test::RecordingListener listener;
};

TEST_F(AgentManagerCore, OptInIsSentUntilItSucceeds) {
    agent_test::Step refused = Reply("POST", "/agent", 200, R"({"error":2301})");
    refused.body = "{\n\t\"opt_in_feedback\" : true\n}";
    connection.Script({refused});
    manager->RunTurnForTesting();
    EXPECT_FALSE(manager->IsOptedIn());
    manager->SetOptInFeedback(true);
    manager->SetOptInFeedback(true);  // two before an answer: two requests
    connection.Script({Reply("POST", "/agent", 200, "{}"), Reply("POST", "/agent", 200, "{}")});
    manager->RunTurnForTesting();
    EXPECT_TRUE(manager->IsOptedIn());
    manager->SetOptInFeedback(false);
    manager->RunTurnForTesting();
    EXPECT_EQ(0u, connection.Remaining());
    EXPECT_EQ(3u, connection.sent.size());
}

TEST_F(AgentManagerCore, DesktopAppAndClientRouting) {
    OptIn();
    struct Case {
        std::string uid;
        Lines expected;
    };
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
        listener.Lines();
        agent_test::RecordingListener fresh;
        manager->RemoveListener(&listener);
        manager->AddListener(&fresh);
        manager->ReportProgress(c.uid, Agent::MakeScoped<Agent::InstallProgressInfo>(), false);
        manager->ReportOperationStatus(c.uid, Agent::AGENT_OP_INSTALL, Agent::OPERATION_STATUS_RUNNING);
        manager->ReportInstallStarted(c.uid, true);
        manager->ReportPlayable(c.uid);
        manager->ReportInstallComplete(c.uid, "9.9", true);
        manager->ReportInstallFailed(c.uid, true);
        manager->ReportWaiting(c.uid);
        manager->ReportVersion(c.uid, "9.9");
        EXPECT_EQ(c.expected, fresh.Lines()) << c.uid;
        manager->RemoveListener(&fresh);
        manager->AddListener(&listener);
    }
    // One record for both spellings.
    EXPECT_EQ(manager->GetGame("QUILLMARCH"), manager->GetGame("quillmarch"));
}

TEST_F(AgentManagerCore, ListenersGetSnapshots) {
    OptIn();
    struct Keeper : Agent::AgentListener {
        Agent::Scoped<Agent::InstallProgressInfo> kept;
        void OnInstallProgress(const std::string&, Agent::Scoped<Agent::InstallProgressInfo> p) override {
            kept = p;
        }
    } keeper;
    manager->AddListener(&keeper);
    auto live = Agent::MakeScoped<Agent::InstallProgressInfo>();
    live->progress = 0.25;
    manager->ReportProgress("VLTQ", live, false);
    live->progress = 0.75;
    EXPECT_EQ(0.25, keeper.kept->progress);
    EXPECT_NE(live.get(), keeper.kept.get());
    manager->RemoveListener(&keeper);
}

TEST_F(AgentManagerCore, GamesKnownOnceWhenEveryListedProductWasRead) {
    OptIn();
    manager->SetGameKnown("VLTR");  // before the list: remembered
    manager->ReportGameList({"quillmarch", "VLTR", "VLTS"});
    EXPECT_EQ(Lines{}, listener.Lines({"GamesKnown"}));
    manager->ReportGameStateKnown("VLTS");
    manager->ReportGameList({"quillmarch", "VLTR", "VLTS", "VLTT"});
    manager->ReportGameStateKnown("VLTT");
    EXPECT_EQ(Lines{"GamesKnown"}, listener.Lines({"GamesKnown"}));

    Agent::AgentManagerImpl other(session, clock);
    agent_test::RecordingListener otherListener;
    other.AddListener(&otherListener);
    other.ReportGameList({"quillmarch", "client"});
    other.ReportGameList({"quillmarch", "client"});
    EXPECT_EQ(Lines{"GamesKnown"}, otherListener.Lines({"GamesKnown"}));
    other.RemoveListener(&otherListener);
}

TEST_F(AgentManagerCore, InstallContextFlow) {
    OptIn();
    Context context(*manager, "VLTQ");
    ASSERT_TRUE(manager->AddInstallContext(&context));
    Context second(*manager, "VLTQ");
    EXPECT_FALSE(manager->AddInstallContext(&second));
    Installed("VLTR");
    Context installed(*manager, "VLTR");
    EXPECT_FALSE(manager->AddInstallContext(&installed));
    EXPECT_EQ(Lines{"attached"}, context.lines);

    agent_test::Step install = Reply("POST", "/install", 201, R"({"response_uri":"/install/1","form":{}})");
    connection.Script({install});
    manager->RunTurnForTesting();  // InstallGame closure, then the install's first run
    EXPECT_EQ((Lines{"attached", "form"}), context.lines);
    EXPECT_EQ("", context.answersSeenDuringCall);
    agent_test::Step answers = Reply("POST", "/install/1", 200, "{}");
    answers.body = "{\n\t\"game_dir\" : \"/opt/VLTQ\",\n\t\"tome_torrent\" : \"\"\n}";
    connection.Script({answers});
    manager->RunTurnForTesting();
    EXPECT_EQ((Lines{"attached", "form", "accepted"}), context.lines);
    EXPECT_EQ(Lines{"FormAccepted VLTQ"}, listener.Lines({"FormAccepted"}));
    EXPECT_EQ(0u, connection.Remaining());
    manager->RemoveInstallContext(&second);  // not the registered one: nothing
    manager->RemoveInstallContext(&context);
    EXPECT_TRUE(manager->AddInstallContext(&second));
    manager->RemoveInstallContext(&second);
}

TEST_F(AgentManagerCore, InstallRetryAfterAFailedInstallKeepsItsPatchUrl) {
    OptIn();
    manager->InstallGame("VLTQ", "http://patch.vltq.test/1", "VLTQ", "enUS", "EU",
                         Agent::INSTALL_TYPE_TORRENT);
    connection.Script({Reply("POST", "/install", 200, R"({"error":2201})")});
    manager->RunTurnForTesting();
    EXPECT_EQ(Lines{"InstallFailed VLTQ 1"}, listener.Lines({"InstallFailed"}));
    manager->InstallGame("VLTQ", "http://patch.vltq.test/2", "VLTQ", "enUS", "EU",
                         Agent::INSTALL_TYPE_TORRENT);
    connection.Script({Reply("POST", "/install", 200, "{}")});
    manager->RunTurnForTesting();
    EXPECT_EQ(0u, connection.Remaining());
    ASSERT_EQ(3u, connection.sent.size());
    EXPECT_NE(std::string::npos, connection.sent[2].find("http://patch.vltq.test/2"));
}

TEST_F(AgentManagerCore, ExclusiveUpdateCancelsTheOthersButNeverTheDesktopApp) {
    OptIn();
    connection.lenient = true;
    for (const char* uid : {"quillmarch", "VLTQ", "VLTR"}) {
        for (Agent::AgentOpType kind : {Agent::AGENT_OP_INSTALL, Agent::AGENT_OP_BACKFILL}) {
            auto op = Op(uid, kind);
            op->SetState(Agent::OPERATION_STATE_POLL);
            (void)op->SetPollPath("/poll");
        }
        Installed(uid);
    }
    manager->RunTurnForTesting();  // the new operations' first runs
    manager->UpdateGame("VLTR", false);
    manager->RunTurnForTesting();
    EXPECT_EQ(Agent::OPERATION_STATE_POLL, Op("quillmarch", Agent::AGENT_OP_BACKFILL)->GetState());
    EXPECT_EQ(Agent::OPERATION_STATE_CANCEL, Op("VLTQ", Agent::AGENT_OP_BACKFILL)->GetState());
    EXPECT_EQ(Agent::OPERATION_STATE_CANCEL, Op("VLTR", Agent::AGENT_OP_BACKFILL)->GetState());
    EXPECT_EQ(Agent::OPERATION_STATE_POLL, Op("VLTQ", Agent::AGENT_OP_INSTALL)->GetState());

    manager->UpdateGame("quillmarch", true);
    manager->RunTurnForTesting();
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
    connection.Script({Reply("GET", "/install/VLTR", 200, R"({"state":1001})"),
                       Reply("GET", "/install/VLTQ", 200, R"({"state":1001})")});
    manager->RunTurnForTesting();
    manager->CancelUpdate("VLTQ");
    manager->AbortUpdate("VLTR");
    connection.Script(
        {Reply("DELETE", "/install/VLTR", 200, "{}"), Reply("DELETE", "/install/VLTQ", 200, "{}")});
    manager->RunTurnForTesting();
    EXPECT_EQ(0u, connection.Remaining());
    EXPECT_EQ((Lines{"OperationStatus VLTQ 1 1", "OperationStatus VLTQ 1 2"}),
              listener.Lines({"OperationStatus VLTQ"}));
    EXPECT_EQ((Lines{"OperationStatus VLTR 1 1", "OperationStatus VLTR 1 0"}),
              listener.Lines({"OperationStatus VLTR"}));
}

TEST_F(AgentManagerCore, LaunchCancelsBackgroundDownloadsFirst) {
    OptIn();
    Installed("VLTQ");
    connection.lenient = true;
    auto backfill = Op("VLTR", Agent::AGENT_OP_BACKFILL);
    backfill->SetState(Agent::OPERATION_STATE_POLL);
    manager->LaunchGameWithArguments("VLTQ", {"--game=VLTQ"});
    EXPECT_EQ(Agent::OPERATION_STATE_POLL, backfill->GetState());  // queued only
    manager->RunTurnForTesting();
    EXPECT_EQ(Agent::OPERATION_STATE_CANCEL, backfill->GetState());
    bool launched = false;
    for (const std::string& line : connection.sent)
        launched = launched || line.rfind("POST /gamesession", 0) == 0;
    EXPECT_TRUE(launched) << ::testing::PrintToString(connection.sent);
}

TEST_F(AgentManagerCore, RegistrationText) {
    EXPECT_EQ(R"({ "instructions_patch_url" : "http://p" })",
              Agent::BuildInstallInstructionsText("", "http://p", "", "", ""));
    EXPECT_EQ(
        R"({ "instructions_patch_url" : "http://p", "instructions_product" : "VLTQ", "primary_locale_hint" : "enUS", )"
        R"("patch_region_hint" : "EU", "install_dir" : "C:/Games/VLTQ" })",
        Agent::BuildInstallInstructionsText("VLTQ", "http://p", "enUS", "EU", "C:\\Games\\VLTQ\\"));
    EXPECT_EQ(R"({ "instructions_patch_url" : "a\"b" })",
              Agent::BuildInstallInstructionsText("", "a\"b", "", "", ""));
    const std::string longFolder(300, 'x');
    EXPECT_NE(std::string::npos, Agent::BuildInstallInstructionsText("", "u", "", "", longFolder)
                                     .find("\"" + std::string(259, 'x') + "\""));
    OptIn();
    manager->RegisterInstallInstructions("VLTQ", "", "", "", "", "VLTQ");
    manager->RunTurnForTesting();
    EXPECT_EQ(1u, connection.sent.size());  // the opt-in only
}

TEST_F(AgentManagerCore, UnreachableAgentOnTheCallersThread) {
    OptIn();
    connection.unreachable = true;
    EXPECT_EQ("7.1.0.100", manager->GetAgentVersion());
    EXPECT_EQ("S1", manager->GetSession());
    EXPECT_EQ((Lines{"Error agent 1", "Error agent 1"}), listener.Lines({"Error"}));
}

TEST_F(AgentManagerCore, StopCancelsTheSessionBeforeJoiningAndStartAfterStopIsRefused) {
    OptIn();
    connection.Script({Reply("GET", "/game", 200, "{}")});
    manager->SetDisabled(false);
    manager->Start();
    ASSERT_TRUE(listener.WaitFor("GameList"));
    manager->Stop();
    EXPECT_EQ(1, session->cancels);
    EXPECT_EQ(1, session->shutdowns);
    manager->Start();  // refused: the session is gone
    manager->Stop();
    EXPECT_EQ(1, session->shutdowns);
}

}  // namespace
