// The fault being reported, in the form of the system's exception records: what the fault handlers hand to
// the crash filter and the stack walker.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/crash/Signals.h"

namespace Veltrane::Debug {

// The fault, in the form of the system's exception records.
struct ExceptionRecord {
    uint32_t code;
    uint32_t flags;
    uintptr_t address;
    uint32_t parameterCount;
    uintptr_t parameters[15];
};

struct ExceptionPointers {
    const ExceptionRecord* record;
    const platform::crash::ThreadContext* context;
    bool inSignalFrame;  // the fault context is this thread's interrupted signal frame
    // For a fault raised by software (an uncaught C++ exception), the stack walked where it was raised.
    const uintptr_t* frames;
    size_t frameCount;
};

// What TopLevelExceptionFilter answers: the fault goes on to the system's default handling.
constexpr int kExceptionContinueSearch = 0;

}  // namespace Veltrane::Debug
