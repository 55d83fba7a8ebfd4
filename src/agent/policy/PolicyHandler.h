// The policies by name: which are due, how long the policy thread may sleep, and its wake-up event.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/api/Scoped.h"
#include "agent/policy/Policy.h"
#include "agent/policy/PolicyClock.h"
#include "foundation/lock/Lock.h"

namespace Agent {

// A name with its case-blind 64-bit FNV-1a hash; names compare by the hash alone.
struct HashedName {
    explicit HashedName(std::string text);
    int64_t hash = 0;  // ordered as a signed number
    std::string name;
    bool operator<(const HashedName& other) const { return hash < other.hash; }
};

// Every producer of work sets the event. All policy flags and times change under the handler's lock, so
// product records made on other threads cannot race the policy thread.
class PolicyHandler : public Veltrane::Lock::RefCounted {
public:
    explicit PolicyHandler(PolicyClock& clock = SystemPolicyClock());
    ~PolicyHandler() override;

    // Stores the policy under the name, replacing any earlier one; sets the event.
    void AddPolicy(const std::string& name, Scoped<Policy> policy);
    // The name's policy, or null (an empty entry is kept for an unknown name).
    Scoped<Policy> FindPolicy(const std::string& name);
    // MakeDue and wake the thread; nothing when no such policy exists.
    void Trigger(const std::string& name);
    // A new interval (never below 100 ms); a shorter one makes a stale policy due at once.
    void Reschedule(const std::string& name, uint32_t ms);
    // TriggerIfStale on the named policy; sets the event when it became due. False when there is no policy.
    bool TriggerIfStale(const std::string& name, uint32_t ms);
    // Marks every due policy running and appends it; recomputes the wait time.
    void CollectDuePolicies(std::vector<Scoped<Policy>>& out);
    // After a run: start = now, running and due cleared (a trigger raised during the run is consumed).
    void FinishRun(Policy& policy);
    // The start + interval of a policy, read under the lock (the sort key of a turn).
    int64_t DueKey(const Policy& policy);
    // Drops every policy; breaks the reference cycles of messages that hold their product.
    void Clear();

    uint32_t GetWaitTime();
    Veltrane::Lock::Event& GetEvent() { return m_event; }
    PolicyClock& GetClock() { return m_clock; }
    void Wake() { m_event.Set(); }

private:
    PolicyClock& m_clock;
    uint32_t m_waitTime = 100;
    std::map<HashedName, Scoped<Policy>> m_policies;
    Veltrane::Lock::Event m_event;
    Veltrane::Lock::CriticalSection m_lock;
};

}  // namespace Agent
