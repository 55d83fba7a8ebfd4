// The loaded modules with the identity of their debug files, and their "DBG-MODULE<...>" text form.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Veltrane::Debug {

struct ModuleRecord {
    uintptr_t base;
    uint32_t size;        // span of the loaded image
    uint32_t timeStamp;   // 0: ELF images carry none
    char baseName[64];    // file part of the image path
    char imagePath[256];  // full image path
    char debugPath[256];  // the file that holds its debug identity; empty without one
    uint32_t signature;   // 0: no "NB10" records on ELF
    uint8_t guid[16];     // the first 16 bytes of the ELF build id, zeros without one
    uint32_t age;         // 0
    uint32_t buildValue;  // 0: no such stamp on ELF
    uint8_t buildId[32];  // the whole build id
    uint32_t buildIdSize;
};

// Hands each module to the callback, the executable first, until it answers false. Answers false when no
// module could be listed. Async-signal-safe.
using ModuleCallback = bool (*)(const ModuleRecord& module, void* user);
[[nodiscard]] bool EnumerateModules(ModuleCallback callback, void* user);

// Up to `capacity` modules into `out`; answers the number stored. Async-signal-safe.
size_t SnapshotModules(ModuleRecord* out, size_t capacity);

// The module of `modules` holding `address`, or null.
const ModuleRecord* FindModule(const ModuleRecord* modules, size_t count, uintptr_t address);

// "DBG-MODULE<base size "name" "debug path" signature {guid} age timestamp[ build]>"
void FormatModuleLine(const ModuleRecord& module, char* out, size_t capacity);

}  // namespace Veltrane::Debug
