// Streamed downloads from a native server (nginx, started here on loopback) beside the tools a user would
// pick instead, all in one run and in alternating rounds:
// - the transport into a partial file with every chunk's digest checked, on one connection and with four
//   fetchers, and a streamed file read while it downloads, beside `curl -o`, `aria2c -x1` and `aria2c -x4`,
//   each with and without an fsync of the file it wrote;
// - a complete streamed file read through the file stack in 4 KiB, 64 KiB and 4 MiB reads beside pread;
// - 16 KiB steps made local one by one through the locality calls beside a bare libcurl loop of 16 KiB
//   ranged requests on one kept-alive connection;
// - the peak resident memory of a one-connection download (in a child process) beside the program idle.
// Each prints the median and spread of every contestant and the goal ratios beside the measured ones.
// Flags (before Google Benchmark's own): --size_mib=N (1024; or VELTRANE_BENCH_STREAMING_MB), --rounds=N (5).
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../foundation/BenchRounds.h"
#include "BenchFixture.h"
#include "foundation/file/File.h"
#include "foundation/file/FileLayer.h"
#include "foundation/hash/Md5.h"
#include "foundation/text/Digest.h"
#include "streaming/api/Streaming.h"
#include "streaming/partial/PartialFile.h"
#include "streaming/transport/Transport.h"
#include "support/TempDir.h"

namespace streaming_bench {

Options& GetOptions() {
    static Options options;
    return options;
}

Fixture& GetFixture() {
    static Fixture fixture;
    return fixture;
}

}  // namespace streaming_bench

namespace {

namespace fs = std::filesystem;
namespace Transport = Veltrane::Streaming::Transport;
using bench_support::Contestant;
using bench_support::Goal;
using bench_support::RoundTimes;
using streaming_bench::Fixture;
using streaming_bench::GetFixture;
using streaming_bench::GetOptions;
using streaming_bench::kChunk;
using streaming_bench::kPiece;

double Since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string Quoted(const std::string& text) {
    return "'" + text + "'";
}

// Seconds a shell command takes, below zero when it fails.
double TimeCommand(const std::string& command) {
    const auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        return -1;
    }
    return Since(start);
}

bool Installed(const char* tool) {
    return std::system(("command -v " + std::string(tool) + " >/dev/null 2>&1").c_str()) == 0;
}

// Writes back what the last contestant left dirty (untimed), so it is not charged to the next one.
void SyncFolder(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd >= 0) {
        (void)::syncfs(fd);
        ::close(fd);
    }
}

