// An idle setup window on a virtual display whose screen does not change, beside an idle thread blocked on
// a condition variable: the CPU the process spends per second.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>

#include "bootstrapper/app/Win32App.h"
#include "bootstrapper/gui/GuiWorker.h"
#include "platform/window/TestDisplay.h"

namespace {

// Long enough that a few stray milliseconds of CPU hardly matter: 10 ms in 10 s is 0.1 percent.
constexpr auto kIdle = std::chrono::seconds(10);

// std::clock adds up the CPU time of all threads of the process, so work on a helper thread is
// counted too, while sleeping adds nothing.
double ProcessCpuSeconds() {
    return static_cast<double>(std::clock()) / CLOCKS_PER_SEC;
}

// A worker that claims to run but does nothing, so that the CPU measured belongs to the window and
// its loop.
class IdleWorker : public Bootstrapper::GuiWorker {
public:
    bool Start() override { return true; }
    void RequestExit() override {}
    bool IsRunning() const override { return true; }
    bool IsSetupMode() const override { return true; }
    bool IsSuperstrapper() const override { return false; }
    std::string GetLocale() const override { return "enUS"; }
    int32_t GetHighestInstalledBuild(int32_t) const override { return -1; }
    Bootstrapper::InstallAnswersPort* GetInstallAnswers() override { return nullptr; }
};

void BM_IdleWindow(benchmark::State& state) {
    platform::window::VirtualDisplay display(1024, 768);
    if (display.Name().empty()) {
        state.SkipWithError("no Xvfb");
        return;
    }
    // Must come before the window is created, so that it opens on the virtual display and not on
    // the user's.
    setenv("DISPLAY", display.Name().c_str(), 1);
    Bootstrapper::GuiServices services;
    services.makeWorker = [](Bootstrapper::ControllerPort*) { return std::make_unique<IdleWorker>(); };
    // Returns the key itself as the text, so no string tables are needed.
    services.text = [](const std::string& key) { return key; };
    // A clock that stands still: the dots of the status text never change.
    services.clock = [] { return uint32_t{0}; };
    services.personality = [] { return static_cast<Bootstrapper::Personality*>(nullptr); };
    Bootstrapper::Win32App app(std::move(services));
    if (!app.CreateAppWindow()) {
        state.SkipWithError("no window");
        return;
    }
    // Twenty untimed ticks let the start-up work pass before measuring.
    app.RunLoop(20);
    // Turns the idle time into loop ticks: a period of 50 ms would give 200. Integer division
    // drops a remainder, and the result is computed from the measured wall time, so it need not be
    // exactly ten seconds.
    const int ticks = static_cast<int>(kIdle / std::chrono::milliseconds(Bootstrapper::TICK_PERIOD_MS));
    double cpu = 0;
    double wall = 0;
    for (auto _ : state) {
        const double before = ProcessCpuSeconds();
        const auto begin = std::chrono::steady_clock::now();
        app.RunLoop(ticks);
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        cpu += ProcessCpuSeconds() - before;
    }
    state.counters["cpu_percent_of_core"] = benchmark::Counter(wall > 0 ? 100.0 * cpu / wall : 0.0);
    unsetenv("DISPLAY");
}
// One iteration already waits about ten seconds; without the fixed count the library would choose
// its own.
BENCHMARK(BM_IdleWindow)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// The yardstick: the same measurement while a second thread blocks and this one sleeps.
void BM_IdleBlockedThread(benchmark::State& state) {
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
    std::thread waiter([&] {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate guards against spurious wake-ups, and against stop being set before the
        // thread gets to wait.
        wake.wait(lock, [&] { return stop; });
    });
    double cpu = 0;
    double wall = 0;
    for (auto _ : state) {
        const double before = ProcessCpuSeconds();
        const auto begin = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(kIdle);
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        cpu += ProcessCpuSeconds() - before;
    }
    {
        // Setting stop under the mutex closes the gap between the waiter's test and its sleep,
        // where a notification would otherwise be lost.
        std::lock_guard<std::mutex> lock(mutex);
        stop = true;
    }
    wake.notify_one();
    // The thread uses mutex, wake and stop by reference, so it must end before they go out of
    // scope.
    waiter.join();
    state.counters["cpu_percent_of_core"] = benchmark::Counter(wall > 0 ? 100.0 * cpu / wall : 0.0);
}
BENCHMARK(BM_IdleBlockedThread)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
