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

constexpr int kChunk = 500;  // lines per turn
constexpr int kRounds = 40;  // turns of each writer per iteration

// A fresh folder for one benchmark's files, removed afterwards.
class BenchFolder {
public:
    BenchFolder() {
        std::random_device rd;
        m_path = fs::temp_directory_path() / ("veltrane-logbench-" + std::to_string(rd()));
        fs::create_directories(m_path);
    }
    ~BenchFolder() {
        std::error_code ec;
        fs::remove_all(m_path, ec);
    }
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

double Seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// The three writers take turns in short chunks, so that a burst of load on the machine hits all of them
// alike; each chunk is timed on its own.
void BM_LogLinesFlushed(benchmark::State& state) {
    BenchFolder folder;
    static qmch::log::LogSource source("UpdateHandler", qmch::log::LEVEL_DEBUG);
    const std::string line =
        "I 2026-12-19 04:05:29.123456 [UpdateHandler] {1a2b3} Download progress 12345 of 20000 blocks\r\n";
    double ours = 0, limit = 0, spd = 0;
    int64_t lines = 0;
    for (auto _ : state) {
        qmch::log::InitializeFileLogging(folder.path().string(), "bench-qmch.log");
        FILE* file = std::fopen((folder.path() / "bench-fwrite.log").c_str(), "wb");
        auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(
            (folder.path() / "bench-spdlog.log").string(), true);
        spdlog::logger logger("UpdateHandler", sink);
        logger.set_pattern("%L %Y-%m-%d %H:%M:%S.%f [%n] {%t} %v", spdlog::pattern_time_type::utc);
        logger.flush_on(spdlog::level::trace);
        if (file == nullptr) {
            state.SkipWithError("cannot create the baseline file");
            break;
        }
        int n = 0;
        for (int round = 0; round < kRounds; ++round) {
            for (int k = 0; k < 3; ++k) {
                const auto start = std::chrono::steady_clock::now();
                switch ((round + k) % 3) {
                    case 0:
                        for (int i = 0; i < kChunk; ++i, ++n) {
                            QMCH_LOG(source, qmch::log::LEVEL_INFO)
                                << "Download progress " << n << " of " << 20000 << " blocks";
                        }
                        ours += Seconds(std::chrono::steady_clock::now() - start);
                        break;
                    case 1:
                        for (int i = 0; i < kChunk; ++i) {
                            std::fwrite(line.data(), 1, line.size(), file);
                            std::fflush(file);
                        }
                        limit += Seconds(std::chrono::steady_clock::now() - start);
                        break;
                    default:
                        for (int i = 0; i < kChunk; ++i)
                            logger.info("Download progress {} of {} blocks", i, 20000);
                        spd += Seconds(std::chrono::steady_clock::now() - start);
                        break;
                }
            }
        }
        lines += int64_t{kChunk} * kRounds;
        qmch::log::Shutdown();
        std::fclose(file);
        for (const auto& entry : fs::directory_iterator(folder.path())) fs::remove(entry.path());
    }
    const double total = static_cast<double>(lines);
    state.counters["qmch_lines_per_s"] = total / ours;
    state.counters["fwrite_lines_per_s"] = total / limit;
    state.counters["spdlog_lines_per_s"] = total / spd;
    state.counters["ratio_to_limit"] = limit / ours;  // goal: at least 0.8
    state.counters["ratio_to_spdlog"] = spd / ours;   // goal: above 1
}
BENCHMARK(BM_LogLinesFlushed)->Unit(benchmark::kMillisecond)->Iterations(8);

}  // namespace
