// Writes a crash dump in the standard minidump format: header, stream directory, system and process
// information, threads with x86-64 contexts and stack memory, modules with CodeView records, the
// exception, user streams and a memory list. Async-signal-safe: fixed buffers, plain writes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/crash/Signals.h"

namespace platform::minidump {

constexpr uint32_t kSignature = 0x504D444D;  // "MDMP"
constexpr uint32_t kVersion = 0xA793;
constexpr uint32_t kThreadListStream = 3;
constexpr uint32_t kModuleListStream = 4;
constexpr uint32_t kMemoryListStream = 5;
constexpr uint32_t kExceptionStream = 6;
constexpr uint32_t kSystemInfoStream = 7;
constexpr uint32_t kMiscInfoStream = 15;
constexpr uint32_t kContextSize = 1232;             // x86-64 CONTEXT
constexpr uint32_t kContextAmd64Full = 0x0010000F;  // control, integer, segments, floating point
constexpr uint32_t kCodeViewRsds = 0x53445352;      // "RSDS"
constexpr uint16_t kArchitectureAmd64 = 9;
constexpr uint32_t kPlatformLinux = 0x8201;

constexpr size_t kMaxThreads = 128;
constexpr size_t kMaxModules = 512;
constexpr size_t kMaxMemory = 640;

struct Thread {
    uint32_t threadId;
    const crash::ThreadContext* context;  // null: a thread that did not answer (empty context)
    uint64_t stackStart;
    uint64_t stackSize;
};

struct Module {
    uint64_t base;
    uint32_t size;
    uint32_t timeStamp;
    const char* path;
    bool hasCodeView;
    uint8_t guid[16];
    uint32_t age;
    const char* debugPath;
};

struct Exception {
    uint32_t threadId;
    uint32_t code;
    uint64_t address;
    uint32_t parameterCount;
    const uint64_t* parameters;
    const crash::ThreadContext* context;
};

struct UserStream {
    uint32_t type;
    const void* data;
    uint32_t size;
};

struct MemoryRange {
    uint64_t start;
    uint64_t size;
};

struct Contents {
    const Thread* threads;
    size_t threadCount;
    const Module* modules;
    size_t moduleCount;
    const Exception* exception;  // may be null
    const UserStream* userStreams;
    size_t userStreamCount;
    const MemoryRange*
        memory;  // further ranges (code at the fault, referenced memory); stacks come from threads
    size_t memoryCount;
    uint64_t flags;  // the dump type recorded in the header
    uint32_t timeStamp;
};

// Reads the processor and kernel description once (not signal-safe); Write uses it.
void PrepareSystemInfo();

// Writes the dump to the start of a file open for writing. One writer at a time in the process.
[[nodiscard]] bool Write(int fd, const Contents& contents);

// The stack range to keep for a thread with stack pointer `sp`: from just below it (the red zone) to the end
// of the mapping that holds it, at most `limit` bytes.
[[nodiscard]] bool StackRegion(uint64_t sp, uint64_t limit, uint64_t* start, uint64_t* size);

// Fills `out` with the x86-64 CONTEXT record of `context` (kContextSize bytes).
void EncodeContext(const crash::ThreadContext& context, uint8_t* out);

}  // namespace platform::minidump
