// Log lines per second into a file flushed per line: qmch::log beside plain fwrite+fflush (the limit) and
// spdlog flushing every line, in the same run.
#include <benchmark/benchmark.h>

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "foundation/log/Log.h"

namespace {

namespace fs = std::filesystem;

// Each contestant writes this many lines in a round, so the summed times in BM_LogLinesFlushed
// compare directly.
constexpr int kLines = 20000;

// A fresh folder for one benchmark's files, removed afterwards.
class BenchFolder {
public:
    BenchFolder() {
        std::random_device rd;
        path_ = fs::temp_directory_path() / ("veltrane-logbench-" + std::to_string(rd()));
        fs::create_directories(path_);
    }
    ~BenchFolder() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

double Seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Set-up and Shutdown stay outside the clock, so only the logging loop counts. The source is
// static and is thus built once, in the first round.
double RunQmch(const fs::path& folder) {
    static qmch::log::LogSource source("UpdateHandler", qmch::log::LEVEL_DEBUG);
    qmch::log::InitializeFileLogging(folder.string(), "bench-qmch.log");
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kLines; ++i) {
        QMCH_LOG(source, qmch::log::LEVEL_INFO) << "Download progress " << i << " of " << kLines << " blocks";
    }
    const auto stop = std::chrono::steady_clock::now();
    qmch::log::Shutdown();
    return Seconds(stop - start);
}

// The limit: a line of the same length, already formatted, written and flushed.
double RunFwrite(const fs::path& folder) {
    FILE* file = std::fopen((folder / "bench-fwrite.log").c_str(), "wb");
    if (file == nullptr) return 0;
    // The text is fixed and holds a five-digit number, so no formatting cost enters the limit.
    const std::string line =
        "I 2026-12-19 04:05:29.123456 [UpdateHandler] {1a2b3} Download progress 12345 of 20000 blocks\r\n";
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kLines; ++i) {
        std::fwrite(line.data(), 1, line.size(), file);
        std::fflush(file);
    }
    const auto stop = std::chrono::steady_clock::now();
    std::fclose(file);
    return Seconds(stop - start);
}

double RunSpdlog(const fs::path& folder) {
    // The `true` truncates an existing file. The _mt sink takes a mutex for each line, and that
    // cost is part of the spdlog figure.
    auto sink =
        std::make_shared<spdlog::sinks::basic_file_sink_mt>((folder / "bench-spdlog.log").string(), true);
    spdlog::logger logger("UpdateHandler", sink);
    // The fields come in the order of the fwrite line: level letter, time with microseconds,
    // logger name, thread id, text.
    logger.set_pattern("%L %Y-%m-%d %H:%M:%S.%f [%n] {%t} %v", spdlog::pattern_time_type::utc);
    // Trace is the lowest level, so the info lines below are each flushed too.
    logger.flush_on(spdlog::level::trace);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kLines; ++i) logger.info("Download progress {} of {} blocks", i, kLines);
    const auto stop = std::chrono::steady_clock::now();
    return Seconds(stop - start);
}

void BM_LogLinesFlushed(benchmark::State& state) {
    BenchFolder folder;
    double ours = 0, limit = 0, spd = 0;
    int round = 0;
    for (auto _ : state) {
        // Rotate the order, so that none of the three always runs first on a freshly emptied folder.
        for (int k = 0; k < 3; ++k) {
            // In round 1 the cases come as 1, 2, 0: fwrite, spdlog, then qmch. Round 2 starts with
            // spdlog, and round 3 is back to the first order.
            switch ((round + k) % 3) {
                case 0:
                    ours += RunQmch(folder.path());
                    break;
                case 1:
                    limit += RunFwrite(folder.path());
                    break;
                default:
                    spd += RunSpdlog(folder.path());
                    break;
            }
        }
        ++round;
        // This clean-up adds to the time the library reports for the benchmark, but not to the
        // counters, which use the seconds each Run function measured itself.
        for (const auto& entry : fs::directory_iterator(folder.path())) fs::remove(entry.path());
    }
    // 12 iterations of 20000 lines make 240000 lines for each contestant.
    const double lines = static_cast<double>(kLines) * static_cast<double>(state.iterations());
    state.counters["qmch_lines_per_s"] = lines / ours;
    state.counters["fwrite_lines_per_s"] = lines / limit;
    state.counters["spdlog_lines_per_s"] = lines / spd;
    // The line counts are equal, so the ratio of rates is the inverse ratio of times: 0.8 s for
    // fwrite and 1.0 s for qmch give 0.8.
    state.counters["ratio_to_limit"] = limit / ours;  // goal: at least 0.8
    state.counters["ratio_to_spdlog"] = spd / ours;   // goal: above 1
}
// 12 is a multiple of 3, so each contestant runs first in four rounds. Another count should keep
// to that.
BENCHMARK(BM_LogLinesFlushed)->Unit(benchmark::kMillisecond)->Iterations(12);

}  // namespace
