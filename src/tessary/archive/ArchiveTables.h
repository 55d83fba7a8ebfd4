// Loading the tables of an archive, name lookups, the listfile and the sorted name table.
#pragma once

#include <cstdint>
#include <string>

#include "tessary/archive/TableLookup.h"
#include "tessary/archive/TsrArchive.h"

namespace Veltrane::Tessary {

// Results of GetFileBlockEntry.
enum LookupResult : int32_t {
    LOOKUP_NOT_FOUND = 0,
    LOOKUP_IN_ARCHIVE = 1,
    LOOKUP_IN_FOLDER_ARCHIVE = 2,
    LOOKUP_ON_DISK = 3,
    LOOKUP_DELETED = 4,
    LOOKUP_INVALID = 5,
};

// Lookup and open flags (ZFileOpenFlags).
enum ZFileOpenFlags : uint32_t {
    ZFILE_OPEN_DISK_PATH = 0x1,
    ZFILE_OPEN_DISK_EXE_FOLDER = 0x2,
    ZFILE_OPEN_SKIP_ARCHIVES = 0x8,
    ZFILE_OPEN_INCLUDE_CLOSED = 0x10,
    ZFILE_OPEN_OWN_LOCK = 0x20,
    ZFILE_OPEN_IN_PLACE = 0x200,
    ZFILE_OPEN_RAW = 0x400,
    ZFILE_OPEN_RECORD_BAD_SECTORS = 0x800,
    ZFILE_OPEN_AFTER_ARCHIVE = 0x1000,
};

[[nodiscard]] bool InitializeTables(TsrArchive* archive);
// Resets to the empty tables: one all-0xFF hash entry, no blocks, tables marked loaded.
void ResetToEmptyTables(TsrArchive* archive);
// Loads the tables when needed, then looks the name's hash slot up.
int64_t FindHashEntry(TsrArchive* archive, const char* name, bool allowFallback);

// Looks a name up in one archive or every archive in search order, and on disk.
int32_t GetFileBlockEntry(ArchiveHandle handle, const char* name, const uint8_t* expectedMD5, uint32_t flags,
                          ArchiveHandle* outHandle, TsrArchive** outArchive, int64_t* blockIndex,
                          std::string* diskPath, int64_t expectedStoredSize);
bool FileExistsInArchive(ArchiveHandle handle, const char* name);
bool IsDeletedInArchive(ArchiveHandle handle, const char* name, uint32_t flags);

// The listfile-complete flag; every acquire is paired with a release.
bool AcquireListfile(TsrArchive* archive);
void ReleaseListfile(TsrArchive* archive);
// Splits a names buffer into listfile names (a final line without an end counts too).
void LoadListfileNames(TsrArchive* archive, const char* text, size_t size);

[[nodiscard]] bool BuildBetFromBlockTable(TsrArchive* archive, bool freeBlockEntries);
[[nodiscard]] bool BuildHetFromNames(TsrArchive* archive, const char* names, size_t size,
                                     bool freeHashEntries);
[[nodiscard]] bool LoadAttributes(TsrArchive* archive);

// Disk path forms: "\" turned into "/".
std::string ToDiskPath(const std::string& path);
// Whether a path names something on disk (file or folder).
bool DiskPathExists(const std::string& path);

}  // namespace Veltrane::Tessary
