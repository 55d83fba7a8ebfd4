/*
 * Checks two queues shared between threads. ThreadSafeQueue answers at once when it is empty, and
 * SwapAll empties it in one step so that the items can be worked on outside its lock.
 * BlockingQueue lets TryPop wait until an item or a Signal arrives, and a signal without an item
 * gives false. Consumers are therefore stopped by changing their flag first and signalling second.
 * Results kept in plain variables are read after the consumer thread has been joined.
 */
#include <gtest/gtest.h>

#include "support/Gate.h"

#include <atomic>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/thread/BlockingQueue.h"
#include "foundation/thread/ThreadSafeQueue.h"

namespace {

using Veltrane::Util::BlockingQueue;
using Veltrane::Util::ThreadSafeQueue;

TEST(ThreadSafeQueue, EmptyQueuePopAndTryPopChangeNothing) {
    ThreadSafeQueue<std::string> queue;
    EXPECT_FALSE(queue.Pop());
    std::string out = "untouched";
    EXPECT_FALSE(queue.TryPop(out));
    EXPECT_EQ(out, "untouched");
    // Front on an empty queue gives a default-made value, so it cannot be told from a queued empty
    // text.
    EXPECT_EQ(queue.Front(), "");
    EXPECT_TRUE(queue.IsEmpty());
}

TEST(ThreadSafeQueue, FifoOrderThroughFrontPopAndTryPop) {
    ThreadSafeQueue<int> queue;
    for (int i = 1; i <= 3; ++i) queue.Push(i);
    // Front leaves the item in place, so the Pop below removes this same 1.
    EXPECT_EQ(queue.Front(), 1);
    EXPECT_TRUE(queue.Pop());
    int out = 0;
    EXPECT_TRUE(queue.TryPop(out));
    EXPECT_EQ(out, 2);
    EXPECT_EQ(queue.Size(), 1u);
    EXPECT_EQ(queue.Front(), 3);
}

TEST(ThreadSafeQueue, SwapAllHandsOverEverythingInOrderAndClosuresMayPushBack) {
    ThreadSafeQueue<std::function<void()>> queue;
    std::vector<int> ran;
    for (int i = 0; i < 3; ++i)
        queue.Push([&ran, &queue, i] {
            ran.push_back(i);
            if (i == 1) queue.Push([&ran] { ran.push_back(10); });  // no deadlock: runs outside the lock
        });
    std::deque<std::function<void()>> work;
    queue.SwapAll(work);
    EXPECT_TRUE(queue.IsEmpty());
    for (auto& f : work) f();
    // The 10 is missing because the second closure pushed into the queue, not into the deque being
    // run. It waits for the next SwapAll.
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
    // Emptied first, so that the size checked below counts only the closure pushed during the run.
    work.clear();
    queue.SwapAll(work);
    ASSERT_EQ(work.size(), 1u);
    work.front()();
    EXPECT_EQ(ran.back(), 10);
}

TEST(ThreadSafeQueue, ProducersAndConsumerLoseNothing) {
    ThreadSafeQueue<int> queue;
    constexpr int kPerProducer = 20000;
    std::vector<std::thread> producers;
    for (int p = 0; p < 3; ++p) {
        producers.emplace_back([&queue, p] {
            // The numbers 0 to 59999 each occur once and also tell their producer: 45000 / 20000
            // is 2.
            for (int i = 0; i < kPerProducer; ++i) queue.Push(p * kPerProducer + i);
        });
    }
    long long sum = 0;
    int taken = 0;
    std::vector<int> lastOf(3, -1);
    bool ordered = true;
    // The loop ends only after 60000 items, so a lost item shows as a hang and not as a failed
    // check.
    while (taken < 3 * kPerProducer) {
        int v = 0;
        if (!queue.TryPop(v)) continue;
        const int p = v / kPerProducer;
        // Only items of the same producer must rise. Those of different producers may mix in any
        // order.
        ordered = ordered && v > lastOf[p];
        lastOf[p] = v;
        sum += v;
        ++taken;
    }
    for (auto& t : producers) t.join();
    const long long n = 3LL * kPerProducer;
    // A doubled or damaged item would change the sum. The product is about 3.6 billion, too large
    // for a 32-bit int, hence the long long.
    EXPECT_EQ(sum, n * (n - 1) / 2);
    EXPECT_TRUE(ordered);  // each producer's items keep their order
}

TEST(BlockingQueue, TwoPushesBeforeTheConsumerWakesGiveTwoTakesThenItBlocks) {
    BlockingQueue<int> queue;
    std::atomic<int> takes{0};
    std::atomic<int> falseWakes{0};
    // Only the consumer writes this, and it is read after the join, so it needs no lock.
    std::vector<int> got;
    std::atomic<bool> stop{false};
    std::thread consumer([&] {
        while (!stop) {
            int v = 0;
            if (queue.TryPop(v)) {
                got.push_back(v);
                ++takes;
                takes.notify_all();
            } else {
                ++falseWakes;
            }
        }
    });
    queue.Push(1);
    queue.Push(2);
    ASSERT_TRUE(
        testing_support::WaitUntil([&] { return takes.load() >= 2; }, "the consumer to take two items"));
    // The consumer is now blocked again; a third push wakes it.
    queue.Push(3);
    ASSERT_TRUE(
        testing_support::WaitUntil([&] { return takes.load() >= 3; }, "the consumer to take the third item"));
    // The flag must be set before the signal. The other way round, the consumer could wake, still
    // see false and wait again, and the join would never return.
    stop = true;
    queue.Signal();
    consumer.join();
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
    // No spinning: each setting of the event (two pushes onto an empty queue, one Signal) can give at most
    // one empty answer.
    EXPECT_LE(falseWakes.load(), 3);
}

TEST(BlockingQueue, SignalWakesAnEmptyWaitWithFalse) {
    BlockingQueue<int> queue;
    std::atomic<bool> waiting{false};
    // Starts as true, so the false checked below must come from TryPop.
    bool answer = true;
    std::thread consumer([&] {
        // Set just before the wait, so the signal may come before TryPop is reached. The test then
        // relies on the signal being kept until TryPop looks.
        waiting = true;
        int v = 0;
        answer = queue.TryPop(v);
    });
    ASSERT_TRUE(testing_support::WaitUntil([&] { return waiting.load(); }, "the consumer to start waiting"));
    queue.Signal();
    consumer.join();
    EXPECT_FALSE(answer);
    // A signal with items queued is simply taken along.
    queue.Push(4);
    int v = 0;
    EXPECT_TRUE(queue.TryPop(v));
    EXPECT_EQ(v, 4);
    // Pop does not wait: on an empty queue it answers false at once.
    EXPECT_FALSE(queue.Pop());
}

TEST(BlockingQueue, DrainsEverythingWithAStopFlagLikeItsConsumers) {
    // The consumer loop of the analytics thread: run while running or items remain.
    BlockingQueue<std::function<void()>> queue;
    std::atomic<bool> running{true};
    std::atomic<int> ran{0};
    std::thread consumer([&] {
        // The second condition makes the consumer finish what is queued after the flag is cleared.
        while (running || !queue.IsEmpty()) {
            std::function<void()> task;
            if (queue.TryPop(task)) task();
        }
    });
    for (int i = 0; i < 1000; ++i) queue.Push([&ran] { ++ran; });
    running = false;
    // Without this the consumer could stay asleep in TryPop, having emptied the queue before the
    // flag changed.
    queue.Signal();
    consumer.join();
    EXPECT_EQ(ran.load(), 1000);
}

}  // namespace
