// Fuzz target: an arbitrary write-cache side file (its digest made to match, so that its fields are what
// counts) restored over a fixed archive file, which is then opened.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/file/FileErrorState.h"
#include "foundation/hash/Md5.h"
#include "tessary/api/FileApi.h"
#include "tessary/util/Diagnostics.h"
#include "tessary/write/ArchiveWriting.h"

namespace {

// Each input is written as a side file beside a freshly written archive, then the restore and an
// open run over the pair. The driver appends an MD5 of the input so that the digest matches, and
// clears the thread's error state at the end so that nothing carries over to the next input.
bool WriteAll(const std::string& path, const uint8_t* data, size_t size) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(data, 1, size, f) == size;
    // The close comes first in the test, so the file is closed even after a short write, and a
    // failed flush counts as failure.
    return std::fclose(f) == 0 && ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 16)) return 0;
    static const std::string folder = [] {
        std::string path = "/tmp/veltrane-fuzz-backup-" + std::to_string(::getpid());
        std::error_code ec;
        std::filesystem::create_directories(path, ec);
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all("/tmp/veltrane-fuzz-backup-" + std::to_string(::getpid()), ignored);
        });
        Veltrane::Tessary::SetDiagnosticHookForTesting([](const char*) {});
        return path;
    }();
    const std::string archive = folder + "/a.tsr";
    std::vector<uint8_t> container(8192);
    // The shifted term makes each 256-byte block differ: byte 0 is 0, byte 256 is 1793 cut to 1.
    for (size_t i = 0; i < container.size(); ++i) container[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
    if (!WriteAll(archive, container.data(), container.size())) return 0;
    std::vector<uint8_t> side(data, data + size);
    side.resize(side.size() + 16);
    // The resize above comes first because it may move the buffer; the digest covers the input
    // only and fills the last 16 bytes.
    Veltrane::Hash::MD5(side.data() + size, data, size);
    if (!WriteAll(archive + ".writeCacheBackup", side.data(), side.size())) return 0;
    (void)Veltrane::Tessary::RestoreWriteCacheBackup(archive.c_str());
    Veltrane::Tessary::ArchiveHandle handle = 0;
    if (Veltrane::Tessary::ZFileOpenArchive(&handle, archive.c_str(), 0, 0))
        (void)Veltrane::Tessary::ZFileCloseArchive(handle);
    (void)std::remove((archive + ".writeCacheBackup").c_str());
    Veltrane::File::ClearThreadErrorState();
    return 0;
}
