// Files, folders and volumes on Linux.
#include "platform/fs/Fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/error/Win32Error.h"

namespace platform::fs {
namespace {

using win32::kSuccess;

// A path in the system's form: "\" turned into "/", refused (206) when it does not fit.
class NativePath {
public:
    // Copies the path into the object's own buffer, so the caller's string is left unchanged and
    // need not outlive it. Check error() before using c_str(): after a refusal the buffer is still
    // an empty string.
    explicit NativePath(const char* path) {
        if (path == nullptr) {
            m_error = win32::kInvalidParameter;
            return;
        }
        const size_t length = std::strlen(path);
        // The terminator needs a place too: 4095 characters fit in kMaxPath, 4096 do not.
        if (length >= kMaxPath) {
            m_error = win32::kFilenameExcedRange;
            return;
        }
        if (length == 0) {
            m_error = win32::kPathNotFound;
            return;
        }
        // The bound is inclusive so that the terminating zero is copied along with the text.
        for (size_t i = 0; i <= length; ++i) m_text[i] = path[i] == '\\' ? '/' : path[i];
    }
    NativePath(const NativePath&) = delete;
    NativePath& operator=(const NativePath&) = delete;

    uint32_t error() const { return m_error; }
    const char* c_str() const { return m_text; }

private:
    uint32_t m_error = kSuccess;
    char m_text[kMaxPath] = {};
};

// Reads errno at the moment of the call, so nothing that may change errno can stand between the
// failed system call and this one.
uint32_t PathError(const char* path, ErrnoContext context = ErrnoContext::File) {
    return Win32FromErrnoForPath(errno, path, context);
}

// The form for failures with no path to report on, such as those on a descriptor. It reads errno
// as well, so call it before any cleanup.
uint32_t Error() {
    return Win32FromErrno(errno);
}

// --- the in-process share table -------------------------------------------------------------------

struct FileKey {
    uint64_t device;
    uint64_t inode;
    // The device decides first and the inode only on a tie, which gives the strict ordering
    // std::map needs. Inode numbers repeat between volumes, so neither field would do alone.
    bool operator<(const FileKey& other) const {
        return device != other.device ? device < other.device : inode < other.inode;
    }
};

// What one successful Open asked for and what it lets others do. A file opened twice has two
// entries, told apart by descriptor.
struct OpenEntry {
    int fd;
    bool read;
    bool write;
    bool shareRead;
    bool shareWrite;
};

// Both maps change together under `lock`: a descriptor in `keys` has its entry in the list that
// `files` holds for that key. `keys` exists because Close knows only the descriptor. A key with an
// empty list must not stay in `files`, since IsOpenHere takes the mere presence of the key to mean
// the file is open.
struct ShareTable {
    std::mutex lock;
    std::map<FileKey, std::vector<OpenEntry>> files;
    std::map<int, FileKey> keys;
};

ShareTable& Shares() {
    static ShareTable* table = new ShareTable;  // kept to the very end: files may close during exit
    return *table;
}

// The test runs both ways: the new open must be allowed by the earlier one, and the earlier one's
// access must be allowed by the new open. With a reader holding the file and sharing reads only, a
// second reader that shares reads passes, while a writer fails on !held.shareWrite. An open that
// asks for neither read nor write can still be refused, by not sharing what the holder does.
bool Conflicts(const OpenEntry& held, const OpenMode& mode) {
    return (mode.read && !held.shareRead) || (mode.write && !held.shareWrite) ||
           (held.read && !mode.shareRead) || (held.write && !mode.shareWrite);
}

// Takes the table lock itself, and the mutex is not recursive, so a caller must not already hold
// it.
bool IsOpenHere(const FileKey& key) {
    ShareTable& table = Shares();
    std::lock_guard<std::mutex> guard(table.lock);
    return table.files.count(key) != 0;
}

// Removes the descriptor from both maps. A descriptor that was never registered is silently
// accepted, so Close also works on one that did not come from Open.
void ForgetOpen(int fd) {
    ShareTable& table = Shares();
    std::lock_guard<std::mutex> guard(table.lock);
    auto found = table.keys.find(fd);
    if (found == table.keys.end()) return;
    auto file = table.files.find(found->second);
    if (file != table.files.end()) {
        auto& entries = file->second;
        for (auto it = entries.begin(); it != entries.end(); ++it) {
            if (it->fd == fd) {
                entries.erase(it);
                break;
            }
        }
        // Dropping the key with its last entry is what lets Delete and Move accept the file again.
        if (entries.empty()) table.files.erase(file);
    }
    table.keys.erase(found);
}

// --- helpers ---------------------------------------------------------------------------------------

int64_t ToNs(const struct statx_timestamp& t) {
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + static_cast<int64_t>(t.tv_nsec);
}

void FillStatus(const struct statx& sx, FileStatus* status) {
    status->size = sx.stx_size;
    // statx counts blocks in units of 512 bytes whatever the volume's own block size, so 8 blocks
    // are 4096 bytes. A sparse file can therefore show less here than in `size`.
    status->allocated = static_cast<uint64_t>(sx.stx_blocks) * 512;
    // The returned mask tells whether the file system supplied a birth time. Without one the inode
    // change time stands in, which moves when the mode, the links or the contents change.
    status->creationNs = (sx.stx_mask & STATX_BTIME) != 0 ? ToNs(sx.stx_btime) : ToNs(sx.stx_ctime);
    status->writeNs = ToNs(sx.stx_mtime);
    status->accessNs = ToNs(sx.stx_atime);
    status->isDirectory = S_ISDIR(sx.stx_mode);
    status->isRegular = S_ISREG(sx.stx_mode);
    status->isLink = S_ISLNK(sx.stx_mode);
    status->ownerWritable = (sx.stx_mode & S_IWUSR) != 0;
    // Combined with makedev just as for FileKey, so device and inode from a FileStatus are
    // comparable with the table's keys.
    status->device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    status->inode = sx.stx_ino;
}

constexpr unsigned kStatxMask = STATX_BASIC_STATS | STATX_BTIME;

// Common entry to statx: a dirfd with a name looks inside that folder, AT_FDCWD takes an ordinary
// path, and an empty name with AT_EMPTY_PATH describes the descriptor itself. It leaves errno for
// the caller to translate.
int StatAt(int dirfd, const char* path, int flags, struct statx* sx) {
    return ::statx(dirfd, path, flags | AT_STATX_SYNC_AS_STAT, kStatxMask, sx);
}

// An exclusive open marks itself with a lock on one byte far beyond any data, so that other processes can
// tell it from range locks on the file's contents, which must not refuse an open.
constexpr uint64_t kExclusiveMarker = static_cast<uint64_t>(INT64_MAX) - 1;

// Asks whether a write lock on the marker byte could be taken, without taking it. The kernel
// overwrites l_type with F_UNLCK when nothing is in the way; otherwise it describes the
// conflicting lock. If the query itself fails, the answer is "no lock", so a volume without such
// locks does not block opens.
bool ProbeForeignExclusiveLock(int fd) {
    // Zeroing the structure matters: the open-file-description commands require l_pid to be 0.
    struct flock probe = {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = static_cast<off_t>(kExclusiveMarker);
    probe.l_len = 1;
    if (::fcntl(fd, F_OFD_GETLK, &probe) != 0) return false;
    return probe.l_type != F_UNLCK;
}

// Sets, converts or (with F_UNLCK) releases a lock on behalf of the open file description, not the
// process. Two separate opens in one process can thus conflict, and the lock goes when the last
// descriptor of that description is closed.
uint32_t SetLock(int fd, short type, bool wait, uint64_t start, uint64_t length) {
    struct flock lock = {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = static_cast<off_t>(start);
    lock.l_len = static_cast<off_t>(length);
    for (;;) {
        if (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) == 0) return kSuccess;
        // A signal can interrupt the waiting form; the request is simply made again, so `wait`
        // lasts until the lock is granted or a real error comes.
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EACCES) return win32::kSharingViolation;
        return Error();
    }
}

// Moves bytes between two open files; a 0-byte read ends the copy.
uint32_t CopyData(int from, int to) {
    constexpr size_t kBlock = 1 << 20;
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[kBlock]);
    if (!buffer) return win32::kNotEnoughMemory;
    for (;;) {
        size_t got = 0;
        // Read fills the block unless the file ends, so a file of 2.5 MiB moves as 1 MiB, 1 MiB
        // and 0.5 MiB, and a fourth read of 0 bytes ends the loop.
        if (uint32_t error = Read(from, buffer.get(), kBlock, &got); error != kSuccess) return error;
        if (got == 0) return kSuccess;
        size_t put = 0;
        if (uint32_t error = Write(to, buffer.get(), got, &put); error != kSuccess) return error;
    }
}

// An inherited file-size limit (ulimit -f) would end the process silently on the first write past it;
// ignored, that write fails with EFBIG and reaches the caller as a full disk. Set before any file opens.
const bool g_fileSizeSignalIgnored = ::signal(SIGXFSZ, SIG_IGN) != SIG_ERR;

}  // namespace

