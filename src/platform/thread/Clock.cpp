// The system clocks over clock_gettime, sleeping over nanosleep and sched_yield.
#include "platform/thread/Clock.h"

#include <sched.h>
#include <time.h>

#include <cerrno>

namespace platform::clock {
namespace {

int64_t Read(clockid_t id) {
    timespec ts{};
    // clock_gettime cannot fail for these clocks with a valid pointer.
    clock_gettime(id, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

int64_t RealtimeNanoseconds() {
    return Read(CLOCK_REALTIME);
}

int64_t MonotonicNanoseconds() {
    return Read(CLOCK_MONOTONIC);
}

void Sleep(uint32_t milliseconds) {
    if (milliseconds == 0) {
        sched_yield();
        return;
    }
    timespec rest{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000};
    // Resume after signals so the caller always gets its full delay.
    while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
}

}  // namespace platform::clock
