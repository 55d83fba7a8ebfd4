// The served file of the streaming benchmarks and its stand-in server, made once for the whole run.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "peers/file_server/FilePeer.h"
#include "streaming/support/ServedFiles.h"
#include "support/TempDir.h"

namespace streaming_bench {

constexpr int32_t kChunk = 16384;
constexpr int64_t kPiece = 4 << 20;  // data bytes per request or read, the same for every contestant

// VELTRANE_BENCH_STREAMING_MB sets the size (1024 by default).
inline uint64_t FileSize() {
    const char* mb = std::getenv("VELTRANE_BENCH_STREAMING_MB");
    return (mb ? std::strtoull(mb, nullptr, 10) : 1024) << 20;
}

struct Fixture {
    double transportSeconds = 0;  // mean of the transport benchmark
    testing_support::TempDir folder;
    uint64_t size = FileSize();
    std::unique_ptr<testing_support::FilePeer> peer;
    double libcurlSeconds = 0;  // over all iterations
    double aria2Seconds = 0;
    int64_t libcurlRuns = 0;
    int64_t aria2Runs = 0;

    Fixture() {
        ::setenv("VELTRANE_TEST_BINARY_DIR", VELTRANE_BENCH_BINARY_DIR, 0);
        testing_support::WriteServedFiles((folder.path() / "served").string(), "big.bin", size, kChunk, 0,
                                          [](uint64_t at, char* out, uint64_t n) {
                                              for (uint64_t i = 0; i < n; ++i)
                                                  out[i] = testing_support::SourceByte(at + i);
                                          });
        peer = std::make_unique<testing_support::FilePeer>((folder.path() / "served").string());
    }
    std::string Url() const { return peer->Url("/big.bin"); }
};

inline Fixture& GetFixture() {
    static Fixture fixture;
    return fixture;
}

}  // namespace streaming_bench
