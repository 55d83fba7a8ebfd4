// Writing an archive of about 2000 files (zlib sectors, the default zlib level) from files on disk, beside
// bsdtar creating a zip of the same files with deflate at the same level, in the same run. Both read the
// files from disk and end with their output on disk (our write-back flushes the archive; bsdtar's zip is
// synced after it). Medians and spreads over alternating rounds.
// VELTRANE_BENCH_PACKAGE_MB sets the total size (300), VELTRANE_BENCH_ROUNDS the rounds (5).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../foundation/BenchRounds.h"
#include "../foundation/BenchSupport.h"
#include "ArchiveBuilder.h"
#include "tessary/api/FileApi.h"

namespace {

namespace fs = std::filesystem;
using namespace Veltrane::Tessary;

constexpr int kFiles = 2000;

using bench_support::Seconds;

using bench_support::FileData;

struct Source {
    fs::path root;
    std::vector<std::string> names;  // archive names ("\" separated); on disk under root/files
    std::vector<uint8_t> emptyArchive;
    uint64_t bytes = 0;
    bool ready = false;
};

const Source& GetSource() {
    static Source source = [] {
        Source s;
        const char* megabytes = std::getenv("VELTRANE_BENCH_PACKAGE_MB");
        const uint64_t total = (megabytes != nullptr ? std::strtoull(megabytes, nullptr, 10) : 300) << 20;
        s.root = fs::temp_directory_path() / "veltrane-write-bench";
        fs::remove_all(s.root);
        for (int i = 0; i < kFiles; ++i) {
            const std::string dir = "dir" + std::to_string(i % 40);
            const std::string file = "file" + std::to_string(i) + ".bin";
            const size_t size = static_cast<size_t>(total / kFiles) + static_cast<size_t>(i % 7) * 1000;
            const fs::path onDisk = s.root / "files" / "pkg" / dir / file;
            fs::create_directories(onDisk.parent_path());
            if (!Build::WriteFileBytes(onDisk.string(), FileData(i, size))) return s;
            s.names.push_back("pkg\\" + dir + "\\" + file);
            s.bytes += size;
        }
        // The archive every round starts from: 16 KiB sectors and nothing but its listfile.
        Build::ArchivePlan plan;
        plan.version = 1;
        plan.sectorShift = 5;
        s.emptyArchive = Build::BuildArchive(plan);
        s.ready = true;
        return s;
    }();
    return source;
}

bool ReadDisk(const fs::path& path, std::vector<uint8_t>* out) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return false;
    out->resize(static_cast<size_t>(in.tellg()));
    in.seekg(0);
    return static_cast<bool>(
        in.read(reinterpret_cast<char*>(out->data()), static_cast<std::streamsize>(out->size())));
}

// Every file read from disk and added to the archive in pieces of 1 MiB; the archive's release writes the
// tables back and flushes.
bool WriteOurs(const Source& s, const std::string& path) {
    if (!Build::WriteFileBytes(path, s.emptyArchive)) return false;
    ArchiveHandle archive = 0;
    if (!ZFileOpenArchive(&archive, path.c_str(), 0, ARCHIVE_WRITABLE)) return false;
    bool ok = true;
    std::vector<uint8_t> data;
    for (size_t i = 0; ok && i < s.names.size(); ++i) {
        std::string disk = s.names[i];
        std::replace(disk.begin(), disk.end(), '\\', '/');
        HZFILERecord* file = nullptr;
        ok = ReadDisk(s.root / "files" / disk, &data) &&
             ZFileCreateFile(s.names[i].c_str(), archive, data.size(), BLOCK_ZCOMP | BLOCK_SECTOR_CRC, &file);
        constexpr size_t kPiece = 1u << 20;
        for (size_t at = 0; ok && at < data.size(); at += kPiece)
            ok = ZFileWriteFile(file, data.data() + at,
                                static_cast<uint32_t>(std::min(kPiece, data.size() - at)));
        ok = ZFileCloseFile(file) && ok;
    }
    return ZFileCloseArchive(archive) && ok;
}

using bench_support::SyncFolder;

void BM_WriteArchive(benchmark::State& state) {
    const Source& s = GetSource();
    if (!s.ready) {
        state.SkipWithError("the source files could not be made");
        return;
    }
    const std::string ours = (s.root / "written.tsr").string();
    const std::string zip = (s.root / "written.zip").string();
    const std::string command =
        "cd '" + (s.root / "files").string() + "' && bsdtar -c --format zip --options " +
        "zip:compression=deflate,zip:compression-level=6 -f '" + zip + "' pkg && sync '" + zip + "'";
    const std::string oursName = "ours, archive written";
    const std::string theirsName = "bsdtar zip created";
    const std::vector<bench_support::Contestant> contestants = {
        {oursName,
         [&] {
             const auto start = std::chrono::steady_clock::now();
             if (!WriteOurs(s, ours)) return -1.0;
             return Seconds(std::chrono::steady_clock::now() - start);
         }},
        {theirsName,
         [&] {
             const auto start = std::chrono::steady_clock::now();
             if (std::system(command.c_str()) != 0) return -1.0;
             return Seconds(std::chrono::steady_clock::now() - start);
         }},
    };
    auto clean = [&] {
        fs::remove(ours);
        fs::remove(zip);
        SyncFolder(s.root);
    };
    const char* rounds = std::getenv("VELTRANE_BENCH_ROUNDS");
    for (auto _ : state) {
        clean();
        const bench_support::RoundTimes times = bench_support::RunRounds(
            rounds != nullptr ? std::max(1, std::atoi(rounds)) : 5, contestants, clean);
        if (times.failed) {
            state.SkipWithError(times.failure.c_str());
            break;
        }
        bench_support::PrintTimes(
            "Writing " + std::to_string(kFiles) + " files, " + std::to_string(s.bytes >> 20) + " MiB", times,
            static_cast<double>(s.bytes));
        bench_support::PrintGoals(times, {{oursName, theirsName, 1.0}});
        state.SetIterationTime(times.Of(oursName).median);
        state.counters["speedup"] = times.Ratio(oursName, theirsName).median;  // goal: at least 1
    }
    clean();
}

}  // namespace

BENCHMARK(BM_WriteArchive)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();
