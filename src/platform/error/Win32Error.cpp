// errno to Win32 error numbers: the one table every module uses.
#include "platform/error/Win32Error.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace platform {
namespace {

// Translates errno values into Win32 error numbers through a constant table, with two cases
// decided in code. EEXIST depends on the caller's context, and a missing file is told apart from a
// missing parent folder by looking at the file system. LastWin32Error feeds the calling thread's
// errno into the same mapping, so it has to be called before anything else can change errno.
struct ErrnoMapping {
    int err;
    uint32_t code;
};

// Searched from the top. EEXIST is absent because its number depends on the context, and an errno
// not listed becomes kGenFailure.
constexpr ErrnoMapping kMap[] = {
    {0, win32::kSuccess},
    {ENOENT, win32::kFileNotFound},
    {ENOTDIR, win32::kPathNotFound},
    {EACCES, win32::kAccessDenied},
    {EPERM, win32::kAccessDenied},
    {EROFS, win32::kWriteProtect},
    {EBADF, win32::kInvalidHandle},
    {EINVAL, win32::kInvalidParameter},
    {ENOSPC, win32::kDiskFull},
    {EDQUOT, win32::kDiskFull},
    {EFBIG, win32::kDiskFull},
    {ENOTEMPTY, win32::kDirNotEmpty},
    {EXDEV, win32::kNotSameDevice},
    {ENAMETOOLONG, win32::kFilenameExcedRange},
    {EBUSY, win32::kSharingViolation},
    {ETXTBSY, win32::kSharingViolation},
    {EISDIR, win32::kAccessDenied},
    {EMFILE, win32::kTooManyOpenFiles},
    {ENFILE, win32::kTooManyOpenFiles},
    {ENOMEM, win32::kNotEnoughMemory},
    {EIO, win32::kGenFailure},
    {ESPIPE, win32::kSeek},
    {ELOOP, win32::kCantResolveFilename},
    {ENOSYS, win32::kCallNotImplemented},
    {EOPNOTSUPP, win32::kNotSupported},
    {EPIPE, win32::kBrokenPipe},
    {ECONNREFUSED, win32::kConnectionRefused},
    {ETIMEDOUT, win32::kTimeout},
    {EAGAIN, win32::kPipeBusy},
    {ECANCELED, win32::kOperationAborted},
    {ENOTCONN, win32::kPipeNotConnected},
    {ECONNRESET, win32::kBrokenPipe},
    {ERANGE, win32::kInsufficientBuffer},
};

// Trailing separators go first, so "/a/b/" is checked as "/a" and not as "/a/b". Both slash kinds
// separate: "a\b\c" is checked as "a/b". A null or empty path counts as having a parent.
bool ParentExists(const char* path) {
    if (path == nullptr || *path == '\0') return true;
    std::string parent(path);
    while (parent.size() > 1 && (parent.back() == '/' || parent.back() == '\\')) parent.pop_back();
    const size_t slash = parent.find_last_of("/\\");
    if (slash == std::string::npos) return true;  // relative to the current folder, which exists
    // For "/x" the slash is at 0, and keeping one character leaves the root instead of an empty
    // string.
    parent.resize(slash == 0 ? 1 : slash);
    for (char& c : parent) {
        if (c == '\\') c = '/';
    }
    struct stat st;
    return ::stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

uint32_t Win32FromErrno(int err, ErrnoContext context) {
    if (err == EEXIST) return context == ErrnoContext::Directory ? win32::kAlreadyExists : win32::kFileExists;
    for (const ErrnoMapping& m : kMap) {
        if (m.err == err) return m.code;
    }
    return win32::kGenFailure;
}

uint32_t Win32FromErrnoForPath(int err, const char* path, ErrnoContext context) {
    // ENOENT for "/a/b" gives 3 when "/a" is missing and 2 when it is a folder. The check calls
    // stat, which may overwrite errno; err is a copy and is unaffected.
    if ((err == ENOENT || err == ENOTDIR) && !ParentExists(path)) return win32::kPathNotFound;
    if (err == ENOTDIR) return win32::kPathNotFound;
    return Win32FromErrno(err, context);
}

uint32_t LastWin32Error(ErrnoContext context) {
    return Win32FromErrno(errno, context);
}

int LastErrno() {
    return errno;
}

void SetLastErrno(int err) {
    errno = err;
}

}  // namespace platform