void RemoveQuietly(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

// The transport's fetch of the chosen server, as the storage unit makes it.
struct Fetcher {
    Veltrane::URL::ServerList* list = new Veltrane::URL::ServerList();
    Transport::Sizes sizes{kChunk, 0};
    Transport::FetchRecord record;

    explicit Fetcher(const Fixture& f) : Fetcher(f.peer.Url("/"), f.Url()) {}
    Fetcher(const std::string& server, const std::string& url) {
        list->AddRef();
        list->AddServer(server);
        record.transport = &sizes;
        record.url = url;
        record.serverPath = "big.bin";
        record.serverList = list;
    }
    ~Fetcher() { list->Release(); }
    Fetcher(const Fetcher&) = delete;
    Fetcher& operator=(const Fetcher&) = delete;
};

// Pieces lane, lane + lanes, ... fetched in order and written into the partial file.
bool FetchLane(const Fetcher& fetcher, Veltrane::Storage::PartialFile& file, uint64_t size, uint64_t lane,
               uint64_t lanes) {
    std::vector<char> buffer(kPiece);
    for (uint64_t offset = lane * kPiece; offset < size; offset += lanes * kPiece) {
        const int64_t count = static_cast<int64_t>(std::min<uint64_t>(kPiece, size - offset));
        if (!Transport::Fetch(fetcher.record, buffer.data(), static_cast<int64_t>(size),
                              static_cast<int64_t>(offset), count) ||
            !file.WriteBlocks(buffer.data(), static_cast<int64_t>(offset), static_cast<int32_t>(count)))
            return false;
    }
    return true;
}

// The whole file into a fresh partial file on `lanes` fetchers at once; its close writes the data and then
// the presence bitmap to the disk.
double FetchIntoPartialFile(const Fetcher& fetcher, const fs::path& target, uint64_t size, uint64_t lanes) {
    RemoveQuietly(target);
    auto file = Veltrane::Storage::PartialFile::Open(Veltrane::File::GetStackWithoutStreaming(),
                                                     target.string(), size, 1);
    if (!file) return -1;
    std::atomic<bool> failed{false};
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> others;
    for (uint64_t lane = 1; lane < lanes; ++lane)
        others.emplace_back([&, lane] {
            if (!FetchLane(fetcher, *file, size, lane, lanes)) failed = true;
        });
    if (!FetchLane(fetcher, *file, size, 0, lanes)) failed = true;
    for (std::thread& t : others) t.join();
    file->Close();
    const double seconds = Since(start);
    return failed ? -1 : seconds;
}

// --- the streaming layer over the served file -------------------------------------------------------------

// Streaming started over the served file: "local/big.bin" already complete on disk, and files not yet
// fetched for the runs that download ("dl/<n>/big.bin", "steps/<n>/big.bin"). Each run takes a fresh one,
// so no unit a run before still holds (writing behind) answers for it.
struct StreamingSetup {
    fs::path base;
    fs::path localPath;
    int fresh = 0;  // per kind
    std::map<std::string, int> taken;

    StreamingSetup() {
        Fixture& f = GetFixture();
        base = f.folder.path() / "stream";
        fs::create_directories(base / "local");
        localPath = base / "local/big.bin";
        {
            std::ofstream out(localPath, std::ios::binary);
            std::vector<char> block(1 << 20);
            for (uint64_t at = 0; at < f.size; at += block.size()) {
                const uint64_t n = std::min<uint64_t>(block.size(), f.size - at);
                for (uint64_t i = 0; i < n; ++i) block[i] = testing_support::SourceByte(at + i);
                out.write(block.data(), static_cast<std::streamsize>(n));
            }
        }
        fresh = 4 * GetOptions().rounds + 4;
        const std::string size = std::to_string(f.size);
        std::ofstream manifest(base / "bench.mfil");
        manifest << "server=s\n\tlocation=" << f.peer.Url("/") << "\n"
                 << "transport=t\n\tmd5size=" << kChunk << "\n\tsplitsize=0\n"
                 << "file=local/big.bin\n\tname=big.bin\n\tsize=" << size << "\n\ttransportitem=t\n";
        for (const char* kind : {"dl", "steps"}) {
            for (int n = 0; n < fresh; ++n)
                manifest << "file=" << kind << "/" << n << "/big.bin\n\tname=big.bin\n\tsize=" << size
                         << "\n\ttransportitem=t\n";
        }
        manifest.close();
        if (!InitializeStreaming((base / "bench.mfil").c_str(), base.c_str())) std::abort();
    }
    // A file of the kind no run has used yet (after many runs, the oldest again), with nothing of it on disk.
    fs::path Fresh(const std::string& kind) {
        const int n = taken[kind]++ % fresh;
        const fs::path path = base / kind / std::to_string(n) / "big.bin";
        Forget(path);
        return path;
    }
    static void Forget(const fs::path& path) {
        RemoveQuietly(path);
        RemoveQuietly(path.string() + ".lock");
    }
};

bool g_streamingStarted = false;

StreamingSetup& GetStreamingSetup() {
    static StreamingSetup setup;
    g_streamingStarted = true;
    return setup;
}

// Reads [0, size) in reads of `piece` bytes through the given stack; seconds taken, below zero on failure.
double ReadThroughStack(const fs::path& path, const Veltrane::File::Stack& stack, uint64_t size,
                        int64_t piece) {
    Veltrane::File::StreamRecord* stream = nullptr;
    if (!Veltrane::File::OpenOnStack(path.c_str(), stack, Veltrane::File::OPEN_READ, &stream)) return -1;
    std::vector<char> buffer(static_cast<size_t>(piece));
    bool ok = true;
    const auto start = std::chrono::steady_clock::now();
    for (uint64_t offset = 0; offset < size && ok; offset += static_cast<uint64_t>(piece)) {
        const auto count =
            static_cast<int32_t>(std::min<uint64_t>(static_cast<uint64_t>(piece), size - offset));
        ok = Veltrane::File::ReadAtExact(stream, buffer.data(), count, static_cast<int64_t>(offset));
        benchmark::DoNotOptimize(buffer.data());
    }
    const double seconds = Since(start);
    (void)Veltrane::File::Close(stream);
    return ok ? seconds : -1;
}

double ReadWithPread(const fs::path& path, uint64_t size, int64_t piece) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return -1;
    std::vector<char> buffer(static_cast<size_t>(piece));
    bool ok = true;
    const auto start = std::chrono::steady_clock::now();
    for (uint64_t offset = 0; offset < size && ok; offset += static_cast<uint64_t>(piece)) {
        const auto count =
            static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(piece), size - offset));
        ok = ::pread(fd, buffer.data(), count, static_cast<off_t>(offset)) == static_cast<ssize_t>(count);
        benchmark::DoNotOptimize(buffer.data());
    }
    const double seconds = Since(start);
    ::close(fd);
    return ok ? seconds : -1;
}

