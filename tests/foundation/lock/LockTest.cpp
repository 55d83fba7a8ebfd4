// Tests of the synchronisation wrappers: recursive sections, once-only set-up, events, interlocked.
#include "foundation/lock/Lock.h"

#include <gtest/gtest.h>

#include "support/Gate.h"

#include <atomic>
#include <thread>
#include <vector>

namespace {

using namespace Veltrane::Lock;

// Each helper thread is joined before seen is read, so seen needs no lock of its own. The owner
// holds the section twice after the re-entry, and it takes two Leave calls before another thread
// can get in.
TEST(Lock, TryEnterSucceedsForOwnerAndFailsForOthers) {
    CriticalSection section;
    section.Enter();
    EXPECT_EQ(TryEnter(section), &section);  // re-entry by the owner
    // Starts non-null, so the null checked below must have been written by the other thread's
    // failed attempt.
    CriticalSection* seen = &section;
    std::thread([&] { seen = TryEnter(section); }).join();
    EXPECT_EQ(seen, nullptr);
    section.Leave();
    std::thread([&] { seen = TryEnter(section); }).join();
    EXPECT_EQ(seen, nullptr) << "still held once by the owner";
    section.Leave();
    std::thread([&] {
        seen = TryEnter(section);
        // The section belongs to the thread that entered it, so this thread has to leave before it
        // ends.
        if (seen) seen->Leave();
    }).join();
    EXPECT_EQ(seen, &section);
}

TEST(Lock, SectionSerialisesThreadsThatReEnter) {
    CriticalSection section;
    int64_t total = 0;  // plain on purpose: only the section protects it
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                // Both guards take the same section on the same thread. A lock that did not count
                // re-entry by its owner would hang here on the first pass.
                ScopedLock outer(section);
                std::lock_guard<CriticalSection> inner(section);
                ++total;
            }
        });
    }
    for (auto& t : threads) t.join();
    // 8 threads times 20000 rounds; a smaller total would mean two threads were inside at once and
    // an update was lost.
    EXPECT_EQ(total, 160000);
    EXPECT_FALSE(section.HeldByCurrentThread());
}

// constinit makes the compiler reject any initialiser that needs run-time code, so the object is
// usable before dynamic initialisation starts.
constinit LazyCriticalSection g_lazy;

TEST(Lock, LazySectionIsBuiltOnUseAndCanBeRebuiltAfterDelete) {
    {
        // Nothing sets the section up beforehand: this first lock has to build it. The inner block
        // ends the guard before Delete is called.
        std::lock_guard<LazyCriticalSection> guard(g_lazy);
        EXPECT_TRUE(g_lazy.TryEnter());
        g_lazy.Leave();
    }
    g_lazy.Delete();
    g_lazy.Delete();  // a second delete is harmless
    // Entering after the delete must build the section again, without any explicit step to revive
    // it.
    EXPECT_TRUE(g_lazy.TryEnter());
    g_lazy.Leave();
}

TEST(Lock, CallOnceRunsOnceAndLateCallersWaitForTheInitialiser) {
    OnceFlag flag;
    std::atomic<int> runs{0};
    std::atomic<bool> finished{false};
    // started reports that the initialiser is running, and release holds it there until the second
    // caller has arrived.
    Event started, release;
    std::thread first([&] {
        CallOnce(flag, [&] {
            ++runs;
            started.Set();
            // The wait is bounded, so a broken hand-over fails the test instead of hanging it.
            EXPECT_TRUE(release.Wait(static_cast<uint32_t>(testing_support::kTestDeadline.count())));
            finished = true;
        });
    });
    ASSERT_TRUE(started.Wait(static_cast<uint32_t>(testing_support::kTestDeadline.count())));
    bool finishedWhenSecondReturned = false;
    std::thread second([&] {
        // Had this callback run as well, runs would end at 2.
        CallOnce(flag, [&] { ++runs; });
        finishedWhenSecondReturned = finished.load();
    });
    // The second caller has entered once the entry counter shows it.
    ASSERT_TRUE(
        testing_support::WaitUntil([&] { return flag.entries.load() >= 2; }, "the second caller to enter"));
    // Released only after the second caller is counted in. Otherwise it might arrive when the work
    // was already done, and its waiting would go untested.
    release.Set();
    first.join();
    second.join();
    EXPECT_EQ(runs.load(), 1);
    EXPECT_TRUE(finishedWhenSecondReturned);

    // A call made long after completion must skip its callback too.
    CallOnce(flag, [&] { ++runs; });
    EXPECT_EQ(runs.load(), 1);
}

