// A large streamed file over loopback into a partial file with every chunk's digest checked, beside a plain
// libcurl loop doing the same work into a preallocated file, and beside aria2c fetching the same file; then
// reads of a complete streamed file through FileStack_Streaming beside the disk layer alone, and reads of a
// streamed file while it downloads, beside the transport benchmark, and the walk over the first 5 MB in
// 16 KiB locality requests that makes a package local.
// VELTRANE_BENCH_STREAMING_MB sets the size (1024 by default).
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchFixture.h"
#include "foundation/file/File.h"
#include "foundation/file/FileLayer.h"
#include "foundation/hash/Md5.h"
#include "foundation/text/Digest.h"
#include "peers/file_server/FilePeer.h"
#include "streaming/api/Streaming.h"
#include "streaming/partial/PartialFile.h"
#include "streaming/support/ServedFiles.h"
#include "streaming/transport/Transport.h"
#include "support/TempDir.h"

namespace {

namespace Transport = Veltrane::Streaming::Transport;
using streaming_bench::Fixture;
using streaming_bench::GetFixture;
using streaming_bench::kChunk;
using streaming_bench::kPiece;

size_t Collect(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// The baseline: one easy handle, ranged requests of whole chunks, each digest checked, data to pwrite.
void BM_LibcurlLoop(benchmark::State& state) {
    Fixture& f = GetFixture();
    const std::string target = (f.folder.path() / "curl.bin").string();
    for (auto _ : state) {
        const int fd = ::open(target.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || ::posix_fallocate(fd, 0, static_cast<off_t>(f.size)) != 0)
            state.SkipWithError("prealloc");
        CURL* curl = curl_easy_init();
        std::string body;
        curl_easy_setopt(curl, CURLOPT_URL, f.Url().c_str());
        curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Collect);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
        const auto start = std::chrono::steady_clock::now();
        for (uint64_t offset = 0; offset < f.size; offset += kPiece) {
            const uint64_t count = std::min<uint64_t>(kPiece, f.size - offset);
            const uint64_t first = offset / kChunk * (kChunk + 32);
            const uint64_t lastData = offset + count - 1;
            const uint64_t last = lastData + (lastData / kChunk + 1) * 32;
            const std::string range = std::to_string(first) + "-" + std::to_string(last);
            body.clear();
            curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());
            if (curl_easy_perform(curl) != CURLE_OK) state.SkipWithError("curl");
            size_t in = 0, out = 0;
            while (in < body.size()) {
                const size_t n = std::min<size_t>(kChunk, body.size() - in - 32);
                uint8_t got[16], want[16];
                Veltrane::Hash::MD5(got, body.data() + in, n);
                if (!Veltrane::String::HexToDigest(want, body.data() + in + n, 32) ||
                    std::memcmp(got, want, 16) != 0)
                    state.SkipWithError("digest");
                std::memmove(body.data() + out, body.data() + in, n);
                in += n + 32;
                out += n;
            }
            if (::pwrite(fd, body.data(), out, static_cast<off_t>(offset)) != static_cast<ssize_t>(out))
                state.SkipWithError("write");
        }
        ::fsync(fd);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        f.libcurlSeconds += seconds;
        ++f.libcurlRuns;
        curl_easy_cleanup(curl);
        ::close(fd);
    }
    std::filesystem::remove(target);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.size));
}

void BM_Aria2c(benchmark::State& state) {
    Fixture& f = GetFixture();
    if (std::system("command -v aria2c >/dev/null 2>&1") != 0) {
        state.SkipWithError("aria2c is not installed");
        return;
    }
    const std::string folder = f.folder.path().string();
    const std::string command =
        "aria2c -q -x4 -s4 --allow-overwrite=true --file-allocation=falloc "
        "--auto-file-renaming=false --no-conf -d '" +
        folder + "' -o aria.bin '" + f.Url() + "'";
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (std::system(command.c_str()) != 0) state.SkipWithError("aria2c failed");
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        f.aria2Seconds += seconds;
        ++f.aria2Runs;
    }
    std::filesystem::remove(folder + "/aria.bin");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.size));
}

