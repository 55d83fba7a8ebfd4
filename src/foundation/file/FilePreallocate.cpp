// Giving a file its final size on disk ahead of the writes: the fast system call, or zeros block by block.
#include <algorithm>
#include <mutex>

#include "foundation/file/File.h"
#include "foundation/file/FileInternal.h"
#include "platform/error/Win32Error.h"
#include "platform/fs/Fs.h"

namespace Veltrane::File {
namespace {

// Brings an open file to a target size before its data is written, by one of two methods chosen
// from the stream's open flags. Preallocate tries the fast method first when its flag is set, and
// falls back to writing zeros when that flag is set too. The fast method works on the descriptor
// itself under this process-wide lock, while the slow one goes through the stream calls and does
// not take the lock. Both report their outcome in the options' status and leave failures in the
// thread's error state.
constinit std::mutex g_preallocateLock;

constexpr uint32_t kMinimumBlock = 1000000;
constexpr uint32_t kMaximumBlock = 100000000;

// Never returns null, because the result is formatted with %s in the failure texts.
const char* PathOf(const StreamRecord* stream) {
    return stream != nullptr && stream->path != nullptr ? stream->path : "";
}

}  // namespace

// A caller must set targetSize: left at 0, either method cuts the file to nothing.
PreallocateOptions::PreallocateOptions()
    : targetSize(0),
      status(PREALLOCATE_PENDING),
      progress(nullptr),
      userData(nullptr),
      blockSize(kMinimumBlock) {}

bool Preallocate(PreallocateOptions* options, StreamRecord* stream) {
    if (options == nullptr || stream == nullptr) {
        SetError(ERROR_KIND_GENERAL, platform::win32::kInvalidParameter);
        return false;
    }
    if ((stream->openFlags & OPEN_PREALLOCATE_FAST) != 0 && PreallocateFast(options, stream)) return true;
    if ((stream->openFlags & OPEN_PREALLOCATE_ZEROS) != 0) return PreallocateSlow(options, stream);
    // With the fast flag set, the error PreallocateFast recorded stays in place; only a stream
    // with neither flag is reported as not supported.
    if ((stream->openFlags & OPEN_PREALLOCATE_FAST) == 0) {
        SetError(ERROR_KIND_NOT_SUPPORTED, platform::win32::kNotSupported);
    }
    return false;
}

// The layer tables have no preallocation operation, so the fast method works on the disk layer's own
// descriptor, only for records that layer opened (others fail here and may fall back to the slow method,
// which writes through the stack like any caller).
bool PreallocateFast(PreallocateOptions* options, StreamRecord* stream) {
    std::lock_guard<std::mutex> guard(g_preallocateLock);
    if (stream->diskOpen == 0 || stream->handle == StreamRecord::kInvalidHandle) {
        SetError(ERROR_KIND_GENERAL, platform::win32::kInvalidHandle);
        options->status = PREALLOCATE_FAST_FAILED;
        return false;
    }
    // The space comes zero-filled from the system, so no stale disk contents can show through, and no
    // privilege is needed.
    const int fd = static_cast<int>(stream->handle);
    const uint64_t target = options->targetSize;
    // Cleared before the first system call, so the record's cached info is not trusted even if a
    // later step fails after the size has changed.
    stream->infoValid = 0;
    const char* step = nullptr;
    // The clamp keeps a target above INT64_MAX from becoming a negative offset.
    uint32_t error = platform::fs::Seek(fd, static_cast<int64_t>(std::min<uint64_t>(target, INT64_MAX)),
                                        platform::fs::Whence::Begin, nullptr);
    if (error != platform::win32::kSuccess) {
        step = "SetFilePointerEx";
    } else if (error = platform::fs::SetSize(fd, target); error != platform::win32::kSuccess) {
        step = "SetEndOfFile";
    } else if (error = platform::fs::Preallocate(fd, target); error != platform::win32::kSuccess) {
        step = "SetFileValidData";
    }
    if (step != nullptr) {
        Internal::Fail(ERROR_KIND_END_OF_FILE, error, "PreallocateFast/Win - %s - err %d - %s", step,
                       static_cast<int>(error), PathOf(stream));
        options->status = PREALLOCATE_FAST_FAILED;
        return false;
    }
    options->status = PREALLOCATE_DONE_FAST;
    return true;
}

bool PreallocateSlow(PreallocateOptions* options, StreamRecord* stream) {
    // A blockSize of 0 becomes 1000000, and the upper bound keeps each part within the int32_t
    // byte count of WriteBlockAt.
    const uint32_t block = std::clamp(options->blockSize, kMinimumBlock, kMaximumBlock);
    void* zeros = Internal::AllocateBlock(block, true);
    if (zeros == nullptr) {
        Internal::Fail(ERROR_KIND_NOT_SUPPORTED, platform::win32::kNotEnoughMemory,
                       "PreallocateSlow - memory - %s", PathOf(stream));
        return false;
    }
    const uint64_t target = options->targetSize;
    bool result = false;
    FileInfo info{};
    if (GetStreamInfoCopy(stream, &info)) {
        uint64_t size = info.size;
        result = true;
        if (size > target) {
            result = SetSize(stream, static_cast<int64_t>(target));
            size = target;
        }
        // Writing starts at the present end, so existing contents stay. From size 0 to a target of
        // 2500000 with the smallest block, the parts are 1000000, 1000000 and 500000.
        while (result && size < target) {
            const uint32_t part = static_cast<uint32_t>(std::min<uint64_t>(block, target - size));
            if (!WriteBlockAt(static_cast<int32_t>(part), stream, zeros, static_cast<int64_t>(size))) {
                // The failed write's Win32 code is read back from the thread state before Fail
                // stores it again with the new kind.
                Internal::Fail(ERROR_KIND_NOT_SUPPORTED, GetThreadErrorState()->win32Code,
                               "PreallocateSlow - filewrite - %s", PathOf(stream));
                result = false;
                break;
            }
            size += part;
            // The callback gets the size reached so far, after each block including the last.
            // Returning false stops the loop, and the blocks already written remain in the file.
            if (options->progress != nullptr && !options->progress(size, options->userData)) {
                options->status = PREALLOCATE_CANCELLED;
                Internal::Fail(ERROR_KIND_NOT_SUPPORTED, platform::win32::kOperationAborted,
                               "PreallocateSlow - canceled - %s", PathOf(stream));
                result = false;
                break;
            }
        }
        // Failures other than a cancel leave the status as it was, for example
        // PREALLOCATE_FAST_FAILED from an earlier fast attempt.
        if (result) options->status = PREALLOCATE_DONE_SLOW;
    }
    Internal::FreeBlock(zeros);
    return result;
}

}  // namespace Veltrane::File