// --- open and close --------------------------------------------------------------------------------

uint32_t Open(const char* path, const OpenMode& mode, int* fd) {
    NativePath native(path);
    if (native.error() != kSuccess) return native.error();

    int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;  // no hang on a FIFO; cleared once open
    if (mode.read && mode.write) {
        flags |= O_RDWR;
    } else if (mode.write) {
        flags |= O_WRONLY;
    } else {
        // A mode with neither access still opens for reading, because the system has no open
        // without access; the share table nevertheless records both as false.
        flags |= O_RDONLY;
    }
    // An existing file is emptied only after the share rules allowed the open; without write access the
    // open itself has to empty it.
    bool truncateAfterCheck = false;
    switch (mode.disposition) {
        case Disposition::CreateNew:
            // O_EXCL makes the test for existence and the creation one step, so of two callers
            // creating the same name only one succeeds.
            flags |= O_CREAT | O_EXCL;
            break;
        case Disposition::CreateAlways:
            flags |= O_CREAT;
            if (mode.write) {
                truncateAfterCheck = true;
            } else {
                flags |= O_TRUNC;
            }
            break;
        case Disposition::OpenExisting:
            break;
        case Disposition::OpenAlways:
            flags |= O_CREAT;
            break;
    }
    if (mode.writeThrough) flags |= O_DSYNC;

    int handle;
    do {
        // 0666 is only the upper limit for a new file; the umask takes bits away, so 022 leaves
        // 0644.
        handle = ::open(native.c_str(), flags, 0666);
    } while (handle < 0 && errno == EINTR);
    if (handle < 0) return PathError(native.c_str());

    struct statx sx;
    if (StatAt(handle, "", AT_EMPTY_PATH, &sx) != 0) {
        // The error is taken before close, which may overwrite errno.
        const uint32_t error = Error();
        ::close(handle);
        return error;
    }
    // Opening a folder for reading succeeds on Linux, so it has to be refused here.
    if (S_ISDIR(sx.stx_mode)) {
        ::close(handle);
        return win32::kAccessDenied;
    }
    const int status = ::fcntl(handle, F_GETFL);
    // O_NONBLOCK was only for the open itself. Left on, a read from an empty FIFO would fail with
    // EAGAIN, which TransferAll treats as an error.
    if (status >= 0) ::fcntl(handle, F_SETFL, status & ~O_NONBLOCK);

    const bool regular = S_ISREG(sx.stx_mode);
    // Write access is part of the condition because the marker is a write lock, and the system
    // grants that only on a descriptor open for writing.
    const bool exclusive = mode.write && !mode.shareRead && !mode.shareWrite;
    const FileKey key{makedev(sx.stx_dev_major, sx.stx_dev_minor), sx.stx_ino};
    {
        // Checking and registering happen under one hold of the lock; otherwise two threads could
        // both pass the check and then both register conflicting opens.
        ShareTable& table = Shares();
        std::lock_guard<std::mutex> guard(table.lock);
        // operator[] creates an empty list for a file not yet known, which is why a refusal below
        // has to erase it again.
        auto& entries = table.files[key];
        for (const OpenEntry& held : entries) {
            if (Conflicts(held, mode)) {
                if (entries.empty()) table.files.erase(key);
                ::close(handle);
                return win32::kSharingViolation;
            }
        }
        // Across processes: a writer that shares nothing excludes everybody else.
        if (regular) {
            // An exclusive writer tries to take the marker without waiting, while other opens only
            // look for it. Just a sharing violation refuses: when locking fails for another
            // reason, such as a volume without lock support, the open goes on with the in-process
            // rules alone.
            const bool refused =
                exclusive ? SetLock(handle, F_WRLCK, false, kExclusiveMarker, 1) == win32::kSharingViolation
                          : ProbeForeignExclusiveLock(handle);
            if (refused) {
                if (entries.empty()) table.files.erase(key);
                ::close(handle);
                return win32::kSharingViolation;
            }
        }
        entries.push_back(OpenEntry{handle, mode.read, mode.write, mode.shareRead, mode.shareWrite});
        table.keys[handle] = key;
    }
    // Runs after the guarded block has ended, since Close goes through ForgetOpen, which takes the
    // same lock and would deadlock inside it. By now the handle is registered, so a failure has to
    // undo it with Close and not with a bare ::close.
    if (truncateAfterCheck && regular && ::ftruncate(handle, 0) != 0) {
        const uint32_t error = Error();
        (void)Close(handle);
        return error;
    }
    *fd = handle;
    return kSuccess;
}