// --- downloads --------------------------------------------------------------------------------------------

const std::string kOne = "transport, one connection";
const std::string kFour = "transport, four fetchers";
const std::string kStreamedRead = "streamed read while downloading";
const std::string kCurl = "curl -o";
const std::string kCurlSync = "curl -o + fsync";
const std::string kAria1 = "aria2c -x1";
const std::string kAria1Sync = "aria2c -x1 + fsync";
const std::string kAria4 = "aria2c -x4";
const std::string kAria4Sync = "aria2c -x4 + fsync";

void BM_Download(benchmark::State& state) {
    Fixture& f = GetFixture();
    StreamingSetup& setup = GetStreamingSetup();
    for (const char* tool : {"curl", "aria2c"}) {
        if (!Installed(tool)) {
            state.SkipWithError((std::string(tool) + " is not installed").c_str());
            return;
        }
    }
    Fetcher fetcher(f);
    const fs::path partial = f.folder.path() / "partial.bin";
    const fs::path out = f.folder.path() / "tool.bin";
    const std::string url = Quoted(f.Url());
    const std::string curl = "curl -f -s -S --noproxy '*' -o " + Quoted(out.string()) + " " + url;
    auto aria = [&](int connections) {
        const std::string n = std::to_string(connections);
        return "aria2c -q --no-conf -x" + n + " -s" + n +
               " --allow-overwrite=true --auto-file-renaming=false --file-allocation=falloc -d " +
               Quoted(out.parent_path().string()) + " -o " + Quoted(out.filename().string()) + " " + url;
    };
    const std::string fsync = " && sync " + Quoted(out.string());
    fs::path downloaded;
    const std::vector<Contestant> contestants = {
        {kOne, [&] { return FetchIntoPartialFile(fetcher, partial, f.size, 1); }},
        {kFour, [&] { return FetchIntoPartialFile(fetcher, partial, f.size, 4); }},
        {kStreamedRead,
         [&] {
             downloaded = setup.Fresh("dl");
             return ReadThroughStack(downloaded, Veltrane::File::GetCurrentStack(), f.size, kPiece);
         }},
        {kCurl, [&] { return TimeCommand(curl); }},
        {kCurlSync, [&] { return TimeCommand(curl + fsync); }},
        {kAria1, [&] { return TimeCommand(aria(1)); }},
        {kAria1Sync, [&] { return TimeCommand(aria(1) + fsync); }},
        {kAria4, [&] { return TimeCommand(aria(4)); }},
        {kAria4Sync, [&] { return TimeCommand(aria(4) + fsync); }},
    };
    for (auto _ : state) {
        const RoundTimes times = bench_support::RunRounds(GetOptions().rounds, contestants, [&] {
            RemoveQuietly(partial);
            RemoveQuietly(out);
            if (!downloaded.empty()) StreamingSetup::Forget(downloaded);
            SyncFolder(f.folder.path());
        });
        if (times.failed) {
            state.SkipWithError(times.failure.c_str());
            break;
        }
        bench_support::PrintTimes("Download of " + std::to_string(f.size >> 20) +
                                      " MiB from nginx on loopback (the tools fetch the served stream, " +
                                      std::to_string(f.servedSize) + " bytes with its digests)",
                                  times, static_cast<double>(f.size));
        bench_support::PrintGoals(times, {{kOne, kCurlSync, 0.9},
                                          {kOne, kAria1Sync, 1.0},
                                          {kOne, kCurl, 0},
                                          {kFour, kAria4Sync, 1.2},
                                          {kFour, kAria4, 0},
                                          {kStreamedRead, kCurl, 0.8}});
        state.SetIterationTime(times.Of(kOne).median);
        state.counters["one_vs_curl_fsync"] = times.Ratio(kOne, kCurlSync).median;
        state.counters["one_vs_aria2c_x1_fsync"] = times.Ratio(kOne, kAria1Sync).median;
        state.counters["four_vs_aria2c_x4_fsync"] = times.Ratio(kFour, kAria4Sync).median;
        state.counters["read_vs_curl"] = times.Ratio(kStreamedRead, kCurl).median;
    }
    RemoveQuietly(partial);
    RemoveQuietly(out);
}

