// The public file calls: open, read, write, create and remove files in archives, folders and on disk.
#pragma once

#include <cstdint>
#include <memory>

#include "tessary/archive/Archive.h"
#include "tessary/archive/ArchiveTables.h"
#include "tessary/archive/ArchivedFile.h"
#include "tessary/io/OpenPaths.h"

namespace Veltrane::Tessary {

// Create flags of ZFileCreateFile beyond the block flags.
enum ZFileCreateFlags : uint32_t {
    ZFILE_CREATE_REPLACE = 0x1,
    ZFILE_CREATE_ON_DISK = 0x2,
    ZFILE_CREATE_IO_MASK = 0x4 | 0x20 | 0x400,
};

// Results of ZFileOpenFileEx and ZFileRemoveFile.
enum ZFileOpenResult : int32_t {
    ZFILE_OPEN_FAILED = 0,
    ZFILE_OPENED_FROM_ARCHIVE = 1,
    ZFILE_OPENED_FROM_DISK = 2
};

// Opened files are HZFILERecord objects owned by the caller until ZFileCloseFile.
int32_t ZFileOpenFileEx(ArchiveHandle handle, const char* name, const uint8_t* expectedMD5, uint32_t flags,
                        HZFILERecord** out, int64_t* blockIndex, int64_t expectedStoredSize);
int32_t ZFileOpenFile(ArchiveHandle handle, const char* name, uint32_t flags, HZFILERecord** out);
[[nodiscard]] bool ZFileReadFile(HZFILERecord* file, void* buffer, uint32_t byteCount, uint32_t* bytesRead);
[[nodiscard]] bool ZFileWriteFile(HZFILERecord* file, const void* buffer, uint32_t byteCount);
// The low 32 bits of the new position; a negative position counts as 0.
uint32_t ZFileSetPosition(HZFILERecord* file, int64_t position);
// The close result; true for null. The record is freed.
bool ZFileCloseFile(HZFILERecord* file);
// Reads a file whole into a buffer of size + extra bytes (the extra ones zero) from the memory stack.
[[nodiscard]] bool ZFileReadWholeFile(ArchiveHandle handle, const char* name, void** buffer, uint64_t* size,
                                      uint32_t extra, uint32_t flags);
bool ZFileFreeWholeFile(void* buffer);
[[nodiscard]] bool ZFileCreateFile(const char* name, ArchiveHandle handle, uint64_t fileSize, uint32_t flags,
                                   HZFILERecord** out);
int32_t ZFileRemoveFile(ArchiveHandle handle, const char* name);
// True only for a file found in an archive; the caller releases `*archive` with ReleaseArchive.
[[nodiscard]] bool FindFileEntry(ArchiveHandle handle, const char* name, const uint8_t* expectedMD5,
                                 uint32_t flags, ArchiveHandle* outHandle, TsrArchive** archive,
                                 FileBlockEntry* entry);
// The library's last error code, written by these calls.
int32_t ZFileGetLastError();

// Shared owners whose deleters are the close calls.
using ZFileShared = std::shared_ptr<HZFILERecord>;
ZFileShared MakeSharedFile(HZFILERecord* file);
using ZFileSharedBuffer = std::shared_ptr<void>;
ZFileSharedBuffer MakeSharedWholeFile(void* buffer);

// Replaces the pauses between repair retries of ZFileReadFile; `milliseconds` of the pause. Null sleeps.
using SleepHook = void (*)(uint32_t milliseconds);
void SetReadRetrySleepForTesting(SleepHook hook);

// Whether a name may be created on disk: no CR or LF, and no ".." component that could leave its root.
bool IsSafeCreateName(const char* name);

// Enters a new name in the hash table, growing it once when full; the index of the entry or -1.
int64_t InsertHashEntry(TsrArchive* archive, const char* name, uint32_t blockIndex);

}  // namespace Veltrane::Tessary
