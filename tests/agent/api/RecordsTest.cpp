// Record defaults, the counted pointer, snapshots and the listener list.
#include <gtest/gtest.h>

#include "agent/api/AgentManager.h"
#include "agent/api/Records.h"
#include "agent/operation/Operation.h"

namespace {

// Checks the agent's record types and small helpers through their public behaviour: default
// values, reference counts, snapshot copies, listener notification, operation names and error code
// ranges. The tests share no state; two small structs defined between them count callbacks and
// expose the size of the listener list.
TEST(AgentRecords, NewRecordsHaveTheirDefaults) {
    Agent::AgentErrorData error;
    EXPECT_EQ("__system__", error.target);
    EXPECT_EQ(0, error.code);
    EXPECT_TRUE(error.productInstalled);

    Agent::ServerData server;
    EXPECT_FALSE(server.installed);
    EXPECT_FALSE(server.stateKnown);
    EXPECT_EQ(2, server.updateMethod);
    EXPECT_EQ("0.0.0.0", server.localVersion);
    EXPECT_EQ("0.0.0.0", server.currentVersion);

    Agent::LocalRequestInfo answers;
    EXPECT_EQ(0, answers.installSource);
    EXPECT_FALSE(answers.eula);
    EXPECT_TRUE(answers.languages.empty());

    Agent::GameData data("VLTQMTBTS");
    EXPECT_EQ("game data VLTQMTBTS", data.name);
    // Asserted rather than expected: a game data record must come with both sub-records already
    // allocated, as the snapshot test dereferences them without checking.
    ASSERT_TRUE(data.serverData);
    ASSERT_TRUE(data.localRequest);
}

TEST(AgentRecords, ScopedCountsReferences) {
    auto progress = Agent::MakeScoped<Agent::InstallProgressInfo>();
    EXPECT_EQ(1, progress->RefCount());
    {
        Agent::Scoped<Agent::InstallProgressInfo> copy = progress;
        EXPECT_EQ(2, progress->RefCount());
    }
    EXPECT_EQ(1, progress->RefCount());
    // A move hands over the one reference, so the source becomes empty and the count stays at 1.
    Agent::Scoped<Agent::InstallProgressInfo> moved = std::move(progress);
    EXPECT_FALSE(progress);
    EXPECT_EQ(1, moved->RefCount());
}

TEST(AgentRecords, SnapshotsAreIndependentOfTheLiveRecord) {
    Agent::GameData live("VLTQMTBTS");
    live.serverData->currentVersion = "1.2.3.4";
    live.localRequest->languages = {"enUS"};
    Agent::Scoped<Agent::GameData> copy = Agent::Snapshot(live);
    // One field is replaced and one list grown after the snapshot, so a copy that shared either
    // sub-record would show the change.
    live.serverData->currentVersion = "9.9.9.9";
    live.localRequest->languages.push_back("deDE");
    EXPECT_EQ("game data VLTQMTBTS", copy->name);
    EXPECT_EQ("1.2.3.4", copy->serverData->currentVersion);
    EXPECT_EQ(std::vector<std::string>{"enUS"}, copy->localRequest->languages);
    EXPECT_NE(live.serverData.get(), copy->serverData.get());
}

struct CountingListener : Agent::AgentListener {
    int removed = 0;
    void OnGameRemoved(const std::string&) override { ++removed; }
};

// Derives from the registry only to reach its listener list, which the test needs for counting
// entries.
struct Registry : Agent::ListenerRegistry {
    size_t Count() const { return m_listeners.size(); }
};

// With a, b and a registered, one event reaches a twice and b once. Removing a drops both its
// entries, so the count falls from 3 to 1 and the second event raises only b.
TEST(AgentListenerRegistry, DuplicatesGetEveryEventAndRemovalTakesAll) {
    Registry registry;
    CountingListener a, b;
    registry.AddListener(&a);
    registry.AddListener(&b);
    registry.AddListener(&a);
    registry.Notify([](Agent::AgentListener& l) { l.OnGameRemoved("x"); });
    EXPECT_EQ(2, a.removed);
    EXPECT_EQ(1, b.removed);
    registry.RemoveListener(&a);
    EXPECT_EQ(1u, registry.Count());
    registry.Notify([](Agent::AgentListener& l) { l.OnGameRemoved("x"); });
    EXPECT_EQ(2, a.removed);
    EXPECT_EQ(2, b.removed);
}

// Both "install" and "update" map to the install kind. Matching is case-sensitive, so "Install" is
// unknown, as are unlisted and empty names.
TEST(AgentOperationNames, MapExactlyToKinds) {
    const std::pair<const char*, Agent::AgentOpType> cases[] = {
        {"install", Agent::AGENT_OP_INSTALL},
        {"update", Agent::AGENT_OP_INSTALL},
        {"version", Agent::AGENT_OP_VERSION},
        {"gamesession", Agent::AGENT_OP_EXECUTE},
        {"repair", Agent::AGENT_OP_REPAIR},
        {"uninstall", Agent::AGENT_OP_UNINSTALL},
        {"delinstallres", Agent::AGENT_OP_DELETE_INSTALL_RESOURCE},
        {"backfill", Agent::AGENT_OP_BACKFILL},
        {"move", Agent::AGENT_OP_MOVE},
        {"modify", Agent::AGENT_OP_MODIFY},
        {"createshortcut", Agent::AGENT_OP_CREATE_SHORTCUT},
        {"Install", Agent::AGENT_OP_UNKNOWN},
        {"register", Agent::AGENT_OP_UNKNOWN},
        {"", Agent::AGENT_OP_UNKNOWN},
    };
    for (const auto& [name, kind] : cases) EXPECT_EQ(kind, Agent::OperationTypeFromName(name)) << name;
}

// The codes sit on the edges of the accepted ranges: 1 and 2 pass but 0 and 3 do not, and 2100 and
// 3003 pass but 2099 and 3004 do not.
TEST(AgentErrorCodes, OnlyTheAgentsFailureRangeIsAnError) {
    for (int code : {1, 2, 2100, 2500, 3003}) EXPECT_TRUE(Agent::IsAgentErrorCode(code)) << code;
    for (int code : {0, 3, 2099, 3004, -1}) EXPECT_FALSE(Agent::IsAgentErrorCode(code)) << code;
}

}  // namespace
