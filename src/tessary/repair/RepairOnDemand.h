// Repair on demand: damaged stored bytes of streamed archives are flagged remote in the streaming layer and
// read again, which fetches them anew; every step is written to "Logs/repair-on-demand.log".
#pragma once

#include <cstdint>

#include "tessary/archive/ErrorHandler.h"
#include "tessary/io/IOFileObject.h"

namespace Veltrane::Tessary {

struct TsrArchive;

// The repair log, written through channel 0 of Veltrane::Log.
constexpr const char* kRepairLogName = "Logs/repair-on-demand.log";

// Repairs what it can of files in archives with raw-chunk MD5s; refuses the rest as the base does.
class TsrRepairOnDemandErrorHandler : public TsrErrorHandler {
public:
    bool HandleInitSectorTableError(System_Tessary::IOFileObject* file, void* table, uint64_t offset,
                                    uint32_t length) override;
    bool HandleMD5BlockError(System_Tessary::IOFileObject* file, void* chunk, uint64_t dataSize,
                             uint32_t chunkIndex, uint32_t chunkSize, uint32_t* length,
                             uint8_t* digest) override;
    bool HandleNonStreamableFileError(System_Tessary::IOFileObject* file, void* buffer, uint64_t offset,
                                      uint32_t length) override;

    // A version 3 header at `offset` of the container whose MD5 failed: flags the range remote and reads
    // its first 208 bytes into `buffer` again (up to 3 times) until they form a valid header.
    static bool HandleTSRHeaderV3Error(const HZFILERecord& container, void* buffer, uint64_t offset,
                                       uint32_t length);
    // Stored table bytes whose MD5 failed: flags them remote and reads them into `buffer` again (up to 3
    // times) until their MD5 is `expected`.
    static bool HandleLoadAndVerify(const HZFILERecord& container, void* buffer, uint64_t offset,
                                    uint32_t length, const uint8_t* expected);
};

// Flags a range of a file's stored bytes (relative to its IO handler's base) remote in the stream under
// the handler.
bool MarkOffsetRemote(System_Tessary::IOFileObject* file, uint64_t offset, uint32_t length);
// Flags a range of an archive container (offsets as the container reads them) remote.
bool RepairChunk(const HZFILERecord& container, uint64_t offset, uint32_t length);
// Flags a range of a file's stored bytes (and its digests) remote and reads the range into `buffer` again.
bool RepairFile(System_Tessary::IOFileObject* file, void* buffer, uint64_t offset, uint32_t length);
// Replaces a damaged member of a cache archive by the copy found after it; ".wav" members are only
// deleted.
bool RepairCacheFile(System_Tessary::IOFileObject* file, void* buffer, uint64_t offset, uint32_t length);

// The file-level repair: false when repair is disabled or the file cannot be repaired; on success the file
// is marked repaired (and the record may refer to a reopened file).
bool RepairOpenFile(HZFILERecord* record);
// Flags the file's stored bytes (and digests) remote.
bool RepairFileRange(System_Tessary::IOFileObject* file);
// Removes the file from a cache archive and opens the copy found after it in its place.
bool PurgeFileCache(HZFILERecord* record);

// Optional observers of repairs (none are installed by the program).
struct RepairReportHooks {
    void (*detected)(const char* reason, uint64_t offset, uint64_t length);
    void (*succeeded)(const char* context, uint64_t offset, uint64_t length);
    void (*failed)(const char* context, uint64_t offset, uint64_t length, const char* reason);
};
void SetRepairReportHooksForTesting(const RepairReportHooks& hooks);

// Installs the handler factory, the header and table repairs and the file-level repair into the library
// (streaming's start-up calls it; a second call changes nothing).
void InstallRepairOnDemand();

}  // namespace Veltrane::Tessary
