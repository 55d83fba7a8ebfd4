// Thread pool: time from submitting a job to the start of its function, beside starting a std::thread
// per task, in the same run. Single start-ups are at the mercy of the scheduler on a shared machine, so
// each side reports the median of many, never their mean.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "foundation/thread/ThreadPool.h"

namespace {

using Clock = std::chrono::steady_clock;

struct StartProbe {
    Clock::time_point submitted;
    Clock::time_point started;
};

void* RecordStart(void* argument) {
    static_cast<StartProbe*>(argument)->started = Clock::now();
    return nullptr;
}

void PoolJobVsThreadPerTask(benchmark::State& state) {
    Veltrane::ThreadPool* pool = nullptr;
    if (!Veltrane::ThreadPool::Create(
            pool, 1, 0, Veltrane::Thread::Affinity{Veltrane::Thread::AFFINITY_ALL_PROCESSORS, 0})) {
        state.SkipWithError("no pool");
        return;
    }
    std::vector<double> poolLatency;
    std::vector<double> threadLatency;
    for (auto _ : state) {
        StartProbe probe;
        Veltrane::Thread::ThreadRecord* job = nullptr;
        probe.submitted = Clock::now();
        if (!Veltrane::ThreadPool::Run(pool, &RecordStart, &probe, job)) {
            state.SkipWithError("Run failed");
            break;
        }
        (void)Veltrane::Thread::Wait(job);
        (void)Veltrane::Thread::Release(job);
        poolLatency.push_back(
            std::chrono::duration<double, std::micro>(probe.started - probe.submitted).count());

        StartProbe direct;
        direct.submitted = Clock::now();
        std::thread([&direct] { RecordStart(&direct); }).join();
        threadLatency.push_back(
            std::chrono::duration<double, std::micro>(direct.started - direct.submitted).count());
    }
    Veltrane::ThreadPool::Destroy(pool);
    const double poolUs = bench_support::Median(poolLatency);
    const double threadUs = bench_support::Median(threadLatency);
    state.counters["pool_start_us"] = poolUs;
    state.counters["thread_start_us"] = threadUs;
    // How many times sooner a pooled job starts than a fresh thread.
    state.counters["ratio"] = threadUs / poolUs;
}

BENCHMARK(PoolJobVsThreadPerTask)->Unit(benchmark::kMicrosecond)->Iterations(5000)->UseRealTime();

}  // namespace
