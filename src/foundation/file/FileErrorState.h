// The calling thread's file error record: error kind, last Win32 error number and the chain of error texts.
#pragma once

#include <cstdint>

#include "foundation/crash/ErrorChain.h"

namespace Veltrane::File {

// Why the last failing file operation failed. Set by the disk layer; other modules set it too.
enum ErrorKind : uint32_t {
    ERROR_KIND_NONE = 0,
    ERROR_KIND_COPY_SOURCE = 2,  // the source of a copy could not be opened
    ERROR_KIND_OPEN = 4,         // open failed
    ERROR_KIND_READ = 5,         // read failed
    ERROR_KIND_WRITE = 6,        // write failed
    ERROR_KIND_END_OF_FILE = 7,  // end of file reached (also the fast preallocation's failures)
    ERROR_KIND_GENERAL = 8,      // invalid handle, missing argument or general failure
    ERROR_KIND_NOT_SUPPORTED = 9,
    ERROR_KIND_DISK_FULL = 11,  // Win32 errors 39 and 112
};

// Flag words of PushError: who pushed the text.
enum ErrorFlags : uint32_t {
    ERROR_FLAG_FILE_LAYER = 1,
    ERROR_FLAG_PARTIAL_FILE_LOCK = 2,
    ERROR_FLAG_ARCHIVE = 4,
    ERROR_FLAG_STREAMING = 20,
    ERROR_FLAG_HTTP_DOWNLOAD = 21,
    ERROR_FLAG_PARTIAL_FILE_HEADER = 22,
};

// One per thread, created on first use and freed with its chain when the thread ends.
struct ErrorState {
    uint32_t kind;                  // ErrorKind of the last failure
    uint32_t win32Code;             // Win32 error number of the last failure
    Debug::ErrorChainEntry* chain;  // newest text first, at most 16 entries
};

// This thread's error state; never null.
ErrorState* GetThreadErrorState();

// Pushes a text (null counts as empty) with its code and flag word on this thread's chain. The kind is
// left as it is.
void PushError(int32_t code, const char* text, uint32_t flags);

// Whether this thread's chain holds an entry with that flag word newer than `since` (a head read before an
// attempt; null searches the whole chain).
[[nodiscard]] bool ErrorChainHasFlag(uint32_t flags, const Debug::ErrorChainEntry* since = nullptr);

// Records a failure's kind and Win32 error number in this thread's state.
void SetError(uint32_t kind, uint32_t win32Code);

// Empties this thread's chain and clears its kind and code.
void ClearThreadErrorState();

}  // namespace Veltrane::File
