// The operations against a scripted agent: their requests, state changes and events, in order.
#include <gtest/gtest.h>

#include "agent/message/ReplyParser.h"
#include "agent/operation/InstallOperation.h"
#include "agent/operation/OperationMessage.h"
#include "agent/operation/ProductOperations.h"
#include "agent/operation/RegisterOperation.h"
#include "agent/support/DriverFixture.h"

namespace {

using agent_test::Reply;
using Lines = std::vector<std::string>;

// Plays whole conversations between the operations and a scripted agent, and checks requests,
// bodies, poll intervals, states and the exact order of events. Installed prepares a product the
// agent already knows, Op fetches one of its operations under its concrete type, and RunOp runs
// that operation's policy once. Most operations follow one path: a first request names a
// response_uri, later runs poll it, and a closing state or an error completes the operation. State
// carries over from run to run, so the lines of a test depend on those before them.
class AgentOperations : public agent_test::DriverFixture {
protected:
    // Method 1 is what "client update" maps to. Passing 2, the number for text that is not
    // recognised, keeps the version check from sending anything.
    Agent::Scoped<Agent::GameResource> Installed(const std::string& uid, int updateMethod = 1) {
        auto resource = m_products.Get(uid);
        auto data = resource->GetGameData();
        // Works on a copy and then swaps it in, because published records are shared and must not
        // change under whoever holds them.
        auto server = Agent::Snapshot(*data->serverData);
        server->installed = true;
        server->stateKnown = true;
        server->updateMethod = updateMethod;
        server->currentVersion = "3.1.0.7";
        data->serverData = server;
        return resource;
    }
    // The operation is created if the product has none of this kind. A type that does not fit the
    // kind throws from the cast. The returned reference does not keep the operation alive; the
    // product record does.
    template <typename T>
    T& Op(const Agent::Scoped<Agent::GameResource>& resource, Agent::AgentOpType kind) {
        return dynamic_cast<T&>(*resource->GetOperation(kind, true));
    }
    void RunOp(Agent::Operation& op) { Run(op.GetPolicyName()); }
    void ExpectScriptDone() {
        // On a mismatch the requests really sent are printed, which usually shows where the
        // conversation left the script.
        EXPECT_EQ(0u, m_connection.Remaining()) << ::testing::PrintToString(m_connection.sent);
    }
};

TEST_F(AgentOperations, InstalledProductUpdatesWithTheUidAlone) {
    auto& install = Op<Agent::InstallOperation>(Installed("VLTQ"), Agent::AGENT_OP_INSTALL);
    agent_test::Step step = Reply("POST", "/update", 200, R"({"response_uri":"/update/4"})");
    // An installed product is updated through /update and needs no instructions. A new one goes to
    // /install and needs them, as the tests with SetInstructions show.
    step.body = R"({"uid":"VLTQ"})";
    m_connection.Script({step});
    RunOp(install);
    ExpectScriptDone();
    EXPECT_EQ("/update/4", install.GetPollPath());
}

TEST_F(AgentOperations, NoInstructionsSendNothingAndTellTheContext) {
    auto& install = Op<Agent::InstallOperation>(m_products.Get("VLTQ"), Agent::AGENT_OP_INSTALL);
    RunOp(install);
    EXPECT_TRUE(m_connection.sent.empty());
    // Not installed and without instructions there is nothing to ask the agent for, so the run
    // raises one event and sends nothing.
    EXPECT_EQ(Lines{"InstallPending VLTQ"}, m_events.lines);
}

TEST_F(AgentOperations, InstallPollEventsInOrder) {
    auto resource = Installed("VLTQ");
    auto& install = Op<Agent::InstallOperation>(resource, Agent::AGENT_OP_INSTALL);
    m_connection.Script(
        {Reply("POST", "/update", 200, R"({"response_uri":"/update/4"})"),
         Reply("GET", "/update/4", 200, R"({"state":1002,"error":5,"progress":0.1})"),
         Reply("GET", "/update/4", 200,
               R"({"state":1001,"error":7,"error_message":" late \n","playable":true})"),
         Reply("GET", "/update/4", 200, R"({"state":1004,"error":0,"current_version":"3.2.0.0"})")});
    RunOp(install);
    // The first run posts the request and stops there. Events begin with the first poll.
    EXPECT_EQ(Lines{}, m_events.lines);
    m_clock.AdvanceMs(600);
    RunOp(install);
    // Progress comes first, then the wait and the error, and only after them the two lines that
    // announce the start of the install.
    EXPECT_EQ((Lines{"Progress VLTQ", "Waiting VLTQ", "Error VLTQ 5", "OperationStatus VLTQ 1 1",
                     "InstallStarted VLTQ 0"}),
              m_events.lines);
    m_events.lines.clear();
    RunOp(install);
    // The state moves from 1002 to 1001, which ends the wait. The error moves from 5 to 7, so 5 is
    // resolved before 7 is raised.
    EXPECT_EQ((Lines{"Progress VLTQ", "DataChanged VLTQ", "Playable VLTQ", "WaitingEnded VLTQ",
                     "ErrorResolved VLTQ 5", "Error VLTQ 7"}),
              m_events.lines);
    EXPECT_EQ("late", m_events.errors.back().message);
    EXPECT_FALSE(m_events.errors.back().productInstalled == false);
    m_events.lines.clear();
    RunOp(install);
    // Error 0 resolves the 7 before completion is told, so a listener does not see a finished
    // install with an open error. The final 0 in the status line marks the operation as no longer
    // running.
    EXPECT_EQ((Lines{"Progress VLTQ", "DataChanged VLTQ", "ErrorResolved VLTQ 7",
                     "InstallComplete VLTQ 3.2.0.0 0", "OperationStatus VLTQ 1 0"}),
              m_events.lines);
    ExpectScriptDone();
    EXPECT_EQ(Agent::OPERATION_STATE_COMPLETE, install.GetState());
    // Progress is reset on completion, so the closing state 1004 is not left behind for the next
    // install.
    EXPECT_EQ(Agent::PROGRESS_STATE_RESET, install.GetProgress()->state);
    // Finishing makes the product's state policy due, so the agent is asked for the new state
    // without waiting for the next turn.
    EXPECT_TRUE(m_handler->FindPolicy("game data VLTQ")->m_due);
}

TEST_F(AgentOperations, RefusedAnswersWaitForNewOnes) {
    auto resource = m_products.Get("VLTQ");
    auto& install = Op<Agent::InstallOperation>(resource, Agent::AGENT_OP_INSTALL);
    install.SetInstructions("http://patch.vltq.test", "VLTQ");
    m_connection.Script(
        {Reply("POST", "/install", 201, R"({"response_uri":"/install/2","form":{"finalized":true}})"),
         Reply("POST", "/install/2", 409, "{}")});
    RunOp(install);
    EXPECT_EQ(Lines{"FormNeeded VLTQ"}, m_events.lines);
    EXPECT_TRUE(install.GetForm()->finalized);
    m_events.lines.clear();
    RunOp(install);  // the refusal ends this run alone: no event, the form stays open
    ExpectScriptDone();
    EXPECT_EQ(Lines{}, m_events.lines);
    EXPECT_EQ(Agent::OPERATION_STATE_FORM, install.GetState());
    // Nothing is sent until new answers trigger the policy.
    auto policy = m_handler->FindPolicy(install.GetPolicyName());
    EXPECT_FALSE(policy->m_due);
    // 4294967295, the largest 32-bit unsigned number, times 1000. With the policy not due, this
    // interval keeps refused answers from being sent over and over.
    EXPECT_EQ(int64_t{4294967295000}, policy->m_interval);
    auto answers = Agent::MakeScoped<Agent::LocalRequestInfo>();
    answers->gameDir = "/opt/VLTQ";
    // A source that is neither 0 nor 1 adds no tome member, which is why the expected body holds
    // the game directory alone.
    answers->installSource = 5;
    resource->GetGameData()->localRequest = answers;
    // Putting new answers into the record does not wake the policy by itself. MergeParsedData
    // would do so, but this test sets them directly, so it triggers the policy as well.
    install.TriggerPolicy();
    EXPECT_TRUE(policy->m_due);
    agent_test::Step form = Reply("POST", "/install/2", 200, "{}");
    form.body = "{\n\t\"game_dir\" : \"/opt/VLTQ\"\n}";
    m_connection.Script({form});
    RunOp(install);
    ExpectScriptDone();
    EXPECT_EQ(Lines{"FormAccepted VLTQ"}, m_events.lines);
}

TEST_F(AgentOperations, AnAgentErrorFailsTheInstall) {
    auto& install = Op<Agent::InstallOperation>(m_products.Get("VLTQ"), Agent::AGENT_OP_INSTALL);
    install.SetInstructions("http://patch.vltq.test", "VLTQ");
    m_connection.Script({Reply("POST", "/install", 200, R"({"error":2202})")});
    RunOp(install);
    // The reply is a 200, but the error inside it decides. Failure and end of the operation come
    // before the progress and error lines.
    EXPECT_EQ((Lines{"InstallFailed VLTQ 1", "OperationStatus VLTQ 1 0", "Progress VLTQ", "Error VLTQ 2202"}),
              m_events.lines);
    EXPECT_EQ(Agent::OPERATION_STATE_COMPLETE, install.GetState());
}

// Each kind of failed request ends the run alone, after the requests its bounds allow, with no event; the
// operation stays in its state and polls again at its next turn.
TEST_F(AgentOperations, AFailedPollRunLeavesTheInstallPolling) {
    using agent_test::SendFails;
    // A poll of the one address these cases use, with an empty object as the reply unless the case
    // is about the body.
    const auto poll = [](int32_t status, std::string reply = "{}") {
        return Reply("GET", "/update/4", status, std::move(reply));
    };
    struct Case {
        const char* name;
        // Both the script and the expected number of requests: a run that tried again too often or
        // gave up too early would miss the count.
        std::vector<agent_test::Step> steps;
    };
    const Case cases[] = {
        {"500", {poll(500)}},
        {"503", {poll(503)}},
        {"2xx not json", {poll(200, "<html>")}},
        {"2xx array", {poll(200, "[1]")}},
        {"401 twice", {poll(401), poll(401)}},
        {"404 twice", {poll(404), Reply("POST", "/update", 404)}},
        {"transports spent", {SendFails(), SendFails(), SendFails()}},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Gives every case its own product, VLTQ1 to VLTQ7, so retries spent in one case are not
        // missing in the next.
        auto resource = Installed("VLTQ" + std::to_string(++index));
        const std::string uid = resource->GetUid();
        auto& install = Op<Agent::InstallOperation>(resource, Agent::AGENT_OP_INSTALL);
        m_connection.Script({Reply("POST", "/update", 200, R"({"response_uri":"/update/4"})")});
        RunOp(install);
        // One good poll first, so that the failure hits an install well under way and the events
        // of its start can be cleared away.
        m_connection.Script({poll(200, R"({"state":1001,"progress":0.25})")});
        RunOp(install);
        ExpectScriptDone();
        m_events.lines.clear();
        m_connection.sent.clear();

        m_connection.Script(c.steps);
        RunOp(install);
        ExpectScriptDone();
        EXPECT_EQ(c.steps.size(), m_connection.sent.size()) << ::testing::PrintToString(m_connection.sent);
        EXPECT_EQ(Lines{}, m_events.lines);
        // 2300 is the code raised once an operation's retries for a refused request are spent.
        // None of these failures may end in it.
        EXPECT_TRUE(m_events.errors.empty() || m_events.errors.back().code != 2300);
        // A 404 restarts the operation (it asks again from the start); every other failure leaves it polling.
        const bool restarted = std::string(c.name) == "404 twice";
        EXPECT_EQ(restarted ? Agent::OPERATION_STATE_START : Agent::OPERATION_STATE_POLL, install.GetState());
        EXPECT_EQ(500000, m_handler->FindPolicy(install.GetPolicyName())->m_interval);
        // A restarted install would post again instead of polling, so the check that polling goes
        // on does not apply to it.
        if (restarted) continue;
        m_connection.Script({poll(200, R"({"state":1004,"current_version":"3.2.0.0"})")});
        RunOp(install);
        ExpectScriptDone();
        // The later poll finishes the install as if the failure had not happened, with no resolved
        // error, since none was raised.
        EXPECT_EQ((Lines{"Progress " + uid, "DataChanged " + uid, "InstallComplete " + uid + " 3.2.0.0 0",
                         "OperationStatus " + uid + " 1 0"}),
                  m_events.lines);
    }
}

TEST_F(AgentOperations, AcceptedAnswersAreReportedOnceWhateverFollows) {
    for (const bool launchFails : {false, true}) {
        SCOPED_TRACE(launchFails ? "agent gone" : "poll refused");
        // A product for each pass, so the second starts with an unanswered form.
        auto resource = m_products.Get(launchFails ? "VLTR" : "VLTQ");
        auto& install = Op<Agent::InstallOperation>(resource, Agent::AGENT_OP_INSTALL);
        install.SetInstructions("http://patch.vltq.test", "VLTQ");
        m_connection.Script({Reply("POST", "/install", 201, R"({"response_uri":"/install/2","form":{}})"),
                             Reply("POST", "/install/2", 200, "{}")});
        // The first run posts the install and gets a form. The second posts the answers and raises
        // FormAccepted, which is cleared below, so any later one would be a repeat.
        RunOp(install);
        RunOp(install);
        m_events.lines.clear();
        if (launchFails) {
            m_connection.unreachable = true;
        } else {
            m_connection.Script({Reply("GET", "/install/2", 500)});
        }
        RunOp(install);
        m_connection.unreachable = false;
        m_connection.Script({Reply("GET", "/install/2", 200, "{}")});
        RunOp(install);
        // Looks for the repeated line alone. What else the failed run and the one after it raise
        // is left open here.
        for (const std::string& line : m_events.lines) EXPECT_NE("FormAccepted " + resource->GetUid(), line);
    }
}

TEST_F(AgentOperations, OnlyPathsOnTheAgentBecomePollAddresses) {
    const std::pair<const char*, const char*> cases[] = {
        {"/update/9", "/update/9"},
        {"/update/9?x=1", "/update/9?x=1"},
        {"http://vltq.test/update/9", "/update/4"},
        {"//vltq.test/update/9", "/update/4"},
        {"update/9", "/update/4"},
        {"/update/../agent", "/update/4"},
        {"/update/9#x", "/update/4"},
        {"/update 9", "/update/4"},
        {"", "/update/4"},
    };
    for (const auto& [uri, next] : cases) {
        SCOPED_TRACE(uri);
        auto resource = Installed("VLTQ");
        auto& install = Op<Agent::InstallOperation>(resource, Agent::AGENT_OP_INSTALL);
        // The rows share one product, so the operation is brought back to its start each time.
        // Without Complete first, Restart may lead elsewhere: from a cancel it goes on to polling.
        install.Complete();
        install.Restart();
        // Sets the address back to /update/4, whatever the row before left there, so the fallback
        // in the table is known.
        m_connection.Script({Reply("POST", "/update", 200, R"({"response_uri":"/update/4"})")});
        RunOp(install);
        // A second start names another address: only a path on the agent replaces the first one.
        install.Complete();
        install.Restart();
        // A refused address is dropped and the old one stays. After "update/9" the poll still goes
        // to /update/4.
        m_connection.Script({Reply("POST", "/update", 200, std::string(R"({"response_uri":")") + uri + "\"}"),
                             Reply("GET", next, 200, "{}")});
        RunOp(install);
        RunOp(install);
        ExpectScriptDone();
    }
}

TEST_F(AgentOperations, AcceptedAnswersThenPolling) {
    auto resource = m_products.Get("VLTQ");
    auto& install = Op<Agent::InstallOperation>(resource, Agent::AGENT_OP_INSTALL);
    install.SetInstructions("http://patch.vltq.test", "VLTQ");
    // Even an empty form object counts as a form and stops the install until answers are posted.
    m_connection.Script({Reply("POST", "/install", 201, R"({"response_uri":"/install/2","form":{}})")});
    RunOp(install);
    auto answers = Agent::MakeScoped<Agent::LocalRequestInfo>();
    // With source 1 the path is sent as tome_path. Source 0 would send the same text as
    // tome_torrent.
    answers->installSource = 1;
    answers->tomePath = "/media/VLTQ";
    answers->shortcut = "none";
    resource->GetGameData()->localRequest = answers;
    agent_test::Step form = Reply("POST", "/install/2", 200, "{}");
    // Unset answers are left out of the body altogether instead of being sent as empty values.
    form.body = "{\n\t\"shortcut\" : \"none\",\n\t\"tome_path\" : \"/media/VLTQ\"\n}";
    m_connection.Script({form, Reply("GET", "/install/2", 200, R"({"state":1001})")});
    m_events.lines.clear();
    RunOp(install);
    EXPECT_EQ(Lines{"FormAccepted VLTQ"}, m_events.lines);
    // Once the answers are accepted the policy returns to the short polling interval.
    EXPECT_EQ(500000, m_handler->FindPolicy(install.GetPolicyName())->m_interval);
    RunOp(install);
    ExpectScriptDone();
}

TEST_F(AgentOperations, FormAnswersObject) {
    Agent::LocalRequestValues a;
    a.gameDir = "/opt/VLTQ";
    // A false eula is not written, as the list of names below shows.
    a.eula = false;
    a.primaryLanguage = "enUS";
    // Holds the primary language a second time. The array written has three entries, so enUS is
    // sent once.
    a.languages = {"deDE", "enUS", "frFR"};
    a.selectedLocale = "enUS";
    a.finalized = true;
    a.installSource = 0;
    json::Object o;
    ASSERT_TRUE(Agent::ReadJsonText(Agent::WriteFormAnswers(a), o));
    Lines names;
    for (const auto& m : o) names.push_back(m.name);
    EXPECT_EQ((Lines{"game_dir", "language", "selected_locale", "finalized", "tome_torrent"}), names);
    EXPECT_EQ(3u, o["language"].CastTo<json::Array>().size());
    // Source 0 writes its member even though no path was set, so the agent receives an empty
    // string and not a missing member.
    EXPECT_EQ("", o["tome_torrent"].CastTo<json::String>().Value());
    a.installSource = 5;
    // Reading into the same object replaces its contents; otherwise the tome_torrent from the
    // first read would still be found.
    ASSERT_TRUE(Agent::ReadJsonText(Agent::WriteFormAnswers(a), o));
    EXPECT_EQ(o.end(), o.Find("tome_path"));
    EXPECT_EQ(o.end(), o.Find("tome_torrent"));
}

TEST_F(AgentOperations, RestartAfterAFinishedInstall) {
    auto& install = Op<Agent::InstallOperation>(m_products.Get("VLTQ"), Agent::AGENT_OP_INSTALL);
    install.SetInstructions("http://patch.vltq.test", "VLTQ");
    install.Complete();
    install.Restart();
    EXPECT_EQ(Agent::OPERATION_STATE_START, install.GetState());
    // Restarting a finished install forgets its instructions, so a new one has to be given them
    // again.
    EXPECT_TRUE(install.GetPatchUrl().empty());
    EXPECT_TRUE(install.IsNewInstall());
    install.SetState(Agent::OPERATION_STATE_CANCEL);
    install.Restart();
    // From a cancel, Restart picks the running operation up again: the state returns to polling
    // and not to the start.
    EXPECT_EQ(Agent::OPERATION_STATE_POLL, install.GetState());
}

TEST_F(AgentOperations, RegistrationPendingThenDone) {
    auto resource = m_products.Get("VLTQ");
    auto& reg = Op<Agent::RegisterOperation>(resource, Agent::AGENT_OP_REGISTER);
    // Makes the product's own uid replace the one in the instructions: "old" goes in, "VLTQ" is
    // posted.
    reg.SetAddUid(true);
    reg.SetInstructions(Agent::INSTRUCTIONS_DATA_JSON,
                        R"({"uid":"old","instructions_patch_url":"http://p"})");
    agent_test::Step first = Reply("POST", "/register", 200, R"({"response_uri":"/register/3"})");
    first.body = "{\n\t\"uid\" : \"VLTQ\",\n\t\"instructions_patch_url\" : \"http://p\"\n}";
    // Status 1008 means still pending and keeps the poll going; 1009 ends it.
    m_connection.Script({first, Reply("GET", "/register/3", 200, R"({"status":1008})"),
                         Reply("GET", "/register/3", 200, R"({"status":1009,"result_uri":"/game/VLTQ"})")});
    RunOp(reg);
    EXPECT_EQ(Lines{}, m_events.lines);
    RunOp(reg);
    EXPECT_EQ((Lines{"RegisterPending VLTQ 1008", "OperationStatus VLTQ 10 1"}), m_events.lines);
    m_events.lines.clear();
    auto gamesList =
        Agent::MakeScoped<Agent::Policy>(300000u, Agent::MakeScoped<Agent::BaseMessage>(), m_clock.now);
    m_handler->AddPolicy("games list policy", gamesList);
    // Clears the due mark of the new policy, so that the one checked below can only come from the
    // finished registration.
    m_handler->FinishRun(*gamesList);
    RunOp(reg);
    EXPECT_EQ(Lines{"OperationStatus VLTQ 10 0"}, m_events.lines);
    // A registration can add a product, so the list of games is asked for again at once.
    EXPECT_TRUE(gamesList->m_due);
    // Finishing does not itself make the product's state known; that takes an answer about the
    // product.
    EXPECT_FALSE(resource->GetGameData()->serverData->stateKnown);
    ExpectScriptDone();
}

TEST_F(AgentOperations, RegistrationMadeWhileBusyIsKeptAndSent) {
    auto& reg = Op<Agent::RegisterOperation>(m_products.Get("VLTQ"), Agent::AGENT_OP_REGISTER);
    reg.SetInstructions(Agent::INSTRUCTIONS_DATA_JSON, R"({"a":1})");
    m_connection.Script({Reply("POST", "/register", 200, R"({"response_uri":"/register/3"})")});
    RunOp(reg);
    // Arrives while the first registration is still being polled. It must neither replace that one
    // nor be lost, so it waits until the 1009 comes in.
    reg.SetInstructions(Agent::INSTRUCTIONS_DATA_JSON, R"({"b":2})");
    m_connection.Script({Reply("GET", "/register/3", 200, R"({"status":1009})")});
    RunOp(reg);
    EXPECT_EQ(100000, m_handler->FindPolicy(reg.GetPolicyName())->m_interval);  // the kept one runs soon
    agent_test::Step next = Reply("POST", "/register", 200, "{}");
    // Numbers are written with six decimals, so the 2 given above goes out as 2.000000.
    next.body = "{\n\t\"b\" : 2.000000\n}";
    m_connection.Script({next});
    RunOp(reg);
    ExpectScriptDone();
}

TEST_F(AgentOperations, RegistrationThatIsNoJsonObjectFinishesWithoutSending) {
    auto& reg = Op<Agent::RegisterOperation>(m_products.Get("VLTQ"), Agent::AGENT_OP_REGISTER);
    reg.SetInstructions(Agent::INSTRUCTIONS_DATA_JSON, "[not an object");
    RunOp(reg);
    EXPECT_TRUE(m_connection.sent.empty());
    // Instructions that cannot be parsed still end the operation with a status line, so a listener
    // is not left waiting.
    EXPECT_EQ(Lines{"OperationStatus VLTQ 10 0"}, m_events.lines);
    // An agent error completes it quietly.
    reg.SetInstructions(Agent::INSTRUCTIONS_DATA_JSON, "{}");
    m_connection.Script({Reply("POST", "/register", 200, R"({"error":2500})")});
    m_events.lines.clear();
    RunOp(reg);
    EXPECT_EQ(Lines{"OperationStatus VLTQ 10 0"}, m_events.lines);
}

TEST_F(AgentOperations, VersionCheck) {
    auto unknownMethod = Installed("A", 2);
    // The update method is 2 here, and for such a product no version request is made.
    RunOp(Op<Agent::VersionOperation>(unknownMethod, Agent::AGENT_OP_VERSION));
    EXPECT_TRUE(m_connection.sent.empty());

    auto resource = Installed("VLTQ");
    auto& version = Op<Agent::VersionOperation>(resource, Agent::AGENT_OP_VERSION);
    agent_test::Step post = Reply("POST", "/version", 200, R"({"response_uri":"/version/8"})");
    post.body = R"({"uid":"VLTQ"})";
    m_connection.Script(
        {post, Reply("GET", "/version/8", 200, R"({"state":1001})"),
         Reply("GET", "/version/8", 200, R"({"state":1004,"playable":true,"current_version":"3.1.0.9"})")});
    RunOp(version);
    // The interval shortens while an answer is awaited and returns to 3600000000 when the check is
    // done, so the idle product is asked rarely.
    EXPECT_EQ(200000, m_handler->FindPolicy(version.GetPolicyName())->m_interval);
    RunOp(version);
    RunOp(version);
    // The version is announced after the change in the record it belongs to, so a listener that
    // looks there finds the new one.
    EXPECT_EQ((Lines{"DataChanged VLTQ", "Version VLTQ 3.1.0.9"}), m_events.lines);
    EXPECT_EQ(3600000000, m_handler->FindPolicy(version.GetPolicyName())->m_interval);
    ExpectScriptDone();

    m_events.lines.clear();
    // Two codes with different weight: 2426 passes without an event, while 2427 is raised for the
    // product. After either the check can run again, as the second POST shows.
    m_connection.Script({Reply("POST", "/version", 200, R"({"error":2426})"),
                         Reply("POST", "/version", 200, R"({"error":2427})")});
    RunOp(version);
    EXPECT_EQ(Lines{}, m_events.lines);
    RunOp(version);
    EXPECT_EQ(Lines{"Error VLTQ 2427"}, m_events.lines);
}

TEST_F(AgentOperations, TwoQueuedLaunchesGiveTwoPostsThenSessionsArePolled) {
    auto resource = Installed("VLTQ");
    auto& launch = Op<Agent::ExecuteOperation>(resource, Agent::AGENT_OP_EXECUTE);
    launch.QueueLaunch({"--game=VLTQ"});
    // Launches queue up and do not replace each other. This one has no arguments, so its body
    // leaves out launch_arguments instead of sending an empty array.
    launch.QueueLaunch({});
    agent_test::Step first = Reply("POST", "/gamesession", 200, R"({"response_uri":"/gamesession/1"})");
    first.body = "{\n\t\"uid\" : \"VLTQ\",\n\t\"launch_arguments\" : [\n\t\t\"--game=VLTQ\"\n\t]\n}";
    agent_test::Step second = Reply("POST", "/gamesession", 200, R"({"response_uri":"/gamesession/1"})");
    second.body = "{\n\t\"uid\" : \"VLTQ\"\n}";
    m_connection.Script({first, second,
                         Reply("GET", "/gamesession/1", 200,
                               R"({"a":{"pid":4242,"launch_path":"/opt/g"},"b":{"pid":0},"c":{"pid":"7"}})"),
                         Reply("GET", "/gamesession/1", 200, "{}")});
    RunOp(launch);
    // A launch is still queued, so the next run follows soon. With the queue empty the interval
    // grows to 5000000, enough for watching sessions.
    EXPECT_EQ(100000, m_handler->FindPolicy(launch.GetPolicyName())->m_interval);
    RunOp(launch);
    EXPECT_EQ(5000000, m_handler->FindPolicy(launch.GetPolicyName())->m_interval);
    RunOp(launch);
    ASSERT_EQ(1u, launch.GetSessions().size());
    EXPECT_EQ(4242, launch.GetSessions()[0]->processId);
    // The empty reply ends the last session, which closes the operation with the final status 0.
    RunOp(launch);
    ExpectScriptDone();
    EXPECT_EQ((Lines{"OperationStatus VLTQ 3 1", "OperationStatus VLTQ 3 1", "OperationStatus VLTQ 3 0"}),
              m_events.lines);
}

TEST_F(AgentOperations, UninstallOutcomes) {
    auto resource = Installed("VLTQ");
    auto& uninstall = Op<Agent::UninstallOperation>(resource, Agent::AGENT_OP_UNINSTALL);
    m_connection.Script({Reply("DELETE", "/game/VLTQ", 200, R"({"response_uri":"/uninstall/2"})"),
                         Reply("GET", "/uninstall/2", 200, R"({"uninstall_complete":false})"),
                         Reply("GET", "/uninstall/2", 200, R"({"uninstall_complete":true})")});
    RunOp(uninstall);
    RunOp(uninstall);
    RunOp(uninstall);
    ExpectScriptDone();
    EXPECT_EQ(Lines{"Removed VLTQ"}, m_events.lines);

    auto other = Installed("VLTR");
    auto& failing = Op<Agent::UninstallOperation>(other, Agent::AGENT_OP_UNINSTALL);
    // The agent does not know the product, so the uninstall fails with 2421 under the product's
    // uid and does not count as removed.
    m_connection.Script({Reply("DELETE", "/game/VLTR", 404)});
    m_events.lines.clear();
    RunOp(failing);
    EXPECT_EQ(Lines{"Error VLTR 2421"}, m_events.lines);
    RunOp(failing);  // failed: nothing more is sent until asked again
    ExpectScriptDone();

    auto unsafe = Installed("a/../agent");
    m_events.lines.clear();
    RunOp(Op<Agent::UninstallOperation>(unsafe, Agent::AGENT_OP_UNINSTALL));
    RunOp(Op<Agent::DeleteInstallResourceOperation>(unsafe, Agent::AGENT_OP_DELETE_INSTALL_RESOURCE));
    // With this uid no path can be built, so neither operation sends anything. The uninstall
    // reports the same 2421 as after a 404; the resource deletion raises no event.
    EXPECT_EQ(Lines{"Error a/../agent 2421"}, m_events.lines);
    ExpectScriptDone();

    m_connection.Script({Reply("DELETE", "/install/VLTQ", 404)});
    RunOp(Op<Agent::DeleteInstallResourceOperation>(resource, Agent::AGENT_OP_DELETE_INSTALL_RESOURCE));
    ExpectScriptDone();
}

TEST_F(AgentOperations, BackgroundDownloadResumesAfterAnError) {
    auto resource = Installed("VLTQ");
    auto& backfill = Op<Agent::BackfillOperation>(resource, Agent::AGENT_OP_BACKFILL);
    agent_test::Step start = Reply("POST", "/backfill", 200, R"({"response_uri":"/backfill/6"})");
    start.body = R"({"uid":"VLTQ","background_download": true})";
    m_connection.Script(
        {start, Reply("GET", "/backfill/6", 200, R"({"state":1001,"error":9,"paused":true})")});
    RunOp(backfill);
    // The start of a background download is told by the reply to the POST, before the first poll.
    EXPECT_EQ((Lines{"OperationStatus VLTQ 7 1", "BackgroundStarted VLTQ"}), m_events.lines);
    m_events.lines.clear();
    RunOp(backfill);
    EXPECT_EQ((Lines{"BackgroundProgress VLTQ", "Error VLTQ 9"}), m_events.lines);
    // Completing keeps the address at the agent. The next run can then resume the same download
    // there with paused false, instead of starting a second one through /backfill.
    backfill.Complete();
    agent_test::Step resume = Reply("POST", "/backfill/6", 200, "{}");
    resume.body = R"({"paused": false})";
    m_connection.Script(
        {resume, Reply("GET", "/backfill/6", 200, R"({"state":1009,"error":0,"paused":false})")});
    m_events.lines.clear();
    // This run posts the resume, the next one polls and finds state 1009, which ends the download.
    RunOp(backfill);
    RunOp(backfill);
    ExpectScriptDone();
    // Completing clears the previous code, so the finish itself resolves nothing.
    EXPECT_EQ((Lines{"Error VLTQ 9", "OperationStatus VLTQ 7 0", "BackgroundComplete VLTQ",
                     "BackgroundProgress VLTQ"}),
              m_events.lines);
}

TEST_F(AgentOperations, AgentUpdateAttachesToAgent) {
    auto update = Agent::MakeScoped<Agent::AgentUpdateOperation>();
    // This operation belongs to no product record, so the handler and the policy that a record
    // would supply are set up by hand.
    update->SetPolicyHandler(m_handler);
    m_handler->AddPolicy(
        update->GetPolicyName(),
        Agent::MakeScoped<Agent::Policy>(
            300000u, Agent::Scoped<Agent::BaseMessage>(new Agent::OperationMessage(update)), m_clock.now));
    EXPECT_EQ("veltrane_update_agent Update", update->GetPolicyName());
    m_connection.Script(
        {Reply("GET", "/agent", 200, R"({"state":1001})"), Reply("GET", "/agent", 200, R"({"state":1200})")});
    Run(update->GetPolicyName());
    Run(update->GetPolicyName());
    ExpectScriptDone();
    EXPECT_EQ(Agent::OPERATION_STATE_COMPLETE, update->GetState());
    // The 300000 given to the policy above, times 1000. After the operation completes, the policy
    // stands at this slow interval.
    EXPECT_EQ(300000000, m_handler->FindPolicy(update->GetPolicyName())->m_interval);
}

}  // namespace

namespace {

// Adds nothing to the driver fixture; it gives the tests below a suite of their own.
class AgentOperationsMore : public agent_test::DriverFixture {};

TEST_F(AgentOperationsMore, CancellingWhatNeverReachedTheAgentSendsNothing) {
    // Each of these kinds begins with a POST of its own, so a cancelled one that was run
    // carelessly could still start its work at the agent.
    const Agent::AgentOpType kinds[] = {Agent::AGENT_OP_INSTALL, Agent::AGENT_OP_BACKFILL,
                                        Agent::AGENT_OP_EXECUTE};
    for (const Agent::AgentOpType kind : kinds) {
        SCOPED_TRACE(kind);
        auto resource = m_products.Get("VLTQ" + std::to_string(kind));
        auto data = resource->GetGameData();
        auto server = Agent::Snapshot(*data->serverData);
        server->installed = true;  // so that each of them would have something to send
        data->serverData = server;
        auto op = resource->GetOperation(kind, true);
        ASSERT_TRUE(op->Abort());
        Run(op->GetPolicyName());
        // Without a poll path there is nothing at the agent to cancel. The operation completes on
        // its own side, so the cancel does not stay open.
        EXPECT_EQ(Lines{}, m_connection.sent);
        EXPECT_EQ(Agent::OPERATION_STATE_COMPLETE, op->GetState());
    }
    // Once it has an address at the agent, the cancel goes there.
    auto op = m_products.Get("VLTR")->GetOperation(Agent::AGENT_OP_INSTALL, true);
    // The one difference from the loop above: with an address the same Abort leads to a DELETE on
    // it.
    ASSERT_TRUE(op->SetPollPath("/install/3"));
    ASSERT_TRUE(op->Abort());
    m_connection.Script({Reply("DELETE", "/install/3", 200, "{}")});
    Run(op->GetPolicyName());
    EXPECT_EQ(0u, m_connection.Remaining());
}

TEST_F(AgentOperationsMore, EveryTwoHundredPollOfALaunchCounts) {
    // Any of these statuses has its body read, so both the session and its end are seen whichever
    // one the agent uses.
    for (const int32_t status : {200, 201, 204}) {
        SCOPED_TRACE(status);
        auto resource = m_products.Get("VLTQ" + std::to_string(status));
        auto& launch =
            dynamic_cast<Agent::ExecuteOperation&>(*resource->GetOperation(Agent::AGENT_OP_EXECUTE, true));
        launch.QueueLaunch({});
        m_connection.Script({Reply("POST", "/gamesession", 200, R"({"response_uri":"/gamesession/1"})"),
                             Reply("GET", "/gamesession/1", status, R"({"a":{"pid":4242}})"),
                             Reply("GET", "/gamesession/1", status, "{}")});
        Run(launch.GetPolicyName());
        Run(launch.GetPolicyName());
        // Stops the test here if the first poll was not read, since an empty list below would then
        // prove nothing.
        ASSERT_EQ(1u, launch.GetSessions().size());
        m_events.lines.clear();
        Run(launch.GetPolicyName());
        EXPECT_EQ(0u, m_connection.Remaining());
        EXPECT_TRUE(launch.GetSessions().empty());
        EXPECT_EQ(Agent::OPERATION_STATE_COMPLETE, launch.GetState());
        EXPECT_EQ(Lines{"OperationStatus VLTQ" + std::to_string(status) + " 3 0"}, m_events.lines);
    }
}

}  // namespace
