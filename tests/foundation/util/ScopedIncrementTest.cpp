// The counting guard: only the first holder sees 1, and release ends a wait for 1.
#include "foundation/util/ScopedIncrement.h"

#include <gtest/gtest.h>

#include "support/Gate.h"

#include <atomic>
#include <thread>
#include <vector>

namespace {

using Veltrane::Util::ScopedIncrement;

// Checks a guard that adds one to a shared int32_t for its scope and remembers the value it
// reached, first with nested guards in one thread, then with eight threads racing on one counter.
// Both tests end by expecting the counter back at 0, so a missed or doubled decrement shows.
TEST(ScopedIncrement, KeepsTheValueAfterItsIncrement) {
    int32_t counter = 0;
    {
        ScopedIncrement first(&counter);
        EXPECT_EQ(first.GetValue(), 1);
        ScopedIncrement second(&counter);
        EXPECT_EQ(second.GetValue(), 2);
        EXPECT_EQ(counter, 2);
        second.Release();
        EXPECT_EQ(second.GetValue(), 17);
        EXPECT_EQ(counter, 1);
        second.Release();  // once only
        EXPECT_EQ(counter, 1);
    }
    EXPECT_EQ(counter, 0);
}

TEST(ScopedIncrement, OnlyOneOfManyThreadsIsFirst) {
    int32_t counter = 0;
    std::atomic<int> firsts{0};
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            ScopedIncrement guard(&counter);
            if (guard.GetValue() == 1) firsts.fetch_add(1);
            // Hold every guard until all threads have taken theirs.
            ready.fetch_add(1);
            // Without this wait an early thread could bring the counter back to 0, and a later one
            // would then read 1 too.
            testing_support::WaitUntil([&] { return ready.load() >= 8; }, "every thread to take its guard");
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(firsts.load(), 1);
    EXPECT_EQ(counter, 0);
}

}  // namespace
