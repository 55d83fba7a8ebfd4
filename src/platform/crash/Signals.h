// Fault signals, alternate signal stacks and other-thread capture: the async-signal-safe primitives the
// crash path is built from (no allocation, no stdio, no locks), with its system services.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/crash/CrashServices.h"

namespace platform::crash {

// The x86-64 register set of a thread at a fault or capture point, with the FXSAVE area when known.
struct ThreadContext {
    uint64_t rax, rbx, rcx, rdx, rsi, rdi, rbp, rsp;
    uint64_t r8, r9, r10, r11, r12, r13, r14, r15;
    uint64_t rip, eflags;
    uint16_t cs, fs, gs;
    uint64_t err, trapno, cr2;
    bool hasFloat;
    alignas(16) uint8_t fxsave[512];
};

// Windows-style description of a fault, derived from the signal.
struct FaultInfo {
    int signal;        // the signal behind it (0 for a fault raised by software, e.g. terminate)
    uint32_t code;     // exception code (0xC0000005 access violation, ...)
    uint64_t address;  // exception address (the faulting instruction)
    uint32_t parameterCount;
    uint64_t parameters[15];
    const ThreadContext* context;  // registers at the fault; never null
    bool inSignalFrame;            // a stack walk from the handler passes through the signal frame
};

// Called on the faulting thread (on its alternate stack when it has one). Returning means "not handled":
// the default action of the signal then ends the process.
using FaultCallback = void (*)(const FaultInfo& fault);

// Installs the handlers for SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP and SIGABRT and the thread-capture
// signal, and prepares the calling thread. May be called again to change the callback.
[[nodiscard]] bool InstallFaultHandlers(FaultCallback callback);
[[nodiscard]] bool FaultHandlersInstalled();

// Gives the calling thread an alternate signal stack (once), so that a stack overflow can be reported,
// and records its stack bounds. Threads started by the foundation call this at start.
void PrepareThread();

// Ends a fault that the callback did not handle: restores the default action and raises the signal again
// (SIGABRT for a fault without a signal). Does not return.
[[noreturn]] void RaiseDefault(int signal);

// Runs fn(arg) on the calling thread; a fault signal inside it is caught and answers false instead of
// ending the process. Async-signal-safe; may be nested.
[[nodiscard]] bool TryCall(void (*fn)(void*), void* arg);

// Copies `size` bytes from `address` of this process; false when any of it is unreadable.
[[nodiscard]] bool ReadMemory(uint64_t address, void* out, size_t size);

// The registers of the calling thread at the point of the call.
void CaptureCurrentContext(ThreadContext* out);

// Other threads: each captured thread runs a handler that stores its context and walks its own stack into
// its slot, then stays paused until released (or until the pause limit passes).
constexpr size_t kMaxCapturedFrames = 128;
struct CapturedThread {
    int32_t threadId;
    bool answered;  // false: the thread did not answer within the time limit
    ThreadContext context;
    uint32_t frameCount;
    uint64_t frames[kMaxCapturedFrames];
};

// Fills `out` with up to `capacity` threads of the process other than the calling one, waiting at most
// `answerMillis` for their answers. They stay paused until ReleaseThreads (at most kMaxPauseMillis).
// Answers the number of entries; `others` (when given) receives how many other threads the process had,
// captured or not. One capture at a time in the process; a second caller gets 0.
constexpr int kMaxPauseMillis = 20000;
// The capture signal's handler is installed on first use.
size_t CaptureThreads(CapturedThread* out, size_t capacity, int answerMillis, size_t* others = nullptr);
void ReleaseThreads();
// Marks the calling thread as stopped at a fault it cannot report yet: a capture then answers with the
// fault's registers and stack instead of the waiting handler's.
void MarkWaitingAtFault(const ThreadContext* context);

// The system's text for an exception code derived from a signal without a name of its own, or null.
const char* SystemMessageForCode(uint32_t code);

// Exception codes used by the fault derivation.
constexpr uint32_t kCodeAccessViolation = 0xC0000005;
constexpr uint32_t kCodeStackOverflow = 0xC00000FD;
constexpr uint32_t kCodeFatalAppExit = 0x40000015;  // abort
constexpr uint32_t kCodeCppException = 0xE06D7363;  // an uncaught C++ exception

}  // namespace platform::crash
