// The served file of the streaming benchmarks and the native server (nginx on loopback) that serves it,
// made once for the whole run, and the run's options.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "../foundation/NginxPeer.h"
#include "streaming/support/ServedFiles.h"
#include "support/TempDir.h"

namespace streaming_bench {

constexpr int32_t kChunk = 16384;
constexpr int64_t kPiece = 4 << 20;  // data bytes per request or read, the same for every contestant

// Set by the command line (--size_mib=N, --rounds=N) or VELTRANE_BENCH_STREAMING_MB.
struct Options {
    uint64_t sizeMiB = 1024;
    int rounds = 5;
};
Options& GetOptions();

struct Fixture {
    testing_support::TempDir folder;  // what the contestants write
    uint64_t size = GetOptions().sizeMiB << 20;
    bench_support::NginxPeer peer;
    uint64_t servedSize = 0;  // the served stream: every chunk followed by its digest

    Fixture() {
        testing_support::WriteServedFiles(peer.Www(), "big.bin", size, kChunk, 0,
                                          [](uint64_t at, char* out, uint64_t n) {
                                              for (uint64_t i = 0; i < n; ++i)
                                                  out[i] = testing_support::SourceByte(at + i);
                                          });
        servedSize =
            static_cast<uint64_t>(std::filesystem::file_size(std::filesystem::path(peer.Www()) / "big.bin"));
    }
    std::string Url() const { return peer.Url("/big.bin"); }
};

Fixture& GetFixture();

}  // namespace streaming_bench
