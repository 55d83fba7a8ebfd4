// The whole client against the stand-in agent: discovery, launch and handshake, both transports, install
// with an install form, and what the application sees, in order.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/Gate.h"

#include "agent/core/AgentManagerImpl.h"
#include "agent/server/AgentServer.h"
#include "agent/support/StandinAgent.h"

namespace {

using Lines = std::vector<std::string>;

constexpr const char* kAuthorization = "a1b2c3d4e5f60718293a4b5c6d7e8f90";

// Plays the application's part in an install: it answers the form at once, from inside the
// callback, and counts the other calls. It needs the manager to send its answers, so the manager
// must outlive it.
class AnsweringContext : public Agent::InstallContext {
public:
    explicit AnsweringContext(Agent::AgentManager& manager) : m_manager(manager) {}
    std::string GetUid() override { return "VLTQMTBTS"; }
    std::string GetPatchUrl() override { return "http://patch.vltq.test/VLTQMTBTS"; }
    std::string GetProduct() override { return "VLTQ"; }
    std::string GetDatasetValue() override { return "enUS"; }
    std::string GetExtraValue() override { return "EU"; }
    Agent::InstallType GetInstallType() override { return Agent::INSTALL_TYPE_TORRENT; }
    void OnAttached() override { ++attached; }
    void RequestInstallForm(Agent::Scoped<Agent::InstallForm> form) override {
        // The agent's default is kept and a different folder is answered, so the test can tell the
        // value that came from the agent (/opt/default) from the one sent back (/opt/VLTQ).
        formDefault = form->gameDirQuestion.defaultPath;
        auto answers = Agent::MakeScoped<Agent::LocalRequestInfo>();
        answers->gameDir = "/opt/VLTQ";
        answers->eula = true;
        answers->primaryLanguage = "enUS";
        // The primary language is deliberately second in the list. On the wire it must come first:
        // {"deDE", "enUS"} with primary enUS is sent as enUS, deDE.
        answers->languages = {"deDE", "enUS"};
        answers->installSource = 0;
        m_manager.SetLocalRequest(GetUid(), answers);
    }
    void OnInstallPending() override { ++pending; }
    void OnFormAccepted() override { ++accepted; }

    int attached = 0, pending = 0, accepted = 0;
    std::string formDefault;

private:
    Agent::AgentManager& m_manager;
};

class AgentEndToEnd : public ::testing::Test {
protected:
    // Mode 0 sends requests over HTTP, 1 over the named pipe, and 2 tries HTTP and falls back to
    // the pipe. The listener is added before the start so that the first events are not lost.
    void Start(int transportMode) {
        m_server =
            Agent::MakeScoped<Agent::AgentServer>("beta", m_agent.setupProgram, "enUS", transportMode, "S1");
        m_manager = std::make_unique<Agent::AgentManagerImpl>(m_server);
        m_manager->AddListener(&m_listener);
        m_manager->Start();
    }
    void TearDown() override {
        if (m_manager) m_manager->Stop();
        m_manager.reset();
    }
    // Stops the client on another thread; a stop that does not return within the deadline fails the test.
    void StopWithin(std::chrono::milliseconds deadline) {
        testing_support::Gate stopped;
        std::thread stopper([&] {
            m_manager->Stop();
            stopped.Open();
        });
        // An EXPECT and not an ASSERT, because the join below has to run either way: destroying a
        // std::thread that is still joinable ends the whole process.
        EXPECT_TRUE(stopped.Pass("the stop", deadline));
        stopper.join();
    }

