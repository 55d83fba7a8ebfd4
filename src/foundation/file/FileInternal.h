// Helpers shared by the file stack's own sources; not for other modules.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/file/FileLayer.h"

namespace Veltrane::File::Internal {

// Blocks from the memory stack (zero-filled when asked).
void* AllocateBlock(size_t size, bool zeroed);
void FreeBlock(void* block);

// Records a failure's kind and code, and pushes the formatted text with the disk layer's flag word.
void Fail(uint32_t kind, uint32_t win32Code, const char* format, ...) __attribute__((format(printf, 3, 4)));

// Kind of a failing write, size or position change: disk full for Win32 errors 39 and 112.
uint32_t WriteKind(uint32_t win32Code, uint32_t otherKind);

// Nanoseconds since 1970 to Veltrane::Time::Timestamp and back.
Time::Timestamp FromUnixNanoseconds(int64_t ns);
int64_t ToUnixNanoseconds(Time::Timestamp time);

}  // namespace Veltrane::File::Internal