uint32_t Close(int fd) {
    if (fd < 0) return win32::kInvalidHandle;
    // Must come before ::close. Once the number is free, another thread's Open may receive it and
    // register it, and forgetting it then would remove the new file's entry.
    ForgetOpen(fd);
    // Linux releases the descriptor even when close reports an error, so it is never retried.
    if (::close(fd) != 0 && errno != EINTR) return Error();
    return kSuccess;
}

// --- data ------------------------------------------------------------------------------------------

namespace {

// Repeats a transfer until `count` bytes have moved, an error occurs or the call moves nothing (the end
// of the file for a read, a full disk for a write), retrying after signals.
template <typename Step>
uint32_t TransferAll(size_t count, size_t* transferred, uint32_t errorWhenNothingMoved, Step step) {
    size_t done = 0;
    uint32_t error = kSuccess;
    while (done < count) {
        const ssize_t moved = step(done);
        if (moved < 0) {
            if (errno == EINTR) continue;
            error = Error();
            break;
        }
        if (moved == 0) {
            error = errorWhenNothingMoved;
            break;
        }
        done += static_cast<size_t>(moved);
    }
    *transferred = done;
    return error;
}

}  // namespace

// Starts at the descriptor's current position and advances it. A success with `*transferred` below
// `count` means the end of the file.
uint32_t Read(int fd, void* buffer, size_t count, size_t* transferred) {
    return TransferAll(count, transferred, kSuccess, [&](size_t done) {
        return ::read(fd, static_cast<char*>(buffer) + done, count - done);
    });
}

