// A message with a timetable: its interval and the time of its last run.
#pragma once

#include <cstdint>

#include "agent/api/Scoped.h"
#include "agent/message/BaseMessage.h"

namespace Agent {

// The flags and times are changed only under the policy handler's lock.
class Policy : public Veltrane::Lock::RefCounted {
public:
    // Interval max(ms, 100) × 1000 µs; -1 (4294967295 ms) makes a policy that, after its first run, runs
    // only when triggered. Due at once.
    Policy(uint32_t intervalMs, Scoped<BaseMessage> message, int64_t nowMicroseconds);

    // Moves the start back by one interval (to 0 when now is smaller than the interval) and sets due.
    void MakeDue(int64_t now);
    // True when running or run within the last ms; otherwise MakeDue and false.
    bool TriggerIfStale(uint32_t ms, int64_t now);

    static int64_t IntervalFromMilliseconds(uint32_t ms);

    bool m_running = false;
    bool m_due = true;
    int64_t m_start = 0;
    int64_t m_interval = 0;
    Scoped<BaseMessage> m_message;
};

}  // namespace Agent
