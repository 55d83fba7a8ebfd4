// The crash path's dump writer: "<stamp> Crash.dmp" in the standard minidump format.
#pragma once

#include <cstdint>

namespace Veltrane::Debug {

struct ErrorRecord;

// The dump type recorded in the header (stacks, modules and the memory the crashing stack points at).
constexpr uint64_t kCrashDumpType = 0x40;
// The user stream that carries the report title, NUL included.
constexpr uint32_t kTitleStreamType = 4096;

// Writes the dump of the record's fault (nothing without exception pointers).
void WriteCrashDump(ErrorRecord* record);

// Path of the dump once written, else empty.
const char* CrashDumpPath();

}  // namespace Veltrane::Debug