// Ours: the transport fetches each piece from the chosen server, checks and strips the digests, and the
// partial file takes the blocks.
void BM_StreamingTransport(benchmark::State& state) {
    Fixture& f = GetFixture();
    const std::string target = (f.folder.path() / "partial.bin").string();
    Veltrane::URL::ServerList* list = new Veltrane::URL::ServerList();
    list->AddRef();
    list->AddServer(f.peer->Url("/"));
    Transport::Sizes sizes{kChunk, 0};
    Transport::FetchRecord record;
    record.transport = &sizes;
    record.url = f.Url();
    record.serverPath = "big.bin";
    record.serverList = list;
    std::vector<char> buffer(kPiece);
    double total = 0;
    for (auto _ : state) {
        std::filesystem::remove(target);
        auto file = Veltrane::Storage::PartialFile::Open(Veltrane::File::GetStackWithoutStreaming(), target,
                                                         f.size, 1);
        if (!file) {
            state.SkipWithError("open");
            break;
        }
        const auto start = std::chrono::steady_clock::now();
        for (uint64_t offset = 0; offset < f.size; offset += kPiece) {
            const int64_t count = static_cast<int64_t>(std::min<uint64_t>(kPiece, f.size - offset));
            if (!Transport::Fetch(record, buffer.data(), static_cast<int64_t>(f.size),
                                  static_cast<int64_t>(offset), count) ||
                !file->WriteBlocks(buffer.data(), static_cast<int64_t>(offset), static_cast<int32_t>(count)))
                state.SkipWithError("fetch");
        }
        file->Close();
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        total += seconds;
    }
    f.transportSeconds = total / static_cast<double>(state.iterations());
    // Throughput ratios of the mean times (above 1: ours is faster).
    const double mean = total / static_cast<double>(state.iterations());
    if (f.libcurlRuns > 0)
        state.counters["vs_libcurl"] = f.libcurlSeconds / static_cast<double>(f.libcurlRuns) / mean;
    if (f.aria2Runs > 0)
        state.counters["vs_aria2c"] = f.aria2Seconds / static_cast<double>(f.aria2Runs) / mean;
    std::filesystem::remove(target);
    list->Release();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.size));
}

// The same with four fetchers at once into the one partial file: as many connections as aria2c -x4 uses.
void BM_StreamingTransportFourWay(benchmark::State& state) {
    Fixture& f = GetFixture();
    const std::string target = (f.folder.path() / "partial4.bin").string();
    Veltrane::URL::ServerList* list = new Veltrane::URL::ServerList();
    list->AddRef();
    list->AddServer(f.peer->Url("/"));
    Transport::Sizes sizes{kChunk, 0};
    Transport::FetchRecord record;
    record.transport = &sizes;
    record.url = f.Url();
    record.serverPath = "big.bin";
    record.serverList = list;
    double total = 0;
    for (auto _ : state) {
        std::filesystem::remove(target);
        auto file = Veltrane::Storage::PartialFile::Open(Veltrane::File::GetStackWithoutStreaming(), target,
                                                         f.size, 1);
        if (!file) {
            state.SkipWithError("open");
            break;
        }
        std::atomic<bool> failed{false};
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> fetchers;
        for (uint64_t lane = 0; lane < 4; ++lane) {
            fetchers.emplace_back([&, lane] {
                std::vector<char> buffer(kPiece);
                for (uint64_t offset = lane * kPiece; offset < f.size; offset += 4 * kPiece) {
                    const int64_t count = static_cast<int64_t>(std::min<uint64_t>(kPiece, f.size - offset));
                    if (!Transport::Fetch(record, buffer.data(), static_cast<int64_t>(f.size),
                                          static_cast<int64_t>(offset), count) ||
                        !file->WriteBlocks(buffer.data(), static_cast<int64_t>(offset),
                                           static_cast<int32_t>(count)))
                        failed = true;
                }
            });
        }
        for (auto& fetcher : fetchers) fetcher.join();
        if (failed) state.SkipWithError("fetch");
        file->Close();
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        total += seconds;
    }
    const double mean = total / static_cast<double>(state.iterations());
    if (f.aria2Runs > 0)
        state.counters["vs_aria2c"] = f.aria2Seconds / static_cast<double>(f.aria2Runs) / mean;
    std::filesystem::remove(target);
    list->Release();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.size));
}

// --- reads through the file calls ------------------------------------------------------------------------

// Streaming started over the served file: "local/big.bin" already complete on disk, "dl/big.bin" not.
struct ReadSetup {
    std::string base;
    std::string localPath;
    std::string downloadPath;
    ReadSetup() {
        Fixture& f = GetFixture();
        base = (f.folder.path() / "stream").string();
        std::filesystem::create_directories(base + "/local");
        localPath = base + "/local/big.bin";
        downloadPath = base + "/dl/big.bin";
        {
            std::ofstream out(localPath, std::ios::binary);
            std::vector<char> block(1 << 20);
            for (uint64_t at = 0; at < f.size; at += block.size()) {
                const uint64_t n = std::min<uint64_t>(block.size(), f.size - at);
                for (uint64_t i = 0; i < n; ++i) block[i] = testing_support::SourceByte(at + i);
                out.write(block.data(), static_cast<std::streamsize>(n));
            }
        }
        const std::string size = std::to_string(f.size);
        std::ofstream(base + "/bench.mfil")
            << "server=s\n\tlocation=" << f.peer->Url("/") << "\n"
            << "transport=t\n\tmd5size=" << kChunk << "\n\tsplitsize=0\n"
            << "file=local/big.bin\n\tname=big.bin\n\tsize=" << size << "\n\ttransportitem=t\n"
            << "file=dl/big.bin\n\tname=big.bin\n\tsize=" << size << "\n\ttransportitem=t\n"
            << "file=steps/big.bin\n\tname=big.bin\n\tsize=" << size << "\n\ttransportitem=t\n";
        if (!InitializeStreaming((base + "/bench.mfil").c_str(), base.c_str())) std::abort();
        // Both contestants then read from a warm page cache.
        std::ifstream warm(localPath, std::ios::binary);
        std::vector<char> sink(1 << 20);
        while (warm.read(sink.data(), static_cast<std::streamsize>(sink.size()))) {
        }
    }
};

