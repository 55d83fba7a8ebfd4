// Veltrane::File: every file and folder operation. Each call becomes a request handed down the process-wide
// stack of layer tables (foundation/file/FileLayer.h, for the authors of layers).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "foundation/file/FileErrorState.h"
#include "foundation/time/Time.h"

namespace Veltrane::File {

// Open flags.
enum OpenFlags : uint32_t {
    OPEN_READ = 0x1,
    OPEN_WRITE = 0x2,
    OPEN_SHARE_READ = 0x4,
    OPEN_SHARE_WRITE = 0x8,  // also makes every information query re-read size and times
    OPEN_WRITE_THROUGH = 0x40,
    OPEN_TEMPORARY = 0x80,
    OPEN_CREATE_ALWAYS = 0x100,  // an existing file is emptied
    OPEN_APPEND = 0x200,         // positioned at the end after opening
    OPEN_TRUNCATE = 0x400,       // the same effect as OPEN_CREATE_ALWAYS
    OPEN_CREATE_NEW = 0x800,     // fails when the file exists; wins over the two above
    OPEN_EXISTING = 0x1000,
    // none of the four disposition bits: open always (create when missing)
    OPEN_PREALLOCATE_FAST = 0x2000,
    OPEN_PREALLOCATE_ZEROS = 0x4000,
    OPEN_SPLIT_PARTIAL = 0x8000,  // streaming layer only
};

// Attribute bits of FileInfo.
enum Attributes : uint32_t {
    ATTRIBUTE_READ_ONLY = 0x1,
    ATTRIBUTE_HIDDEN = 0x2,
    ATTRIBUTE_SYSTEM = 0x4,
    ATTRIBUTE_ARCHIVE = 0x8,
    ATTRIBUTE_TEMPORARY = 0x10,
    ATTRIBUTE_REGULAR = 0x20,
    ATTRIBUTE_DIRECTORY = 0x40,
};

enum FileType : uint32_t {
    FILE_TYPE_NONE = 0,
    FILE_TYPE_FILE = 1,
    FILE_TYPE_DIRECTORY = 2,
};

// Change flags of SetInfo; each is cleared when its change is made.
enum ChangeFlags : uint32_t {
    CHANGE_ATTRIBUTES = 0x4,
    CHANGE_WRITE_TIME = 0x10,
};

// Whence of SetPosition.
enum Whence : int32_t {
    WHENCE_BEGIN = 0,
    WHENCE_CURRENT = 1,
    WHENCE_END = 2,
};

// Size of the caller buffers of GetWorkingDirectory and GetFullPath.
constexpr int32_t kPathBufferSize = 260;

struct FileInfo {
    const char* name;  // null when asked by path; the stream's path for a stream
    uint64_t size;
    uint64_t compressedSize;  // bytes the file occupies on disk
    uint32_t attributes;
    Time::Timestamp creationTime;
    Time::Timestamp lastWriteTime;
    Time::Timestamp lastAccessTime;
    uint32_t type;        // FileType
    uint8_t regularFile;  // equal to ATTRIBUTE_REGULAR
};

// What an upper layer hangs on a stream record; a layer's own binding begins with this.
struct StreamBinding {
    void* storage;  // null when the layer keeps no storage for the file
};

// The handle of an open file. The disk layer allocates it zero-filled with the path text behind it.
struct StreamRecord {
    int64_t handle;  // the system's handle; kInvalidHandle when closed
    uint32_t openFlags;
    uint8_t infoValid;
    uint8_t diskOpen;  // the disk layer holds `handle` (records of other layers keep theirs empty)
    uint8_t sparse;    // MakeSparse ran: ZeroRange may free ranges
    alignas(8) FileInfo info;
    StreamBinding* binding;
    char* path;

    static constexpr int64_t kInvalidHandle = -1;
    static constexpr const char* kTypeName = "Veltrane::File::StreamRecord";