// --- reads of a complete streamed file --------------------------------------------------------------------

void BM_ReadComplete(benchmark::State& state) {
    Fixture& f = GetFixture();
    StreamingSetup& setup = GetStreamingSetup();
    const int64_t piece = state.range(0);
    const std::string label =
        piece >= (1 << 20) ? std::to_string(piece >> 20) + " MiB" : std::to_string(piece >> 10) + " KiB";
    const std::string ours = "streamed file, " + label + " reads";
    const std::string plain = "pread, " + label + " reads";
    // Both read from a warm page cache.
    if (ReadWithPread(setup.localPath, f.size, 1 << 20) < 0) {
        state.SkipWithError("cannot read the complete file");
        return;
    }
    const std::vector<Contestant> contestants = {
        {ours,
         [&] { return ReadThroughStack(setup.localPath, Veltrane::File::GetCurrentStack(), f.size, piece); }},
        {plain, [&] { return ReadWithPread(setup.localPath, f.size, piece); }},
    };
    for (auto _ : state) {
        const RoundTimes times = bench_support::RunRounds(GetOptions().rounds, contestants);
        if (times.failed) {
            state.SkipWithError(times.failure.c_str());
            break;
        }
        bench_support::PrintTimes("Complete streamed file of " + std::to_string(f.size >> 20) + " MiB, " +
                                      label + " reads from the page cache",
                                  times, static_cast<double>(f.size));
        bench_support::PrintGoals(times, {{ours, plain, piece == 4096 ? 0.9 : 0}});
        state.SetIterationTime(times.Of(ours).median);
        state.counters["vs_pread"] = times.Ratio(ours, plain).median;
    }
}

// --- 16 KiB steps on a kept-alive connection --------------------------------------------------------------

