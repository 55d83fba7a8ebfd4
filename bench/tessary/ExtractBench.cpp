// Extracting a package of about 2000 files (zlib sectors) to disk, beside bsdtar extracting a zip of the
// same files at the same zlib level, in the same run: our side on one thread beside one bsdtar, and on four
// threads beside four bsdtar processes at once, each over a list of members balanced by size. Medians and
// spreads over alternating rounds.
// VELTRANE_BENCH_PACKAGE_MB sets the package size (300), VELTRANE_BENCH_ROUNDS the rounds (5).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "../foundation/BenchRounds.h"
#include "../foundation/BenchSupport.h"
#include "ArchiveBuilder.h"
#include "foundation/thread/Thread.h"
#include "tessary/api/Enumerator.h"
#include "tessary/api/FileApi.h"

namespace {

namespace fs = std::filesystem;
using namespace Veltrane::Tessary;

constexpr int kFiles = 2000;

using bench_support::Seconds;

// What both sides work from: the same generated files packed twice, as our archive and as a zip.
// The two must hold identical content for the times to be comparable.
struct Package {
    fs::path root;
    std::string archive;
    std::string zip;
    // Sum of the uncompressed sizes, the basis for the throughput of both sides.
    uint64_t bytes = 0;
    std::vector<std::pair<std::string, uint64_t>> members;  // the zip's member names and sizes
    // Set last, once the shell command has succeeded; an early return leaves it false and the
    // benchmark is skipped.
    bool ready = false;
};

using bench_support::FileData;

// Built on the first call and kept for the whole process, so the one-thread and four-thread runs
// share the same package, and a failed build is not retried.
Package& GetPackage() {
    static Package package = [] {
        Package p;
        const char* megabytes = std::getenv("VELTRANE_BENCH_PACKAGE_MB");
        // The shift turns MiB into bytes. A value that does not parse gives 0, which leaves files
        // of 0 to 6000 bytes.
        const uint64_t total = (megabytes != nullptr ? std::strtoull(megabytes, nullptr, 10) : 300) << 20;
        p.root = fs::temp_directory_path() / "veltrane-extract-bench";
        fs::remove_all(p.root);
        fs::create_directories(p.root / "files");
        Build::ArchivePlan plan;
        plan.version = 1;
        plan.sectorShift = 5;  // 16 KiB sectors
        for (int i = 0; i < kFiles; ++i) {
            // 40 folders of 50 files each. The archive name uses backslashes, while the zip member
            // and the path on disk use forward slashes for the same file.
            const std::string name =
                "pkg\\dir" + std::to_string(i % 40) + "\\file" + std::to_string(i) + ".bin";
            // Sizes vary a little so that balancing has something to do. At 300 MiB, file 41 gets
            // 157286 + 6 * 1000 = 163286 bytes, and the whole package comes to 320567000 bytes,
            // printed as 305 MiB.
            const size_t size = static_cast<size_t>(total / kFiles) + static_cast<size_t>(i % 7) * 1000;
            Build::FilePlan file;
            file.name = name;
            file.data = FileData(i, size);
            file.flags = BLOCK_ZCOMP | BLOCK_SECTOR_CRC;
            p.bytes += size;
            p.members.emplace_back("pkg/dir" + std::to_string(i % 40) + "/file" + std::to_string(i) + ".bin",
                                   size);
            const fs::path onDisk = p.root / "files" / "pkg" / ("dir" + std::to_string(i % 40)) /
                                    ("file" + std::to_string(i) + ".bin");
            fs::create_directories(onDisk.parent_path());
            if (!Build::WriteFileBytes(onDisk.string(), file.data)) return p;
            // Moved only after the data went to disk, since the move empties it.
            plan.files.push_back(std::move(file));
        }
        p.archive = (p.root / "package.tsr").string();
        if (!Build::WriteFileBytes(p.archive, Build::BuildArchive(plan))) return p;
        p.zip = (p.root / "package.zip").string();
        // Running from inside "files" makes the zip's names start at pkg/, matching the names in
        // members that the lists later hand to bsdtar.
        const std::string zip = "cd '" + (p.root / "files").string() +
                                "' && bsdtar -c --format zip --options " +
                                "zip:compression=deflate,zip:compression-level=6 -f '" + p.zip + "' pkg";
        p.ready = std::system(zip.c_str()) == 0;
        return p;
    }();
    return package;
}

// One pass of our side, shared by its threads. The archive, target and names are filled in before
// any thread starts and only read afterwards; the two atomics are all that changes while they run.
struct Extraction {
    ArchiveHandle archive = 0;
    const fs::path* target = nullptr;
    std::vector<std::string> names;
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
};

// Reads one member whole into a buffer the library supplies, then writes it under the target in a
// single call. The buffer has to be given back whether or not the write succeeded.
bool ExtractOne(Extraction& job, const std::string& name) {
    void* buffer = nullptr;
    uint64_t size = 0;
    if (!ZFileReadWholeFile(job.archive, name.c_str(), &buffer, &size, 0, 0)) return false;
    std::string path = job.target->string() + "/" + name;
    // Turns the archive's separators into folders: pkg\dir1\file41.bin lands in pkg/dir1 under the
    // target.
    std::replace(path.begin(), path.end(), '\\', '/');
    HZFILERecord* out = nullptr;
    const bool ok =
        ZFileCreateFile(path.c_str(), 0, size, ZFILE_CREATE_ON_DISK | ZFILE_CREATE_REPLACE, &out) &&
        ZFileWriteFile(out, buffer, static_cast<uint32_t>(size));
    (void)ZFileCloseFile(out);
    (void)ZFileFreeWholeFile(buffer);
    return ok;
}

void* ExtractWorker(void* argument) {
    auto* job = static_cast<Extraction*>(argument);
    // fetch_add returns the old value, so each index goes to exactly one thread. Every thread
    // overshoots once before it stops: four threads over 2000 names leave the counter at 2004.
    for (size_t i; (i = job->next.fetch_add(1)) < job->names.size();) {
        // A failure does not stop the pass; the flag only ever goes to true, so threads may set it
        // in any order.
        if (!ExtractOne(*job, job->names[i])) job->failed = true;
    }
    return nullptr;
}

// Enumerates, then reads and writes the members on `threads` threads (files may be read from any thread).
bool ExtractOurs(const Package& p, const fs::path& target, int threads) {
    // Lives on this stack frame while the workers hold its address, so all of them must be waited
    // for before returning.
    Extraction job;
    job.target = &target;
    if (!ZFileOpenArchive(&job.archive, p.archive.c_str(), 0, 0)) return false;
    Enumerator* walk = nullptr;
    if (ZFileOpenArchiveEnumerator(job.archive, "", ENUM_RECURSIVE | ENUM_FILES, &walk)) {
        char name[1100];
        while (walk->Next(name, sizeof name) == ENUM_STEP_FILE) job.names.emplace_back(name);
        (void)ZFileCloseEnumerator(walk);
    }
    std::vector<Veltrane::Thread::ThreadRecord*> workers;
    // Starts at 1 because the calling thread works too: four threads means three created here.
    for (int t = 1; t < threads; ++t) {
        Veltrane::Thread::ThreadRecord* record = nullptr;
        if (Veltrane::Thread::Create(record, ExtractWorker, &job, "Extract Bench Worker"))
            workers.push_back(record);
    }
    (void)ExtractWorker(&job);
    // The workers read through the archive handle, so they must end before it is closed.
    for (Veltrane::Thread::ThreadRecord* record : workers) {
        (void)Veltrane::Thread::Wait(record);
        (void)Veltrane::Thread::Release(record);
    }
    (void)ZFileCloseArchive(job.archive);
    // The count catches an enumeration that failed or came up short, which would otherwise pass as
    // a very fast success.
    return !job.failed && job.names.size() == static_cast<size_t>(kFiles);
}

// The members cut into `lists` files of names with about the same bytes each (largest first, each to the
// lightest list so far); answers their paths.
std::vector<std::string> BalancedLists(const Package& p, int lists) {
    std::vector<std::pair<std::string, uint64_t>> members = p.members;
    // Placing the large members first lets the small ones level the lists: sizes 6, 5, 4, 3 over
    // two lists become 6+3 and 5+4.
    std::sort(members.begin(), members.end(),
              [](const auto& a, const auto& b) { return a.second > b.second; });
    std::vector<std::vector<std::string>> names(static_cast<size_t>(lists));
    std::vector<uint64_t> bytes(static_cast<size_t>(lists), 0);
    for (const auto& [name, size] : members) {
        const size_t lightest =
            static_cast<size_t>(std::min_element(bytes.begin(), bytes.end()) - bytes.begin());
        names[lightest].push_back(name);
        bytes[lightest] += size;
    }
    std::vector<std::string> paths;
    for (int l = 0; l < lists; ++l) {
        paths.push_back(
            (p.root / ("members-" + std::to_string(lists) + "-" + std::to_string(l) + ".txt")).string());
        // Closed at the end of each turn of the loop, so the names are on file before any bsdtar
        // reads them.
        std::ofstream out(paths.back());
        for (const std::string& name : names[static_cast<size_t>(l)]) out << name << "\n";
    }
    return paths;
}

// One bsdtar over the whole zip, or one per list at once; the command fails when any of them fails.
std::string BsdtarCommand(const Package& p, const fs::path& target, const std::vector<std::string>& lists) {
    const std::string extract = "bsdtar -x -f '" + p.zip + "' -C '" + target.string() + "'";
    if (lists.size() <= 1) return extract;
    std::string command, waits;
    for (size_t l = 0; l < lists.size(); ++l) {
        // Each process runs in the background and its id is saved, because a wait without an id
        // would return 0 even after a failure.
        command += extract + " -T '" + lists[l] + "' & p" + std::to_string(l) + "=$!; ";
        waits += (l == 0 ? "wait $p" : " && wait $p") + std::to_string(l);
    }
    return command + waits;
}

using bench_support::SyncFolder;

void BM_ExtractPackage(benchmark::State& state) {
    const Package& p = GetPackage();
    if (!p.ready) {
        state.SkipWithError("the package or its zip could not be made (is bsdtar installed?)");
        return;
    }
    const int threads = static_cast<int>(state.range(0));
    const fs::path oursTarget = p.root / "out-ours";
    const fs::path zipTarget = p.root / "out-bsdtar";
    const std::string command =
        BsdtarCommand(p, zipTarget, threads > 1 ? BalancedLists(p, threads) : std::vector<std::string>{});
    // These labels are also the keys by which the results are looked up below, so both uses must
    // share the same string.
    const std::string ours = "ours, " + std::to_string(threads) + (threads > 1 ? " threads" : " thread");
    const std::string theirs =
        std::to_string(threads) + " bsdtar" + (threads > 1 ? " processes" : " process");
    const std::vector<bench_support::Contestant> contestants = {
        {ours,
         [&] {
             const auto start = std::chrono::steady_clock::now();
             // The time covers opening, enumerating and closing the archive as well. A negative
             // result marks a failed pass, which no steady clock difference can be.
             if (!ExtractOurs(p, oursTarget, threads)) return -1.0;
             return Seconds(std::chrono::steady_clock::now() - start);
         }},
        {theirs,
         [&] {
             const auto start = std::chrono::steady_clock::now();
             if (std::system(command.c_str()) != 0) return -1.0;
             return Seconds(std::chrono::steady_clock::now() - start);
         }},
    };
    // Every pass starts on empty folders, with what the one before left dirty written back.
    auto clean = [&] {
        for (const fs::path& target : {oursTarget, zipTarget}) {
            fs::remove_all(target);
            // bsdtar's -C needs the folder to exist.
            fs::create_directories(target);
        }
        SyncFolder(p.root);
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
            "Extraction of " + std::to_string(kFiles) + " files, " + std::to_string(p.bytes >> 20) + " MiB",
            times, static_cast<double>(p.bytes));
        bench_support::PrintGoals(times, {{ours, theirs, 1.0}});
        const double megabytes = static_cast<double>(p.bytes) / 1e6;
        // The benchmark uses manual time with one iteration, so the median over the rounds becomes
        // its reported time.
        state.SetIterationTime(times.Of(ours).median);
        state.counters["ours_MBps"] = megabytes / times.Of(ours).median;
        state.counters["bsdtar_MBps"] = megabytes / times.Of(theirs).median;
        state.counters["speedup"] = times.Ratio(ours, theirs).median;  // goal: above 1
    }
    // Only the outputs go; the package stays for the next thread count.
    fs::remove_all(oursTarget);
    fs::remove_all(zipTarget);
}

}  // namespace

// One thread beside one bsdtar, and four beside four.
BENCHMARK(BM_ExtractPackage)->Arg(1)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();
