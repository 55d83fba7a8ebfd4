// The message driver against a scripted agent: the state table, HTTP statuses, agent errors, bounded
// recovery, unreachable agents, stops, turns and the product list.
#include <gtest/gtest.h>

#include <fstream>

#include "agent/message/GameListMessage.h"
#include "agent/message/SimpleMessage.h"
#include "agent/operation/OperationMessage.h"
#include "agent/support/DriverFixture.h"
#include "support/TempDir.h"

namespace {

using agent_test::Reply;
using agent_test::SendFails;
using Lines = std::vector<std::string>;

// Records which slots the driver called.
struct ProbeMessage : Agent::BaseMessage {
    std::string GetPath() override { return "/probe"; }
    void OnResponse(int32_t status, const json::Object& reply) override {
        // Logging the size lets a test tell a filled object from an empty one: {"a":1} gives
        // "OnResponse 200 1", while an empty body gives "OnResponse 200 0".
        calls.push_back("OnResponse " + std::to_string(status) + " " + std::to_string(reply.size()));
        // The base slot still runs after the log entry, so the probe observes the default handling
        // instead of replacing it.
        BaseMessage::OnResponse(status, reply);
    }
    void OnError(Agent::AgentEvents& events, const json::Object& reply) override {
        calls.push_back("OnError");
        BaseMessage::OnError(events, reply);
    }
    void OnNotFound() override {
        calls.push_back("OnNotFound");
        BaseMessage::OnNotFound();
    }
    // The answer is fixed and does not consult the base, so a 400 or 405 ends after its single
    // scripted request.
    bool CanRetry() override {
        calls.push_back("CanRetry");
        return false;
    }
    void OnFinished() override { calls.push_back("OnFinished"); }
    Lines calls;
};

class AgentMessageDriver : public agent_test::DriverFixture {
protected:
    // Runs a fresh probe against the given steps and returns a copy of its calls. Unused steps
    // fail the check here, so a script also fixes how many requests a run makes. Connection
    // counters and events live in the fixture and carry over between runs of one test.
    Lines RunProbe(std::vector<agent_test::Step> steps) {
        m_connection.Script(std::move(steps));
        m_probe = Agent::MakeScoped<ProbeMessage>();
        m_driver.RunMessage(m_probe);
        EXPECT_EQ(0u, m_connection.Remaining());
        return m_probe->calls;
    }
    Agent::Scoped<ProbeMessage> m_probe;
};

// The body stays the same, so the status alone picks the slot. 400 and 405 ask CanRetry and, once
// refused, raise an error event; 500 and 302 finish without any event.
TEST_F(AgentMessageDriver, StatusTable) {
    struct Case {
        int32_t status;
        Lines calls;
        Lines events;
    };
    const Case cases[] = {
        {200, {"OnResponse 200 1", "OnFinished"}, {}},
        {201, {"OnResponse 201 1", "OnFinished"}, {}},
        {299, {"OnResponse 299 1", "OnFinished"}, {}},
        {404, {"OnNotFound", "OnFinished"}, {}},
        {400, {"CanRetry", "OnFinished"}, {"Error agent 2300"}},
        {405, {"CanRetry", "OnFinished"}, {"Error agent 2300"}},
        {500, {"OnFinished"}, {}},
        {302, {"OnFinished"}, {}},
    };
    for (const Case& c : cases) {
        // Events outlive a run; without this the error from the 400 case would also show up in the
        // 405 comparison.
        m_events.lines.clear();
        EXPECT_EQ(c.calls, RunProbe({Reply("GET", "/probe", c.status, R"({"a":1})")})) << c.status;
        EXPECT_EQ(c.events, m_events.lines) << c.status;
    }
}

// Codes on both sides of each edge are tried: 2100 and 3003 divert a 200 reply to OnError, 2099
// and 3004 do not. 1 and 2 count as errors too, but 0 does not, nor does a number written as a
// string.
TEST_F(AgentMessageDriver, ErrorMemberCountsOnlyInTheAgentsRange) {
    const std::pair<const char*, const char*> cases[] = {
        {"2099", "OnResponse 200 1"},
        {"2100", "OnError"},
        {"3003", "OnError"},
        {"3004", "OnResponse 200 1"},
        {"1", "OnError"},
        {"2", "OnError"},
        {"0", "OnResponse 200 1"},
        {"\"2200\"", "OnResponse 200 1"},
    };
    for (const auto& [code, slot] : cases) {
        m_events.lines.clear();
        // The code is pasted in unquoted, which is why the string case brings its own quotes.
        const Lines calls = RunProbe({Reply("GET", "/probe", 200, std::string("{\"error\":") + code + "}")});
        EXPECT_EQ((Lines{slot, "OnFinished"}), calls) << code;
    }
    // The loop clears only the lines, so errors from its cases are still stored and would break
    // the count of one below.
    m_events.errors.clear();
    (void)RunProbe(
        {Reply("GET", "/probe", 200, R"({"error":2200,"error_details":{"filename":"a","n":1,"z":"b"}})")});
    ASSERT_EQ(1u, m_events.errors.size());
    const Agent::AgentErrorData& error = m_events.errors.back();
    EXPECT_EQ("__system__", error.target);
    EXPECT_EQ(2200, error.code);
    // Of the three detail members only filename survives; z is dropped even though it is a string
    // as well.
    EXPECT_EQ((std::map<std::string, std::string>{{"filename", "a"}}), error.details);
}

TEST_F(AgentMessageDriver, ABodyThatIsNoObjectFailsTheMessage) {
    // An array is valid JSON but not an object, so neither OnResponse nor OnError is called
    // despite the 200. An empty body, by contrast, passes as an object without members.
    EXPECT_EQ(Lines{"OnFinished"}, RunProbe({Reply("GET", "/probe", 200, "[1,2]")}));
    EXPECT_EQ((Lines{"OnResponse 200 0", "OnFinished"}), RunProbe({Reply("GET", "/probe", 200, "")}));
}

TEST_F(AgentMessageDriver, OneReconnectPerRunAfter401) {
    // The rebuilt request carries the new handshake's authorization, never the refused one.
    agent_test::Step refused = Reply("GET", "/probe", 401);
    refused.authorization = "auth-1";
    agent_test::Step accepted = Reply("GET", "/probe", 200, "{}");
    accepted.authorization = "auth-2";
    // The refused attempt reaches no slot of the message; only the reply to the second request is
    // logged.
    EXPECT_EQ((Lines{"OnResponse 200 0", "OnFinished"}), RunProbe({refused, accepted}));
    EXPECT_EQ(1, m_connection.clearCalls);
    EXPECT_EQ(2, m_connection.handshakes);
    // Only the clear count starts over. The session from the first run is kept, so this run opens
    // with auth-2 and reconnects with auth-3.
    m_connection.clearCalls = 0;
    refused.authorization = "auth-2";
    agent_test::Step again = Reply("GET", "/probe", 401);
    again.authorization = "auth-3";
    // A second 401 in the same run ends the message without a third request or an error event.
    EXPECT_EQ(Lines{"OnFinished"}, RunProbe({refused, again}));
    EXPECT_EQ(1, m_connection.clearCalls);
    EXPECT_EQ(Lines{}, m_events.lines);
}

TEST_F(AgentMessageDriver, FailedSendsToggleTheTransportABoundedNumberOfTimes) {
    EXPECT_EQ((Lines{"OnResponse 200 0", "OnFinished"}),
              RunProbe({SendFails(), Reply("GET", "/probe", 200)}));
    EXPECT_EQ(1, m_connection.toggles);
    EXPECT_EQ(1, m_connection.mode);
    EXPECT_EQ(1, m_connection.clearCalls);
    // The allowance is per run: the toggle spent above does not shorten this one. The first two
    // failures each switch the transport and the third ends the message.
    EXPECT_EQ(Lines{"OnFinished"}, RunProbe({SendFails(), SendFails(), SendFails()}));
    // The toggle counter runs on across both runs, hence the added 1.
    EXPECT_EQ(1 + Agent::MAX_TOGGLES_PER_RUN, m_connection.toggles);
    EXPECT_EQ(1, m_connection.mode);  // 1 -> 0 -> 1
}

// Code 1 means the agent path is empty or names nothing; code 2 means something exists there, be
// it a file or a directory.
TEST_F(AgentMessageDriver, UnreachableAgentBecomesAnErrorEvent) {
    testing_support::TempDir dir;
    const std::string present = dir / "Agent.exe";
    // The temporary stream closes at the end of this statement, so the file exists before the
    // cases run.
    std::ofstream(present) << "x";
    const std::pair<std::string, int> cases[] = {
        {"", 1}, {dir / "missing/Agent.exe", 1}, {present, 2}, {dir.path().string(), 2}};
    for (const auto& [path, code] : cases) {
        m_events.errors.clear();
        m_connection.unreachable = true;
        m_connection.agentPath = path;
        // No slot is called here, not even OnFinished; the event is the only sign of the failure.
        EXPECT_EQ(Lines{}, RunProbe({}));
        ASSERT_EQ(1u, m_events.errors.size());
        EXPECT_EQ("agent", m_events.errors[0].target);
        EXPECT_EQ(code, m_events.errors[0].code) << path;
        EXPECT_EQ(path, m_events.errors[0].details.at("filename"));
    }
}

TEST_F(AgentMessageDriver, StopEndsARunAtTheNextStepAndTheThreadAtOnce) {
    struct StoppingMessage : ProbeMessage {
        std::atomic<bool>* stop = nullptr;
        void Prepare() override {
            // The stop is raised from inside a step. That step still completes and moves the state
            // to build, but the driver goes no further and nothing is sent.
            stop->store(true);
            BaseMessage::Prepare();
        }
    };
    auto message = Agent::MakeScoped<StoppingMessage>();
    message->stop = &m_stop;
    m_driver.RunMessage(message);
    EXPECT_TRUE(m_connection.sent.empty());
    EXPECT_EQ(Agent::MESSAGE_STATE_BUILD, message->GetState());

    // The flag is still set from the first half and would end the loop before it reached three
    // waits.
    m_stop = false;
    int turns = 0;
    m_clock.onWait = [&] {
        if (++turns == 3) m_stop = true;
    };
    // The loop runs on the test's own thread, so it returns only because the third wait sets the
    // flag.
    m_driver.RunPolicyThread();
    EXPECT_EQ(3, turns);
}

TEST_F(AgentMessageDriver, ATurnRunsClosuresFirstThenDuePoliciesEarliestFirst) {
    struct Rearm : Agent::SimpleMessage {
        using SimpleMessage::SimpleMessage;
        // Going back to the prepare state lets a policy run the same message again, as /fast does
        // in the second turn.
        void Reset() override { m_state = Agent::MESSAGE_STATE_PREPARE; }
    };
    auto rearm = [&](const std::string& path) {
        // The path is captured by value because the callback runs after this lambda has returned.
        return Agent::Scoped<Agent::BaseMessage>(new Rearm(
            path, "GET", "", [this, path](int32_t r) { m_events.Log(path + " " + std::to_string(r)); }));
    };
    m_handler->AddPolicy("slow", Agent::MakeScoped<Agent::Policy>(60000u, rearm("/slow"), m_clock.now));
    m_handler->AddPolicy("fast", Agent::MakeScoped<Agent::Policy>(500u, rearm("/fast"), m_clock.now));
    m_connection.Script({Reply("GET", "/fast", 200), Reply("GET", "/slow", 200)});
    // Pushed after both policies were added, yet expected first in the log.
    m_tasks.Push([this] { m_events.Log("closure"); });
    m_driver.RunTurn();
    EXPECT_EQ((Lines{"closure", "/fast 0", "/slow 0"}), m_events.lines);

    // A new -1 operation policy runs after a due short-interval one.
    m_events.lines.clear();
    // 600 ms passes the 500 ms interval of fast but not the 60000 ms of slow, so /slow is missing
    // from the next script.
    m_clock.AdvanceMs(600);
    m_handler->AddPolicy("op", Agent::MakeScoped<Agent::Policy>(0xFFFFFFFFu, rearm("/op"), m_clock.now));
    m_connection.Script({Reply("GET", "/fast", 200), Reply("GET", "/op", 200)});
    m_driver.RunTurn();
    EXPECT_EQ((Lines{"/fast 0", "/op 0"}), m_events.lines);
}

TEST_F(AgentMessageDriver, SimpleMessageReportsItsResult) {
    std::vector<int32_t> results;
    // Each step gets a new message, since a finished one cannot be run again through Reset.
    auto run = [&](agent_test::Step step) {
        m_connection.Script({step});
        auto message = Agent::Scoped<Agent::BaseMessage>(
            new Agent::SimpleMessage("/agent", "POST", "{}", [&](int32_t r) { results.push_back(r); }));
        m_driver.RunMessage(message);
        message->Reset();
        EXPECT_TRUE(message->IsDone());  // a simple message stays done
    };
    run(Reply("POST", "/agent", 404));
    run(Reply("POST", "/agent", 200, "{}"));
    run(Reply("POST", "/agent", 200, R"({"error":2250})"));
    run(Reply("POST", "/agent", 503));
    // 404 and 503 both report 2400, a plain 200 reports 0, and an agent error passes its own code
    // through. Only the last of these raises an event.
    EXPECT_EQ((std::vector<int32_t>{2400, 0, 2250, 2400}), results);
    EXPECT_EQ(Lines{"Error __system__ 2250"}, m_events.lines);
}

TEST_F(AgentMessageDriver, ProductListKeepsOrderSkipsClientAndNeedsALink) {
    Agent::Scoped<Agent::BaseMessage> list(new Agent::GameListMessage(m_products));
    // Besides client, entries are dropped for a missing link, a link that is a full URL and a link
    // that is not a string. Sorting by byte value would put VLTQ before quillmarch, so the
    // expected line proves that document order is kept.
    m_connection.Script({Reply("GET", "/game", 200,
                               R"({"client":{"link":"/game/client"},"quillmarch":{"link":"/game/quillmarch"},
                                 "VLTQ":{"link":"/game/VLTQ-2"},"nolink":{},"remote":{"link":"http://vltq.test/x"},
                                 "numeric":{"link":3}})")});
    m_driver.RunMessage(list);
    EXPECT_EQ(Lines{"GameList quillmarch VLTQ"}, m_events.lines);
    // Lookup ignores case. The assertion also guards the dereference that follows.
    ASSERT_TRUE(m_products.Find("vltq"));
    // The link is taken from the reply and not built from the product name, which the -2 suffix
    // makes visible.
    EXPECT_EQ("/game/VLTQ-2", m_products.Find("VLTQ")->GetLink());
    EXPECT_FALSE(m_products.Find("client"));
    EXPECT_FALSE(m_products.Find("nolink"));
}

}  // namespace