    agent_test::StandinAgent m_agent;
    agent_test::RecordingListener m_listener;
    Agent::Scoped<Agent::AgentServer> m_server;
    std::unique_ptr<Agent::AgentManagerImpl> m_manager;
};

TEST_F(AgentEndToEnd, InstallWithAFormOverHttp) {
    // A rule without times answers once, and -1 repeats without limit. The first poll of
    // /install/1 therefore gets 1001 at half progress, and later polls fall to the next rule with
    // 1004. The 404 for the product itself leaves it not installed, so the install context can be
    // accepted.
    m_agent.Script(std::string(R"({"authorization":")") + kAuthorization +
                   R"(","session":"S2","user_id":"u-77",
      "rules":[
        {"method":"GET","path":"/game","times":-1,"reply":{"VLTQMTBTS":{"link":"/game/VLTQMTBTS"}}},
        {"method":"GET","path":"/game/VLTQMTBTS","times":-1,"status":404},
        {"method":"POST","path":"/install","status":201,"reply":{"response_uri":"/install/1",
           "form":{"eula":{"url":"http://vltq.test/eula"},"game_dir":{"required_space":1000,"default":"/opt/default"},
                   "language":{"list":["enUS","deDE"]}}}},
        {"method":"POST","path":"/install/1","status":200},
        {"method":"GET","path":"/install/1","reply":{"state":1001,"progress":0.5}},
        {"method":"GET","path":"/install/1","times":-1,"reply":{"state":1004,"progress":1.0,"current_version":"1.0.0.5"}}
      ]})");
    Start(0);
    AnsweringContext context(*m_manager);
    ASSERT_TRUE(m_manager->AddInstallContext(&context));
    // The same object is refused a second time, and the attached count of 1 below shows that the
    // refusal does not call OnAttached.
    EXPECT_FALSE(m_manager->AddInstallContext(&context));
    // This is the last event of the sequence compared below. Waiting for an earlier one could
    // compare a list that is still growing.
    ASSERT_TRUE(m_listener.WaitFor("OperationStatus VLTQMTBTS 1 0"))
        << ::testing::PrintToString(m_listener.Lines());
    // State 1001 brings the running status and the start of the install; 1004 brings the data
    // change, the completion and the closing status 0. The two progress lines come before the
    // events they cause.
    EXPECT_EQ((Lines{"FormAccepted VLTQMTBTS", "Progress VLTQMTBTS 1001", "OperationStatus VLTQMTBTS 1 1",
                     "InstallStarted VLTQMTBTS 1", "Progress VLTQMTBTS 1004", "DataChanged VLTQMTBTS",
                     "InstallComplete VLTQMTBTS 1", "OperationStatus VLTQMTBTS 1 0"}),
              m_listener.Lines({"FormAccepted", "Progress", "OperationStatus VLTQMTBTS", "InstallStarted",
                                "InstallComplete", "DataChanged VLTQMTBTS"}));
    EXPECT_EQ(1, context.attached);
    EXPECT_EQ(1, context.accepted);
    EXPECT_EQ("/opt/default", context.formDefault);
    // Comes from the user_id in the handshake reply, so it shows that the reply was taken over and
    // not merely received.
    EXPECT_EQ("u-77", m_manager->GetUserId());

    // The agent was started with each option as its own argument.
    EXPECT_EQ((Lines{"--locale=enUS", "--session=S1", "--switcherbeta"}), m_agent.Arguments());
    // What went over the wire.
    bool sawInstall = false, sawAnswers = false;
    for (const json::Object& r : m_agent.Requests()) {
        const std::string path = r["path"].CastTo<json::String>().Value();
        const std::string method = r["method"].CastTo<json::String>().Value();
        // GET /agent is the handshake that fetches the authorization, so it cannot be required to
        // carry it yet. The other requests must.
        if (path != "/agent" || method != "GET") {
            EXPECT_EQ(kAuthorization, r["authorization"].CastTo<json::String>().Value()) << path;
        }
        json::Object body;
        if (method == "POST" && path == "/install") {
            sawInstall = true;
            ASSERT_TRUE(Agent::ReadJsonText(r["body"].CastTo<json::String>().Value(), body));
            Lines names;
            for (const auto& m : body) names.push_back(m.name);
            // The names are collected in the order they stand in the text, so this checks the
            // order of the members as well as their presence.
            EXPECT_EQ(
                (Lines{"uid", "instructions_patch_url", "instructions_product", "instructions_dataset"}),
                names);
            // The set is positional: install type, platform, an entry not compared here, then the
            // language. The torrent install type becomes the word torrent, and the platform is win
            // whatever system the test runs on.
            const auto& dataset = body["instructions_dataset"].CastTo<json::Array>();
            ASSERT_EQ(4u, dataset.size());
            EXPECT_EQ("torrent", dataset[0].CastTo<json::String>().Value());
            EXPECT_EQ("win", dataset[1].CastTo<json::String>().Value());
            EXPECT_EQ("enUS", dataset[3].CastTo<json::String>().Value());
        }
        if (method == "POST" && path == "/install/1") {
            sawAnswers = true;
            ASSERT_TRUE(Agent::ReadJsonText(r["body"].CastTo<json::String>().Value(), body));
            Lines names;
            for (const auto& m : body) names.push_back(m.name);
            // The three questions of the form are answered in this order, and tome_torrent is
            // added although the context set no value for it.
            EXPECT_EQ((Lines{"game_dir", "eula", "language", "tome_torrent"}), names);
            const auto& languages = body["language"].CastTo<json::Array>();
            ASSERT_EQ(2u, languages.size());
            EXPECT_EQ("enUS", languages[0].CastTo<json::String>().Value());
            EXPECT_EQ("deDE", languages[1].CastTo<json::String>().Value());
        }
    }
    EXPECT_TRUE(sawInstall);
    EXPECT_TRUE(sawAnswers);
    // The context is a local of this test, so it is taken out of the core before it goes out of
    // scope.
    m_manager->RemoveInstallContext(&context);
    // The stop tells the agent the session ends, and it goes.
    StopWithin(std::chrono::seconds(10));
    // The log is read after the stop has returned, so the closing DELETE must already be in it,
    // and as the last request.
    const Lines lines = m_agent.RequestLines();
    EXPECT_EQ("http DELETE /agent", lines.back());
    // The process ends on its own time after answering, so its end is waited for instead of being
    // checked once.
    for (const pid_t id : m_agent.StartedAgents()) {
        EXPECT_TRUE(testing_support::WaitUntil([&] { return agent_test::StandinAgent::HasEnded(id); },
                                               "the agent to end"));
    }
}

