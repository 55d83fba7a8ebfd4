// Extracting a package of about 2000 files (zlib sectors) to disk, beside bsdtar extracting a zip of the
// same files at the same zlib level, in the same run; our side on one thread and on four.
// VELTRANE_BENCH_PACKAGE_MB sets the package size.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "ArchiveBuilder.h"
#include "foundation/thread/Thread.h"
#include "tessary/api/Enumerator.h"
#include "tessary/api/FileApi.h"

namespace {

namespace fs = std::filesystem;
using namespace Veltrane::Tessary;

constexpr int kFiles = 2000;

double Seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

struct Package {
    fs::path root;
    std::string archive;
    std::string zip;
    uint64_t bytes = 0;
    bool ready = false;
};

// Text-like bytes with noise, so that zlib gains about as much as on program files.
std::vector<uint8_t> FileData(int index, size_t size) {
    std::vector<uint8_t> out(size);
    uint32_t x = static_cast<uint32_t>(index) * 2654435761u + 17;
    static const char kWords[] = "Veltrane Setup update agent archive sector package stream ";
    for (size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        out[i] = (x >> 28) < 11 ? static_cast<uint8_t>(kWords[(i + (x >> 8)) % (sizeof kWords - 1)])
                                : static_cast<uint8_t>(x >> 16);
    }
    return out;
}

Package& GetPackage() {
    static Package package = [] {
        Package p;
        const char* megabytes = std::getenv("VELTRANE_BENCH_PACKAGE_MB");
        const uint64_t total = (megabytes != nullptr ? std::strtoull(megabytes, nullptr, 10) : 300) << 20;
        p.root = fs::temp_directory_path() / "veltrane-extract-bench";
        fs::remove_all(p.root);
        fs::create_directories(p.root / "files");
        Build::ArchivePlan plan;
        plan.version = 1;
        plan.sectorShift = 5;  // 16 KiB sectors
        for (int i = 0; i < kFiles; ++i) {
            const std::string name =
                "pkg\\dir" + std::to_string(i % 40) + "\\file" + std::to_string(i) + ".bin";
            const size_t size = static_cast<size_t>(total / kFiles) + static_cast<size_t>(i % 7) * 1000;
            Build::FilePlan file;
            file.name = name;
            file.data = FileData(i, size);
            file.flags = BLOCK_ZCOMP | BLOCK_SECTOR_CRC;
            p.bytes += size;
            const fs::path onDisk = p.root / "files" / "pkg" / ("dir" + std::to_string(i % 40)) /
                                    ("file" + std::to_string(i) + ".bin");
            fs::create_directories(onDisk.parent_path());
            if (!Build::WriteFileBytes(onDisk.string(), file.data)) return p;
            plan.files.push_back(std::move(file));
        }
        p.archive = (p.root / "package.tsr").string();
        if (!Build::WriteFileBytes(p.archive, Build::BuildArchive(plan))) return p;
        p.zip = (p.root / "package.zip").string();
        const std::string zip = "cd '" + (p.root / "files").string() +
                                "' && bsdtar -c --format zip --options " +
                                "zip:compression=deflate,zip:compression-level=6 -f '" + p.zip + "' pkg";
        p.ready = std::system(zip.c_str()) == 0;
        return p;
    }();
    return package;
}

struct Extraction {
    ArchiveHandle archive = 0;
    const fs::path* target = nullptr;
    std::vector<std::string> names;
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
};

bool ExtractOne(Extraction& job, const std::string& name) {
    void* buffer = nullptr;
    uint64_t size = 0;
    if (!ZFileReadWholeFile(job.archive, name.c_str(), &buffer, &size, 0, 0)) return false;
    std::string path = job.target->string() + "/" + name;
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
    for (size_t i; (i = job->next.fetch_add(1)) < job->names.size();) {
        if (!ExtractOne(*job, job->names[i])) job->failed = true;
    }
    return nullptr;
}

// Enumerates, then reads and writes the members on `threads` threads (files may be read from any thread).
bool ExtractOurs(const Package& p, const fs::path& target, int threads) {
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
    for (int t = 1; t < threads; ++t) {
        Veltrane::Thread::ThreadRecord* record = nullptr;
        if (Veltrane::Thread::Create(record, ExtractWorker, &job, "Extract Bench Worker"))
            workers.push_back(record);
    }
    (void)ExtractWorker(&job);
    for (Veltrane::Thread::ThreadRecord* record : workers) {
        (void)Veltrane::Thread::Wait(record);
        (void)Veltrane::Thread::Release(record);
    }
    (void)ZFileCloseArchive(job.archive);
    return !job.failed && job.names.size() == static_cast<size_t>(kFiles);
}

void BM_ExtractPackage(benchmark::State& state) {
    const Package& p = GetPackage();
    if (!p.ready) {
        state.SkipWithError("the package or its zip could not be made (is bsdtar installed?)");
        return;
    }
    const fs::path oursTarget = p.root / "out-ours";
    const fs::path zipTarget = p.root / "out-bsdtar";
    const int threads = static_cast<int>(state.range(0));
    auto oursPass = [&] {
        fs::remove_all(oursTarget);
        fs::create_directories(oursTarget);
        const auto start = std::chrono::steady_clock::now();
        if (!ExtractOurs(p, oursTarget, threads)) return 1e30;
        return Seconds(std::chrono::steady_clock::now() - start);
    };
    auto zipPass = [&] {
        fs::remove_all(zipTarget);
        fs::create_directories(zipTarget);
        const std::string command = "bsdtar -x -f '" + p.zip + "' -C '" + zipTarget.string() + "'";
        const auto start = std::chrono::steady_clock::now();
        if (std::system(command.c_str()) != 0) return 1e30;
        return Seconds(std::chrono::steady_clock::now() - start);
    };
    double ours = 1e30, zip = 1e30;
    bool oursFirst = true;
    for (auto _ : state) {
        if (oursFirst) {
            ours = std::min(ours, oursPass());
            zip = std::min(zip, zipPass());
        } else {
            zip = std::min(zip, zipPass());
            ours = std::min(ours, oursPass());
        }
        oursFirst = !oursFirst;
    }
    const double megabytes = static_cast<double>(p.bytes) / 1e6;
    state.counters["ours_MBps"] = megabytes / ours;
    state.counters["bsdtar_MBps"] = megabytes / zip;
    state.counters["speedup"] = zip / ours;  // goal: above 1
    fs::remove_all(oursTarget);
    fs::remove_all(zipTarget);
}

}  // namespace

// One thread, as bsdtar works, and four, as the library allows.
BENCHMARK(BM_ExtractPackage)->Arg(1)->Arg(4)->Iterations(4)->Unit(benchmark::kSecond)->UseRealTime();