TEST(Lock, CallOnceFromManyThreads) {
    OnceFlag flag;
    std::atomic<int> runs{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([&] { CallOnce(flag, [&] { ++runs; }); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(runs.load(), 1);
}

TEST(Lock, AutoResetEventIsConsumedByOneWait) {
    // The caller's handle owns the event; the returned raw pointer is only a view of the same
    // object.
    std::unique_ptr<Event> handle;
    Event* event = CreateEvent(handle);
    ASSERT_EQ(event, handle.get());
    // A timeout of 0 polls: it answers at once whether the signal is there.
    EXPECT_FALSE(WaitEvent(event, 0)) << "created unsignalled";
    EXPECT_TRUE(SetEvent(event));
    EXPECT_TRUE(WaitEvent(event, 0));
    EXPECT_FALSE(WaitEvent(event, 0)) << "the first wait consumed the signal";
    // A non-zero timeout takes the waiting path, which must also end in false.
    EXPECT_FALSE(WaitEvent(event, 5));
}

TEST(Lock, ManualResetEventStaysSignalledUntilReset) {
    // With true the event is manual-reset: two waits in a row succeed, and only ResetEvent takes
    // the signal away.
    Event event(true);
    event.Set();
    EXPECT_TRUE(WaitEvent(&event, 0));
    EXPECT_TRUE(WaitEvent(&event, 0));
    EXPECT_TRUE(ResetEvent(&event));
    EXPECT_FALSE(WaitEvent(&event, 0));
}

TEST(Lock, EventWakesWaitersOnOtherThreads) {
    auto event = CreateEvent();
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&] {
            // A waiter that times out is not counted, so woken reaches 3 only through real
            // signals.
            if (WaitEvent(event.get(), static_cast<uint32_t>(testing_support::kTestDeadline.count())))
                ++woken;
        });
    }
    // Each Set of an auto-reset event releases exactly one waiter (a Set on a signalled event adds nothing,
    // so the next Set waits until the previous signal has been taken).
    for (int i = 1; i <= 3; ++i) {
        (void)SetEvent(event.get());
        // Waiting for the count before the next Set keeps two signals from merging into one, which
        // would leave a waiter asleep.
        ASSERT_TRUE(testing_support::WaitUntil([&] { return woken.load() >= i; }, "one more waiter to wake"));
    }
    for (auto& t : waiters) t.join();
    EXPECT_EQ(woken.load(), 3);
    EXPECT_FALSE(WaitEvent(event.get(), 0)) << "all three signals consumed";
}

TEST(Lock, NullEventsAnswerFalse) {
    EXPECT_FALSE(WaitEvent(nullptr, 0));
    EXPECT_FALSE(SetEvent(nullptr));
    EXPECT_FALSE(ResetEvent(nullptr));
}

TEST(Lock, InterlockedOperationsAnswerTheNewValue) {
    int32_t value = 5;
    EXPECT_EQ(Increment(value), 6);
    EXPECT_EQ(Decrement(value), 5);
    // The arguments are expected value, replacement, target: 4 does not match the 5 held, so 9 is
    // not stored.
    EXPECT_FALSE(CompareExchange(4, 9, value));
    EXPECT_EQ(value, 5) << "a mismatch leaves the target";
    EXPECT_TRUE(CompareExchange(5, 9, value));
    EXPECT_EQ(value, 9);
    // 2 to the power 40 does not fit in 32 bits, so an increment that narrowed the value would be
    // caught.
    int64_t wide = INT64_C(1) << 40;
    EXPECT_EQ(Increment(wide), (INT64_C(1) << 40) + 1);
}

TEST(Lock, InterlockedIncrementsFromManyThreadsAreNotLost) {
    int32_t counter = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            // counter is a plain integer, so the total of 8 times 10000 depends wholly on
            // Increment being atomic.
            for (int n = 0; n < 10000; ++n) Increment(counter);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 80000);
}

}  // namespace
