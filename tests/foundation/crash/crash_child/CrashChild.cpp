// Installs the crash handler as the application does, then faults in the way its argument names.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>

#include "foundation/crash/CrashReport.h"
#include "foundation/crash/Debug.h"
#include "foundation/thread/Thread.h"

namespace Debug = Veltrane::Debug;

// volatile keeps the compiler from working out that the divisor is zero or that the pointers are
// null. It could otherwise drop or rewrite the faulting code, as the behaviour is undefined.
volatile int g_zero = 0;
volatile int* volatile g_null = nullptr;
int (*volatile g_nullFunction)() = nullptr;

// This function and the others that fault are kept out of line so that each has its own name at
// the address of the fault.
__attribute__((noinline)) void CrashChildNullWrite() {
    *g_null = 1;
}
__attribute__((noinline)) int CrashChildNullRead() {
    return *g_null;
}
__attribute__((noinline)) int CrashChildNullCall() {
    // The addition leaves work to do after the call, so it cannot become a jump and this
    // function's frame stays on the stack beneath the call to address 0.
    return g_nullFunction() + 1;
}
__attribute__((noinline)) int CrashChildDivide() {
    // An integer division by zero traps on x86 and arrives as SIGFPE.
    return 7 / g_zero;
}
__attribute__((noinline)) void CrashChildIllegal() {
    // On x86 this is an undefined instruction and arrives as SIGILL.
    __builtin_trap();
}
__attribute__((noinline)) void CrashChildBreakpoint() {
    asm volatile("int3");
}
__attribute__((noinline)) void CrashChildAbort() {
    std::abort();
}
__attribute__((noinline)) void CrashChildThrow() {
    throw std::runtime_error("boom from the crash child");
}

__attribute__((noinline)) int CrashChildRecurse(int depth) {
    // Each level takes at least 512 bytes of stack, and reading frame[0] after the inner call
    // keeps the recursion from being turned into a loop that would never overflow.
    volatile char frame[512];
    frame[0] = static_cast<char>(depth);
    if (depth == g_zero - 1) return 0;  // never: keeps the recursion from looking endless to the compiler
    return CrashChildRecurse(depth + 1) + frame[0];
}

// A stack pointer nowhere: the walk of this stack itself faults.
__attribute__((noinline)) void CrashChildSmashedStack() {
    // The store to address 0 raises the fault while rsp is 0x10, so no signal frame can be put on
    // this stack; a handler can only run on an alternate one.
    asm volatile("mov $0x10, %%rsp\n\tmovl $1, 0" ::: "memory");
}

__attribute__((noinline)) void CrashChildOuter() {
    CrashChildNullWrite();
}

// main registers this writer for "handler-fault" only, so a second fault happens while the first
// crash is being handled.
void FaultingWriter(Debug::ErrorRecord*) {
    *g_null = 2;
}

// The exit code tells how far the child got without crashing: main returns 2 when the handler was
// not installed, 3 means no fault ended the process, and 4 that ReportFatalError came back.
int Run(const std::string& kind) {
    if (kind == "null-write") CrashChildOuter();
    if (kind == "null-read") return CrashChildNullRead();
    if (kind == "null-call") return CrashChildNullCall();
    if (kind == "divide") return CrashChildDivide();
    if (kind == "illegal") CrashChildIllegal();
    if (kind == "breakpoint") CrashChildBreakpoint();
    if (kind == "abort") CrashChildAbort();
    if (kind == "exception") CrashChildThrow();
    if (kind == "overflow") return CrashChildRecurse(0);
    if (kind == "smashed-stack") CrashChildSmashedStack();
    if (kind == "handler-fault") CrashChildNullWrite();
    if (kind == "report-assertion") {
        // A fatal error reported without a fault: no exception pointers, so no dump.
        static Debug::ErrorRecord record;
        record.message = "CrashChild.cpp";
        record.line = 42;
        record.code = Debug::kAssertionFailure;
        record.exitCode = 1;
        record.detail = "value > 0";
        record.state.threadId = 7;
        (void)Debug::ReportFatalError(&record);
        return 4;
    }
    if (kind == "thread-null-write") {
        std::thread([] { CrashChildOuter(); }).join();
    }
    if (kind == "thread-overflow") {
        std::thread([] {
            // A std::thread has to prepare itself before its stack runs out, because the handler
            // needs another stack to run on.
            Debug::PrepareThread();
            CrashChildRecurse(0);
        }).join();
    }
    if (kind == "foundation-thread-overflow") {
        // A thread of the foundation's own gets its alternate signal stack without asking.
        Veltrane::Thread::ThreadRecord* record = nullptr;
        auto entry = [](void*) -> void* { return reinterpret_cast<void*>(CrashChildRecurse(0)); };
        if (Veltrane::Thread::Create(record, entry, nullptr, "Crash Child Worker"))
            (void)Veltrane::Thread::Wait(record);
    }
    if (kind == "two-threads") {
        // Both threads wait for each other here and then fault at nearly the same moment, so the
        // handler can be entered by the second while it is busy with the first.
        std::latch start(2);
        auto crash = [&start] {
            start.arrive_and_wait();
            CrashChildNullWrite();
        };
        std::thread a(crash);
        std::thread b(crash);
        a.join();
        b.join();
    }
    if (kind == "idle-threads") {
        // Threads blocked elsewhere while the main thread crashes: all of them appear in the report.
        std::atomic<bool> stop{false};
        // Counts the two waiters and the main thread, so the crash cannot come before both waiters
        // are running.
        std::latch ready(3);
        std::thread waiters[2];
        for (auto& t : waiters) {
            t = std::thread([&] {
                ready.arrive_and_wait();
                while (!stop.load()) std::this_thread::yield();
            });
        }
        ready.arrive_and_wait();
        CrashChildOuter();
        // Reached only if the write did not end the process; the waiters are then stopped so that
        // the child can still return 3.
        stop = true;
        for (auto& t : waiters) t.join();
    }
    return 3;  // no crash: an unknown kind
}

int main(int argc, char** argv) {
    const std::string kind = argc > 1 ? argv[1] : "";
    Debug::ReportConfig config;
    // Comes before the single fields are set, so that the values below are the ones that stay.
    Debug::InitReportConfig(&config, 19150001, 2368);
    config.inspectorProjectId = 127;
    Debug::CopyText(config.inspectorBuildNumber, sizeof(config.inspectorBuildNumber),
                    "Bootstrapper 1.11.4.2368");
    Debug::CopyText(config.priority, sizeof(config.priority), "None");
    Debug::CopyText(config.platform, sizeof(config.platform), "All PC");
    Debug::CopyText(config.module, sizeof(config.module), "Bootstrapper");
    Debug::CopyText(config.application, sizeof(config.application), "Bootstrapper");
    Debug::CalibrateStackWalk();
    // Registered before the handler is installed, so the writer is in place for the very first
    // crash.
    if (kind == "handler-fault") (void)Debug::RegisterReportWriter(FaultingWriter, nullptr);
    if (!Debug::InstallCrashHandler(config)) return 2;
    return Run(kind);
}