// pread leaves the file position alone, so this can be mixed with Read and Seek on the same
// descriptor. The offset moves on with `done`, so that a partial transfer resumes where it
// stopped.
uint32_t ReadAt(int fd, void* buffer, size_t count, uint64_t offset, size_t* transferred) {
    return TransferAll(count, transferred, kSuccess, [&](size_t done) {
        return ::pread(fd, static_cast<char*>(buffer) + done, count - done,
                       static_cast<off_t>(offset + done));
    });
}

uint32_t Write(int fd, const void* buffer, size_t count, size_t* transferred) {
    return TransferAll(count, transferred, win32::kDiskFull, [&](size_t done) {
        return ::write(fd, static_cast<const char*>(buffer) + done, count - done);
    });
}

// Like ReadAt, works without the file position. Writing past the end extends the file, which is
// why ZeroRange limits its range first.
uint32_t WriteAt(int fd, const void* buffer, size_t count, uint64_t offset, size_t* transferred) {
    return TransferAll(count, transferred, win32::kDiskFull, [&](size_t done) {
        return ::pwrite(fd, static_cast<const char*>(buffer) + done, count - done,
                        static_cast<off_t>(offset + done));
    });
}

// `position` may be null when the caller only wants to move. A place before the start of the file
// is refused by the system and leaves the position unchanged.
uint32_t Seek(int fd, int64_t offset, Whence whence, uint64_t* position) {
    const int how = whence == Whence::Begin ? SEEK_SET : whence == Whence::Current ? SEEK_CUR : SEEK_END;
    const off_t at = ::lseek(fd, static_cast<off_t>(offset), how);
    if (at < 0) return Error();
    if (position != nullptr) *position = static_cast<uint64_t>(at);
    return kSuccess;
}

uint32_t SetSize(int fd, uint64_t size) {
    // off_t is signed: a larger value would turn negative in the cast below.
    if (size > static_cast<uint64_t>(INT64_MAX)) return win32::kInvalidParameter;
    int result;
    do {
        result = ::ftruncate(fd, static_cast<off_t>(size));
    } while (result != 0 && errno == EINTR);
    return result == 0 ? kSuccess : Error();
}

uint32_t Sync(int fd) {
    return ::fsync(fd) == 0 ? kSuccess : Error();
}

// A new or removed name lives in the folder, not in the file, so syncing the file alone does not
// make the name durable.
uint32_t SyncParentDirectory(const char* path) {
    std::string folder = path != nullptr ? path : "";
    for (char& c : folder) {
        if (c == '\\') c = '/';
    }
    const size_t slash = folder.find_last_of('/');
    // Cuts off the last part of the path: "a/b/c.txt" gives "a/b", "/c.txt" gives "/", and a bare
    // "c.txt", like a null path, gives the working directory.
    folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : folder.substr(0, slash));
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Error();
    const uint32_t result = ::fsync(fd) == 0 ? kSuccess : Error();
    ::close(fd);
    return result;
}

