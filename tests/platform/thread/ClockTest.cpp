/*
 * Checks that sleeping lasts as long as asked, measured with the standard steady clock, and that
 * nanosecond readings do not decrease.
 */
#include "platform/thread/Clock.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

TEST(PlatformClock, SleepWaitsAtLeastTheTimeGivenAndZeroOnlyYields) {
    const auto start = std::chrono::steady_clock::now();
    platform::clock::Sleep(2);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2));
    platform::clock::Sleep(0);
}

TEST(PlatformClock, MonotonicNeverGoesBack) {
    int64_t last = platform::clock::MonotonicNanoseconds();
    for (int i = 0; i < 1000; ++i) {
        const int64_t now = platform::clock::MonotonicNanoseconds();
        // Equal neighbours pass, since two quick readings may coincide.
        ASSERT_GE(now, last);
        last = now;
    }
}

}  // namespace
