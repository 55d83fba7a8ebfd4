// Log lines per second into a file flushed per line, from 1, 2 and 4 threads: qmch::log beside the same
// line formatted with its own time stamp and written with fwrite+fflush (the limit), and spdlog flushing
// every line, in the same run. Medians over the iterations.
#include <benchmark/benchmark.h>

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "foundation/log/Log.h"

namespace {

namespace fs = std::filesystem;
using bench_support::Median;
using bench_support::Time;

// For each iteration three loggers get new files in a private folder, and each then writes the
// same number of lines per thread. Our pass and the fwrite pass swap places from one iteration to
// the next, while spdlog goes last. The files are closed or shut down and then deleted, so that
// every iteration starts from empty ones. Times cover the whole pass, including starting and
// joining the threads.
constexpr int kLinesPerThread = 4000;

// A fresh folder for one benchmark's files, removed afterwards.
class BenchFolder {
public:
    BenchFolder() {
        std::random_device rd;
        // The random number keeps runs that overlap in time from sharing a folder.
        m_path = fs::temp_directory_path() / ("veltrane-logbench-" + std::to_string(rd()));
        fs::create_directories(m_path);
    }
    ~BenchFolder() {
        std::error_code ec;
        // The overload with an error code reports failure without a filesystem exception, which
        // must not leave a destructor.
        fs::remove_all(m_path, ec);
    }
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

// Runs body(thread index) on `threads` threads at once.
template <typename Body>
void OnThreads(int threads, Body body) {
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t) running.emplace_back(body, t);
    // Joining all threads before returning keeps the locals that the bodies capture by reference
    // alive, and makes the measured time end with the slowest thread.
    for (std::thread& thread : running) thread.join();
}

// The line qmch::log writes, formatted the plain way: level, UTC time stamp with microseconds, source,
// thread, message, CR LF.
int FormatLine(char* out, size_t size, int n, unsigned thread) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm calendar{};
    // Several threads format at once, so this uses gmtime_r with a local result instead of
    // gmtime's shared one.
    gmtime_r(&now.tv_sec, &calendar);
    // snprintf returns the length the full line needs even when it had to cut it. The caller
    // passes that number to fwrite, so the buffer must stay larger than the longest line; its 256
    // bytes are ample for this one of roughly 100.
    return std::snprintf(out, size,
                         "I %04d-%02d-%02d %02d:%02d:%02d.%06ld [UpdateHandler] {%x} Download progress %d of "
                         "20000 blocks\r\n",
                         calendar.tm_year + 1900, calendar.tm_mon + 1, calendar.tm_mday, calendar.tm_hour,
                         calendar.tm_min, calendar.tm_sec, now.tv_nsec / 1000, thread, n);
}

void BM_LogLinesFlushed(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    BenchFolder folder;
    // Static, so the source is constructed once and shared by the runs with 1, 2 and 4 threads.
    static qmch::log::LogSource source("UpdateHandler", qmch::log::LEVEL_DEBUG);
    std::vector<double> ours, limit, spd;
    bool oursFirst = true;
    for (auto _ : state) {
        qmch::log::InitializeFileLogging(folder.path().string(), "bench-qmch.log");
        FILE* file = std::fopen((folder.path() / "bench-fwrite.log").c_str(), "wb");
        auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(
            (folder.path() / "bench-spdlog.log").string(), true);
        // Constructed directly rather than through spdlog's registry, so the same name can be used
        // again in each iteration.
        spdlog::logger logger("UpdateHandler", sink);
        logger.set_pattern("%L %Y-%m-%d %H:%M:%S.%f [%n] {%t} %v", spdlog::pattern_time_type::utc);
        // Trace is the lowest level, so every info line triggers a flush, like the fflush per line
        // in the fwrite pass.
        logger.flush_on(spdlog::level::trace);
        if (file == nullptr) {
            state.SkipWithError("cannot create the baseline file");
            break;
        }
        std::mutex fileLock;
        const auto oursPass = [&] {
            return Time([&] {
                OnThreads(threads, [&](int) {
                    for (int n = 0; n < kLinesPerThread; ++n) {
                        QMCH_LOG(source, qmch::log::LEVEL_INFO)
                            << "Download progress " << n << " of " << 20000 << " blocks";
                    }
                });
            });
        };
        const auto limitPass = [&] {
            return Time([&] {
                OnThreads(threads, [&](int t) {
                    char line[256];
                    for (int n = 0; n < kLinesPerThread; ++n) {
                        const int length =
                            FormatLine(line, sizeof line, n, 0x1a2b0u + static_cast<unsigned>(t));
                        // Formatting happens outside the lock, and only the write and its flush
                        // are serialized. Each thread has its own line buffer.
                        std::lock_guard<std::mutex> guard(fileLock);
                        std::fwrite(line, 1, static_cast<size_t>(length), file);
                        std::fflush(file);
                    }
                });
            });
        };
        const auto spdlogPass = [&] {
            return Time([&] {
                OnThreads(threads, [&](int) {
                    for (int n = 0; n < kLinesPerThread; ++n)
                        logger.info("Download progress {} of {} blocks", n, 20000);
                });
            });
        };
        if (oursFirst) {
            ours.push_back(oursPass());
            limit.push_back(limitPass());
        } else {
            limit.push_back(limitPass());
            ours.push_back(oursPass());
        }
        spd.push_back(spdlogPass());
        oursFirst = !oursFirst;
        // Logging is shut down and the fwrite file closed before the folder is emptied. The spdlog
        // sink is still open at that point, but POSIX allows an open file to be unlinked.
        qmch::log::Shutdown();
        std::fclose(file);
        for (const auto& entry : fs::directory_iterator(folder.path())) fs::remove(entry.path());
    }
    std::vector<double> ratios;
    // Both lists grow by one in each completed iteration, so index i pairs two passes of the same
    // iteration. Times of 0.8 s for fwrite and 1 s for ours give 0.8, meaning 80 percent of the
    // limit's line rate.
    for (size_t i = 0; i < ours.size(); ++i) ratios.push_back(limit[i] / ours[i]);
    // With 2 threads a pass writes 8000 lines, so a median of 0.02 s shows as 400000 lines per
    // second.
    const double total = static_cast<double>(kLinesPerThread) * threads;
    state.counters["qmch_lines_per_s"] = total / Median(ours);
    state.counters["fwrite_lines_per_s"] = total / Median(limit);
    state.counters["spdlog_lines_per_s"] = total / Median(spd);
    state.counters["ratio_to_limit"] = Median(ratios);  // goal: at least 0.8
    state.counters["ratio_to_spdlog"] = Median(spd) / Median(ours);
}
BENCHMARK(BM_LogLinesFlushed)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(9)
    ->UseRealTime();

}  // namespace
