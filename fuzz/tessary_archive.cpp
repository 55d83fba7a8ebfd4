// Fuzz target: arbitrary bytes opened as an archive; its tables, names and every member are read.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "foundation/file/FileErrorState.h"
#include "foundation/util/HeapArray.h"
#include "tessary/api/Enumerator.h"
#include "tessary/api/FileApi.h"

namespace {

using namespace Veltrane::Tessary;

// Opens the input as an in-memory archive under three sets of open flags, and for each one that
// opens, walks the listed files, looks up their entries and reads them whole. This limit of 16 MiB
// applies to the size an entry declares, which can be far larger than the input, so it is checked
// before the read allocates a buffer.
constexpr uint64_t kMaxMember = 1u << 24;

void Walk(ArchiveHandle handle) {
    Enumerator* walk = nullptr;
    if (!ZFileOpenArchiveEnumerator(handle, "", ENUM_RECURSIVE | ENUM_FILES | ENUM_BLOCK_ORDER, &walk))
        return;
    char name[1100];
    // The step cap bounds the time spent on an archive that lists a great many names.
    for (int steps = 0; steps < 4096 && walk->Next(name, sizeof name) == ENUM_STEP_FILE; ++steps) {
        ArchiveHandle found = 0;
        TsrArchive* archive = nullptr;
        FileBlockEntry entry{};
        // A successful lookup hands back an archive reference, released before the size check so
        // that skipped members do not keep it.
        if (!FindFileEntry(handle, name, nullptr, 0, &found, &archive, &entry)) continue;
        (void)ReleaseArchive(archive);
        if (entry.fileSize > kMaxMember) continue;
        void* buffer = nullptr;
        uint64_t size = 0;
        if (ZFileReadWholeFile(handle, name, &buffer, &size, 1, 0)) (void)ZFileFreeWholeFile(buffer);
    }
    (void)ZFileCloseEnumerator(walk);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (16u << 20)) return 0;
    Veltrane::Util::HeapArray array;
    if (!array.Resize(static_cast<uint32_t>(size))) return 0;
    if (size > 0) std::memcpy(array.Data(), data, size);
    const uint32_t openFlags[] = {
        0u, ARCHIVE_HET_BET | ARCHIVE_LOAD_TABLES | ARCHIVE_KEEP_MD5 | ARCHIVE_KEEP_CRC32,
        ARCHIVE_LAST_HEADER};
    for (const uint32_t flags : openFlags) {
        // Each flag set gets a fresh container over the same array, which must stay alive until
        // the archive is closed.
        HZFILERecord container;
        if (!OpenMemoryFile("fuzz.tsr", &array, &container)) return 0;
        ArchiveHandle handle = 0;
        if (ZFileOpenArchiveFromFile(container, "fuzz.tsr", 0, flags, &handle)) {
            Walk(handle);
            (void)ZFileCloseArchive(handle);
        }
        Veltrane::File::ClearThreadErrorState();
    }
    return 0;
}
