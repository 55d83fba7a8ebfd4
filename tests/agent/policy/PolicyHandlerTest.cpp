// Policy timetables: intervals, due collection, wait times, rescheduling and triggers, on a fake clock.
#include <gtest/gtest.h>

#include "agent/policy/PolicyHandler.h"
#include "agent/support/FakeAgent.h"

namespace {

// A message that is nothing but a name: it sets the inherited m_name directly, and Turn reads it
// back through GetName to tell which policies came due.
struct NamedMessage : Agent::BaseMessage {
    explicit NamedMessage(std::string text) { m_name = std::move(text); }
};

class AgentPolicyHandler : public ::testing::Test {
protected:
    AgentPolicyHandler() : m_handler(Agent::MakeScoped<Agent::PolicyHandler>(m_clock)) {}
    ~AgentPolicyHandler() override { m_handler->Clear(); }

    // The policy is handed back so that a test can look at m_start, m_interval and m_due after the
    // handler has changed them. A freshly added policy is due in the next Turn even if the clock
    // has not moved.
    Agent::Scoped<Agent::Policy> Add(const std::string& name, uint32_t ms) {
        auto policy =
            Agent::MakeScoped<Agent::Policy>(ms, Agent::MakeScoped<NamedMessage>(name), m_clock.now);
        m_handler->AddPolicy(name, policy);
        return policy;
    }
    // The names of the policies due now, marked as run and finished at the current time.
    std::vector<std::string> Turn() {
        std::vector<Agent::Scoped<Agent::Policy>> due;
        m_handler->CollectDuePolicies(due);
        std::vector<std::string> names;
        for (auto& policy : due) {
            names.push_back(policy->m_message->GetName());
            // The clock stands still between collecting and finishing, so the next interval counts
            // from exactly this time.
            m_handler->FinishRun(*policy);
        }
        return names;
    }
    using Names = std::vector<std::string>;