// An install whose agent crashes on its progress poll: once (a marker file holds the crash over restarts), or
// on every start.
class CrashingAgent : public AgentEndToEnd {
protected:
    void ScriptInstall(const std::string& crashRule) {
        // The crash rule is placed before the rule that reports 1004. The rules are tried in
        // order, so the crash hides the normal answer for as long as it applies, and the install
        // completes once it no longer does.
        m_agent.Script(R"({"lifetime_ms":30000,"rules":[
            {"method":"GET","path":"/game","times":-1,"reply":{"VLTQMTBTS":{"link":"/game/VLTQMTBTS"}}},
            {"method":"GET","path":"/game/VLTQMTBTS","times":-1,"status":404},
            {"method":"POST","path":"/install","status":201,"reply":{"response_uri":"/install/1",
               "form":{"game_dir":{"required_space":1000,"default":"/opt/default"}}}},
            {"method":"POST","path":"/install/1","status":200},
            )" + crashRule +
                       R"(,
            {"method":"GET","path":"/install/1","times":-1,"reply":{"state":1004,"progress":1.0}}]})");
    }
    size_t Running() const {
        size_t running = 0;
        // Adds one for each started process that has not ended; the negated bool counts as 0 or 1.
        for (const pid_t id : m_agent.StartedAgents()) running += !agent_test::StandinAgent::HasEnded(id);
        return running;
    }
};

TEST_F(CrashingAgent, OneCrashIsGotOverByStartingTheAgentAgain) {
    // The marker is a file because it must survive the crash. On the first poll it is missing, so
    // the rule creates it and crashes. The restarted agent finds it, passes the rule over and
    // answers 1004.
    const std::string marker = (m_agent.agentFolder / "crashed").string();
    ScriptInstall(R"({"method":"GET","path":"/install/1","action":"crash","times":-1,"when_missing":")" +
                  marker + R"(","touch":")" + marker + R"("})");
    Start(0);
    AnsweringContext context(*m_manager);
    ASSERT_TRUE(m_manager->AddInstallContext(&context));
    ASSERT_TRUE(m_listener.WaitFor("InstallComplete VLTQMTBTS 1"))
        << ::testing::PrintToString(m_listener.Lines());
    // A crash that a restart gets over stays invisible to the application. Two starts and no error
    // is the whole trace it leaves.
    EXPECT_EQ(Lines{}, m_listener.Lines({"Error"}));
    EXPECT_EQ(2u, m_agent.StartedAgents().size());
    m_manager->RemoveInstallContext(&context);
}

