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
        : m_handler(Agent::MakeScoped<Agent::PolicyHandler>(m_clock)),
          m_products(m_handler, m_disabled),
          m_driver(m_connection, m_events, *m_handler, m_tasks, m_stop) {}

    ~DriverFixture() override {
        // Messages hold their products and products hold the handler: break the cycle.
        m_handler->Clear();
        m_products.Clear();
    }

    // Runs one policy's message now, as a turn would.
    void Run(const std::string& policyName) {
        Agent::Scoped<Agent::Policy> policy = m_handler->FindPolicy(policyName);
        ASSERT_TRUE(policy) << policyName;
        m_driver.RunMessage(policy->m_message);
        m_handler->FinishRun(*policy);
        policy->m_message->Reset();
    }

    FakeClock m_clock;
    std::atomic<bool> m_disabled{false};
    std::atomic<bool> m_stop{false};
    Agent::Scoped<Agent::PolicyHandler> m_handler;
    Agent::ProductMap m_products;
    ScriptedConnection m_connection;
    RecordingEvents m_events;
    Agent::TaskQueue m_tasks;
    Agent::MessageDriver m_driver;
};

}  // namespace agent_test
