// An idle client (policies waiting for their time) beside an idle thread blocked on a condition variable:
// the CPU the whole process spends per second of waiting.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>

#include "agent/core/AgentManagerImpl.h"
#include "agent/server/AgentServer.h"

namespace {

constexpr auto kIdle = std::chrono::milliseconds(200);

double ProcessCpuSeconds() {
    return static_cast<double>(std::clock()) / CLOCKS_PER_SEC;
}

void Report(benchmark::State& state, double cpu, double wall) {
    state.counters["cpu_ms_per_s"] = benchmark::Counter(wall > 0 ? 1000.0 * cpu / wall : 0.0);
}

void BM_IdleClient(benchmark::State& state) {
    // No agent anywhere: the opt-in fails at once, then only the product-list policy's long interval is left.
    auto server =
        Agent::MakeScoped<Agent::AgentServer>("default", "/nonexistent/VeltraneSetup", "enUS", 0, "");
    Agent::AgentManagerImpl manager(server);
    manager.Start();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the first turn pass
    double cpu = 0, wall = 0;
    for (auto _ : state) {
        const double before = ProcessCpuSeconds();
        const auto begin = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(kIdle);
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        cpu += ProcessCpuSeconds() - before;
    }
    manager.Stop();
    Report(state, cpu, wall);
}
BENCHMARK(BM_IdleClient)->Iterations(5)->UseRealTime();

void BM_IdleBlockedThread(benchmark::State& state) {
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
    std::thread waiter([&] {
        std::unique_lock<std::mutex> lock(mutex);
        wake.wait(lock, [&] { return stop; });
    });
    double cpu = 0, wall = 0;
    for (auto _ : state) {
        const double before = ProcessCpuSeconds();
        const auto begin = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(kIdle);
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        cpu += ProcessCpuSeconds() - before;
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        stop = true;
    }
    wake.notify_all();
    waiter.join();
    Report(state, cpu, wall);
}
BENCHMARK(BM_IdleBlockedThread)->Iterations(5)->UseRealTime();

}  // namespace
