// Call stacks and registers of the process's threads, symbol texts for addresses, and the register and
// memory sections of crash reports. Everything here except DescribeAddress and CalibrateStackWalk is
// async-signal-safe, so that the crash path can use it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/crash/ExceptionRecord.h"
#include "platform/crash/Signals.h"

namespace Veltrane::Debug {

class ILogWriter;
struct ModuleRecord;

struct CapturedFrame {
    uintptr_t pc;             // the frame's instruction (the return address for callers)
    uintptr_t frame;          // the frame's canonical frame address, 0 when unknown
    uintptr_t returnAddress;  // the caller's instruction, 0 for the outermost frame
    uintptr_t params[4];      // the first stack words above the frame
    bool valid;
    bool exact;  // pc is the faulting instruction itself, not a return address
};

// Register widths of CapturedRegister.
constexpr uint8_t kRegister8 = 8;
constexpr uint8_t kRegister16 = 16;
constexpr uint8_t kRegister32 = 32;
constexpr uint8_t kRegister64 = 64;

struct CapturedRegister {
    uint8_t width;
    char name[8];
    uint64_t value;
};

constexpr size_t kMaxCapturedRegisters = 128;
constexpr size_t kMaxStateFrames = 128;

struct CapturedThreadState {
    uint32_t threadId;
    const ExceptionPointers* exceptionPointers;  // null for a thread that did not fault
    uintptr_t ip, sp, fp;
    uint32_t registerCount;
    CapturedRegister registers[kMaxCapturedRegisters];
    uint32_t frameCount;
    CapturedFrame frames[kMaxStateFrames];
    bool hasContext;
    platform::crash::ThreadContext context;
};

// Fills the registers of a state from a thread context (ids and frames are left as they are).
void CaptureThreadState(const platform::crash::ThreadContext& context, CapturedThreadState* out);

// Frames of a state: those it holds, or a walk from its fault context when it is the calling thread's; with
// no state, the calling thread's own stack (this function's frames left out). Walks stop at the thread's
// entry. Answers the number of frames stored.
size_t CaptureThreadStack(CapturedFrame* out, const CapturedThreadState* state, size_t capacity = 50);

// The calling thread first (its current stack), then every other thread of the process (at most 128),
// each with its registers and frames. Answers the number of states stored; `total` (when given) receives
// the number of threads the process has, stored or not.
size_t CaptureAllThreads(CapturedThreadState* out, size_t capacity, size_t* total = nullptr);
// As CaptureAllThreads, but the other threads stay paused until ReleaseCapturedThreads (the crash path).
size_t CaptureAllThreadsPaused(CapturedThreadState* out, size_t capacity);
void ReleaseCapturedThreads();

// Return addresses of the calling thread's callers, `skip` frames left out after this function's own.
// `count` holds the capacity on entry and the number stored on return.
[[nodiscard]] bool CaptureCallStack(uintptr_t* out, size_t* count, size_t skip);

// "module symbol" for an address, "<unknown module>" and "<unknown symbol>" where nothing is known.
// Demangles C++ names; not for signal handlers.
void DescribeAddress(char* out, size_t capacity, uintptr_t address);

// One frame line: the address, the module name and "symbol+displacement", or "DBG-ADDR<address>("module")"
// when no symbol is known. Async-signal-safe (names stay mangled).
void DescribeFrame(const CapturedFrame& frame, char* out, size_t capacity);
// The "DBG-ADDR<...>" form of a frame, whether a symbol is known or not.
void DescribeFrameAddress(const CapturedFrame& frame, char* out, size_t capacity);

// Records the return addresses at which walks stop: the thread entries of the C library, the standard
// library and the foundation's threads, and the main thread's start in the C library when called on it.
void CalibrateStackWalk();
[[nodiscard]] bool IsCalibrationAddress(uintptr_t address);

// Where module lookups look first: a report being written keeps one snapshot of the modules for all its
// writers (count 0 when there is none).
using ModuleSnapshotSource = const ModuleRecord* (*)(size_t* count);
void SetModuleSnapshotSource(ModuleSnapshotSource source);

// The symbol source is the dynamic loader's own tables, always present: loading cannot fail. Kept for
// the module's shut-down and for callers that pair their use.
[[nodiscard]] bool LoadSymbolLibrary();
void UnloadSymbolLibrary();
void AcquireSymbols();
void ReleaseSymbols();

// Section mask bits of WriteReportSections.
constexpr uint32_t kSectionRegisters = 0x10000;
constexpr uint32_t kSectionStackDbgHelp = 0x20000;
constexpr uint32_t kSectionStackParameters = 0x40000;
constexpr uint32_t kSectionStackManual = 0x80000;
constexpr uint32_t kSectionCodeMemory = 0x100000;
constexpr uint32_t kSectionStackMemory = 0x200000;
constexpr uint32_t kSectionModules = 0x400000;
constexpr uint32_t kCrashReportSections = 0x310000;

// Writes the register, stack, module and memory sections selected by `mask` for `state` (or the calling
// thread's current position without one).
void WriteReportSections(ILogWriter* writer, uint32_t mask, const CapturedThreadState* state);

// For a thread that could not be captured or walked, its "****" line; false (nothing written) otherwise.
bool WriteCaptureFailure(ILogWriter* writer, const CapturedThreadState& state);

}  // namespace Veltrane::Debug
