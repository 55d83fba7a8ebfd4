// Stack walks with the unwinder, symbol lookup through the dynamic loader, the loaded modules with their
// ELF build ids, and the process's memory map. All of it may run inside a signal handler except Demangle
// and RecordThreadStack.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::unwind {

struct Frame {
    uint64_t ip;   // the instruction (for every frame but a fault's own: the return address)
    uint64_t cfa;  // the frame's canonical frame address (the caller's stack pointer before the call)
};

// Walks the calling thread's stack, through a signal frame when called from a handler. With `startIp` set,
// frames before the first one at that instruction (the handler's own) are dropped; when it is never met,
// nothing is answered. `skip` drops that many more frames from the top. At most 256 steps past the start.
size_t BacktraceFrames(Frame* out, size_t capacity, uint64_t startIp, size_t skip);
size_t Backtrace(uint64_t* out, size_t capacity, uint64_t startIp, size_t skip);

// The dynamic symbol that holds `address`: its name (owned by the loader) and start. False when the address
// lies in no known symbol.
[[nodiscard]] bool LookupSymbol(uint64_t address, const char** name, uint64_t* start);

constexpr size_t kMaxSegments = 8;
struct Module {
    uint64_t base;  // lowest loaded address (the ELF header)
    uint64_t size;  // span of the loadable segments
    char path[256];
    uint8_t buildId[32];
    uint32_t buildIdSize;
    uint32_t segmentCount;
    uint64_t segmentStart[kMaxSegments];
    uint64_t segmentSize[kMaxSegments];
};
// Hands each loaded module to `callback` (the executable first) until it answers false. The callback runs
// under the loader's lock: it must not load libraries. Answers how many modules were handed over.
using ModuleCallback = bool (*)(const Module& module, void* user);
size_t ListModules(ModuleCallback callback, void* user);

struct Mapping {
    uint64_t start;
    uint64_t end;
    bool readable;
    bool writable;
};
// The process's memory mappings in address order.
size_t ReadMappings(Mapping* out, size_t capacity);

// Base of the module holding `address` (0 when none).
uint64_t ModuleBaseOf(uint64_t address);

// The return address into the C library's thread start from a thread's start routine (0 when no thread
// could be started): nothing at or above it belongs to the program.
uint64_t ThreadStartReturnAddress();

// The return address into the C++ library's thread entry from the function a std::thread runs (0 when it
// could not be found): walks of threads the program did not start through its own thread module stop there.
uint64_t StandardThreadEntryReturnAddress();

// The readable form of a mangled C++ name into `out` (always terminated); false, with `out` untouched, when
// the name is not a mangled one. Allocates: not for signal handlers.
[[nodiscard]] bool Demangle(const char* name, char* out, size_t capacity);

// The executable's full path.
[[nodiscard]] bool ExecutablePath(char* out, size_t capacity);

// Records the calling thread's stack bounds (not signal-safe: call at thread start).
void RecordThreadStack();
// The calling thread's recorded stack bounds; false when none were recorded.
[[nodiscard]] bool ThreadStackBounds(uint64_t* low, uint64_t* high);

}  // namespace platform::unwind