    agent_test::FakeClock m_clock;
    Agent::Scoped<Agent::PolicyHandler> m_handler;
};

TEST_F(AgentPolicyHandler, IntervalsAreAtLeast100MsAndMinusOneIsAboutFiftyDays) {
    EXPECT_EQ(100000, Agent::Policy::IntervalFromMilliseconds(50));
    EXPECT_EQ(300000000, Agent::Policy::IntervalFromMilliseconds(300000));
    // 4294967295 ms times 1000 no longer fits 32 bits, so the conversion has to multiply in 64
    // bits.
    EXPECT_EQ(4294967295000, Agent::Policy::IntervalFromMilliseconds(0xFFFFFFFFu));
}

TEST_F(AgentPolicyHandler, WaitTimeIsTheEarliestNextDueTime) {
    // With no policies at all, the wait is 100 ms.
    EXPECT_EQ(100u, m_handler->GetWaitTime());
    Add("a", 60000);
    Add("b", 500);
    EXPECT_EQ((Names{"a", "b"}), Turn());
    EXPECT_EQ(500u, m_handler->GetWaitTime());
    m_clock.AdvanceMs(200);
    EXPECT_EQ(Names{}, Turn());
    // 200 of b's 500 ms have passed, which leaves 300. The empty Turn before it must not restart
    // the interval.
    EXPECT_EQ(300u, m_handler->GetWaitTime());
    m_clock.AdvanceMs(300);
    EXPECT_EQ(Names{}, Turn());  // exactly one interval: not yet
    EXPECT_EQ(0u, m_handler->GetWaitTime());
    // Due means strictly more than one interval: at 500000 microseconds the wait is already 0 but
    // nothing is collected, and one microsecond later b is.
    m_clock.now += 1;
    EXPECT_EQ(Names{"b"}, Turn());
}

TEST_F(AgentPolicyHandler, MinusOneRunsOnceThenOnlyWhenTriggered) {
    Add("op", 0xFFFFFFFFu);
    EXPECT_EQ(Names{"op"}, Turn());
    EXPECT_EQ(4294967295u, m_handler->GetWaitTime());
    m_clock.AdvanceMs(86400000);
    EXPECT_EQ(Names{}, Turn());
    m_handler->Trigger("op");
    EXPECT_EQ(Names{"op"}, Turn());
    EXPECT_EQ(Names{}, Turn());
}

TEST_F(AgentPolicyHandler, MakeDueNearTheClockOriginGivesStartZero) {
    // A start moved back by the whole interval of 4294967295000 microseconds would be negative
    // here, so it is held at 0. The elapsed time is then only 5000, which is why m_due has to
    // carry the trigger.
    m_clock.now = 5000;
    auto policy = Add("op", 0xFFFFFFFFu);
    (void)Turn();
    m_handler->Trigger("op");
    EXPECT_EQ(0, policy->m_start);
    EXPECT_TRUE(policy->m_due);
}

TEST_F(AgentPolicyHandler, RescheduleShorterMakesAStalePolicyDue) {
    auto policy = Add("game data x", 60000);
    (void)Turn();
    m_clock.AdvanceMs(2000);
    // The last run is 2000 ms old, more than the new 500, so the policy is due without a trigger.
    m_handler->Reschedule("game data x", 500);
    EXPECT_EQ(500000, policy->m_interval);
    EXPECT_EQ(Names{"game data x"}, Turn());

    m_handler->Reschedule("game data x", 60000);
    (void)Turn();
    m_clock.AdvanceMs(200);
    // Rescheduling keeps the time of the last run: 200 ms of the new 500 are already used up, and
    // 300 remain.
    m_handler->Reschedule("game data x", 500);
    EXPECT_EQ(Names{}, Turn());
    EXPECT_EQ(300u, m_handler->GetWaitTime());

    m_handler->Reschedule("game data x", 50);
    EXPECT_EQ(100000, policy->m_interval);
    m_handler->Reschedule("unknown", 50);  // nothing to do
}

TEST_F(AgentPolicyHandler, StaleTriggerForGameListRefresh) {
    Add("games list policy", 300000);
    (void)Turn();
    m_clock.AdvanceMs(50);
    EXPECT_FALSE(m_handler->TriggerIfStale("games list policy", 100));
    EXPECT_EQ(Names{}, Turn());
    // The age is now 150 ms, above the limit of 100; at 50 ms the call returned false and left the
    // policy alone. Asking twice still gives a single run.
    m_clock.AdvanceMs(100);
    EXPECT_TRUE(m_handler->TriggerIfStale("games list policy", 100));
    EXPECT_TRUE(m_handler->TriggerIfStale("games list policy", 100));
    EXPECT_EQ(Names{"games list policy"}, Turn());
    EXPECT_EQ(Names{}, Turn());
    EXPECT_FALSE(m_handler->TriggerIfStale("no such policy", 100));
}

TEST_F(AgentPolicyHandler, ATriggerDuringItsOwnRunIsConsumed) {
    Add("op", 0xFFFFFFFFu);
    std::vector<Agent::Scoped<Agent::Policy>> due;
    m_handler->CollectDuePolicies(due);
    ASSERT_EQ(1u, due.size());
    m_handler->Trigger("op");  // raised while it runs
    // Finishing clears a trigger raised since the policy was collected, so the operation does not
    // run a second time.
    m_handler->FinishRun(*due[0]);
    EXPECT_EQ(Names{}, Turn());
}

TEST_F(AgentPolicyHandler, NamesMatchWithoutCaseAndReplace) {
    auto first = Add("games list policy", 300000);
    (void)Turn();
    auto second = Add("GAMES LIST POLICY", 300000);
    // The old spelling finds the new policy, and the Turn below yields one name only, so the first
    // policy is gone. The replacement is due at once, although the first had just run.
    EXPECT_EQ(second, m_handler->FindPolicy("games list policy"));
    EXPECT_EQ(Names{"GAMES LIST POLICY"}, Turn());
    EXPECT_FALSE(m_handler->FindPolicy("never added"));
}

}  // namespace
