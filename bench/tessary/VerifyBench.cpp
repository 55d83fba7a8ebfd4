// Reading a 256 MiB member through the per-chunk MD5 check beside the same member without digests and
// beside plain reads followed by an MD5 of every chunk (the bound the check can reach), and
// applying a patch to a 64 MiB source beside reading the source and writing the target, in the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ArchiveBuilder.h"
#include "foundation/hash/Md5.h"
#include "tessary/api/FileApi.h"
#include "tessary/format/ByteOrder.h"
#include "tessary/patch/Patch.h"

namespace {

namespace fs = std::filesystem;
using namespace Veltrane::Tessary;

constexpr uint64_t kMemberSize = 256ull << 20;
constexpr uint32_t kReadSize = 4u << 20;
constexpr uint32_t kSourceSize = 64u << 20;

std::vector<uint8_t> Bytes(size_t size, uint32_t seed) {
    std::vector<uint8_t> out(size);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        out[i] = static_cast<uint8_t>(x >> 16);
    }
    return out;
}

fs::path Folder() {
    static const fs::path folder = [] {
        fs::path p = fs::temp_directory_path() / "veltrane-verify-bench";
        fs::remove_all(p);
        fs::create_directories(p);
        return p;
    }();
    return folder;
}

// The member stored plain, with or without per-chunk digests.
std::string Archive(bool digests) {
    const fs::path path = Folder() / (digests ? "chunked.tsr" : "plain.tsr");
    if (!fs::exists(path)) {
        Build::ArchivePlan plan;
        plan.version = 3;
        plan.rawChunkSize = digests ? 65536 : 0;
        Build::FilePlan file;
        file.name = "member.bin";
        file.data = Bytes(kMemberSize, 5);
        plan.files = {std::move(file)};
        if (!Build::WriteFileBytes(path.string(), Build::BuildArchive(plan))) std::abort();
    }
    return path.string();
}

// Reads the member in 4 MiB pieces; `hashChunks` adds an MD5 of every 64 KiB chunk after each read.
void ReadMember(benchmark::State& state, bool digests, bool hashChunks) {
    const std::string path = Archive(digests);
    ArchiveHandle handle = 0;
    if (!ZFileOpenArchive(&handle, path.c_str(), 0, 0)) {
        state.SkipWithError("archive does not open");
        return;
    }
    std::vector<uint8_t> buffer(kReadSize);
    uint8_t digest[16];
    for (auto _ : state) {
        HZFILERecord* file = nullptr;
        if (ZFileOpenFile(handle, "member.bin", 0, &file) != ZFILE_OPENED_FROM_ARCHIVE) {
            state.SkipWithError("member does not open");
            break;
        }
        for (uint64_t at = 0; at < kMemberSize; at += kReadSize) {
            uint32_t length = kReadSize;
            if (!file->Read(buffer.data(), static_cast<int64_t>(at), &length))
                state.SkipWithError("read failed");
            for (uint32_t chunk = 0; hashChunks && chunk < length; chunk += 65536) {
                Veltrane::Hash::MD5(digest, buffer.data() + chunk, 65536);
            }
        }
        benchmark::DoNotOptimize(digest);
        (void)ZFileCloseFile(file);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMemberSize));
    (void)ZFileCloseArchive(handle);
}

void BM_ReadWithChunkDigests(benchmark::State& state) {
    ReadMember(state, true, false);
}
void BM_ReadWithoutDigests(benchmark::State& state) {
    ReadMember(state, false, false);
}
// The bound the check can reach: plain reads, then an MD5 of every chunk read.
void BM_ReadThenHashChunks(benchmark::State& state) {
    ReadMember(state, false, true);
}
BENCHMARK(BM_ReadWithoutDigests)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ReadThenHashChunks)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ReadWithChunkDigests)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

struct PatchCase {
    std::vector<uint8_t> source = Bytes(kSourceSize, 7);
    std::vector<uint8_t> patch;
    PatchCase() {
        // A BSDIFF40 body that changes every 4096th byte: one add run over the source, no extra bytes.
        std::vector<uint8_t> diff(kSourceSize, 0);
        for (size_t i = 0; i < diff.size(); i += 4096) diff[i] = 1;
        patch.assign({'B', 'S', 'D', 'I', 'F', 'F', '4', '0'});
        auto put = [this](uint64_t value) {
            const size_t at = patch.size();
            patch.resize(at + 8);
            WriteU64(patch.data() + at, value);
        };
        put(12);
        put(kSourceSize);
        put(kSourceSize);
        const size_t at = patch.size();
        patch.resize(at + 12);
        WriteU32(patch.data() + at, kSourceSize);
        patch.insert(patch.end(), diff.begin(), diff.end());
    }
};

PatchCase& Case() {
    static PatchCase c;
    return c;
}

void BM_ApplyPatch(benchmark::State& state) {
    PatchCase& c = Case();
    std::vector<uint8_t> target(kSourceSize);
    const fs::path out = Folder() / "patched.bin";
    for (auto _ : state) {
        if (!Veltrane::ApplyBsdiff40(c.patch.size(), c.patch.data(), target.data(), kSourceSize,
                                     c.source.data(), kSourceSize)) {
            state.SkipWithError("patch failed");
        }
        std::ofstream(out, std::ios::binary).write(reinterpret_cast<const char*>(target.data()), kSourceSize);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSourceSize));
}

// The yardstick: read the source from disk and write the target, nothing in between.
void BM_ReadSourceWriteTarget(benchmark::State& state) {
    PatchCase& c = Case();
    const fs::path in = Folder() / "source.bin";
    std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(c.source.data()), kSourceSize);
    std::vector<uint8_t> buffer(kSourceSize);
    const fs::path out = Folder() / "copied.bin";
    for (auto _ : state) {
        std::ifstream(in, std::ios::binary).read(reinterpret_cast<char*>(buffer.data()), kSourceSize);
        std::ofstream(out, std::ios::binary).write(reinterpret_cast<const char*>(buffer.data()), kSourceSize);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSourceSize));
}
BENCHMARK(BM_ReadSourceWriteTarget)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_ApplyPatch)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
