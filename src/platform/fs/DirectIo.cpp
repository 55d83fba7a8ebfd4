// statx's direct IO alignment; kept apart from Fs.cpp because the kernel's struct statx, which carries the
// alignment, cannot be declared beside the C library's.
#include "platform/fs/DirectIo.h"

#include <fcntl.h>
#include <linux/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/error/Win32Error.h"

namespace platform::fs {

uint32_t GetDirectIoAlignment(const char* path, uint32_t* bytes) {
    if (path == nullptr || path[0] == '\0') return win32::kInvalidParameter;
    std::string native(path);
    for (char& c : native) {
        if (c == '\\') c = '/';
    }
    struct statx info {};
    if (::syscall(SYS_statx, AT_FDCWD, native.c_str(), AT_STATX_SYNC_AS_STAT, STATX_DIOALIGN, &info) != 0) {
        return Win32FromErrno(errno);
    }
    if ((info.stx_mask & STATX_DIOALIGN) == 0 || info.stx_dio_offset_align == 0) return win32::kNotSupported;
    *bytes = info.stx_dio_offset_align;
    return win32::kSuccess;
}

}  // namespace platform::fs