size_t Collect(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// One kept-alive easy handle: each 16 KiB chunk and its digest in one ranged request, checked and written.
double LibcurlSteps(const Fixture& f, const fs::path& target, uint64_t size) {
    const int fd = ::open(target.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return -1;
    CURL* curl = curl_easy_init();
    std::string body;
    const std::string url = f.Url();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    bool ok = true;
    const auto start = std::chrono::steady_clock::now();
    for (uint64_t offset = 0; offset < size && ok; offset += kChunk) {
        const uint64_t n = std::min<uint64_t>(kChunk, size - offset);
        const uint64_t first = offset / kChunk * (kChunk + 32);
        const std::string range = std::to_string(first) + "-" + std::to_string(first + n + 31);
        body.clear();
        curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());
        uint8_t got[16], want[16];
        ok = curl_easy_perform(curl) == CURLE_OK && body.size() == n + 32;
        if (ok) {
            Veltrane::Hash::MD5(got, body.data(), n);
            ok = Veltrane::String::HexToDigest(want, body.data() + n, 32) &&
                 std::memcmp(got, want, 16) == 0 &&
                 ::pwrite(fd, body.data(), n, static_cast<off_t>(offset)) == static_cast<ssize_t>(n);
        }
    }
    const double seconds = Since(start);
    curl_easy_cleanup(curl);
    ::close(fd);
    return ok ? seconds : -1;
}

// The update handler's walk: each 16 KiB step made local through the locality calls before the next.
double StreamingSteps(const fs::path& path, uint64_t size) {
    Veltrane::File::StreamRecord* stream = nullptr;
    if (!Veltrane::File::OpenOnStack(path.c_str(), Veltrane::File::GetCurrentStack(),
                                     Veltrane::File::OPEN_READ, &stream))
        return -1;
    bool ok = true;
    const auto start = std::chrono::steady_clock::now();
    for (uint64_t offset = 0; offset < size && ok; offset += kChunk) {
        const uint64_t step = std::min<uint64_t>(kChunk, size - offset);
        ok = IsStreamingDataLocal(stream, offset, step) == 1 ||
             RequestStreamingData(stream, offset, step, nullptr, 0);
    }
    const double seconds = Since(start);
    (void)Veltrane::File::Close(stream);
    return ok ? seconds : -1;
}

void BM_RangeRequests16K(benchmark::State& state) {
    Fixture& f = GetFixture();
    StreamingSetup& setup = GetStreamingSetup();
    const uint64_t size = std::min<uint64_t>(f.size, 16 << 20);
    const fs::path target = f.folder.path() / "steps-curl.bin";
    const std::string ours = "locality calls, 16 KiB steps";
    const std::string bare = "bare libcurl loop, 16 KiB ranges";
    fs::path stepped;
    const std::vector<Contestant> contestants = {
        {ours,
         [&] {
             stepped = setup.Fresh("steps");
             return StreamingSteps(stepped, size);
         }},
        {bare, [&] { return LibcurlSteps(f, target, size); }},
    };
    for (auto _ : state) {
        const RoundTimes times = bench_support::RunRounds(GetOptions().rounds, contestants, [&] {
            RemoveQuietly(target);
            if (!stepped.empty()) StreamingSetup::Forget(stepped);
        });
        if (times.failed) {
            state.SkipWithError(times.failure.c_str());
            break;
        }
        bench_support::PrintTimes("16 KiB kept-alive range requests over the first " +
                                      std::to_string(size >> 20) + " MiB (" + std::to_string(size / kChunk) +
                                      " requests)",
                                  times, 0, static_cast<double>(size / kChunk));
        bench_support::PrintGoals(times, {{ours, bare, 0.7}});
        state.SetIterationTime(times.Of(ours).median);
        state.counters["vs_libcurl"] = times.Ratio(ours, bare).median;
    }
}

// --- peak memory of a one-connection download ------------------------------------------------------------

// This program again in its download mode (see main); its peak resident set in KiB since it started, which
// it reports itself (a spawned child's resource usage would count the parent's pages it was made from),
// below zero when it failed.
long PeakKiB(const std::vector<std::string>& arguments, const fs::path& report) {
    std::vector<char*> argv;
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(const_cast<char*>(report.c_str()));
    argv.push_back(nullptr);
    RemoveQuietly(report);
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    long kib = -1;
    std::ifstream(report) >> kib;
    return kib;
}

// The VmHWM line of /proc/self/status: this process's peak resident set in KiB.
long OwnPeakKiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

std::string g_self;  // this program's path, for its download mode

void BM_DownloadPeakMemory(benchmark::State& state) {
    Fixture& f = GetFixture();
    const fs::path partial = f.folder.path() / "memory.bin";
    const fs::path report = f.folder.path() / "memory.txt";
    const std::string size = std::to_string(f.size);
    const std::vector<std::pair<std::string, std::vector<std::string>>> children = {
        {"transport, one connection",
         {g_self, "--download_child=" + partial.string(), f.peer.Url("/"), f.Url(), size}},
        {"this program, idle",
         {g_self, "--download_child=" + partial.string(), f.peer.Url("/"), f.Url(), "0"}},
    };
    for (auto _ : state) {
        std::vector<std::vector<double>> peaks(children.size());
        for (int round = 0; round < GetOptions().rounds; ++round) {
            for (size_t k = 0; k < children.size(); ++k) {
                const size_t i = round % 2 == 0 ? k : children.size() - 1 - k;
                const long kib = PeakKiB(children[i].second, report);
                RemoveQuietly(partial);
                if (kib < 0) {
                    state.SkipWithError((children[i].first + " failed").c_str());
                    return;
                }
                peaks[i].push_back(static_cast<double>(kib) / 1024);
            }
        }
        std::printf("\nPeak resident memory of a %s MiB download (%d rounds)\n",
                    std::to_string(f.size >> 20).c_str(), GetOptions().rounds);
        std::printf("  %-40s %10s %21s\n", "process", "median MiB", "spread (low-high) MiB");
        for (size_t i = 0; i < children.size(); ++i) {
            const bench_support::Spread s = bench_support::Summarise(peaks[i]);
            std::printf("  %-40s %10.1f %10.1f-%-10.1f\n", children[i].first.c_str(), s.median, s.low,
                        s.high);
        }
        const bench_support::Spread ours = bench_support::Summarise(peaks[0]);
        std::printf("  peak of the transport, one connection %.1f MiB  goal < 32 MiB  %s\n", ours.median,
                    ours.high < 32 ? "met" : "NOT MET");
        std::fflush(stdout);
        state.SetIterationTime(1);
        state.counters["peak_MiB"] = ours.median;
    }
}

BENCHMARK(BM_Download)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadComplete)
    ->Arg(4096)
    ->Arg(65536)
    ->Arg(kPiece)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RangeRequests16K)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DownloadPeakMemory)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// Takes "--name=value" off the command line; null when absent.
