// Policy timetable arithmetic.
#include "agent/policy/Policy.h"

#include <algorithm>

namespace Agent {

// Keeps the time arithmetic of one policy in microseconds, with m_start plus m_interval as the
// moment it falls due.
Policy::Policy(uint32_t intervalMs, Scoped<BaseMessage> message, int64_t nowMicroseconds)
    : m_start(nowMicroseconds),
      m_interval(IntervalFromMilliseconds(intervalMs)),
      m_message(std::move(message)) {}

int64_t Policy::IntervalFromMilliseconds(uint32_t ms) {
    return static_cast<int64_t>(static_cast<uint64_t>(std::max<uint32_t>(ms, 100)) * 1000u);
}

void Policy::MakeDue(int64_t now) {
    // With now 2,000,000, interval 500,000 and start 1,800,000, the start becomes 1,500,000. An
    // earlier start is kept, so a long overdue policy does not lose its place in the turn's order.
    m_start = now < m_interval ? 0 : std::min(m_start, now - m_interval);
    m_due = true;
}

bool Policy::TriggerIfStale(uint32_t ms, int64_t now) {
    if (m_running || static_cast<uint64_t>(now - m_start) <= static_cast<uint64_t>(ms) * 1000u) return true;
    MakeDue(now);
    return false;
}

}  // namespace Agent
