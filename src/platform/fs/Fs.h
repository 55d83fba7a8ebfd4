// Files, folders and volumes on Linux, in the shape the disk file layer needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace platform::fs {

// The handle of a closed or never opened file.
constexpr int kInvalidHandle = -1;

// Longest path, terminator included. A longer one fails with 206 rather than being cut to another path.
constexpr size_t kMaxPath = 4096;

// Every function answers 0 on success or the Win32 error number of the failure (platform/error/Win32Error.h).
// Paths take "/" or "\" as separators; "\" becomes "/" just before the system call, so a name that holds
// "\" cannot be reached.

enum class Disposition {
    CreateNew,     // fails with 80 when the file exists
    CreateAlways,  // an existing file is emptied
    OpenExisting,  // fails with 2 (or 3) when the file is missing
    OpenAlways,    // creates the file when missing
};

struct OpenMode {
    bool read = false;
    bool write = false;
    bool shareRead = false;   // others in this process may read meanwhile
    bool shareWrite = false;  // others in this process may write meanwhile
    Disposition disposition = Disposition::OpenAlways;
    bool writeThrough = false;  // every write reaches the disk before it returns
};

// Opens a file (never a folder: 5), always close-on-exec. The share rules of every file open in this
// process are enforced (32 when refused); a writer that shares nothing also holds an open-file-
// description lock on a regular file, so that another process opening it gets 32 too.
[[nodiscard]] uint32_t Open(const char* path, const OpenMode& mode, int* fd);
[[nodiscard]] uint32_t Close(int fd);

// Read and write the whole count (short only at the end of the file for reads); the count moved is stored
// in `transferred` even on failure.
[[nodiscard]] uint32_t Read(int fd, void* buffer, size_t count, size_t* transferred);
[[nodiscard]] uint32_t ReadAt(int fd, void* buffer, size_t count, uint64_t offset, size_t* transferred);
[[nodiscard]] uint32_t Write(int fd, const void* buffer, size_t count, size_t* transferred);
[[nodiscard]] uint32_t WriteAt(int fd, const void* buffer, size_t count, uint64_t offset,
                               size_t* transferred);

enum class Whence { Begin, Current, End };
[[nodiscard]] uint32_t Seek(int fd, int64_t offset, Whence whence, uint64_t* position);
[[nodiscard]] uint32_t SetSize(int fd, uint64_t size);
[[nodiscard]] uint32_t Sync(int fd);
// Makes the entries of the folder holding `path` (a creation, a removal) durable.
[[nodiscard]] uint32_t SyncParentDirectory(const char* path);
// Writes back every dirty page of the file system that holds `path`.
[[nodiscard]] uint32_t SyncFileSystem(const char* path);

struct FileStatus {
    uint64_t size = 0;
    uint64_t allocated = 0;  // bytes the file occupies on disk
    int64_t creationNs = 0;  // nanoseconds since 1970-01-01 UTC; the birth time where the system keeps one
    int64_t writeNs = 0;
    int64_t accessNs = 0;
    bool isDirectory = false;
    bool isRegular = false;
    bool isLink = false;  // only from StatLink
    bool ownerWritable = false;
    uint64_t device = 0;
    uint64_t inode = 0;
};
[[nodiscard]] uint32_t StatHandle(int fd, FileStatus* status);
[[nodiscard]] uint32_t StatPath(const char* path, FileStatus* status);  // follows links
[[nodiscard]] uint32_t StatLink(const char* path, FileStatus* status);  // describes a link itself

[[nodiscard]] uint32_t SetWriteTime(int fd, int64_t unixNs);
// Read-only takes every write bit away; clearing it gives the owner write access (and nobody else).
[[nodiscard]] uint32_t SetReadOnly(const char* path, bool readOnly);
// Takes the write bits away from group and others (links are not followed).
[[nodiscard]] uint32_t RestrictWriteToOwner(const char* path);
// Lets whoever may read the file also run it (a program unpacked from a package); links are left alone.
[[nodiscard]] uint32_t MakeExecutable(const char* path);

// One folder. An existing one answers 183, whatever is there. Folders of both kinds are writable by the
// owner only, whatever the umask: sharing never makes a folder writable by others.
[[nodiscard]] uint32_t CreateDirectory(const char* path, bool shared);
[[nodiscard]] uint32_t RemoveDirectory(const char* path);
// Removes a file or link; 32 while the file is open in this process.
[[nodiscard]] uint32_t Delete(const char* path);
// Removes everything inside a folder (a link given as the folder is refused with 267). The walk holds a
// descriptor of each folder and removes entries relative to it, never following a link, so nothing
// outside the tree is reached whatever is renamed or swapped for a link meanwhile. It goes on past a
// failure and answers the first one (32 for a file open in this process).
[[nodiscard]] uint32_t DeleteDirectoryContents(const char* path);
// Never replaces the target (183). A file moves across volumes by copy and removal; a folder cannot (17).
[[nodiscard]] uint32_t Move(const char* from, const char* to);
// Copies in blocks; a target left half-written is removed.
[[nodiscard]] uint32_t CopyFile(const char* from, const char* to, bool overwrite);

[[nodiscard]] uint32_t SetWorkingDirectory(const char* path);
[[nodiscard]] uint32_t GetWorkingDirectory(std::string* path);

// Bytes free for the caller on the volume of the path, or of its nearest existing folder.
[[nodiscard]] uint32_t GetFreeSpace(const char* path, uint64_t* bytes);
[[nodiscard]] uint32_t SupportsSparseFiles(const char* path, bool* supported);

// Gives the file `size` bytes of zeroed space on disk (its size grows to at least `size`).
[[nodiscard]] uint32_t Preallocate(int fd, uint64_t size);
// Zeroes [offset, offset + length) within the file's size, freeing the space where the volume can.
[[nodiscard]] uint32_t ZeroRange(int fd, uint64_t offset, uint64_t length);

// Lists a folder without "." and ".."; links are reported as what they are (never as folders) and are
// not followed. Names holding "\" are skipped: no path of this layer can reach them. `visit` answers false
// to stop; `stopped` tells whether it did.
[[nodiscard]] uint32_t ListDirectory(const char* path,
                                     const std::function<bool(const char* name, bool isDirectory)>& visit,
                                     bool* stopped);

// Open-file-description locks over [start, start + length) (length 0: to the end and beyond, which also
// covers the mark of an exclusive open, so that opens elsewhere are refused meanwhile); a
// conflicting lock held elsewhere gives 32 unless `wait`.
[[nodiscard]] uint32_t LockRange(int fd, bool exclusive, bool wait, uint64_t start, uint64_t length);
[[nodiscard]] uint32_t UnlockRange(int fd, uint64_t start, uint64_t length);

}  // namespace platform::fs
