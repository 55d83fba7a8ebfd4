// The system clocks and sleeping: wall time, a monotonic counter and yielding the processor.
#pragma once

#include <cstdint>

namespace platform::clock {

// Nanoseconds since 1970-01-01 00:00:00 UTC (CLOCK_REALTIME); follows changes of the system clock.
int64_t RealtimeNanoseconds();

// Nanoseconds from an arbitrary origin (CLOCK_MONOTONIC); never goes back.
int64_t MonotonicNanoseconds();

// Sleeps at least the given time; 0 only gives up the rest of the time slice.
void Sleep(uint32_t milliseconds);

}  // namespace platform::clock