    // Adds an open record to the registry; false when it is already there.
    [[nodiscard]] static bool Register(StreamRecord* stream);
    // Takes a record out of the registry; false when it was not there.
    [[nodiscard]] static bool Unregister(StreamRecord* stream);
    // Prints every registered record ("Leaked ..."); true when none was open.
    [[nodiscard]] static bool ReportLeaks();
};

// Argument of the EnumerateDirectory callback.
struct DirectoryEntry {
    const char* directory;  // the path as requested
    const char* name;       // UTF-8
    void* userData;
    uint8_t isDirectory;
};
// Answers false to stop the listing.
using EnumerateCallback = bool (*)(const DirectoryEntry* entry);

// --- public functions: each takes a counted copy of the current stack for the call -------------------

[[nodiscard]] bool SupportsSparseFiles(const char* path);
[[nodiscard]] bool SetWorkingDirectory(const char* path);
[[nodiscard]] bool GetWorkingDirectory(char* buffer, int32_t capacity = kPathBufferSize);
[[nodiscard]] bool Close(StreamRecord* stream);
// False also when the callback stopped the listing.
[[nodiscard]] bool EnumerateDirectory(const char* path, void* userData, EnumerateCallback callback,
                                      uint32_t listingFlag);
uint32_t GetFileType(const char* path);
[[nodiscard]] bool IsDirectory(const char* path);
[[nodiscard]] bool IsRegularFile(const char* path);
[[nodiscard]] bool Flush(StreamRecord* stream);
// The record is copied out only on success.
[[nodiscard]] bool GetFileInfo(const char* path, FileInfo* info);
// The stream's cached information, or an empty static record when the query failed.
const FileInfo* GetStreamInfo(StreamRecord* stream);
[[nodiscard]] bool GetStreamInfoCopy(StreamRecord* stream, FileInfo* info);
uint64_t GetFreeSpace(const char* path);
uint64_t GetRootLength(const char* path);
[[nodiscard]] bool IsAbsolutePath(const char* path);
[[nodiscard]] bool GetFullPath(const char* path, char* buffer, int32_t capacity = kPathBufferSize);
// Missing parents are always created.
[[nodiscard]] bool CreateDirectory(const char* path, bool sharedAccess);
// Never replaces an existing destination.
[[nodiscard]] bool Move(const char* source, const char* destination);
// `*stream` is written only on success.
[[nodiscard]] bool Open(const char* path, uint32_t openFlags, StreamRecord** stream);
// True only when exactly `byteCount` bytes were read.
[[nodiscard]] bool Read(int32_t byteCount, StreamRecord* stream, void* buffer);
// `*byteCount` becomes what was read, 0 on failure.
[[nodiscard]] bool ReadAt(int32_t* byteCount, StreamRecord* stream, void* buffer, int64_t offset);
[[nodiscard]] bool ReadAtExact(StreamRecord* stream, void* buffer, int32_t byteCount, int64_t offset);
// An empty folder only.
[[nodiscard]] bool RemoveDirectory(const char* path);
[[nodiscard]] bool ClearAttributes(const char* path);
[[nodiscard]] bool SetSize(StreamRecord* stream, int64_t size);
[[nodiscard]] bool MakeSparse(StreamRecord* stream, bool zeroAll);
[[nodiscard]] bool SetWriteTime(StreamRecord* stream, Time::Timestamp time);
[[nodiscard]] bool SetPosition(StreamRecord* stream, int64_t offset, int32_t whence);
// True only when every byte was written.
[[nodiscard]] bool Write(StreamRecord* stream, const void* buffer, int32_t byteCount);
// `*byteCount` becomes what was written; true only when every byte was.
[[nodiscard]] bool WriteAt(int32_t* byteCount, StreamRecord* stream, const void* buffer, int64_t offset);
[[nodiscard]] bool WriteBlockAt(int32_t byteCount, StreamRecord* stream, const void* buffer, int64_t offset);
[[nodiscard]] bool Delete(const char* path);
// Sends Shutdown down the current stack, then drops the process-wide stack.
[[nodiscard]] bool Shutdown();

// --- built on the public functions --------------------------------------------------------------------

// Reads the whole file into a NUL-terminated buffer of size + 1 bytes from the memory stack (free it with
// FreeBuffer). An empty file gives a buffer holding just the terminator.
[[nodiscard]] bool ReadAll(StreamRecord* stream, char** buffer, uint64_t* size);
void FreeBuffer(void* buffer);
// The full path in the system's own form, or "" when it cannot be formed.
std::string GetFullPathNative(const char* path);
// Makes sure the folder part of `path` exists, beneath any streaming layer.
[[nodiscard]] bool CreateParentDirectory(const char* path);
// Empties a folder; keeps going after a failed removal and then answers false. Links are removed, never
// followed.
[[nodiscard]] bool DeleteDirectoryContents(const char* path);
[[nodiscard]] bool RemoveDirectoryTree(const char* path);
// Files as the listing delivers them, then the folders; stops at the first false.
[[nodiscard]] bool ForEachEntry(const std::function<bool(const DirectoryEntry&)>& callback, const char* path);
// "*" any run, "?" any one character, "\" makes the next character literal; case-insensitive.
[[nodiscard]] bool MatchWildcard(const char* text, const char* pattern);

// --- preallocation ------------------------------------------------------------------------------------

enum PreallocateStatus : uint32_t {
    PREALLOCATE_PENDING = 1,
    PREALLOCATE_FAST_FAILED = 2,
    PREALLOCATE_DONE_SLOW = 3,  // done by writing, or already at the target size
    PREALLOCATE_DONE_FAST = 4,
    PREALLOCATE_CANCELLED = 5,
};

struct PreallocateOptions {
    PreallocateOptions();
    uint64_t targetSize;
    uint32_t status;
    // Given the size reached so far; answering false cancels.
    bool (*progress)(uint64_t sizeReached, void* userData);
    void* userData;
    uint32_t blockSize;  // of the slow method, clamped to 1000000..100000000
};

// Fast method when the stream was opened with OPEN_PREALLOCATE_FAST, then (failing that) the slow one
// when it was opened with OPEN_PREALLOCATE_ZEROS.
[[nodiscard]] bool Preallocate(PreallocateOptions* options, StreamRecord* stream);
[[nodiscard]] bool PreallocateFast(PreallocateOptions* options, StreamRecord* stream);
[[nodiscard]] bool PreallocateSlow(PreallocateOptions* options, StreamRecord* stream);

}  // namespace Veltrane::File
