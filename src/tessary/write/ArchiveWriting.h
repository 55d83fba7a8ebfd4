// Writing archives: preparation, removal, the data-area bookkeeping, the hash-table resize, the write-back
// of tables and header, and the write-cache backup that makes an interrupted write-back recoverable.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tessary/archive/TsrArchive.h"

namespace Veltrane::Tessary {

// Stored span of a data size: the data and the 16-byte digest of every raw chunk (none without chunks).
uint64_t GetStoredSpan(uint32_t rawChunkSize, uint64_t dataSize);
// Digest bytes of a data size, and the digest bytes in front of a data offset.
uint64_t GetMD5BlockTableSize(uint32_t rawChunkSize, uint64_t dataSize);
uint64_t GetMD5BlockTableOffset(uint32_t rawChunkSize, uint64_t dataOffset);
// Splits a stored span into data and digests; false when no data size has exactly that span.
bool SplitStoredSpan(uint32_t rawChunkSize, uint64_t span, uint64_t* dataSize, uint64_t* digestSize);

// Prepares a writable archive for its first change (backup, end of data, gaps, specials out, magic cleared).
[[nodiscard]] bool BeginArchiveWrite(TsrArchive* archive);
// Takes a name out of the tables; its stored bytes become free space.
[[nodiscard]] bool RemoveFileEntry(TsrArchive* archive, const char* name);

// The data area (each takes the space lock for its own duration, CommitSpace excepted).
// Promises space (a stored span) to a file about to be written; false when the archive cannot hold it.
[[nodiscard]] bool ReserveSpace(TsrArchive* archive, uint64_t storedSpan);
// Gives a promise back that no file will use.
void UnreserveSpace(TsrArchive* archive, uint64_t storedSpan);
// A place for `size` bytes (a data size unless `sizeIsSpan`), from the gaps when allowed, else the end of
// data. All ones when the space lock cannot be entered (this thread holds it).
uint64_t AllocateSpace(TsrArchive* archive, uint64_t size, bool sizeIsSpan, bool fromGaps);
// Shrinks a place that ends at the end of data from its old to its new size.
void ReleaseSpace(TsrArchive* archive, uint64_t offset, uint64_t oldSize, uint64_t newSize,
                  bool sizesAreSpans);
// Moves the end of data past a file written in place there and leaves the space lock the caller holds.
void CommitSpace(TsrArchive* archive, uint64_t dataSize, uint64_t reservedSize);
// The same without the lock: the caller holds the space lock.
void RebuildFreeGaps(TsrArchive* archive);
// The end of data from the block entries (header and every entry's stored span).
uint64_t ComputeEndOfData(const TsrArchive* archive);

// Rebuilds the hash table with `newCount` entries (a power of two); any failure keeps the old table.
[[nodiscard]] bool ResizeHashTable(TsrArchive* archive, uint32_t newCount);
// The hash-table size the write-back gives `blockCount` entries.
uint32_t HashTableSizeFor(uint32_t blockCount);

// The close callback: specials, tables and header are written back and the container flushed.
[[nodiscard]] bool WriteArchiveChanges(TsrArchive* archive);

// The side file of an archive: its path with ".writeCacheBackup" appended.
std::string WriteCacheBackupPath(const std::string& archivePath);
// The path of an archive's container on disk (empty when it has none).
std::string ArchiveContainerPath(const TsrArchive* archive);
// Where the backed-up tables begin: the lowest offset of the specials, of every table and the end of data.
uint64_t BackupTablesStart(const TsrArchive* archive, uint64_t endOfData);
[[nodiscard]] bool SaveWriteCacheBackup(TsrArchive* archive, uint64_t tablesStart);
// Restores and deletes the side file of the archive at `path`; false when none was restored.
bool RestoreWriteCacheBackup(const char* path);
void DeleteWriteCacheBackup(const std::string& archivePath);

// Points of a write an observer is told of, in order (tests stop a process there).
enum WriteStage : int32_t {
    WRITE_STAGE_BACKUP_SAVED,
    WRITE_STAGE_MAGIC_CLEARED,
    WRITE_STAGE_HASH_TABLE_WRITTEN,
    WRITE_STAGE_HEADER_WRITTEN,
    WRITE_STAGE_BACKUP_DELETING,
};
using WriteStageHook = void (*)(WriteStage stage);
void SetWriteStageHookForTesting(WriteStageHook hook);
void ReportWriteStage(WriteStage stage);

}  // namespace Veltrane::Tessary
