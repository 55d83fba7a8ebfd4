// MD5 throughput of our implementation beside OpenSSL's, timed alternately in the same run.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "foundation/hash/Md5.h"

namespace {

// Both implementations hash the same buffer, and a mismatch in the digests stops the benchmark
// before anything is timed. Each iteration then runs ours followed by OpenSSL, and the two
// durations are summed over all iterations, so the counters come from totals rather than medians.
void Md5VsOpenSsl(benchmark::State& state) {
    const auto size = static_cast<size_t>(state.range(0));
    std::vector<unsigned char> data(size);
    // A fixed pattern: 131 is odd, so all 256 byte values occur before it repeats. Index 2 gives
    // 269, stored as 13.
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<unsigned char>(i * 131 + 7);

    EVP_MD_CTX* context = EVP_MD_CTX_new();
    const EVP_MD* md5 = EVP_md5();
    auto openssl = [&](unsigned char digest[16]) {
        unsigned int length = 0;
        // Initializing again resets the context, so one allocation serves all calls and stays
        // outside the timing.
        EVP_DigestInit_ex(context, md5, nullptr);
        EVP_DigestUpdate(context, data.data(), data.size());
        EVP_DigestFinal_ex(context, digest, &length);
    };

    unsigned char ours[16];
    unsigned char theirs[16];
    Veltrane::Hash::MD5(ours, data.data(), data.size());
    openssl(theirs);
    if (std::memcmp(ours, theirs, 16) != 0) {
        state.SkipWithError("digests differ from OpenSSL's");
        EVP_MD_CTX_free(context);
        return;
    }

    using Clock = std::chrono::steady_clock;
    Clock::duration oursTime{};
    Clock::duration theirsTime{};
    for (auto _ : state) {
        const auto start = Clock::now();
        Veltrane::Hash::MD5(ours, data.data(), data.size());
        benchmark::DoNotOptimize(ours);
        // One clock reading ends our interval and starts OpenSSL's.
        const auto middle = Clock::now();
        openssl(theirs);
        benchmark::DoNotOptimize(theirs);
        const auto end = Clock::now();
        oursTime += middle - start;
        theirsTime += end - middle;
    }
    EVP_MD_CTX_free(context);

    // 1000 iterations of 4096 bytes are 4.096 million bytes; in 0.008 s that is 512 MB/s.
    const double bytes = static_cast<double>(size) * static_cast<double>(state.iterations());
    const double oursSeconds = std::chrono::duration<double>(oursTime).count();
    const double theirsSeconds = std::chrono::duration<double>(theirsTime).count();
    state.counters["ours_MBps"] = bytes / oursSeconds / 1e6;
    state.counters["openssl_MBps"] = bytes / theirsSeconds / 1e6;
    // Our throughput as a share of OpenSSL's; the goal is at least 0.8.
    state.counters["ratio"] = theirsSeconds / oursSeconds;
}

// Each run is repeated; read the median row.
BENCHMARK(Md5VsOpenSsl)
    ->Arg(64)
    ->Arg(4096)
    ->Arg(64 * 1024)
    ->Arg(1024 * 1024)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace
