// The archive library's extension points: the tables of entry points that the modules above the archive
// core fill at start-up, one group per module.
#pragma once

#include <cstdint>
#include <memory>

#include "foundation/file/File.h"

namespace System_Tessary {
class IOFileObject;
class IOHandler;
enum WriteHandlerKind : uint32_t;
}  // namespace System_Tessary

namespace Veltrane::Tessary {

class HZFILERecord;
class TsrErrorHandler;
struct TsrArchive;

// Each group is installed whole by one call, which copies it; a reader takes one snapshot of the group and
// so never sees a half-installed one. Every entry may be null; the library then acts as the entry's comment
// says. Installing the same group again replaces it; a default-constructed group uninstalls.
//
// The IO layers themselves are registered into the IO stack's templates with `RegisterLayerTable`
// (io/IOLayerTable.h).

// Verification: the chunk verifier of archives that carry per-chunk digests (installed by the archived-file
// layer beside the verification layers).
struct VerificationHooks {
    // Attaches a verifier to a newly opened archived file; without one no chunk is verified.
    bool (*attachChunkVerifier)(const HZFILERecord& file, uint32_t rawChunkSize, uint32_t openFlags);
    // Sets the base offset of a per-chunk MD5 state.
    void (*setChunkVerifierBase)(void* state, uint64_t base);
};
void InstallVerificationHooks(const VerificationHooks& hooks);
VerificationHooks GetVerificationHooks();

// Writing: archive files opened for writing (installed by the writing module). Without them files cannot be
// written, created in or removed from archive files, and no write-cache backup is restored.
struct WritingHooks {
    // Makes the writer of a file; without it, opens that need one fail.
    std::unique_ptr<System_Tessary::IOHandler> (*makeWriteHandler)(System_Tessary::WriteHandlerKind kind,
                                                                   System_Tessary::IOFileObject* file,
                                                                   HZFILERecord lower, int64_t baseOffset,
                                                                   uint32_t sectorSize);
    // Prepares an archive before a file in it is opened for writing.
    bool (*prepareArchiveWrite)(TsrArchive* archive);
    // Restores a pending write-cache backup before a container is opened.
    bool (*restoreBackup)(const char* path);
    // The entry points of ZFileCreateFile and ZFileRemoveFile.
    bool (*beginArchiveWrite)(TsrArchive* archive);
    bool (*removeFileEntry)(TsrArchive* archive, const char* name);
    bool (*reserveSpace)(TsrArchive* archive, uint64_t bytes);
    void (*releaseSpace)(TsrArchive* archive, uint64_t bytes);
    bool (*resizeHashTable)(TsrArchive* archive, uint32_t newCount);
};
void InstallWritingHooks(const WritingHooks& hooks);
WritingHooks GetWritingHooks();

// Repair: repair on demand (installed by the repair module; each answer is checked again).
struct RepairHooks {
    // Makes the repair-on-demand error handler; without it the base handler stands in.
    std::unique_ptr<TsrErrorHandler> (*makeErrorHandler)();
    // Re-fetches the 208 header bytes at the candidate into `bytes`.
    bool (*repairHeaderV3)(TsrArchive* archive, uint64_t position, uint8_t* bytes);
    // Re-fetches a range of the container.
    bool (*repairChunk)(TsrArchive* archive, uint64_t offset, uint32_t length);
    // Re-reads stored table bytes whose digest failed into `bytes`.
    bool (*loadAndVerify)(TsrArchive* archive, uint64_t offset, uint32_t length, uint8_t* bytes,
                          const uint8_t* md5);
    // Repairs an open file so that a read can be retried.
    bool (*repairOpenFile)(HZFILERecord* file);
};
void InstallRepairHooks(const RepairHooks& hooks);
RepairHooks GetRepairHooks();

// Streaming: streaming sits above the archive library in the link order, so the library reaches it only
// through these hooks (installed by streaming's InitializeStreaming, reset by ShutdownStreaming). Without
// them the calls of StreamingHooks.h answer as when streaming is not running.
struct StreamingHooks {
    // True when the open file is bound to a storage unit.
    bool (*isStreamingFile)(Veltrane::File::StreamRecord* stream);
    // 1 when the range is local, 0 when it is not.
    int32_t (*isStreamingDataLocal)(Veltrane::File::StreamRecord* stream, uint64_t first, uint64_t count);
    // Makes the range local; `status` may be null.
    bool (*requestStreamingData)(Veltrane::File::StreamRecord* stream, uint64_t first, uint64_t count,
                                 int32_t* status, int32_t priority);
    // Clears the range's presence so that it is fetched again.
    bool (*markStreamingDataRemote)(Veltrane::File::StreamRecord* stream, uint64_t first, uint64_t count);
    // 1 when an open archived file's stored bytes (and their digests, and its patch chain) are local, 0 when
    // not, -1 when a link of its patch chain cannot be found.
    int32_t (*isArchivedFileLocal)(const HZFILERecord* file);
    // True when the stream's storage unit can write its partial file (repairs rewrite it).
    bool (*isStreamingStorageWritable)(Veltrane::File::StreamRecord* stream);
};
void InstallStreamingHooks(const StreamingHooks& hooks);
StreamingHooks GetStreamingHooks();
// Back to no streaming hooks.
void ResetStreamingHooks();

}  // namespace Veltrane::Tessary