TEST_F(CrashingAgent, AnAgentThatKeepsCrashingIsGivenUpWithCodeTwo) {
    // Without a marker the rule applies after each restart as well, so the client uses up its
    // launches.
    ScriptInstall(R"({"method":"GET","path":"/install/1","action":"crash","times":-1})");
    Start(0);
    AnsweringContext context(*m_manager);
    ASSERT_TRUE(m_manager->AddInstallContext(&context));
    ASSERT_TRUE(m_listener.WaitFor("Error agent 2")) << ::testing::PrintToString(m_listener.Lines());
    EXPECT_EQ(m_agent.agentPath, m_listener.errors[0].details.at("filename"));
    // The limit is read from the default settings instead of being written here as a number, so
    // the test follows a change of the default.
    const size_t starts = Agent::AsyncStatusCheck::Impl::Settings().maxLaunches;
    EXPECT_EQ(starts, m_agent.StartedAgents().size());
    EXPECT_TRUE(testing_support::WaitUntil([&] { return Running() == 0; }, "every agent to end"));
    // Later runs report the agent again without starting it; a fresh start of the client may.
    const size_t errors = m_listener.Lines({"Error agent"}).size();
    // Makes the client turn to the agent again. The test waits for one more error than before,
    // because only then does an unchanged number of starts mean that the client gave up without
    // launching.
    m_manager->RefreshGameList();
    ASSERT_TRUE(testing_support::WaitUntil([&] { return m_listener.Lines({"Error agent"}).size() > errors; },
                                           "the next report"));
    EXPECT_EQ(starts, m_agent.StartedAgents().size());
    // Called without a Stop in between. It renews the permission to launch, so one more start than
    // the limit is expected.
    m_manager->Start();
    ASSERT_TRUE(testing_support::WaitUntil([&] { return m_agent.StartedAgents().size() == starts + 1; },
                                           "a start after the client's fresh start"));
    m_manager->RemoveInstallContext(&context);
}

// In mode 1 the handshake still goes over HTTP, and what follows goes over the pipe.
TEST_F(AgentEndToEnd, NamedPipeTransportCarriesTheRequests) {
    m_agent.Script(R"({"rules":[
        {"method":"GET","path":"/game","times":-1,"reply":{"quillmarch":{"link":"/game/quillmarch"}}},
        {"method":"GET","path":"/game/quillmarch","times":-1,"reply":{"update_method":"client update"}}]})");
    Start(1);
    ASSERT_TRUE(m_listener.WaitFor("GamesKnown")) << ::testing::PrintToString(m_listener.Lines());
    ASSERT_TRUE(m_listener.WaitFor("DataChanged quillmarch")) << ::testing::PrintToString(m_listener.Lines());
    const Lines lines = m_agent.RequestLines();
    EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), "http GET /agent"));
    EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), "pipe GET /game"));
    EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), "pipe GET /game/quillmarch"));
    // Checks the whole log and not just the expected lines, so a single request that slips onto
    // HTTP after the handshake fails the test.
    for (const std::string& line : lines)
        EXPECT_TRUE(line == "http GET /agent" || line.rfind("pipe ", 0) == 0) << line;
    // The handshake gave no authorization: the configured placeholder goes out.
    EXPECT_EQ(std::string(32, '0'), m_server->GetAuthorization());
}

TEST_F(AgentEndToEnd, HttpFailureFallsBackToThePipeInMode2) {
    // The first rule is limited to HTTP and closes the connection without a reply. The second
    // names no transport and so answers the same request when it comes through the pipe.
    m_agent.Script(
        R"({"rules":[{"method":"GET","path":"/game","transport":"http","times":-1,"action":"close"},
                              {"method":"GET","path":"/game","times":-1,"reply":{"VLTQ":{"link":"/game/VLTQ"}}}]})");
    Start(2);
    ASSERT_TRUE(m_listener.WaitFor("GameList VLTQ")) << ::testing::PrintToString(m_agent.RequestLines());
    const Lines lines = m_agent.RequestLines();
    EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), "http GET /game"));
    EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), "pipe GET /game"));
    EXPECT_EQ(2, m_server->GetTransportMode());  // delivered by the second transport: nothing toggled
}

TEST_F(AgentEndToEnd, MissingAgentIsReportedWithCodeOneAndStopIsPrompt) {
    // The agent's program is removed before the client starts, so there is nothing to launch. That
    // is reported as code 1, while an agent that starts but does not serve gives code 2.
    std::filesystem::remove(m_agent.agentPath);
    Start(0);
    ASSERT_TRUE(m_listener.WaitFor("Error agent 1")) << ::testing::PrintToString(m_listener.Lines());
    const auto begin = std::chrono::steady_clock::now();
    // The limit of two seconds shows that a stop does not sit out a long wait for an agent that
    // cannot be found. A steady clock keeps changes of the system time out of the measurement.
    m_manager->Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2));
}

