// Policy map, due collection and rescheduling.
#include "agent/policy/PolicyHandler.h"

#include "foundation/hash/Hash.h"
#include "foundation/lock/Lock.h"
#include "foundation/time/Time.h"

namespace Agent {
namespace {

// Keeps the policies in a map ordered by name hash and tells the policy thread which are due and
// how long it may sleep. CollectDuePolicies marks a policy as running and FinishRun has to follow,
// since a running policy is not collected again. Other threads add, trigger or reschedule policies
// under m_lock and set m_event to cut the sleep short. SystemClock supplies the real time and
// sleep behind the replaceable PolicyClock.
class SystemClock final : public PolicyClock {
public:
    int64_t NowMicroseconds() override { return Veltrane::Time::GetMicroseconds(); }
    bool Wait(Veltrane::Lock::Event& event, uint32_t timeoutMs) override {
        return Veltrane::Lock::WaitEvent(&event, timeoutMs);
    }
};

}  // namespace

PolicyClock& SystemPolicyClock() {
    static SystemClock clock;
    return clock;
}

HashedName::HashedName(std::string text)
    : hash(static_cast<int64_t>(Veltrane::Hash::Fnv1a64NoCase(text.data(), text.size()))),
      name(std::move(text)) {}

PolicyHandler::PolicyHandler(PolicyClock& clock) : m_clock(clock) {}

PolicyHandler::~PolicyHandler() = default;

void PolicyHandler::AddPolicy(const std::string& name, Scoped<Policy> policy) {
    Scoped<Policy> old;
    {
        Veltrane::Lock::ScopedLock lock(m_lock);
        Scoped<Policy>& slot = m_policies[HashedName(name)];
        // The replaced policy is released when the function returns, after m_lock is free, so
        // destroying it and its message does not happen under the lock.
        old = slot;
        slot = std::move(policy);
    }
    m_event.Set();
}

Scoped<Policy> PolicyHandler::FindPolicy(const std::string& name) {
    Veltrane::Lock::ScopedLock lock(m_lock);
    // Looking up an unknown name inserts a null entry, which is why the other methods test the
    // pointer they find.
    return m_policies[HashedName(name)];
}

void PolicyHandler::Trigger(const std::string& name) {
    {
        Veltrane::Lock::ScopedLock lock(m_lock);
        Scoped<Policy>& policy = m_policies[HashedName(name)];
        if (!policy) return;
        policy->MakeDue(m_clock.NowMicroseconds());
    }
    m_event.Set();
}

bool PolicyHandler::TriggerIfStale(const std::string& name, uint32_t ms) {
    {
        Veltrane::Lock::ScopedLock lock(m_lock);
        Scoped<Policy>& policy = m_policies[HashedName(name)];
        // The result is turned round: Policy returns true when nothing was needed, this method
        // returns true when the policy was made due.
        if (!policy || policy->TriggerIfStale(ms, m_clock.NowMicroseconds())) return false;
    }
    m_event.Set();
    return true;
}

void PolicyHandler::Reschedule(const std::string& name, uint32_t ms) {
    bool wake = false;
    {
        Veltrane::Lock::ScopedLock lock(m_lock);
        Scoped<Policy>& policy = m_policies[HashedName(name)];
        if (!policy) return;
        if (ms < 100) ms = 100;
        const int64_t interval = Policy::IntervalFromMilliseconds(ms);
        // The old interval is needed for the comparison and inside MakeDue, so the new one is
        // stored afterwards. For a running policy only the interval changes, and FinishRun then
        // counts it from the end of the run.
        if (interval < policy->m_interval) policy->TriggerIfStale(ms, m_clock.NowMicroseconds());
        policy->m_interval = interval;
        // Wakes the thread only if it could oversleep: with a wait of 60,000 ms, a new interval of
        // 500 ms does.
        wake = static_cast<uint64_t>(interval) < static_cast<uint64_t>(m_waitTime) * 1000u;
    }
    if (wake) m_event.Set();
}

void PolicyHandler::CollectDuePolicies(std::vector<Scoped<Policy>>& out) {
    Veltrane::Lock::ScopedLock lock(m_lock);
    uint32_t wait = Veltrane::Lock::INFINITE;
    const int64_t now = m_clock.NowMicroseconds();
    for (auto& [name, policy] : m_policies) {
        if (!policy) continue;
        const uint64_t interval = static_cast<uint64_t>(policy->m_interval);
        const uint64_t elapsed = static_cast<uint64_t>(now - policy->m_start);
        uint64_t contribution = interval / 1000u;
        if (!policy->m_running && (policy->m_due || elapsed > interval)) {
            policy->m_running = true;
            out.push_back(policy);
        } else if (!policy->m_running) {
            // A waiting policy adds what is left of its interval: 1,000,000 µs with 400,000
            // elapsed gives 600 ms. Due and running ones add the full interval, and the smallest
            // value becomes the wait.
            contribution = (interval - elapsed) / 1000u;
        }
        wait = std::min(wait, static_cast<uint32_t>(contribution));
    }
    m_waitTime = wait;
}

void PolicyHandler::FinishRun(Policy& policy) {
    Veltrane::Lock::ScopedLock lock(m_lock);
    policy.m_start = m_clock.NowMicroseconds();
    policy.m_running = false;
    policy.m_due = false;
}

int64_t PolicyHandler::DueKey(const Policy& policy) {
    Veltrane::Lock::ScopedLock lock(m_lock);
    return policy.m_start + policy.m_interval;
}

void PolicyHandler::Clear() {
    std::map<HashedName, Scoped<Policy>> policies;
    {
        Veltrane::Lock::ScopedLock lock(m_lock);
        // The map is emptied under the lock, but the policies are destroyed after it is released.
        policies.swap(m_policies);
    }
}

uint32_t PolicyHandler::GetWaitTime() {
    Veltrane::Lock::ScopedLock lock(m_lock);
    return m_waitTime;
}

}  // namespace Agent
