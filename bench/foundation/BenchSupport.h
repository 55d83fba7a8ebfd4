// Benchmark helpers: each iteration times our side and its baseline back to back (alternating which goes
// first), and the counters report medians over the iterations, never a best pass.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/fs/Fs.h"

namespace bench_support {

inline double Seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Times one call.
template <typename Pass>
double Time(Pass&& pass) {
    const auto start = std::chrono::steady_clock::now();
    pass();
    return Seconds(std::chrono::steady_clock::now() - start);
}

// Text-like bytes with noise, so that zlib gains about as much as on program files.
inline std::vector<uint8_t> FileData(int index, size_t size) {
    std::vector<uint8_t> out(size);
    uint32_t x = static_cast<uint32_t>(index) * 2654435761u + 17;
    static const char kWords[] = "Veltrane Setup update agent archive sector package stream ";
    for (size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        out[i] = (x >> 28) < 11 ? static_cast<uint8_t>(kWords[(i + (x >> 8)) % (sizeof kWords - 1)])
                                : static_cast<uint8_t>(x >> 16);
    }
    return out;
}

// Writes back what earlier passes left dirty on the file system of `folder`, so no pass pays for another.
inline void SyncFolder(const std::string& folder) {
    (void)platform::fs::SyncFileSystem(folder.c_str());
}

inline double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t mid = values.size() / 2;
    return values.size() % 2 != 0 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// The seconds of each side, one entry per iteration.
struct SideBySide {
    std::vector<double> ours;
    std::vector<double> baseline;

    // Median of the per-iteration ratios baseline time / our time (above 1: we are faster).
    double MedianRatio() const {
        std::vector<double> ratios;
        for (size_t i = 0; i < ours.size() && i < baseline.size(); ++i) {
            if (ours[i] > 0) ratios.push_back(baseline[i] / ours[i]);
        }
        return Median(ratios);
    }
    double MedianOurs() const { return Median(ours); }
    double MedianBaseline() const { return Median(baseline); }
};

// Runs both passes once per benchmark iteration, alternating their order so that a burst of load on the
// shared machine (or write-back of the other's pages) does not always land on the same side.
template <typename Ours, typename Baseline>
SideBySide Alternate(benchmark::State& state, Ours&& ours, Baseline&& baseline) {
    SideBySide times;
    bool oursFirst = true;
    for (auto _ : state) {
        if (oursFirst) {
            times.ours.push_back(ours());
            times.baseline.push_back(baseline());
        } else {
            times.baseline.push_back(baseline());
            times.ours.push_back(ours());
        }
        oursFirst = !oursFirst;
    }
    return times;
}

}  // namespace bench_support