TEST_F(AgentEndToEnd, SilentAgentIsReportedWithCodeTwoAndAStopDuringTheHandshakeIsQuiet) {
    m_agent.Script(
        R"({"rules":[{"method":"GET","path":"/agent","times":-1,"action":"stall"}],"lifetime_ms":20000})");
    m_server = Agent::MakeScoped<Agent::AgentServer>("beta", m_agent.setupProgram, "enUS", 0, "S1");
    // A reference, so the shorter times go into the server's own settings. They must be in place
    // before the client starts, which is why this test builds server and manager itself instead of
    // calling Start(0).
    auto& settings = m_server->GetStatusCheck().settings;
    settings.runningAttemptMs = 300;
    settings.firstRetryMs = 200;
    settings.retryWindowMs = 600;
    settings.lastAttemptMs = 300;
    m_manager = std::make_unique<Agent::AgentManagerImpl>(m_server);
    m_manager->AddListener(&m_listener);
    m_manager->Start();
    ASSERT_TRUE(m_listener.WaitFor("Error agent 2")) << ::testing::PrintToString(m_listener.Lines());
    EXPECT_EQ(m_agent.agentPath, m_listener.errors[0].details.at("filename"));
    // The agent it started and gave up on does not stay behind.
    for (const pid_t id : m_agent.StartedAgents()) {
        EXPECT_TRUE(testing_support::WaitUntil([&] { return agent_test::StandinAgent::HasEnded(id); },
                                               "the silent agent to be ended"));
    }
    // Another handshake begins; the stop cancels it and reports nothing.
    const size_t before = m_agent.RequestLines().size();
    // Both counts are taken before the refresh. A new line in the request log then proves that
    // another handshake is waiting on the stalled agent, and the error count must be the same
    // after the stop.
    const size_t errors = m_listener.Lines({"Error"}).size();
    m_manager->RefreshGameList();
    ASSERT_TRUE(testing_support::WaitUntil([&] { return m_agent.RequestLines().size() > before; },
                                           "the next handshake"));
    StopWithin(std::chrono::seconds(10));
    EXPECT_EQ(errors, m_listener.Lines({"Error"}).size()) << ::testing::PrintToString(m_listener.Lines());
}

// A stop while a request waits for its reply aborts it, reports nothing and still ends the agent's session.
TEST_F(AgentEndToEnd, StopDuringARequestIsQuietAndStillEndsTheSession) {
    // Runs the same case over HTTP and over the pipe, since aborting a waiting request has to work
    // on both.
    for (const int mode : {0, 1}) {
        SCOPED_TRACE(mode == 0 ? "http" : "pipe");
        m_agent.Script(R"({"rules":[{"method":"GET","path":"/game","times":-1,"action":"stall"}]})");
        // A listener for each round, so errors from the first cannot be seen in the second. It is
        // destroyed at the end of the round, so the manager that points to it is reset before
        // that.
        agent_test::RecordingListener listener;
        m_server = Agent::MakeScoped<Agent::AgentServer>("beta", m_agent.setupProgram, "enUS", mode, "S1");
        m_manager = std::make_unique<Agent::AgentManagerImpl>(m_server);
        m_manager->AddListener(&listener);
        m_manager->Start();
        const std::string game = std::string(mode == 0 ? "http" : "pipe") + " GET /game";
        // The request must have reached the agent before the stop, or the test would not exercise
        // aborting a reply that is being waited for.
        ASSERT_TRUE(testing_support::WaitUntil(
            [&] {
                const Lines lines = m_agent.RequestLines();
                return std::find(lines.begin(), lines.end(), game) != lines.end();
            },
            "the product list request"));
        StopWithin(std::chrono::seconds(15));
        EXPECT_EQ(Lines{}, listener.Lines({"Error"}));
        const Lines lines = m_agent.RequestLines();
        // The line is searched for without its transport prefix, so the closing request may go
        // over either transport.
        EXPECT_NE(lines.end(), std::find_if(lines.begin(), lines.end(),
                                            [](const std::string& l) {
                                                return l.find("DELETE /agent") != std::string::npos;
                                            }))
            << ::testing::PrintToString(lines);
        for (const pid_t id : m_agent.StartedAgents()) {
            EXPECT_TRUE(testing_support::WaitUntil([&] { return agent_test::StandinAgent::HasEnded(id); },
                                                   "the agent to end"));
        }
        m_manager.reset();
        // Clears what the round left behind. With the old request log in place, the DELETE /agent
        // of the HTTP round would also satisfy the check of the pipe round.
        m_agent.EndAgents();
        std::filesystem::remove(m_agent.agentFolder / "Agent.requests");
    }
}

}  // namespace

