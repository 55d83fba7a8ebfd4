// A policy handler, a product map and a message driver over a scripted agent, on a fake clock.
#pragma once

#include <gtest/gtest.h>

#include <atomic>

#include "agent/operation/ProductMap.h"
#include "agent/policy/MessageDriver.h"
#include "agent/policy/PolicyHandler.h"
#include "agent/support/FakeAgent.h"

namespace agent_test {

class DriverFixture : public ::testing::Test {
protected:
    DriverFixture()
        : handler(Agent::MakeScoped<Agent::PolicyHandler>(clock)),
          products(handler, disabled),
          driver(connection, events, *handler, tasks, stop) {}

    ~DriverFixture() override {
        // Messages hold their products and products hold the handler: break the cycle.
        handler->Clear();
        products.Clear();
    }

    // Runs one policy's message now, as a turn would.
    void Run(const std::string& policyName) {
        Agent::Scoped<Agent::Policy> policy = handler->FindPolicy(policyName);
        ASSERT_TRUE(policy) << policyName;
        driver.RunMessage(policy->m_message);
        handler->FinishRun(*policy);
        policy->m_message->Reset();
    }

    FakeClock clock;
    std::atomic<bool> disabled{false};
    std::atomic<bool> stop{false};
    Agent::Scoped<Agent::PolicyHandler> handler;
    Agent::ProductMap products;
    ScriptedConnection connection;
    RecordingEvents events;
    Agent::TaskQueue tasks;
    Agent::MessageDriver driver;
};

}  // namespace agent_test
