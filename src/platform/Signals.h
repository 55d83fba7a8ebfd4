// Fault signals, alternate signal stacks, other-thread capture and the async-signal-safe primitives the
// crash path is built from (no allocation, no stdio, no locks).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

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

// Async-signal-safe system services.
int32_t CurrentThreadId();
int32_t ProcessId();
// Creates a new file for writing, private to the user (0600), never one that exists already nor through a
// link; -1 on failure, with `*exists` (when given) set when the name was taken.
int CreateNewFile(const char* path, bool* exists = nullptr);
[[nodiscard]] bool WriteAll(int fd, const void* data, size_t size);
[[nodiscard]] bool SeekTo(int fd, uint64_t offset);
void CloseFile(int fd);
// Creates a folder private to the user (0700) when missing and tightens one of ours that exists; true
// when the path is then a folder IsPrivateFolder accepts. A plain file of that name answers false.
[[nodiscard]] bool EnsurePrivateFolder(const char* path);
// True when `path` is a folder owned by us or root, writable by neither group nor others, that we can
// write to: nobody else can read or replace what we put there.
[[nodiscard]] bool IsPrivateFolder(const char* path);
// True when `path` is a regular executable file owned by us or root in a folder owned by us or root,
// neither writable by group or others.
[[nodiscard]] bool IsTrustedProgram(const char* path);
// Starts `path` with argv (argv[0] first, null-terminated) without a shell and without waiting, in a
// session of its own with standard input from /dev/null and no descriptor beyond the standard three.
[[nodiscard]] bool SpawnDetached(const char* path, const char* const* argv);
// Wall-clock time in milliseconds since 1970 (UTC).
int64_t WallClockMillis();
[[noreturn]] void ExitProcess(int code);
[[noreturn]] void WaitForever();
// Ends the process with `code` after `seconds` unless the crash path finishes first (0 cancels).
void ArmWatchdog(unsigned seconds, int code);
// The user's login name and the computer's name (not signal-safe: read them before a crash); false
// when unknown.
[[nodiscard]] bool QueryUserName(char* out, size_t capacity);
[[nodiscard]] bool QueryComputerName(char* out, size_t capacity);
// Seconds east of UTC of the local time zone now (not signal-safe).
int64_t LocalUtcOffsetSeconds();
// Writes text to standard error.
void WriteStderr(const char* text, size_t size);

// How a child program ended: its exit code, or the signal that ended it.
struct ChildEnd {
    bool exited;
    int code;
    int signal;
};
// Runs a program without a shell in `folder` (null: ours) with its output and errors sent to `output`,
// and waits until it and every process that inherited its output have ended (a crashed program's reporter
// included). For tests and tools; not signal-safe.
[[nodiscard]] bool RunToEnd(const char* path, const char* const* argv, const char* folder, ChildEnd* end,
                            std::string* output);

// The system's text for an exception code derived from a signal without a name of its own, or null.
const char* SystemMessageForCode(uint32_t code);

// Exception codes used by the fault derivation.
constexpr uint32_t kCodeAccessViolation = 0xC0000005;
constexpr uint32_t kCodeStackOverflow = 0xC00000FD;
constexpr uint32_t kCodeFatalAppExit = 0x40000015;  // abort
constexpr uint32_t kCodeCppException = 0xE06D7363;  // an uncaught C++ exception

}  // namespace platform::crash