uint32_t SyncFileSystem(const char* path) {
    const int fd = ::open(path != nullptr ? path : ".", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error();
    const uint32_t result = ::syncfs(fd) == 0 ? kSuccess : Error();
    ::close(fd);
    return result;
}

// --- information -----------------------------------------------------------------------------------

uint32_t StatHandle(int fd, FileStatus* status) {
    struct statx sx;
    if (StatAt(fd, "", AT_EMPTY_PATH, &sx) != 0) return Error();
    FillStatus(sx, status);
    return kSuccess;
}

uint32_t StatPath(const char* path, FileStatus* status) {
    NativePath native(path);
    if (native.error() != kSuccess) return native.error();
    struct statx sx;
    if (StatAt(AT_FDCWD, native.c_str(), 0, &sx) != 0) return PathError(native.c_str());
    FillStatus(sx, status);
    return kSuccess;
}

uint32_t StatLink(const char* path, FileStatus* status) {
    NativePath native(path);
    if (native.error() != kSuccess) return native.error();
    struct statx sx;
    if (StatAt(AT_FDCWD, native.c_str(), AT_SYMLINK_NOFOLLOW, &sx) != 0) return PathError(native.c_str());
    FillStatus(sx, status);
    return kSuccess;
}

uint32_t SetWriteTime(int fd, int64_t unixNs) {
    struct timespec times[2];
    times[0].tv_sec = 0;
    // UTIME_OMIT leaves the access time as it is; only the second element, the write time, is set.
    times[0].tv_nsec = UTIME_OMIT;
    int64_t seconds = unixNs / 1000000000;
    int64_t nanos = unixNs % 1000000000;
    // C++ division rounds toward zero, but tv_nsec must lie in 0..999999999. For -1 ns the
    // division gives 0 s and -1 ns, corrected here to -1 s and 999999999 ns.
    if (nanos < 0) {
        nanos += 1000000000;
        seconds -= 1;
    }
    times[1].tv_sec = static_cast<time_t>(seconds);
    times[1].tv_nsec = static_cast<long>(nanos);
    return ::futimens(fd, times) == 0 ? kSuccess : Error();
}

uint32_t SetReadOnly(const char* path, bool readOnly) {
    NativePath native(path);
    if (native.error() != kSuccess) return native.error();
    struct stat st;
    if (::stat(native.c_str(), &st) != 0) return PathError(native.c_str());
    mode_t mode = st.st_mode & 07777;
    // The two directions are not exact opposites: 0664 becomes 0444, and making that writable
    // again gives 0644, without the group's write bit.
    mode = readOnly ? (mode & ~static_cast<mode_t>(0222)) : (mode | S_IWUSR);
    // With nothing to change chmod is skipped, so a file that already has the right mode succeeds
    // even for a caller who may not change it.
    if (mode == (st.st_mode & 07777)) return kSuccess;
    return ::chmod(native.c_str(), mode) == 0 ? kSuccess : PathError(native.c_str());
}

uint32_t RestrictWriteToOwner(const char* path) {
    NativePath native(path);
    if (native.error() != kSuccess) return native.error();
    struct stat st;
    if (::lstat(native.c_str(), &st) != 0) return PathError(native.c_str());
    // chmod follows links, so going on would change the file the link points to.
    if (S_ISLNK(st.st_mode)) return kSuccess;
    const mode_t mode = st.st_mode & 07777;
    // For example 0775 becomes 0755 and 0666 becomes 0644; the owner's bits and the special bits
    // stay.
    const mode_t restricted = mode & ~static_cast<mode_t>(S_IWGRP | S_IWOTH);
    if (mode == restricted) return kSuccess;
    return ::chmod(native.c_str(), restricted) == 0 ? kSuccess : PathError(native.c_str());
}

uint32_t MakeExecutable(const char* path) {
    NativePath native(path);
    if (native.error() != kSuccess) return native.error();
    struct stat st;
    if (::lstat(native.c_str(), &st) != 0) return PathError(native.c_str());
    // Folders, links and devices count as success without a change, so a caller can pass the
    // entries of a tree without sorting them first.
    if (!S_ISREG(st.st_mode)) return kSuccess;
    const mode_t mode = st.st_mode & 07777;
    // Execute follows read, bit for bit: nobody gains a way in that they did not have.
    const mode_t executable = mode | ((mode & (S_IRUSR | S_IRGRP | S_IROTH)) >> 2);
    if (mode == executable) return kSuccess;
    return ::chmod(native.c_str(), executable) == 0 ? kSuccess : PathError(native.c_str());
}

// --- folders and names -----------------------------------------------------------------------------

uint32_t CreateDirectory(const char* path, bool shared) {
    NativePath native(path);
    if (native.error() != kSuccess) return native.error();
    // Programs run later from the folders the setup makes: whatever the inherited umask, only the owner
    // may write to them (the umask can still take more away).
    static_cast<void>(shared);
    // With a umask of 022 the folder gets 0755, with 077 it gets 0700.
    if (::mkdir(native.c_str(), 0755) == 0) return kSuccess;
    return PathError(native.c_str(), ErrnoContext::Directory);
}

uint32_t RemoveDirectory(const char* path) {
    NativePath native(path);
    if (native.error() != kSuccess) return native.error();
    // rmdir takes an empty folder only; use DeleteDirectoryContents first to remove a whole tree.
    return ::rmdir(native.c_str()) == 0 ? kSuccess : PathError(native.c_str(), ErrnoContext::Directory);
}

uint32_t Delete(const char* path) {
    NativePath native(path);
    if (native.error() != kSuccess) return native.error();
    struct statx sx;
    // Looks at the link itself, so a link to a folder passes the folder test below and is
    // unlinked, and its target stays.
    if (StatAt(AT_FDCWD, native.c_str(), AT_SYMLINK_NOFOLLOW, &sx) != 0) return PathError(native.c_str());
    if (S_ISDIR(sx.stx_mode)) return win32::kAccessDenied;
    // Linux would unlink an open file without complaint; the refusal comes from the share table
    // and so covers only files opened through Open.
    if (IsOpenHere(FileKey{makedev(sx.stx_dev_major, sx.stx_dev_minor), sx.stx_ino})) {
        return win32::kSharingViolation;
    }
    return ::unlink(native.c_str()) == 0 ? kSuccess : PathError(native.c_str());
}

namespace {

// Folders deeper than this are left (and reported): each level holds one descriptor open.
constexpr int kMaxTreeDepth = 256;

// Declared ahead because RemoveEntryAt and EmptyFolderAt call each other, one level deeper each
// time.
uint32_t EmptyFolderAt(int dirfd, int depth);

// One entry of the folder `dirfd`, by name, as it is now; a link is removed, never followed.
uint32_t RemoveEntryAt(int dirfd, const char* name, int depth) {
    struct statx sx;
    if (StatAt(dirfd, name, AT_SYMLINK_NOFOLLOW, &sx) != 0) return errno == ENOENT ? kSuccess : Error();
    if (!S_ISDIR(sx.stx_mode)) {
        if (IsOpenHere(FileKey{makedev(sx.stx_dev_major, sx.stx_dev_minor), sx.stx_ino}))
            return win32::kSharingViolation;
        if (::unlinkat(dirfd, name, 0) == 0 || errno == ENOENT) return kSuccess;
        if (errno != EISDIR) return Error();  // a folder put there since: emptied below
    }
    // The entries of the starting folder have depth 0, so a folder met at depth 256 is left, even
    // an empty one. The limit bounds both the recursion and the descriptors held open.
    if (depth >= kMaxTreeDepth) return win32::kFilenameExcedRange;
    // O_NOFOLLOW together with O_DIRECTORY makes the open fail if the name became a link after the
    // look above, so the walk cannot leave the tree.
    const int sub = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (sub < 0) {
        // Swapped for a link or a file since the look: that is what goes, not what it points to.
        if (errno == ELOOP || errno == ENOTDIR)
            return ::unlinkat(dirfd, name, 0) == 0 || errno == ENOENT ? kSuccess : Error();
        return errno == ENOENT ? kSuccess : Error();
    }
    uint32_t error = EmptyFolderAt(sub, depth + 1);
    ::close(sub);
    // Tried even after a failure inside the folder. The removal's own error is reported only if
    // there was none before, since "not empty" would hide the real cause.
    if (::unlinkat(dirfd, name, AT_REMOVEDIR) != 0 && errno != ENOENT && error == kSuccess)
        error = Win32FromErrno(errno, ErrnoContext::Directory);
    return error;
}

// Empties the folder but leaves the folder itself, and `dirfd` stays open for the caller to close.
// The first error is kept while the remaining entries are still tried.
uint32_t EmptyFolderAt(int dirfd, int depth) {
    // The whole listing first: removing entries while the folder is being read may skip some.
    const int listing = ::dup(dirfd);
    if (listing < 0) return Error();
    // From here the stream owns `listing` and closedir closes it. The duplicate is needed because
    // `dirfd` must outlive the listing: the removals below are relative to it.
    DIR* dir = ::fdopendir(listing);
    if (dir == nullptr) {
        const uint32_t error = Error();
        ::close(listing);
        return error;
    }
    std::vector<std::string> names;
    uint32_t error = kSuccess;
    for (;;) {
        // readdir returns null both at the end and on an error; only an errno cleared beforehand
        // tells the two apart.
        errno = 0;
        const struct dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            if (errno != 0) error = Error();
            break;
        }
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    for (const std::string& name : names) {
        const uint32_t removed = RemoveEntryAt(dirfd, name.c_str(), depth);
        if (error == kSuccess) error = removed;
    }
    return error;
}

}  // namespace

uint32_t DeleteDirectoryContents(const char* path) {
    NativePath native(path);
    if (native.error() != kSuccess) return native.error();
    const int dirfd = ::open(native.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (dirfd < 0) {
        if (errno == ELOOP || errno == ENOTDIR) return win32::kDirectory;
        return PathError(native.c_str(), ErrnoContext::Directory);
    }
    // The contents have depth 0. The folder itself is kept and can be removed with
    // RemoveDirectory.
    const uint32_t error = EmptyFolderAt(dirfd, 0);
    ::close(dirfd);
    return error;
}

// Tries three ways in turn: a rename that refuses an existing target, then a hard link and unlink
// where that rename is not supported, then a copy between volumes. In the last two the source goes
// only after the target is complete.
uint32_t Move(const char* from, const char* to) {
    NativePath source(from);
    if (source.error() != kSuccess) return source.error();
    NativePath target(to);
    if (target.error() != kSuccess) return target.error();
    struct statx sx;
    if (StatAt(AT_FDCWD, source.c_str(), AT_SYMLINK_NOFOLLOW, &sx) != 0) return PathError(source.c_str());
    // Only files can be found in the share table, since Open refuses folders; a folder is moved
    // without looking for open files inside it.
    if (!S_ISDIR(sx.stx_mode) &&
        IsOpenHere(FileKey{makedev(sx.stx_dev_major, sx.stx_dev_minor), sx.stx_ino})) {
        return win32::kSharingViolation;
    }
    // RENAME_NOREPLACE makes the check for an existing target part of the rename, so no file
    // created in between can be overwritten.
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
        return kSuccess;
    int err = errno;
    if (err == EINVAL && !S_ISDIR(sx.stx_mode)) {
        // Volumes without the no-replace rename: a hard link refuses an existing target as well.
        if (::link(source.c_str(), target.c_str()) == 0) {
            // For a moment both names point to the same file. If the old one cannot be removed,
            // the new one is taken back, so a failed move leaves the source where it was.
            if (::unlink(source.c_str()) == 0) return kSuccess;
            err = errno;
            ::unlink(target.c_str());
            return Win32FromErrno(err);
        }
        // The link's own error replaces EINVAL, so that a link refused between volumes (EXDEV)
        // still reaches the copy below.
        err = errno;
    }
    if (err == EXDEV) {
        // CopyFile handles regular files only, so folders, links and devices stop here.
        if (!S_ISREG(sx.stx_mode)) return win32::kNotSameDevice;
        // overwrite = false keeps the promise never to replace the target, this time through
        // O_EXCL.
        if (uint32_t error = CopyFile(source.c_str(), target.c_str(), false); error != kSuccess) return error;
        if (::unlink(source.c_str()) != 0) {
            err = errno;
            ::unlink(target.c_str());  // both copies would otherwise remain
            return Win32FromErrno(err);
        }
        return kSuccess;
    }
    // PathError reads errno, which later calls may have changed, so the saved value is put back.
    // An existing target is reported against the target's path, other failures against the
    // source's.
    errno = err;
    return PathError(err == EEXIST ? target.c_str() : source.c_str(), ErrnoContext::Directory);
}

uint32_t CopyFile(const char* from, const char* to, bool overwrite) {
    NativePath source(from);
    if (source.error() != kSuccess) return source.error();
    NativePath target(to);
    if (target.error() != kSuccess) return target.error();
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (in < 0) return PathError(source.c_str());
    struct stat st;
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        const uint32_t error = S_ISDIR(st.st_mode) ? win32::kAccessDenied : Error();
        ::close(in);
        return error;
    }
    const int out =
        ::open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | (overwrite ? O_TRUNC : O_EXCL),
               st.st_mode & 0777);
    if (out < 0) {
        const uint32_t error = PathError(target.c_str());
        ::close(in);
        return error;
    }
    uint32_t error = CopyData(in, out);
    if (error == kSuccess) {
        // Set after the data, because each write would move the write time again. A failure here
        // is ignored: the copy counts as good without its times.
        struct timespec times[2] = {st.st_atim, st.st_mtim};
        ::futimens(out, times);
    }
    ::close(in);
    // Some file systems report a failed write only at close, so its result decides too whether the
    // copy is good.
    if (::close(out) != 0 && error == kSuccess && errno != EINTR) error = Error();
    if (error != kSuccess) ::unlink(target.c_str());
    return error;
}

