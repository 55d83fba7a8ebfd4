// From starting veltrane-setup on a virtual display until its window is mapped, beside the same for the
// smallest X client that maps a window, in the same run; the ratio of the medians.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/window/TestDisplay.h"

namespace {

namespace fs = std::filesystem;
using platform::window::DisplayClient;
using platform::window::DisplayProgram;
using platform::window::VirtualDisplay;

// Limit for a single start, not for the whole benchmark.
constexpr auto kMapTimeout = std::chrono::seconds(30);

// Seconds from the start of the program until a window of className is mapped; negative on failure.
double TimeToMappedWindow(const std::string& path, const std::string& className,
                          const VirtualDisplay& display, DisplayClient& watcher, const fs::path& home) {
    // The clock starts before the program is launched, so process creation is part of the result.
    const auto start = std::chrono::steady_clock::now();
    // HOME points to the scratch folder. The XDG variables are set but empty, which the XDG rules
    // treat as unset, so the user's own settings stay out of the measurement.
    DisplayProgram program(path, display.Name(),
                           {"HOME=" + home.string(), "XDG_CONFIG_HOME=", "XDG_DATA_HOME="});
    if (!program.Started()) return -1;
    while (watcher.FindWindow(className) == 0) {
        // A program that exits early ends the wait at once instead of using up the whole timeout.
        if (!program.IsRunning() || std::chrono::steady_clock::now() - start > kMapTimeout) return -1;
        // The polling step bounds the resolution: a window may be seen about 0.2 ms late, or more
        // if the scheduler is slow.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Sorts its own copy. An even count gives the upper of the two middle values: with ten samples,
// index 5, the sixth smallest. No samples give 0.
double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

void BM_StartToMappedWindow(benchmark::State& state) {
    VirtualDisplay display(1024, 768);
    if (display.Name().empty()) {
        state.SkipWithError("no Xvfb");
        return;
    }
    // One connection watches for all starts, so opening it is in none of the times.
    DisplayClient watcher(display.Name());
    if (!watcher.IsOpen()) {
        state.SkipWithError("the display does not open");
        return;
    }
    // Emptied once here and then kept for all iterations and both programs, so later starts find
    // whatever earlier ones left in it.
    const fs::path home = fs::temp_directory_path() / "veltrane-startup-bench";
    fs::remove_all(home);
    fs::create_directories(home);
    std::vector<double> setup;
    std::vector<double> client;
    bool setupFirst = true;
    for (auto _ : state) {
        for (int turn = 0; turn < 2; ++turn) {
            // With setupFirst false, turn 0 compares true with false and runs the client; turn 1
            // compares false with false and runs the setup.
            const bool runSetup = (turn == 0) == setupFirst;
            const double seconds = runSetup
                                       ? TimeToMappedWindow(VELTRANE_SETUP_PROGRAM, "Veltrane Bootstrapper",
                                                            display, watcher, home)
                                       : TimeToMappedWindow(VELTRANE_BENCH_CLIENT, "Veltrane Bench Client",
                                                            display, watcher, home);
            if (seconds < 0) {
                state.SkipWithError(runSetup ? "veltrane-setup mapped no window"
                                             : "the client mapped no window");
                fs::remove_all(home);
                return;
            }
            (runSetup ? setup : client).push_back(seconds);
        }
        setupFirst = !setupFirst;
    }
    fs::remove_all(home);
    const double ours = Median(setup);
    const double baseline = Median(client);
    state.counters["setup_ms"] = 1000.0 * ours;
    state.counters["client_ms"] = 1000.0 * baseline;
    state.counters["ratio"] = baseline > 0 ? ours / baseline : 0.0;  // goal: at most 20
}
// Ten iterations give ten samples per program, and each program goes first in five of them.
BENCHMARK(BM_StartToMappedWindow)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
