// The open paths of the IO stack: files on disk, files inside archives, and the accessors of open files.
#pragma once

#include <cstdint>

#include "tessary/io/IOStack.h"

namespace Veltrane::Tessary {

struct TsrArchive;

// Disk flags of OpenDiskFile.
enum DiskFlags : uint32_t {
    DISK_WRITABLE = 0x4,
    DISK_LOCK = 0x20,
    DISK_UNBUFFERED = 0x40,
    DISK_WRITE_CHECK = 0x80,
    DISK_SHARE_WRITE = 0x8000,
};

// The layer mask and Veltrane::File open flags OpenDiskFile uses for a set of disk flags.
uint32_t DiskFlagsToMask(uint32_t diskFlags);
uint32_t DiskFlagsToOpenFlags(uint32_t diskFlags);

[[nodiscard]] bool OpenDiskFile(const char* path, uint32_t diskFlags, const char* resolvedPath,
                                HZFILERecord* out);
// Flag 1 replaces an existing file; 0x20 adds the lock layer.
[[nodiscard]] bool CreateDiskFile(const char* path, uint32_t flags, HZFILERecord* out);
// The mask OpenArchivedFile composes (before any archive preparation).
uint32_t ArchivedFileMask(const TsrArchive* archive, const FileBlockEntry& entry, uint32_t openFlags);
[[nodiscard]] bool OpenArchivedFile(const char* name, ArchiveHandle sourceHandle, TsrArchive* archive,
                                    const FileBlockEntry& entry, uint32_t blockIndex, uint32_t openFlags,
                                    HZFILERecord* out);
[[nodiscard]] bool CreateArchivedFile(const char* name, TsrArchive* archive, uint32_t openFlags,
                                      const FileBlockEntry& entry, uint32_t blockIndex, HZFILERecord* out);
// Opens a memory file over `array` (null: a new owned 32768-byte array).
[[nodiscard]] bool OpenMemoryFile(const char* name, void* heapArray, HZFILERecord* out);

// Hooks of the writing and verification modules; without them preparation fails and no chunk verifier is
// attached (the verifier layer is not present).
using PrepareArchiveWriteHook = bool (*)(TsrArchive* archive);
using AttachChunkVerifierHook = bool (*)(const HZFILERecord& file, uint32_t rawChunkSize, uint32_t openFlags);
void SetPrepareArchiveWriteHook(PrepareArchiveWriteHook hook);
PrepareArchiveWriteHook GetPrepareArchiveWriteHook();
void SetAttachChunkVerifierHook(AttachChunkVerifierHook hook);
[[nodiscard]] bool AttachChunkVerifier(const HZFILERecord& file, uint32_t rawChunkSize, uint32_t openFlags);

// Accessors of open files.
Veltrane::File::StreamRecord* ZFileGetBaseStream(const HZFILERecord& file);
Veltrane::File::StreamRecord* ZFileGetArchiveBaseStream(const HZFILERecord& file);
uint64_t ZFileGetFileSize(const HZFILERecord& file);
uint64_t ZFileGetStoredSize(const HZFILERecord& file);
uint64_t ZFileGetStoredOffset(const HZFILERecord& file);
const char* ZFileGetFileName(const HZFILERecord& file);
ArchiveHandle ZFileGetArchiveHandle(const HZFILERecord& file);
ArchiveHandle ZFileGetSourceArchiveHandle(const HZFILERecord& file);
[[nodiscard]] bool ZFileGetPhysicalSpan(const HZFILERecord& file, int64_t* offset, int64_t* length,
                                        uint8_t flag);
uint64_t ZFileGetPosition(const HZFILERecord& file);

}  // namespace Veltrane::Tessary