uint32_t SetWorkingDirectory(const char* path) {
    NativePath native(path);
    if (native.error() != kSuccess) return native.error();
    // The working directory belongs to the whole process: changing it alters what relative paths
    // mean for all threads.
    return ::chdir(native.c_str()) == 0 ? kSuccess : PathError(native.c_str(), ErrnoContext::Directory);
}

uint32_t GetWorkingDirectory(std::string* path) {
    char buffer[kMaxPath];
    if (::getcwd(buffer, sizeof buffer) == nullptr) {
        // ERANGE means the path does not fit in kMaxPath, and is reported with the same error
        // NativePath gives for a path that is too long.
        return errno == ERANGE ? win32::kFilenameExcedRange : Error();
    }
    *path = buffer;
    return kSuccess;
}

// --- volumes ---------------------------------------------------------------------------------------

uint32_t GetFreeSpace(const char* path, uint64_t* bytes) {
    NativePath native(path);
    if (native.error() != kSuccess) return native.error();
    std::string probe = native.c_str();
    for (;;) {
        struct statvfs vfs;
        if (::statvfs(probe.c_str(), &vfs) == 0) {
            *bytes = static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
            return kSuccess;
        }
        // Only a missing path leads to the parent. For "/data/new/x" with just "/data" present,
        // the loop asks about "/data/new/x", "/data/new" and "/data".
        if (errno != ENOENT && errno != ENOTDIR) return Error();
        // The volume of a path still to be made is that of its nearest existing folder.
        while (probe.size() > 1 && probe.back() == '/') probe.pop_back();
        const size_t slash = probe.find_last_of('/');
        if (slash == std::string::npos) {
            // "." and "/" have no parent left to try; without these two exits a failure there
            // would repeat forever.
            if (probe == ".") return Error();
            probe.assign(1, '.');  // assign(count, char): g++ 12 -O3 warns falsely on a literal here
        } else if (slash == 0) {
            if (probe == "/") return Error();
            probe.assign(1, '/');
        } else {
            probe.resize(slash);
        }
    }
}

// Judges by the type of the file system, against a fixed list, and does not test the volume. An
// unlisted type is answered with success and `*supported` false.
uint32_t SupportsSparseFiles(const char* path, bool* supported) {
    NativePath native(path);
    if (native.error() != kSuccess) return native.error();
    struct statfs fs;
    if (::statfs(native.c_str(), &fs) != 0) return PathError(native.c_str());
    static constexpr unsigned long kSparseVolumes[] = {
        EXT4_SUPER_MAGIC, XFS_SUPER_MAGIC,       BTRFS_SUPER_MAGIC, TMPFS_MAGIC,
        F2FS_SUPER_MAGIC, OVERLAYFS_SUPER_MAGIC, 0x2FC12FC1 /* zfs */};
    *supported = false;
    for (unsigned long type : kSparseVolumes) {
        if (static_cast<unsigned long>(fs.f_type) == type) *supported = true;
    }
    return kSuccess;
}

uint32_t Preallocate(int fd, uint64_t size) {
    // As in SetSize, the value must fit the signed off_t.
    if (size > static_cast<uint64_t>(INT64_MAX)) return win32::kInvalidParameter;
    // fallocate rejects a length of 0 as an error, whereas asking for no space is harmless.
    if (size == 0) return kSuccess;
    int result;
    do {
        // Mode 0 reserves the blocks and raises the file size if needed, but keeps the data
        // already there and never shrinks the file. A volume that cannot do it gives an error;
        // there is no fallback to writing zeros.
        result = ::fallocate(fd, 0, 0, static_cast<off_t>(size));
    } while (result != 0 && errno == EINTR);
    return result == 0 ? kSuccess : Error();
}

// Goes from the cheapest way to the dearest: punch a hole, have the range marked as zero, write
// zeros. It moves on only when the volume or kernel lacks an operation; another error is returned
// at once.
uint32_t ZeroRange(int fd, uint64_t offset, uint64_t length) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return Error();
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (offset >= size || length == 0) return kSuccess;
    // Keeps the range inside the file, so the written zeros cannot make it grow. Subtracting
    // avoids the overflow that offset + length could have: with size 10000, offset 8000 and length
    // 5000, 2000 bytes remain.
    if (length > size - offset) length = size - offset;
    // The system accepts PUNCH_HOLE only together with KEEP_SIZE.
    if (::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                    static_cast<off_t>(length)) == 0) {
        return kSuccess;
    }
    if (errno != EOPNOTSUPP && errno != ENOSYS) return Error();
    if (::fallocate(fd, FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                    static_cast<off_t>(length)) == 0) {
        return kSuccess;
    }
    if (errno != EOPNOTSUPP && errno != ENOSYS) return Error();
    // The volume frees nothing: write the zeros.
    constexpr size_t kBlock = 1 << 16;
    static const char kZeros[kBlock] = {};
    while (length > 0) {
        // A range of 150000 bytes is written as 65536, 65536 and 18928.
        const size_t part = length < kBlock ? static_cast<size_t>(length) : kBlock;
        size_t put = 0;
        if (uint32_t error = WriteAt(fd, kZeros, part, offset, &put); error != kSuccess) return error;
        offset += part;
        length -= part;
    }
    return kSuccess;
}

uint32_t ListDirectory(const char* path, const std::function<bool(const char* name, bool isDirectory)>& visit,
                       bool* stopped) {
    *stopped = false;
    NativePath native(path);
    if (native.error() != kSuccess) return native.error();
    const int dirfd = ::open(native.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) return PathError(native.c_str(), ErrnoContext::Directory);
    // On success the stream owns `dirfd`, so closedir is the only close; only the failure branch
    // closes it directly.
    DIR* dir = ::fdopendir(dirfd);
    if (dir == nullptr) {
        const uint32_t error = Error();
        ::close(dirfd);
        return error;
    }
    uint32_t error = kSuccess;
    for (;;) {
        errno = 0;
        const struct dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            if (errno != 0) error = Error();
            break;
        }
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        if (std::strchr(name, '\\') != nullptr) continue;
        bool isDirectory = entry->d_type == DT_DIR;
        // Some file systems do not give the type in the listing, so it is asked for by name. If
        // that fails, for example because the entry has just gone, it is reported as not a folder.
        if (entry->d_type == DT_UNKNOWN) {
            struct stat st;
            isDirectory = ::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        // `name` points into the entry readdir returned and may be overwritten by the next read,
        // so a visitor that wants to keep it must copy it.
        if (!visit(name, isDirectory)) {
            *stopped = true;
            break;
        }
    }
    ::closedir(dir);
    return error;
}

uint32_t LockRange(int fd, bool exclusive, bool wait, uint64_t start, uint64_t length) {
    // The system grants a shared lock only on a descriptor open for reading and an exclusive one
    // only on a descriptor open for writing. Locking a range again through the same open converts
    // the lock instead of conflicting.
    return SetLock(fd, exclusive ? F_WRLCK : F_RDLCK, wait, start, length);
}

uint32_t UnlockRange(int fd, uint64_t start, uint64_t length) {
    // Releasing a range that was not locked succeeds. The marker of an exclusive open belongs to
    // the same description, so a range that reaches it, such as length 0, releases the marker as
    // well.
    return SetLock(fd, F_UNLCK, false, start, length);
}

}  // namespace platform::fs
