// Owner and mode checks of a file and the folders above it.
#include "platform/fs/TrustedFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/error/Win32Error.h"

namespace platform::fs {

namespace {

bool OwnedByUs(const struct stat& st) {
    return st.st_uid == 0 || st.st_uid == ::geteuid();
}

bool OthersMayWrite(const struct stat& st) {
    return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

std::string ParentOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

uint32_t CheckTrustedFile(const char* path) {
    if (path == nullptr || *path == '\0') return win32::kInvalidParameter;
    std::string native(path);
    for (char& c : native) {
        if (c == '\\') c = '/';
    }
    char* real = ::realpath(native.c_str(), nullptr);
    if (real == nullptr) return Win32FromErrnoForPath(errno, native.c_str());
    std::string current(real);
    std::free(real);

    struct stat st;
    if (::lstat(current.c_str(), &st) != 0) return LastWin32Error();
    if (!S_ISREG(st.st_mode) || !OwnedByUs(st) || OthersMayWrite(st)) return win32::kAccessDenied;

    // The file's own folder: nobody else may add, remove or rename entries in it.
    current = ParentOf(current);
    if (::lstat(current.c_str(), &st) != 0) return LastWin32Error();
    if (!S_ISDIR(st.st_mode) || !OwnedByUs(st) || OthersMayWrite(st)) return win32::kAccessDenied;

    // Higher folders: others may write there only where the sticky bit keeps them off our entries.
    while (current != "/") {
        current = ParentOf(current);
        if (::lstat(current.c_str(), &st) != 0) return LastWin32Error();
        if (!S_ISDIR(st.st_mode) || !OwnedByUs(st)) return win32::kAccessDenied;
        if (OthersMayWrite(st) && (st.st_mode & S_ISVTX) == 0) return win32::kAccessDenied;
    }
    return win32::kSuccess;
}

uint32_t SetOwner(const char* path, uint32_t uid, uint32_t gid) {
    if (path == nullptr) return win32::kInvalidParameter;
    if (::lchown(path, static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0) {
        return Win32FromErrnoForPath(errno, path);
    }
    return win32::kSuccess;
}

}  // namespace platform::fs