const char* TakeFlag(int* argc, char** argv, const char* name) {
    const size_t length = std::strlen(name);
    for (int i = 1; i < *argc; ++i) {
        if (std::strncmp(argv[i], name, length) == 0 && argv[i][length] == '=') {
            const char* value = argv[i] + length + 1;
            for (int j = i; j + 1 < *argc; ++j) argv[j] = argv[j + 1];
            --*argc;
            return value;
        }
    }
    return nullptr;
}

// The download mode: --download_child=<partial file> <server URL> <file URL> <size> <report> fetches the file
// on one connection into the partial file (nothing when the size is 0) and writes its peak resident set in
// KiB to the report file.
int DownloadChild(const char* target, int argc, char** argv) {
    if (argc != 6) return 2;
    const uint64_t size = std::strtoull(argv[4], nullptr, 10);
    if (size > 0) {
        Fetcher fetcher(argv[2], argv[3]);
        if (FetchIntoPartialFile(fetcher, target, size, 1) < 0) return 1;
    }
    std::ofstream report(argv[5]);
    report << OwnPeakKiB() << "\n";
    return report.good() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strncmp(argv[1], "--download_child=", 17) == 0)
        return DownloadChild(argv[1] + 17, argc, argv);
    g_self = fs::canonical("/proc/self/exe").string();
    streaming_bench::Options& options = GetOptions();
    if (const char* mb = std::getenv("VELTRANE_BENCH_STREAMING_MB"))
        options.sizeMiB = std::strtoull(mb, nullptr, 10);
    if (const char* mb = TakeFlag(&argc, argv, "--size_mib"))
        options.sizeMiB = std::strtoull(mb, nullptr, 10);
    if (const char* rounds = TakeFlag(&argc, argv, "--rounds")) options.rounds = std::atoi(rounds);
    if (options.sizeMiB == 0 || options.rounds <= 0) {
        std::fprintf(stderr, "--size_mib and --rounds take a number above zero\n");
        return 2;
    }
    // Loopback only: no proxy for us or for the tools we start.
    for (const char* name :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        ::unsetenv(name);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    if (g_streamingStarted) ShutdownStreaming();
    benchmark::Shutdown();
    return 0;
}
