// Locked queues: push on one thread, pop on another, beside a std::mutex + std::deque baseline in the
// same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "foundation/thread/BlockingQueue.h"
#include "foundation/thread/ThreadSafeQueue.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kItemsPerRound = 20000;

// The baseline: what one would write without the library.
class PlainQueue {
public:
    void Push(int v) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_items.push_back(v);
    }
    bool TryPop(int& out) {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_items.empty()) return false;
        out = m_items.front();
        m_items.pop_front();
        return true;
    }

private:
    std::mutex m_lock;
    std::deque<int> m_items;
};

class PlainBlockingQueue {
public:
    void Push(int v) {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_items.push_back(v);
        }
        m_wake.notify_one();
    }
    bool TryPop(int& out) {
        std::unique_lock<std::mutex> lock(m_lock);
        m_wake.wait(lock, [this] { return !m_items.empty(); });
        out = m_items.front();
        m_items.pop_front();
        return true;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<int> m_items;
};

// One round: a producer thread pushes kItemsPerRound items, this thread pops them all.
template <typename Queue>
Clock::duration Round(Queue& queue) {
    const auto start = Clock::now();
    std::thread producer([&queue] {
        for (int i = 0; i < kItemsPerRound; ++i) queue.Push(i);
    });
    long long sum = 0;
    for (int taken = 0; taken < kItemsPerRound;) {
        int v = 0;
        if (queue.TryPop(v)) {
            sum += v;
            ++taken;
        }
    }
    producer.join();
    benchmark::DoNotOptimize(sum);
    return Clock::now() - start;
}

template <typename Ours, typename Baseline>
void Compare(benchmark::State& state) {
    Ours ours;
    Baseline baseline;
    Clock::duration oursTime{};
    Clock::duration baselineTime{};
    bool oursFirst = true;
    for (auto _ : state) {
        // Alternate the order so that neither side always runs on a warm cache.
        if (oursFirst) {
            oursTime += Round(ours);
            baselineTime += Round(baseline);
        } else {
            baselineTime += Round(baseline);
            oursTime += Round(ours);
        }
        oursFirst = !oursFirst;
    }
    const double items = static_cast<double>(kItemsPerRound) * static_cast<double>(state.iterations());
    const double oursSeconds = std::chrono::duration<double>(oursTime).count();
    const double baselineSeconds = std::chrono::duration<double>(baselineTime).count();
    state.counters["ours_items_per_s"] = items / oursSeconds;
    state.counters["baseline_items_per_s"] = items / baselineSeconds;
    // Our throughput as a share of the baseline's; the goal is at least 0.8.
    state.counters["ratio"] = baselineSeconds / oursSeconds;
}

void ThreadSafeQueueVsMutexDeque(benchmark::State& state) {
    Compare<Veltrane::Util::ThreadSafeQueue<int>, PlainQueue>(state);
}

void BlockingQueueVsMutexDequeCondition(benchmark::State& state) {
    Compare<Veltrane::Util::BlockingQueue<int>, PlainBlockingQueue>(state);
}

// Each run is repeated; read the median rows.
BENCHMARK(ThreadSafeQueueVsMutexDeque)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BlockingQueueVsMutexDequeCondition)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace
