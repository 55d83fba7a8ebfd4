// The update handler's extraction of a package of about 2000 files (zlib sectors) through temporary names,
// beside bsdtar extracting a zip of the same files at the same zlib level, in the same run; and the
// package's signature check against that extraction time. VELTRANE_BENCH_PACKAGE_MB sets the size.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../foundation/BenchSupport.h"
#include "ArchiveBuilder.h"
#include "bootstrapper/update/Extractor.h"
#include "bootstrapper/update/PackageSignature.h"
#include "tessary/archive/Archive.h"

namespace {

namespace fs = std::filesystem;
using namespace Veltrane::Tessary;

// Used both to plan the archive and to check that the extraction placed every file.
constexpr int kFiles = 2000;

// Discards the reports, so neither output nor bookkeeping on this side adds to the extraction
// time.
class NoReports : public Bootstrapper::UpdateReports {
public:
    void ReportError(int32_t, const std::string&, const std::string&) override {}
    void ReportErrorCode(int32_t, const std::string&) override {}
    void ReportInstall(const std::string&, int32_t, int32_t) override {}
};

using bench_support::Seconds;

using bench_support::FileData;

// The other fields are to be used only when ready is true; a set-up that failed half-way leaves
// some of them empty.
struct Package {
    fs::path root;
    std::string archive;
    std::string zip;
    std::string bytes;  // the archive's bytes, for the signature check
    std::string signature;
    std::string publicKey;
    uint64_t size = 0;
    bool ready = false;
};

// Makes a new Ed25519 key pair, signs the archive's bytes with it and keeps the public key as
// base64 text and the signature as 64 raw bytes. Needs p.bytes to be filled. The private key is
// freed here, so the signature cannot be renewed later if the bytes change.
bool MakeSignature(Package& p) {
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    // Failures are carried along in ok: the && chains skip the remaining steps while the frees
    // still run, so there is one way out.
    bool ok = context != nullptr && EVP_PKEY_keygen_init(context) == 1 && EVP_PKEY_keygen(context, &key) == 1;
    EVP_PKEY_CTX_free(context);
    unsigned char raw[32];
    size_t length = sizeof raw;
    ok = ok && EVP_PKEY_get_raw_public_key(key, raw, &length) == 1;
    // 32 bytes encode to 44 characters (11 groups of 4), and EVP_EncodeBlock adds a terminating
    // zero that its return value does not count; 64 leaves room for both.
    unsigned char text[64] = {};
    if (ok)
        p.publicKey.assign(reinterpret_cast<char*>(text),
                           static_cast<size_t>(EVP_EncodeBlock(text, raw, 32)));
    // The buffer must have its full size before signing, since OpenSSL writes straight into it;
    // signatureLength passes in the capacity.
    p.signature.assign(64, '\0');
    size_t signatureLength = 64;
    EVP_MD_CTX* sign = EVP_MD_CTX_new();
    // The digest is null because Ed25519 does its own hashing. OpenSSL offers it only through the
    // one-shot EVP_DigestSign, so the whole package must be in memory.
    ok = ok && EVP_DigestSignInit(sign, nullptr, nullptr, nullptr, key) == 1 &&
         EVP_DigestSign(sign, reinterpret_cast<unsigned char*>(p.signature.data()), &signatureLength,
                        reinterpret_cast<const unsigned char*>(p.bytes.data()), p.bytes.size()) == 1;
    EVP_MD_CTX_free(sign);
    EVP_PKEY_free(key);
    return ok;
}

// Builds the files, the archive, its signature and the zip once, at the first call. Each early
// return hands back a package with ready still false, which the benchmark reports as skipped.
Package& GetPackage() {
    static Package package = [] {
        Package p;
        const char* megabytes = std::getenv("VELTRANE_BENCH_PACKAGE_MB");
        // Counted in MiB: the default 300 becomes 314572800 bytes. Text that is not a number gives
        // 0, and the files then have only the extra bytes added below.
        const uint64_t total = (megabytes != nullptr ? std::strtoull(megabytes, nullptr, 10) : 300) << 20;
        p.root = fs::temp_directory_path() / "veltrane-update-extract-bench";
        fs::remove_all(p.root);
        fs::create_directories(p.root / "files");
        Build::ArchivePlan plan;
        plan.version = 1;
        plan.sectorShift = 5;
        plan.attributesFlags = 4;
        for (int i = 0; i < kFiles; ++i) {
            Build::FilePlan file;
            // File 85 becomes pkg\dir5\file85.bin, so 2000 files spread over 40 folders of 50. The
            // path on disk below must follow the same scheme, or the zip would hold another tree.
            file.name = "pkg\\dir" + std::to_string(i % 40) + "\\file" + std::to_string(i) + ".bin";
            // The size varies a little from file to file: at 300 MiB the base is 157286 bytes, and
            // file 85 (85 % 7 is 1) gets 158286.
            file.data = FileData(i, static_cast<size_t>(total / kFiles) + static_cast<size_t>(i % 7) * 1000);
            file.flags = BLOCK_ZCOMP | BLOCK_SECTOR_CRC;
            p.size += file.data.size();
            const fs::path onDisk = p.root / "files" / "pkg" / ("dir" + std::to_string(i % 40)) /
                                    ("file" + std::to_string(i) + ".bin");
            fs::create_directories(onDisk.parent_path());
            if (!Build::WriteFileBytes(onDisk.string(), file.data)) return p;
            // The move empties file, so its size and data must be used before this.
            plan.files.push_back(std::move(file));
        }
        const std::vector<uint8_t> bytes = Build::BuildArchive(plan);
        p.bytes.assign(bytes.begin(), bytes.end());
        p.archive = (p.root / "package.tsr").string();
        if (!Build::WriteFileBytes(p.archive, bytes) || !MakeSignature(p)) return p;
        p.zip = (p.root / "package.zip").string();
        // Changing into the folder first makes the entry names start at pkg, as in the archive.
        // The && keeps bsdtar from running elsewhere if cd fails.
        const std::string zip = "cd '" + (p.root / "files").string() +
                                "' && bsdtar -c --format zip --options " +
                                "zip:compression=deflate,zip:compression-level=6 -f '" + p.zip + "' pkg";
        // Set last, so it is true only when all the steps before it succeeded.
        p.ready = std::system(zip.c_str()) == 0;
        return p;
    }();
    return package;
}

// Clears the target before the clock starts, then times opening, extracting and closing. A failure
// returns 1e30 seconds, which can never win the std::min in the caller.
double ExtractOurs(const Package& p, const fs::path& target) {
    fs::remove_all(target);
    fs::create_directories(target);
    const auto start = std::chrono::steady_clock::now();
    ArchiveHandle archive = 0;
    if (!ZFileOpenArchive(&archive, p.archive.c_str(), 0, 0)) return 1e30;
    Bootstrapper::ExtractionRecord record;
    record.root = target.string();
    record.archive = archive;
    NoReports reports;
    bool placed = false;
    // An exception counts as a failed extraction, and control still reaches the close below.
    try {
        placed = Bootstrapper::ExtractArchive(record, "", reports);
    } catch (...) {
        placed = false;
    }
    (void)ZFileCloseArchive(record.archive);
    // A partial extraction would look fast, so the count has to match as well.
    if (!placed || record.extractedFileCount != kFiles) return 1e30;
    return Seconds(std::chrono::steady_clock::now() - start);
}

// The time includes starting the shell and bsdtar, since std::system covers both.
double ExtractBsdtar(const Package& p, const fs::path& target) {
    fs::remove_all(target);
    fs::create_directories(target);
    const std::string command = "bsdtar -x -f '" + p.zip + "' -C '" + target.string() + "'";
    const auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) return 1e30;
    return Seconds(std::chrono::steady_clock::now() - start);
}

