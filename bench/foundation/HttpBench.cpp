// Loopback HTTP through the URL layer beside a plain libcurl easy loop in the same run, both against a native
// server (nginx, started here): a 1 GiB download to disk, and 16 KiB range requests on a kept-alive
// connection. Medians over the iterations.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "../tests/support/TempDir.h"
#include "BenchSupport.h"
#include "NginxPeer.h"
#include "foundation/url/URL.h"

namespace {

using namespace Veltrane::URL;

// Both benchmarks send the same requests to one local server, first through DownloadURLDirect with
// a ToFile callback and then through a reused curl easy handle, with Alternate swapping the order.
// The callback carries the byte range in and the byte count and result out, so each of our
// transfers is checked for completeness as it is timed. Proxies are bypassed on both sides.
constexpr int64_t kDownloadSize = int64_t(1) << 30;
constexpr int64_t kPiece = 16 * 1024;
// The file holds 256 pieces, 4 MiB in all, which is why the request loops below take their index
// modulo 256.
constexpr int64_t kRangeFileSize = kPiece * 256;

bench_support::NginxPeer& Peer() {
    // The server is made and its files are added on the first call only. Both benchmarks ask for a
    // URL before their timed loop, so this setup is never measured.
    static auto peer = [] {
        auto made = std::make_unique<bench_support::NginxPeer>();
        made->AddFile("big.bin", kDownloadSize, true);
        made->AddFile("ranges.bin", kRangeFileSize, false);
        return made;
    }();
    return *peer;
}

// A blocking request that writes its body to a file (or only counts it).
class ToFile : public DownloadCallback {
public:
    explicit ToFile(std::FILE* file) : m_file(file) {}
    ByteRange range;
    int64_t bytes = 0;
    // OnComplete overwrites this starting value, so Success alone does not prove that a transfer
    // took place. The callers also check the return value and the byte count.
    DownloadResult result = Success;

    bool UseDirectConnection() override { return true; }
    bool IsBlocking() override { return true; }
    ByteRange GetRange() override { return range; }
    void Wait() override {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The predicate covers an OnComplete that arrives before Wait as well as spurious wakeups.
        // Clearing the flag afterwards makes the next Wait need a completion of its own.
        m_done.wait(lock, [this] { return m_finished; });
        m_finished = false;
    }
    bool OnData(const char* data, size_t length) override {
        bytes += static_cast<int64_t>(length);
        // A short write returns false. With a null file the data is only counted, as the range
        // benchmark does.
        return !m_file || std::fwrite(data, 1, length, m_file) == length;
    }
    void OnComplete(DownloadResult r) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        result = r;
        m_finished = true;
        m_done.notify_all();
    }

private:
    std::FILE* m_file;
    std::mutex m_mutex;
    std::condition_variable m_done;
    bool m_finished = false;
};

size_t WriteToFile(char* data, size_t size, size_t count, void* file) {
    // libcurl takes a return value other than the number of bytes delivered as a write error. It
    // passes a size of 1, so fwrite's item count is that byte count; without a file, the whole
    // chunk is reported as consumed.
    return file ? std::fwrite(data, size, count, static_cast<std::FILE*>(file)) : size * count;
}

void BM_HttpDownloadToDisk(benchmark::State& state) {
    const std::string url = Peer().Url("/big.bin");
    testing_support::TempDir dir;
    const std::string path = dir / "download.bin";
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &WriteToFile);
    const auto ours = [&] {
        // Opening and closing the file stay outside the timed call on both sides. Mode "wb"
        // truncates, so each pass writes the same path from empty.
        std::FILE* f = std::fopen(path.c_str(), "wb");
        const double seconds = bench_support::Time([&] {
            ToFile cb(f);
            if (!DownloadURLDirect(url, &cb) || cb.result != Success || cb.bytes != kDownloadSize)
                state.SkipWithError("our download failed");
        });
        std::fclose(f);
        return seconds;
    };
    const auto theirs = [&] {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, f);
        const double seconds = bench_support::Time([&] {
            if (curl_easy_perform(easy) != CURLE_OK) state.SkipWithError("curl download failed");
        });
        std::fclose(f);
        return seconds;
    };
    const bench_support::SideBySide times = bench_support::Alternate(state, ours, theirs);
    // The handle lives until all iterations are over, because theirs captures it and libcurl keeps
    // its connection open between transfers.
    curl_easy_cleanup(easy);
    const double mib = static_cast<double>(kDownloadSize) / (1 << 20);
    state.counters["ours_MiBps"] = mib / times.MedianOurs();
    state.counters["curl_MiBps"] = mib / times.MedianBaseline();
    state.counters["throughput_ratio"] = times.MedianRatio();  // goal: at least 0.8
}
BENCHMARK(BM_HttpDownloadToDisk)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_HttpRangeRequests16K(benchmark::State& state) {
    constexpr int kRequests = 2000;
    const std::string url = Peer().Url("/ranges.bin");
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &WriteToFile);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, nullptr);
    const auto ours = [&] {
        return bench_support::Time([&] {
            for (int i = 0; i < kRequests; ++i) {
                ToFile cb(nullptr);
                const int64_t first = (i % 256) * kPiece;
                // Both ends of the range are inclusive, hence the -1: request 257 wraps to piece 1
                // and asks for bytes 16384 to 32767, exactly 16384 bytes. The check on cb.bytes
                // below relies on this.
                cb.range = {first, first + kPiece - 1};
                if (!DownloadURLDirect(url, &cb) || cb.result != Success || cb.bytes != kPiece) {
                    state.SkipWithError("our range request failed");
                    break;
                }
            }
        });
    };
    const auto theirs = [&] {
        return bench_support::Time([&] {
            for (int i = 0; i < kRequests; ++i) {
                const int64_t first = (i % 256) * kPiece;
                const std::string range = std::to_string(first) + "-" + std::to_string(first + kPiece - 1);
                // libcurl copies the string, so the local may go away after the call. The option
                // stays set on the handle and is replaced for each request.
                curl_easy_setopt(easy, CURLOPT_RANGE, range.c_str());
                if (curl_easy_perform(easy) != CURLE_OK) {
                    state.SkipWithError("curl range request failed");
                    break;
                }
            }
        });
    };
    const bench_support::SideBySide times = bench_support::Alternate(state, ours, theirs);
    curl_easy_cleanup(easy);
    // One pass is 2000 requests, so a median of 0.25 s shows as 8000 requests per second.
    state.counters["ours_per_s"] = kRequests / times.MedianOurs();
    state.counters["curl_per_s"] = kRequests / times.MedianBaseline();
    state.counters["rate_ratio"] = times.MedianRatio();  // goal: at least 0.8
}
BENCHMARK(BM_HttpRangeRequests16K)->Unit(benchmark::kMillisecond)->Iterations(9)->UseRealTime();

}  // namespace
