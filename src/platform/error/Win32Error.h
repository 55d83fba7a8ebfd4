// The Win32 error numbers the system reports, and the one map from errno to them.
#pragma once

#include <cstdint>

namespace platform {

// Win32 error numbers kept in error states, log lines and decisions.
namespace win32 {
constexpr uint32_t kSuccess = 0;
constexpr uint32_t kInvalidFunction = 1;
constexpr uint32_t kFileNotFound = 2;
constexpr uint32_t kPathNotFound = 3;
constexpr uint32_t kTooManyOpenFiles = 4;
constexpr uint32_t kAccessDenied = 5;
constexpr uint32_t kInvalidHandle = 6;
constexpr uint32_t kNotEnoughMemory = 8;
constexpr uint32_t kOutOfMemory = 14;
constexpr uint32_t kNotSameDevice = 17;
constexpr uint32_t kNoMoreFiles = 18;
constexpr uint32_t kWriteProtect = 19;
constexpr uint32_t kNotReady = 21;
constexpr uint32_t kSeek = 25;
constexpr uint32_t kWriteFault = 29;
constexpr uint32_t kReadFault = 30;
constexpr uint32_t kGenFailure = 31;
constexpr uint32_t kSharingViolation = 32;
constexpr uint32_t kLockViolation = 33;
constexpr uint32_t kHandleEof = 38;
constexpr uint32_t kHandleDiskFull = 39;
constexpr uint32_t kNotSupported = 50;
constexpr uint32_t kFileExists = 80;
constexpr uint32_t kInvalidParameter = 87;
constexpr uint32_t kBrokenPipe = 109;
constexpr uint32_t kDiskFull = 112;
constexpr uint32_t kCallNotImplemented = 120;
constexpr uint32_t kInsufficientBuffer = 122;
constexpr uint32_t kInvalidName = 123;
constexpr uint32_t kDirNotEmpty = 145;
constexpr uint32_t kBusy = 170;
constexpr uint32_t kAlreadyExists = 183;
constexpr uint32_t kFilenameExcedRange = 206;
constexpr uint32_t kPipeBusy = 231;
constexpr uint32_t kNoData = 232;
constexpr uint32_t kPipeNotConnected = 233;
constexpr uint32_t kMoreData = 234;
constexpr uint32_t kWaitTimeout = 258;
constexpr uint32_t kDirectory = 267;
constexpr uint32_t kNotALink = 4390;
constexpr uint32_t kOperationAborted = 995;
constexpr uint32_t kIoPending = 997;
constexpr uint32_t kNoToken = 1008;
constexpr uint32_t kCantResolveFilename = 1921;
constexpr uint32_t kTimeout = 1460;
constexpr uint32_t kConnectionRefused = 1225;
constexpr uint32_t kNotFound = 1168;
}  // namespace win32

// What the failing call was doing, where one errno maps to several Win32 numbers.
enum class ErrnoContext {
    Generic,
    File,       // EEXIST is 80
    Directory,  // EEXIST is 183
};

// Maps an errno value to its Win32 number. ENOENT maps to 2 here; use Win32FromErrnoForPath to get 3
// when the parent folder is missing.
[[nodiscard]] uint32_t Win32FromErrno(int err, ErrnoContext context = ErrnoContext::Generic);

// As Win32FromErrno, but ENOENT (and ENOTDIR) becomes 3 when the parent of `path` does not exist.
[[nodiscard]] uint32_t Win32FromErrnoForPath(int err, const char* path,
                                             ErrnoContext context = ErrnoContext::Generic);

// The calling thread's errno, mapped.
[[nodiscard]] uint32_t LastWin32Error(ErrnoContext context = ErrnoContext::Generic);

// The calling thread's errno value, and setting it (for layers that report through errno).
int LastErrno();
void SetLastErrno(int err);

}  // namespace platform