void BM_UpdateExtractPackage(benchmark::State& state) {
    const Package& p = GetPackage();
    if (!p.ready) {
        state.SkipWithError("the package or its zip could not be made (is bsdtar installed?)");
        return;
    }
    const fs::path oursTarget = p.root / "out-ours";
    const fs::path zipTarget = p.root / "out-bsdtar";
    // The counters use the best time over the iterations, which is less sensitive to other load
    // than a mean. 1e30 stands for no result yet.
    double ours = 1e30;
    double zip = 1e30;
    double check = 1e30;
    bool oursFirst = true;
    for (auto _ : state) {
        if (oursFirst) {
            ours = std::min(ours, ExtractOurs(p, oursTarget));
            zip = std::min(zip, ExtractBsdtar(p, zipTarget));
        } else {
            zip = std::min(zip, ExtractBsdtar(p, zipTarget));
            ours = std::min(ours, ExtractOurs(p, oursTarget));
        }
        oursFirst = !oursFirst;
        // Timed apart from both extractions and on bytes already in memory, so no file reading is
        // included.
        const auto start = std::chrono::steady_clock::now();
        if (!Bootstrapper::VerifyPackageSignature(p.bytes, p.signature, p.publicKey)) {
            state.SkipWithError("the signature check failed");
            return;
        }
        check = std::min(check, Seconds(std::chrono::steady_clock::now() - start));
    }
    // Uncompressed size in units of 10^6 bytes, whereas the environment variable counts in MiB.
    const double megabytes = static_cast<double>(p.size) / 1e6;
    state.counters["ours_MBps"] = megabytes / ours;
    state.counters["bsdtar_MBps"] = megabytes / zip;
    // 3 s for bsdtar against 2 s for ours gives 1.5.
    state.counters["speedup"] = zip / ours;            // goal: above 1
    // A check of 0.1 s against an extraction of 2 s gives 0.05.
    state.counters["signature_share"] = check / ours;  // goal: at most 0.1
    // Only the outputs go. The package stays in p.root, because the static Package still refers to
    // it; GetPackage clears the folder in the next run.
    fs::remove_all(oursTarget);
    fs::remove_all(zipTarget);
}

}  // namespace

BENCHMARK(BM_UpdateExtractPackage)->Iterations(4)->Unit(benchmark::kSecond)->UseRealTime();
