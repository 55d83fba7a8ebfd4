// Loopback HTTP through the URL layer beside a plain libcurl easy loop in the same run: a 1 GiB download
// to disk, and 16 KiB range requests on a kept-alive connection.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "../tests/TempDir.h"
#include "../tests/peers/http_server/HttpPeer.h"
#include "foundation/url/URL.h"

namespace {

using namespace Veltrane::URL;

testing_support::HttpPeer& Peer() {
    static auto peer = std::make_unique<testing_support::HttpPeer>(
        std::string(),
        (std::filesystem::path(__FILE__).parent_path() / "../tests/peers/http_server/http_server.py")
            .lexically_normal()
            .string());
    return *peer;
}

double Seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// A blocking request that writes its body to a file (or only counts it).
class ToFile : public DownloadCallback {
public:
    explicit ToFile(std::FILE* file) : m_file(file) {}
    ByteRange range;
    int64_t bytes = 0;
    DownloadResult result = Success;

    bool UseDirectConnection() override { return true; }
    bool IsBlocking() override { return true; }
    ByteRange GetRange() override { return range; }
    void Wait() override {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_done.wait(lock, [this] { return m_finished; });
        m_finished = false;
    }
    bool OnData(const char* data, size_t length) override {
        bytes += static_cast<int64_t>(length);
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
    return file ? std::fwrite(data, size, count, static_cast<std::FILE*>(file)) : size * count;
}

void BM_HttpDownloadToDisk(benchmark::State& state) {
    const int64_t size = int64_t(1) << 30;
    const std::string url = Peer().Url("/data?size=" + std::to_string(size));
    testing_support::TempDir dir;
    const std::string path = dir / "download.bin";
    double ours = 0, theirs = 0;
    CURL* easy = curl_easy_init();
    for (auto _ : state) {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        auto t0 = std::chrono::steady_clock::now();
        ToFile cb(f);
        if (!DownloadURLDirect(url, &cb) || cb.result != Success || cb.bytes != size)
            state.SkipWithError("our download failed");
        auto t1 = std::chrono::steady_clock::now();
        std::fclose(f);

        f = std::fopen(path.c_str(), "wb");
        auto t2 = std::chrono::steady_clock::now();
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &WriteToFile);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, f);
        if (curl_easy_perform(easy) != CURLE_OK) state.SkipWithError("curl download failed");
        auto t3 = std::chrono::steady_clock::now();
        std::fclose(f);
        ours += Seconds(t1 - t0);
        theirs += Seconds(t3 - t2);
    }
    curl_easy_cleanup(easy);
    const double mib = static_cast<double>(size) * static_cast<double>(state.iterations()) / (1 << 20);
    state.counters["ours_MiBps"] = mib / ours;
    state.counters["curl_MiBps"] = mib / theirs;
    state.counters["throughput_ratio"] = theirs / ours;  // goal: at least 0.8
}
BENCHMARK(BM_HttpDownloadToDisk)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_HttpRangeRequests16K(benchmark::State& state) {
    constexpr int kRequests = 2000;
    constexpr int64_t kPiece = 16 * 1024;
    const int64_t size = kPiece * 256;
    const std::string url = Peer().Url("/data?size=" + std::to_string(size));
    double ours = 0, theirs = 0;
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &WriteToFile);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, nullptr);
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < kRequests; ++i) {
            ToFile cb(nullptr);
            const int64_t first = (i % 256) * kPiece;
            cb.range = {first, first + kPiece - 1};
            if (!DownloadURLDirect(url, &cb) || cb.result != Success || cb.bytes != kPiece) {
                state.SkipWithError("our range request failed");
                break;
            }
        }
        auto t1 = std::chrono::steady_clock::now();
        for (int i = 0; i < kRequests; ++i) {
            const int64_t first = (i % 256) * kPiece;
            const std::string range = std::to_string(first) + "-" + std::to_string(first + kPiece - 1);
            curl_easy_setopt(easy, CURLOPT_RANGE, range.c_str());
            if (curl_easy_perform(easy) != CURLE_OK) {
                state.SkipWithError("curl range request failed");
                break;
            }
        }
        auto t2 = std::chrono::steady_clock::now();
        ours += Seconds(t1 - t0);
        theirs += Seconds(t2 - t1);
    }
    curl_easy_cleanup(easy);
    const double requests = static_cast<double>(kRequests) * static_cast<double>(state.iterations());
    state.counters["ours_per_s"] = requests / ours;
    state.counters["curl_per_s"] = requests / theirs;
    state.counters["rate_ratio"] = theirs / ours;
}
BENCHMARK(BM_HttpRangeRequests16K)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace
