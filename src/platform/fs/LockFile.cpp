// Lock files on Linux: flock(2) locks, released by the kernel when the owner's descriptor goes away.
#include "platform/fs/LockFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/error/Win32Error.h"

namespace platform::lockfile {

namespace {

// Backslashes become slashes, so "a\b.lock" means "a/b.lock"; Acquire and Release both name the
// file through here.
std::string Native(const char* path) {
    std::string native(path);
    for (char& c : native) {
        if (c == '\\') c = '/';
    }
    return native;
}

}  // namespace

uint32_t Acquire(const char* path, int* fd) {
    if (path == nullptr || fd == nullptr) return win32::kInvalidParameter;
    const std::string native = Native(path);
    // A pass comes round again only when the path no longer names the locked inode; eight such
    // losses end like a held lock.
    for (int tries = 0; tries < 8; ++tries) {
        int handle;
        do {
            // No O_TRUNC here: another owner may still hold the file, so it is emptied only once
            // the lock is ours.
            handle = ::open(native.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0644);
        } while (handle < 0 && errno == EINTR);
        if (handle < 0) return Win32FromErrno(errno);
        int locked;
        do {
            locked = ::flock(handle, LOCK_EX | LOCK_NB);
        } while (locked != 0 && errno == EINTR);
        if (locked != 0) {
            // close may overwrite errno, so it is saved first.
            const int error = errno;
            ::close(handle);
            return error == EWOULDBLOCK ? win32::kSharingViolation : Win32FromErrno(error);
        }
        struct stat held {};
        struct stat named {};
        // flock binds to the inode, not the name. If we opened inode 10 just before its owner
        // unlinked it, another process could create and lock inode 11 at the same path, and both
        // would own "the" lock.
        if (::fstat(handle, &held) == 0 && ::stat(native.c_str(), &named) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
            if (::ftruncate(handle, 0) != 0) {
                const int error = errno;
                ::close(handle);
                return Win32FromErrno(error);
            }
            *fd = handle;
            return win32::kSuccess;
        }
        ::close(handle);  // the previous owner removed it meanwhile: take the new one
    }
    return win32::kSharingViolation;
}

uint32_t Touch(int fd) {
    // Null times set the access time to now as well.
    if (::futimens(fd, nullptr) != 0) return Win32FromErrno(errno);
    return win32::kSuccess;
}

void Release(const char* path, int fd) {
    if (path != nullptr) ::unlink(Native(path).c_str());
    if (fd >= 0) ::close(fd);
}

}  // namespace platform::lockfile
