// Decompression of stored sectors through System_ZComp beside the raw codec calls on the same buffers.
#include <benchmark/benchmark.h>
#include <bzlib.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "../foundation/BenchSupport.h"
#include "LzmaDec.h"
#include "tessary/codec/ZComp.h"

namespace {

// Measures how much speed System_ZComp::Decompress gives up against calling zlib, bzip2 or the
// LZMA decoder directly. For each method, 64 generated sectors are compressed once, and the same
// packed buffers then go through both routes in every benchmark iteration. The raw route skips the
// leading method byte and calls the codec itself. The best time of each route yields the reported
// throughputs and their ratio; a failed compression or decompression aborts the process.
constexpr uint32_t kSectorSize = 16384;
constexpr int kSectors = 64;

// The same index gives the same bytes each time. Of every 48 bytes, 36 are text with each
// character repeated three times and 12 come from the generator, so the data is only partly
// repetitive. The text has 30 characters, so (i / 3) % 30 stays off its terminator.
std::vector<uint8_t> SectorData(int index) {
    std::vector<uint8_t> out(kSectorSize);
    uint32_t x = static_cast<uint32_t>(index) * 2654435761u + 7;
    for (uint32_t i = 0; i < kSectorSize; ++i) {
        x = x * 1103515245u + 12345u;
        out[i] =
            static_cast<uint8_t>((i % 48 < 36) ? "Veltrane Setup archive sector "[(i / 3) % 30] : (x >> 20));
    }
    return out;
}

struct Sectors {
    std::vector<std::vector<uint8_t>> packed;  // with the method byte
};

Sectors Pack(uint8_t method) {
    Sectors s;
    for (int i = 0; i < kSectors; ++i) {
        const std::vector<uint8_t> data = SectorData(i);
        std::vector<uint8_t> out(kSectorSize);
        // Holds the buffer's capacity going in and the packed length coming back, which the resize
        // below relies on.
        uint32_t size = kSectorSize;
        uint8_t flag = 0;
        const System_ZComp::MethodEntry entry{method, 0};
        if (!System_ZComp::Compress(out.data(), &size, &flag, data.data(), kSectorSize, &entry, 1)) {
            std::fprintf(stderr, "sector %d of method %d does not compress\n", i, method);
            std::abort();
        }
        out.resize(size);
        s.packed.push_back(std::move(out));
    }
    return s;
}

void* RawAlloc(void*, size_t size) {
    return std::malloc(size);
}
void RawFree(void*, void* address) {
    std::free(address);
}
ISzAlloc g_rawAlloc = {RawAlloc, RawFree};

// The raw call of the codec on the bytes after the method byte.
bool RawDecode(uint8_t method, const std::vector<uint8_t>& packed, uint8_t* out) {
    const uint8_t* in = packed.data() + 1;
    const auto inSize = static_cast<uint32_t>(packed.size() - 1);
    if (method == System_ZComp::ZCOMP_ZLIB) {
        uLongf size = kSectorSize;
        return uncompress(out, &size, in, inSize) == Z_OK;
    }
    if (method == System_ZComp::ZCOMP_BZIP2) {
        unsigned int size = kSectorSize;
        return BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(out), &size,
                                          const_cast<char*>(reinterpret_cast<const char*>(in)), inSize, 0,
                                          0) == BZ_OK;
    }
    SizeT size = kSectorSize;
    // With 5000 packed bytes, inSize is 4999 and the stream is 4985 bytes. The subtraction is
    // unsigned, so the packed data must hold at least 15 bytes.
    SizeT srcLen = inSize - 14;  // byte 0, five property bytes, the 64-bit size, then the stream
    ELzmaStatus status;
    return LzmaDecode(out, &size, in + 14, &srcLen, in + 1, LZMA_PROPS_SIZE, LZMA_FINISH_ANY, &status,
                      &g_rawAlloc) == SZ_OK;
}

using bench_support::Seconds;

void DecompressSectors(benchmark::State& state, uint8_t method) {
    const Sectors sectors = Pack(method);
    std::vector<uint8_t> out(kSectorSize);
    auto oursPass = [&] {
        const auto start = std::chrono::steady_clock::now();
        for (const auto& packed : sectors.packed) {
            uint32_t size = kSectorSize;
            if (!System_ZComp::Decompress(out.data(), &size, packed.data(),
                                          static_cast<uint32_t>(packed.size()))) {
                std::abort();
            }
        }
        return Seconds(std::chrono::steady_clock::now() - start);
    };
    auto rawPass = [&] {
        const auto start = std::chrono::steady_clock::now();
        for (const auto& packed : sectors.packed) {
            if (!RawDecode(method, packed, out.data())) {
                std::fprintf(stderr, "raw decode of method %d failed\n", method);
                std::abort();
            }
        }
        return Seconds(std::chrono::steady_clock::now() - start);
    };
    // Starting values far above a real pass time, so the first pass replaces them.
    double ours = 1e30, raw = 1e30;
    bool oursFirst = true;
    for (auto _ : state) {
        // Swapping the order each iteration keeps one route from always running second on caches
        // the other has warmed.
        if (oursFirst) {
            ours = std::min(ours, oursPass());
            raw = std::min(raw, rawPass());
        } else {
            raw = std::min(raw, rawPass());
            ours = std::min(ours, oursPass());
        }
        oursFirst = !oursFirst;
    }
    const double megabytes = kSectors * static_cast<double>(kSectorSize) / 1e6;
    state.counters["zcomp_MBps"] = megabytes / ours;
    state.counters["raw_MBps"] = megabytes / raw;
    // Both are times, so raw goes on top: 9 ms raw against 10 ms through System_ZComp gives 0.9.
    state.counters["throughput_ratio"] = raw / ours;  // goal: at least 0.9
}

void BM_DecompressZlib(benchmark::State& state) {
    DecompressSectors(state, System_ZComp::ZCOMP_ZLIB);
}
void BM_DecompressBzip2(benchmark::State& state) {
    DecompressSectors(state, System_ZComp::ZCOMP_BZIP2);
}
void BM_DecompressLzma(benchmark::State& state) {
    DecompressSectors(state, System_ZComp::ZCOMP_LZMA);
}

}  // namespace

// An even iteration count gives both orders equal turns, here 10 each.
BENCHMARK(BM_DecompressZlib)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecompressBzip2)->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecompressLzma)->Iterations(20)->Unit(benchmark::kMillisecond);