namespace {

TEST_F(AgentEndToEnd, UpdateVersionShortcutBackgroundDownloadUninstallAndAgentUpdate) {
    // One script serves the whole chain. Poll state 1200 ends the update, and 1009 ends the
    // background download. The 404 on DELETE /game/VLTQ makes the uninstall fail on purpose, and
    // GET /agent carries a state as well, because the agent's own update is followed there.
    m_agent.Script(R"({"rules":[
        {"method":"GET","path":"/game","times":-1,"reply":{"VLTQ":{"link":"/game/VLTQ"}}},
        {"method":"GET","path":"/game/VLTQ","times":-1,"reply":{"update_method":"client update","current_version":"2.0.0.0"}},
        {"method":"POST","path":"/version","times":-1,"reply":{"response_uri":"/version/1"}},
        {"method":"GET","path":"/version/1","times":-1,"reply":{"state":1004,"playable":true}},
        {"method":"POST","path":"/createshortcut","times":-1},
        {"method":"POST","path":"/update","reply":{"response_uri":"/update/1"}},
        {"method":"GET","path":"/update/1","times":-1,"reply":{"state":1200,"current_version":"2.1.0.0"}},
        {"method":"POST","path":"/backfill","reply":{"response_uri":"/backfill/1"}},
        {"method":"GET","path":"/backfill/1","times":-1,"reply":{"state":1009}},
        {"method":"DELETE","path":"/game/VLTQ","status":404},
        {"method":"DELETE","path":"/install/VLTQ","times":-1},
        {"method":"GET","path":"/agent","times":-1,"reply":{"version":"7.1.0.100","pid":1,"state":1200}}
      ]})");
    Start(0);
    // Each step waits for the event that ends the one before it, so the operations do not overlap
    // and the events come in a fixed order.
    ASSERT_TRUE(m_listener.WaitFor("Version VLTQ 2.0.0.0")) << ::testing::PrintToString(m_listener.Lines());
    m_manager->CreateShortcut("VLTQ", "Veltrane \"Quest\"");
    m_manager->UpdateGame("VLTQ", false);
    // The trailing 0 is the flag given with the completion. An update of a product already present
    // reports 0, where the install in the form test reports 1.
    ASSERT_TRUE(m_listener.WaitFor("InstallComplete VLTQ 0")) << ::testing::PrintToString(m_listener.Lines());
    m_manager->SetBackgroundDownload("VLTQ", true);
    ASSERT_TRUE(m_listener.WaitFor("BackgroundComplete VLTQ"))
        << ::testing::PrintToString(m_listener.Lines());
    m_manager->UninstallGame("VLTQ");
    // The agent's 404 reaches the application as error 2421 under the product's name.
    ASSERT_TRUE(m_listener.WaitFor("Error VLTQ 2421")) << ::testing::PrintToString(m_listener.Lines());
    m_manager->UpdateAgent();
    ASSERT_TRUE(m_listener.WaitFor("InstallComplete veltrane_update_agent 1"))
        << ::testing::PrintToString(m_listener.Lines());

    // Kind 7 is the background download: status 1 when it starts and 0 when it ends. The filter
    // takes prefixes, so "Background" gathers the three background events, and the last progress
    // comes after the completion.
    EXPECT_EQ((Lines{"OperationStatus VLTQ 7 1", "BackgroundStarted VLTQ", "OperationStatus VLTQ 7 0",
                     "BackgroundComplete VLTQ", "BackgroundProgress VLTQ"}),
              m_listener.Lines({"OperationStatus VLTQ 7", "Background"}));
    const Lines sent = m_agent.RequestLines();
    for (const char* line : {"http POST /createshortcut", "http POST /update", "http DELETE /game/VLTQ",
                             "http DELETE /install/VLTQ", "http POST /version"}) {
        // Checks presence and not order, since polls and repeated state reads lie between these
        // requests in the log.
        EXPECT_NE(sent.end(), std::find(sent.begin(), sent.end(), line)) << line;
    }
    for (const json::Object& r : m_agent.Requests()) {
        if (r["path"].CastTo<json::String>().Value() != "/createshortcut") continue;
        // The body is compared as exact text. The quotes inside the title must arrive escaped, and
        // this request is written on one line, unlike the indented opt-in body.
        EXPECT_EQ(R"({"uid" : "VLTQ","title" : "Veltrane \"Quest\""})",
                  r["body"].CastTo<json::String>().Value());
    }
}

}  // namespace
