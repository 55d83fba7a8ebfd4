// The time source and the sleep of the policy thread, replaceable so that timing is tested without waiting.
#pragma once

#include <cstdint>

#include "foundation/lock/Lock.h"

namespace Agent {

class PolicyClock {
public:
    virtual ~PolicyClock() = default;
    // Microseconds of a monotonic clock.
    virtual int64_t NowMicroseconds() = 0;
    // Sleeps on the event for at most timeoutMs (Veltrane::Lock::INFINITE for no limit); true when woken.
    virtual bool Wait(Veltrane::Lock::Event& event, uint32_t timeoutMs) = 0;
};

// Veltrane::Time::GetMicroseconds and Veltrane::Lock::WaitEvent.
PolicyClock& SystemPolicyClock();

}  // namespace Agent
