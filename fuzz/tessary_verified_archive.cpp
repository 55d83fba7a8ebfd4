// Fuzz target: arbitrary bytes opened as an archive and every member read through the verification
// settings: whole-file checks on and off, repair on and off, delta files patched or handed out raw.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "foundation/file/FileErrorState.h"
#include "foundation/util/HeapArray.h"
#include "tessary/TessaryConfig.h"
#include "tessary/api/Enumerator.h"
#include "tessary/api/FileApi.h"
#include "tessary/patch/PatchOnRead.h"

namespace {

using namespace Veltrane::Tessary;

constexpr uint64_t kMaxMember = 1u << 22;

// Reads every member in two pieces, so that partial chunk reads, catch-up and applied buffers all run.
void ReadMembers(ArchiveHandle handle) {
    Enumerator* walk = nullptr;
    if (!ZFileOpenArchiveEnumerator(handle, "", ENUM_RECURSIVE | ENUM_FILES | ENUM_BLOCK_ORDER, &walk))
        return;
    char name[1100];
    static uint8_t buffer[1u << 16];
    for (int steps = 0; steps < 1024 && walk->Next(name, sizeof name) == ENUM_STEP_FILE; ++steps) {
        HZFILERecord* file = nullptr;
        if (ZFileOpenFile(handle, name, 0, &file) != ZFILE_OPENED_FROM_ARCHIVE) continue;
        const uint64_t size = file->GetSize();
        if (size <= kMaxMember) {
            const uint64_t half = size / 2;
            for (const uint64_t at : {half, uint64_t{0}}) {
                uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(sizeof buffer, size - at));
                (void)file->Read(buffer, static_cast<int64_t>(at), &length);
            }
        }
        (void)ZFileCloseFile(file);
    }
    (void)ZFileCloseEnumerator(walk);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (4u << 20)) return 0;
    Veltrane::Util::HeapArray array;
    if (!array.Resize(static_cast<uint32_t>(size))) return 0;
    if (size > 0) std::memcpy(array.Data(), data, size);
    struct Setting {
        uint32_t verificationMode;
        uint8_t repairDisabled;
        uint32_t archiveFlags;
    } settings[] = {
        {0, 1, 0}, {1, 1, 0}, {1, 0, 0}, {0, 1, System_Tessary::kArchiveRawDeltas}, {0, 1, ARCHIVE_HET_BET}};
    for (const Setting& setting : settings) {
        GetTessaryConfig().verificationMode = setting.verificationMode;
        GetTessaryConfig().repairDisabled = setting.repairDisabled;
        HZFILERecord container;
        if (!OpenMemoryFile("fuzz.tsr", &array, &container)) break;
        ArchiveHandle handle = 0;
        if (ZFileOpenArchiveFromFile(container, "fuzz.tsr", 0, setting.archiveFlags, &handle)) {
            ReadMembers(handle);
            (void)ZFileCloseArchive(handle);
        }
        Veltrane::File::ClearThreadErrorState();
    }
    GetTessaryConfig().verificationMode = 0;
    return 0;
}
