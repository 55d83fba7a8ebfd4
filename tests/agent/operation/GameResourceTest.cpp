// Product records and operations under the driver: retries over an operation's life, bounded restarts,
// failures reported, the agent's operation list, product state and disabled records.
#include <gtest/gtest.h>

#include "agent/operation/OperationMessage.h"
#include "agent/operation/ProductOperations.h"
#include "agent/support/DriverFixture.h"

namespace {

using agent_test::Reply;
using Lines = std::vector<std::string>;

// Drives product records and their operations against a scripted agent. A test gets a record
// through Product, scripts the requests it expects together with their replies, and runs one
// policy by name. It then compares the recorded event lines and the operation's state. Remaining()
// at zero shows that the scripted requests were really made. Retry counts belong to the operation
// or product message and outlast a run, so the order of runs within a test matters.
class AgentGameResource : public agent_test::DriverFixture {
protected:
    Agent::Scoped<Agent::GameResource> Product(const std::string& uid) { return m_products.Get(uid); }
};

TEST_F(AgentGameResource, NewProductGetsItsVersionOperationAndStatePolicy) {
    auto resource = Product("VLTQ");
    EXPECT_EQ("/game/VLTQ", resource->GetLink());
    ASSERT_TRUE(resource->FindOperation(Agent::AGENT_OP_VERSION));
    auto state = m_handler->FindPolicy("game data VLTQ");
    ASSERT_TRUE(state);
    // The state policy comes round sixty times as often as the version check, whose interval below
    // is 3600000000.
    EXPECT_EQ(60000000, state->m_interval);
    auto version = m_handler->FindPolicy("VLTQ Version");
    ASSERT_TRUE(version);
    EXPECT_EQ(3600000000, version->m_interval);
    // The version check is due as soon as the record exists and does not wait out its long first
    // interval.
    EXPECT_TRUE(version->m_due);
    EXPECT_EQ(Product("vltq"), resource);  // one record whatever the case
}

TEST_F(AgentGameResource, DisabledProductHasNoPoliciesAndIgnoresOperationLists) {
    // Must be set before the record is first asked for, because that is when its operations and
    // policies would be made.
    m_disabled = true;
    auto resource = Product("VLTQ");
    EXPECT_FALSE(m_handler->FindPolicy("game data VLTQ"));
    EXPECT_FALSE(resource->FindOperation(Agent::AGENT_OP_VERSION));
    Agent::ServerDataValues fresh;
    fresh.installed = true;
    // The list is refused as a whole: no install operation appears, and installed in the fresh
    // values does not reach the record.
    EXPECT_FALSE(resource->ApplyOperationsList({{"install", "/install/1"}}, fresh));
    EXPECT_FALSE(resource->FindOperation(Agent::AGENT_OP_INSTALL));
    EXPECT_FALSE(resource->GetGameData()->serverData->installed);
}

TEST_F(AgentGameResource, UnsafeUidIsNeverPutIntoAPath) {
    auto resource = Product("../agent");
    // The slash and the two dots rule this uid out of a path, so the link stays empty. Running the
    // state policy then has nothing to ask for and sends nothing.
    EXPECT_EQ("", resource->GetLink());
    Run("game data ../agent");
    EXPECT_TRUE(m_connection.sent.empty());
}

TEST_F(AgentGameResource, ShortcutBodyEscapesUidAndTitle) {
    auto resource = Product("VLTQ\"x");
    auto shortcut = resource->GetOperation(Agent::AGENT_OP_CREATE_SHORTCUT, true);
    // The title belongs to this kind alone, hence the cast. On a reference it throws if the
    // operation is of another type, so a mismatch cannot go unnoticed.
    dynamic_cast<Agent::CreateShortcutOperation&>(*shortcut).SetTitle("Title \\ \"1\"");
    agent_test::Step step = Reply("POST", "/createshortcut", 200, "{}");
    // The raw string shows the body as sent, with every quote and backslash of the uid and title
    // escaped. The spaces around the colons are part of the expected text.
    step.body = R"({"uid" : "VLTQ\"x","title" : "Title \\ \"1\""})";
    m_connection.Script({step});
    Run(shortcut->GetPolicyName());
    EXPECT_EQ(0u, m_connection.Remaining());
}

TEST_F(AgentGameResource, TwoRetriesOverAnOperationsWholeLife) {
    auto op = Product("VLTQ")->GetOperation(Agent::AGENT_OP_CREATE_SHORTCUT, true);
    const std::string policy = op->GetPolicyName();
    // The first run spends one retry on the 400, the second run spends the other on the 405.
    // Success in between gives none back, so the 400 in the third run is final: error 2300, and
    // the operation completes.
    m_connection.Script({Reply("POST", "/createshortcut", 400), Reply("POST", "/createshortcut", 200, "{}")});
    Run(policy);
    m_connection.Script({Reply("POST", "/createshortcut", 405), Reply("POST", "/createshortcut", 200, "{}")});
    Run(policy);
    EXPECT_TRUE(m_events.errors.empty());
    m_connection.Script({Reply("POST", "/createshortcut", 400)});
    Run(policy);
    EXPECT_EQ(0u, m_connection.Remaining());
    EXPECT_EQ(Lines{"Error agent 2300"}, m_events.lines);
    EXPECT_EQ(Agent::OPERATION_STATE_COMPLETE, op->GetState());
}