ReadSetup& GetReadSetup() {
    static ReadSetup setup;
    return setup;
}

// Reads the whole file in pieces through the given stack; answers the seconds taken.
double ReadAll(benchmark::State& state, const std::string& path, const Veltrane::File::Stack& stack,
               uint64_t size) {
    Veltrane::File::StreamRecord* stream = nullptr;
    if (!Veltrane::File::OpenOnStack(path.c_str(), stack, Veltrane::File::OPEN_READ, &stream)) {
        state.SkipWithError("open");
        return 1;
    }
    std::vector<char> buffer(kPiece);
    const auto start = std::chrono::steady_clock::now();
    for (uint64_t offset = 0; offset < size; offset += kPiece) {
        const auto count = static_cast<int32_t>(std::min<uint64_t>(kPiece, size - offset));
        if (!Veltrane::File::ReadAtExact(stream, buffer.data(), count, static_cast<int64_t>(offset))) {
            state.SkipWithError("read");
            break;
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    (void)Veltrane::File::Close(stream);
    return seconds;
}

double g_diskReadSeconds = 0;

void BM_ReadLocalThroughDiskLayer(benchmark::State& state) {
    ReadSetup& setup = GetReadSetup();
    const uint64_t size = GetFixture().size;
    double total = 0;
    for (auto _ : state) {
        const double seconds =
            ReadAll(state, setup.localPath, Veltrane::File::GetStackWithoutStreaming(), size);
        state.SetIterationTime(seconds);
        total += seconds;
    }
    g_diskReadSeconds = total / static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void BM_ReadLocalThroughStreaming(benchmark::State& state) {
    ReadSetup& setup = GetReadSetup();
    const uint64_t size = GetFixture().size;
    double total = 0;
    for (auto _ : state) {
        const double seconds = ReadAll(state, setup.localPath, Veltrane::File::GetCurrentStack(), size);
        state.SetIterationTime(seconds);
        total += seconds;
    }
    const double mean = total / static_cast<double>(state.iterations());
    if (g_diskReadSeconds > 0) state.counters["vs_disk_layer"] = g_diskReadSeconds / mean;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// The update handler's walk over a package: 16 KiB steps, each made local through the locality calls.
void BM_RequestInSteps(benchmark::State& state) {
    ReadSetup& setup = GetReadSetup();
    const uint64_t size = std::min<uint64_t>(GetFixture().size, 5 << 20);
    constexpr uint64_t kStep = 16384;
    const std::string path = setup.base + "/steps/big.bin";
    for (auto _ : state) {
        std::filesystem::remove(path);
        std::filesystem::remove(path + ".lock");
        Veltrane::File::StreamRecord* stream = nullptr;
        if (!Veltrane::File::OpenOnStack(path.c_str(), Veltrane::File::GetCurrentStack(),
                                         Veltrane::File::OPEN_READ, &stream)) {
            state.SkipWithError("open");
            return;
        }
        const auto start = std::chrono::steady_clock::now();
        for (uint64_t offset = 0; offset < size; offset += kStep) {
            const uint64_t step = std::min(kStep, size - offset);
            if (IsStreamingDataLocal(stream, offset, step) != 1 &&
                !RequestStreamingData(stream, offset, step, nullptr, 0)) {
                state.SkipWithError("request");
                break;
            }
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        (void)Veltrane::File::Close(stream);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void BM_ReadWhileDownloading(benchmark::State& state) {
    ReadSetup& setup = GetReadSetup();
    Fixture& f = GetFixture();
    double total = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove(setup.downloadPath);
        std::filesystem::remove(setup.downloadPath + ".lock");
        state.ResumeTiming();
        const double seconds = ReadAll(state, setup.downloadPath, Veltrane::File::GetCurrentStack(), f.size);
        state.SetIterationTime(seconds);
        total += seconds;
    }
    const double mean = total / static_cast<double>(state.iterations());
    if (f.transportSeconds > 0) state.counters["vs_transport"] = f.transportSeconds / mean;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.size));
    ShutdownStreaming();
}

BENCHMARK(BM_LibcurlLoop)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Aria2c)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamingTransport)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamingTransportFourWay)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadLocalThroughDiskLayer)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadLocalThroughStreaming)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RequestInSteps)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadWhileDownloading)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace
