// Sequential reads and writes of a 1 GiB file through Veltrane::File, beside positioned reads and writes
// straight on the descriptor (platform::fs, one pread/pwrite each) in the same run. Medians over the
// iterations.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "foundation/file/File.h"
#include "platform/fs/Fs.h"

namespace {

namespace File = Veltrane::File;
// Two benchmarks go over one file in the temp folder block by block, each pass covering the whole
// gigabyte and returning its own seconds. The stream and the raw descriptor are open on that file
// together, an untimed raw pass comes first, and bench_support::Alternate then runs the two timed
// passes in changing order. Report turns the collected seconds into counters. The write benchmark
// leaves its file in place, and the read benchmark sets the size itself and deletes the file at
// the end.
constexpr uint64_t kFileSize = uint64_t{1} << 30;

double Seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

std::string BenchPath() {
    return (std::filesystem::temp_directory_path() / "veltrane-file-bench.bin").string();
}

int OpenRaw(const std::string& path) {
    // The stream under test already has this file open, so the descriptor asks for shared reading
    // and writing.
    platform::fs::OpenMode mode;
    mode.read = mode.write = mode.shareRead = mode.shareWrite = true;
    // Open's result is dropped, so fd starts as the invalid handle rather than as an indeterminate
    // value.
    int fd = platform::fs::kInvalidHandle;
    (void)platform::fs::Open(path.c_str(), mode, &fd);
    return fd;
}

void Report(benchmark::State& state, const bench_support::SideBySide& times) {
    // Decimal gigabytes: 2^30 bytes are about 1.074 GB, so a median pass of 0.5 s shows as about
    // 2.15 GB/s.
    const double gigabytes = static_cast<double>(kFileSize) / 1e9;
    state.counters["ours_GBps"] = gigabytes / times.MedianOurs();
    state.counters["pread_pwrite_GBps"] = gigabytes / times.MedianBaseline();
    // This is the median of the per-iteration ratios, which can differ from the quotient of the
    // two counters above. With ours at 1, 2, 4 s and the baseline at 3, 1, 4 s the ratios are 3,
    // 0.5 and 1, so it reports 1, while the medians would give 3 / 2 = 1.5.
    state.counters["throughput_ratio"] = times.MedianRatio();  // goal: at least 0.95
}

void BM_FileWrite(benchmark::State& state) {
    const size_t block = static_cast<size_t>(state.range(0));
    const std::string path = BenchPath();
    std::vector<char> data(block, 'w');
    File::StreamRecord* stream = nullptr;
    if (!File::Open(path.c_str(), 0x00F, &stream)) {
        state.SkipWithError("cannot open the bench file");
        return;
    }
    const int fd = OpenRaw(path);
    const auto oursPass = [&] {
        const auto begin = std::chrono::steady_clock::now();
        // The block size must divide kFileSize, or the last write would run past the end. The
        // registered sizes give 1024 calls of 1 MiB or 65536 calls of 16 KiB per pass.
        for (uint64_t offset = 0; offset < kFileSize; offset += block) {
            (void)File::WriteBlockAt(static_cast<int32_t>(block), stream, data.data(),
                                     static_cast<int64_t>(offset));
        }
        return Seconds(std::chrono::steady_clock::now() - begin);
    };
    const auto rawPass = [&] {
        const auto begin = std::chrono::steady_clock::now();
        for (uint64_t offset = 0; offset < kFileSize; offset += block) {
            size_t done = 0;
            (void)platform::fs::WriteAt(fd, data.data(), block, offset, &done);
        }
        return Seconds(std::chrono::steady_clock::now() - begin);
    };
    rawPass();  // the file's blocks exist before anything is timed
    const bench_support::SideBySide times = bench_support::Alternate(state, oursPass, rawPass);
    (void)platform::fs::Close(fd);
    (void)File::Close(stream);
    Report(state, times);
}
BENCHMARK(BM_FileWrite)->Arg(1 << 20)->Arg(16 << 10)->Unit(benchmark::kMillisecond)->Iterations(9);

void BM_FileRead(benchmark::State& state) {
    const size_t block = static_cast<size_t>(state.range(0));
    const std::string path = BenchPath();
    std::vector<char> data(block);
    File::StreamRecord* stream = nullptr;
    // Setting the size here lets the read benchmark run on its own, without the write benchmark
    // having filled the file first.
    if (!File::Open(path.c_str(), 0x00F, &stream) ||
        !File::SetSize(stream, static_cast<int64_t>(kFileSize))) {
        state.SkipWithError("cannot open the bench file");
        return;
    }
    const int fd = OpenRaw(path);
    const auto oursPass = [&] {
        const auto start = std::chrono::steady_clock::now();
        for (uint64_t offset = 0; offset < kFileSize; offset += block) {
            (void)File::ReadAtExact(stream, data.data(), static_cast<int32_t>(block),
                                    static_cast<int64_t>(offset));
        }
        // Nothing else looks at the bytes read, so this keeps the buffer's contents observable to
        // the optimizer.
        benchmark::DoNotOptimize(data.data());
        return Seconds(std::chrono::steady_clock::now() - start);
    };
    const auto rawPass = [&] {
        const auto start = std::chrono::steady_clock::now();
        for (uint64_t offset = 0; offset < kFileSize; offset += block) {
            size_t done = 0;
            (void)platform::fs::ReadAt(fd, data.data(), block, offset, &done);
        }
        benchmark::DoNotOptimize(data.data());
        return Seconds(std::chrono::steady_clock::now() - start);
    };
    rawPass();  // the whole file in the page cache before anything is timed
    const bench_support::SideBySide times = bench_support::Alternate(state, oursPass, rawPass);
    (void)platform::fs::Close(fd);
    (void)File::Close(stream);
    (void)File::Delete(path.c_str());
    Report(state, times);
}
BENCHMARK(BM_FileRead)->Arg(1 << 20)->Arg(16 << 10)->Unit(benchmark::kMillisecond)->Iterations(9);

}  // namespace