TEST_F(AgentGameResource, RepeatedNotFoundRestartsOnceThenEndsTheRunQuietly) {
    auto op = Product("VLTQ")->GetOperation(Agent::AGENT_OP_CREATE_SHORTCUT, true);
    // The first 404 restarts the operation, which sends its request again within the same run. The
    // second ends the run without an event, and the operation is back at its start, ready to be
    // asked again.
    m_connection.Script({Reply("POST", "/createshortcut", 404), Reply("POST", "/createshortcut", 404)});
    Run(op->GetPolicyName());
    EXPECT_EQ(0u, m_connection.Remaining());
    EXPECT_EQ(Lines{}, m_events.lines);
    EXPECT_EQ(Agent::OPERATION_STATE_START, op->GetState());
}

// A status the driver does not handle, or a body that is no object, ends the run without an event; the
// operation is sent again when asked again.
TEST_F(AgentGameResource, FailedOperationRequestsEndTheRunQuietly) {
    const std::pair<agent_test::Step, std::string> cases[] = {
        {Reply("POST", "/createshortcut", 500), "500"},
        {Reply("POST", "/createshortcut", 200, "not json"), "200"},
        {Reply("POST", "/createshortcut", 302), "302"},
    };
    for (const auto& [step, status] : cases) {
        SCOPED_TRACE(status);
        m_events.lines.clear();
        // The status is part of the uid (P500, P200, P302), so each case has a new operation with
        // its retries unspent.
        auto op = Product("P" + status)->GetOperation(Agent::AGENT_OP_CREATE_SHORTCUT, true);
        m_connection.Script({step});
        Run(op->GetPolicyName());
        EXPECT_EQ(0u, m_connection.Remaining());
        EXPECT_EQ(Lines{}, m_events.lines);
        EXPECT_EQ(Agent::OPERATION_STATE_START, op->GetState());
        // The run left the operation at its start, so making the policy due is enough to have the
        // same request sent again.
        op->TriggerPolicy();
        m_connection.Script({Reply("POST", "/createshortcut", 200, "{}")});
        Run(op->GetPolicyName());
        EXPECT_EQ(0u, m_connection.Remaining());
    }
}

TEST_F(AgentGameResource, OperationErrorEventCarriesDetailsAndTrimmedMessage) {
    auto op = Product("VLTQ")->GetOperation(Agent::AGENT_OP_CREATE_SHORTCUT, true);
    m_connection.Script(
        {Reply("POST", "/createshortcut", 200,
               R"({"error":2600,"error_message":"  disk full \n","error_details":{"drive":"/opt"}})")});
    Run(op->GetPolicyName());
    ASSERT_EQ(1u, m_events.errors.size());
    const Agent::AgentErrorData& e = m_events.errors[0];
    EXPECT_EQ("VLTQ", e.target);
    EXPECT_EQ(2600, e.code);
    // The message is stored among the details, next to the members of error_details, with the
    // blanks and the line break around it removed.
    EXPECT_EQ("disk full", e.details.at("error_message"));
    EXPECT_EQ("/opt", e.details.at("drive"));
    EXPECT_EQ(Agent::OPERATION_STATE_COMPLETE, op->GetState());
}

TEST_F(AgentGameResource, CancelSendsDeleteToThePollPathAndCompletes) {
    auto op = Product("VLTQ")->GetOperation(Agent::AGENT_OP_INSTALL, true);
    // Without an address at the agent there would be nothing to delete. The DELETE below goes to
    // exactly this path.
    ASSERT_TRUE(op->SetPollPath("/install/9"));
    EXPECT_TRUE(op->Abort());
    m_connection.Script({Reply("DELETE", "/install/9", 200, "{}")});
    Run(op->GetPolicyName());
    EXPECT_EQ(Agent::OPERATION_STATE_COMPLETE, op->GetState());
    EXPECT_TRUE(op->IsAborted());
    EXPECT_FALSE(op->Cancel());  // complete operations are left alone
}

TEST_F(AgentGameResource, CancelOperationsAndBackgroundDownloadsPickTheirKinds) {
    auto resource = Product("VLTQ");
    auto install = resource->GetOperation(Agent::AGENT_OP_INSTALL, true);
    auto reg = resource->GetOperation(Agent::AGENT_OP_REGISTER, true);
    auto backfill = resource->GetOperation(Agent::AGENT_OP_BACKFILL, true);
    auto launch = resource->GetOperation(Agent::AGENT_OP_EXECUTE, true);
    // The kind passed in is the operation that wants to go ahead. A version check leaves the
    // background download alone, while a launch cancels it.
    resource->CancelBackgroundDownloads(Agent::AGENT_OP_VERSION);
    EXPECT_EQ(Agent::OPERATION_STATE_START, backfill->GetState());
    resource->CancelBackgroundDownloads(Agent::AGENT_OP_EXECUTE);
    EXPECT_EQ(Agent::OPERATION_STATE_CANCEL, backfill->GetState());
    resource->CancelOperations();
    EXPECT_EQ(Agent::OPERATION_STATE_CANCEL, install->GetState());
    EXPECT_EQ(Agent::OPERATION_STATE_CANCEL, reg->GetState());
    // Install and register are cancelled, but a launch is not among the kinds that
    // CancelOperations stops.
    EXPECT_EQ(Agent::OPERATION_STATE_START, launch->GetState());
}

