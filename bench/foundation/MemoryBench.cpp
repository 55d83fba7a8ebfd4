// The memory layer stack's allocate and free beside plain malloc and free, timed alternately in one run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "foundation/memory/Memory.h"

namespace {

constexpr int kBatch = 64;

void MemoryStackVsMalloc(benchmark::State& state) {
    const auto size = static_cast<size_t>(state.range(0));
    void* blocks[kBatch];

    auto ours = [&] {
        for (void*& b : blocks) {
            (void)Veltrane::Memory::Allocate(size, 0, &b);
            benchmark::DoNotOptimize(b);
        }
        for (void* b : blocks) Veltrane::Memory::Free(b);
    };
    auto theirs = [&] {
        for (void*& b : blocks) {
            b = std::malloc(size);
            benchmark::DoNotOptimize(b);
        }
        for (void* b : blocks) std::free(b);
    };
    ours();  // builds the stack outside the timed loop
    theirs();

    using Clock = std::chrono::steady_clock;
    Clock::duration oursTime{};
    Clock::duration theirsTime{};
    for (auto _ : state) {
        const auto start = Clock::now();
        ours();
        const auto middle = Clock::now();
        theirs();
        const auto end = Clock::now();
        oursTime += middle - start;
        theirsTime += end - middle;
        benchmark::ClobberMemory();
    }

    const double pairs = static_cast<double>(kBatch) * static_cast<double>(state.iterations());
    const double oursNs = std::chrono::duration<double, std::nano>(oursTime).count();
    const double theirsNs = std::chrono::duration<double, std::nano>(theirsTime).count();
    state.counters["ours_ns_per_pair"] = oursNs / pairs;
    state.counters["malloc_ns_per_pair"] = theirsNs / pairs;
    // Our cost as a multiple of malloc and free; the goal is at most 2.
    state.counters["ratio"] = oursNs / theirsNs;
}

// With a second thread in the process the lock layer takes its section (and the C run time its own
// thread-safe paths); once a thread has existed the process stays in that mode, so this runs last.
void MemoryStackVsMallocThreaded(benchmark::State& state) {
    std::thread([] {}).join();
    MemoryStackVsMalloc(state);
}

// Each run is repeated; read the median rows.
BENCHMARK(MemoryStackVsMalloc)->Arg(64)->Arg(4096)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(MemoryStackVsMallocThreaded)->Arg(64)->Arg(4096)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