TEST_F(AgentGameResource, ProductStateAndTheAgentsOperationList) {
    auto resource = Product("VLTQ");
    m_connection.Script(
        {Reply("GET", "/game/VLTQ", 200,
               R"({"current_version":"2.0.0.1","update_method":"client update","playable":true,
                                 "operations":[{"install":"/install/77"},{"repair":"/repair/1"},{"Install":"/x"}]})")});
    Run("game data VLTQ");
    EXPECT_EQ((Lines{"DataChanged VLTQ", "Known VLTQ"}), m_events.lines);
    auto install = resource->FindOperation(Agent::AGENT_OP_INSTALL);
    ASSERT_TRUE(install);
    // An operation the agent already runs is attached to: it takes its poll path from the list and
    // starts by polling instead of posting a new request.
    EXPECT_EQ(Agent::OPERATION_STATE_ATTACH, install->GetState());
    EXPECT_EQ("/install/77", install->GetPollPath());
    Agent::Scoped<Agent::ServerData> data = resource->GetGameData()->serverData;
    // The reply has no member for this. The agent's answering for the product at all is what marks
    // it installed.
    EXPECT_TRUE(data->installed);
    EXPECT_TRUE(data->stateKnown);
    EXPECT_EQ("2.0.0.1", data->currentVersion);
    // The unknown names share one ignored operation that never sends.
    auto ignored = resource->FindOperation(Agent::AGENT_OP_REPAIR);
    ASSERT_TRUE(ignored);
    EXPECT_EQ(ignored, resource->FindOperation(Agent::AGENT_OP_UNKNOWN));
    EXPECT_EQ(Agent::OPERATION_STATE_COMPLETE, ignored->GetState());
    Run("VLTQ Ignored");

    // The attached operation follows the agent's URI.
    m_connection.Script({Reply("GET", "/install/77", 200, "{}")});
    Run(install->GetPolicyName());
    EXPECT_EQ(0u, m_connection.Remaining());

    // Unchanged state: no events; a playable change raises DataChanged and Playable.
    m_events.lines.clear();
    m_connection.Script(
        {Reply("GET", "/game/VLTQ", 200,
               R"({"current_version":"2.0.0.1","update_method":"client update","playable":true,
                                 "operations":[{"install":"/install/77"}]})")});
    Run("game data VLTQ");
    EXPECT_EQ(Lines{}, m_events.lines);
}

TEST_F(AgentGameResource, RemovedOnceWhenTheAgentForgetsAnInstalledProduct) {
    Product("VLTQ");
    m_connection.Script({Reply("GET", "/game/VLTQ", 200, "{}"), Reply("GET", "/game/VLTQ", 404),
                         Reply("GET", "/game/VLTQ", 404)});
    Run("game data VLTQ");
    Run("game data VLTQ");
    Run("game data VLTQ");
    // The empty 200 reply makes the product known and installed. The first 404 turns that into
    // Removed. The second finds it no longer installed and raises nothing.
    EXPECT_EQ((Lines{"DataChanged VLTQ", "Known VLTQ", "Removed VLTQ"}), m_events.lines);
    EXPECT_FALSE(m_products.Find("VLTQ")->GetGameData()->serverData->installed);
    // Not installed is a known state too, so the flag stays set after the removal.
    EXPECT_TRUE(m_products.Find("VLTQ")->GetGameData()->serverData->stateKnown);
}

TEST_F(AgentGameResource, ProductMessageRetriesOnceInItsLife) {
    Product("VLTQ");
    // One retry, where an operation has two. The first run uses it up and fails on the second 400.
    // In the next run a single 400 is enough for the error.
    m_connection.Script({Reply("GET", "/game/VLTQ", 400), Reply("GET", "/game/VLTQ", 400)});
    Run("game data VLTQ");
    EXPECT_EQ(Lines{"Error agent 2300"}, m_events.lines);
    m_connection.Script({Reply("GET", "/game/VLTQ", 400)});
    Run("game data VLTQ");
    EXPECT_EQ((Lines{"Error agent 2300", "Error agent 2300"}), m_events.lines);
}

TEST_F(AgentGameResource, UnreachableAgentCompletesTheOperationAndNotifies) {
    auto op = Product("VLTQ")->GetOperation(Agent::AGENT_OP_CREATE_SHORTCUT, true);
    m_connection.unreachable = true;
    Run(op->GetPolicyName());
    // No connection at all is final for the operation, unlike a 500, which leaves it at its start
    // and raises no event.
    EXPECT_EQ(Lines{"Error agent 1"}, m_events.lines);
    EXPECT_EQ(Agent::OPERATION_STATE_COMPLETE, op->GetState());
}

}  // namespace
