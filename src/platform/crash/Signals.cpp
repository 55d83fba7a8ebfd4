// Fault signals, alternate stacks and the capture of other threads by signal on Linux x86-64.
#include "platform/crash/Signals.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <setjmp.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>

#include "platform/crash/Unwind.h"
#include "platform/thread/Clock.h"

namespace platform::crash {
namespace {

constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGABRT};
constexpr size_t kAltStackSize = 512 * 1024;
// Faults on memory that cannot be read this far below the lowest stack address are overflows.
constexpr uint64_t kOverflowReach = 1024 * 1024;

// SIGRTMAX is a run-time call in glibc, so the number cannot be a constant or a case label. With
// the usual value of 64 this gives 61.
int CaptureSignal() {
    return SIGRTMAX - 3;
}

std::atomic<FaultCallback> g_callback{nullptr};
std::atomic<bool> g_installed{false};

// Per-thread state, all trivially constructed so that a handler can touch it at any time.
struct ThreadRecord {
    void* altStack;
    size_t altStackSize;
    bool prepared;
};
thread_local ThreadRecord t_thread;
// Jump target of the innermost TryCall running on this thread, null outside one. Handler jumps
// there on a fault instead of reporting it.
thread_local sigjmp_buf* t_probe = nullptr;
thread_local const ThreadContext* t_waitingFault = nullptr;
std::atomic<bool> g_captureInstalled{false};

// Frees the alternate stack when a prepared thread ends.
struct AltStackOwner {
    // The alternate stack is switched off before it is unmapped; otherwise a signal between the
    // two steps would run on memory that is gone.
    ~AltStackOwner() {
        if (!t_thread.altStack) return;
        stack_t disable{};
        disable.ss_flags = SS_DISABLE;
        sigaltstack(&disable, nullptr);
        munmap(t_thread.altStack, t_thread.altStackSize);
        t_thread.altStack = nullptr;
    }
};

int32_t RawThreadId() {
    return static_cast<int32_t>(syscall(SYS_gettid));
}

void CopyContext(const ucontext_t* uc, ThreadContext* out) {
    const greg_t* g = uc->uc_mcontext.gregs;
    out->rax = g[REG_RAX];
    out->rbx = g[REG_RBX];
    out->rcx = g[REG_RCX];
    out->rdx = g[REG_RDX];
    out->rsi = g[REG_RSI];
    out->rdi = g[REG_RDI];
    out->rbp = g[REG_RBP];
    out->rsp = g[REG_RSP];
    out->r8 = g[REG_R8];
    out->r9 = g[REG_R9];
    out->r10 = g[REG_R10];
    out->r11 = g[REG_R11];
    out->r12 = g[REG_R12];
    out->r13 = g[REG_R13];
    out->r14 = g[REG_R14];
    out->r15 = g[REG_R15];
    out->rip = g[REG_RIP];
    out->eflags = g[REG_EFL];
    // Three selectors are packed 16 bits apart in one register slot: cs lowest, then gs, then fs.
    // A value of 0x002B000000000033 gives cs 0x33 and zero for gs and fs.
    const uint64_t segs = static_cast<uint64_t>(g[REG_CSGSFS]);
    out->cs = static_cast<uint16_t>(segs & 0xFFFF);
    out->gs = static_cast<uint16_t>((segs >> 16) & 0xFFFF);
    out->fs = static_cast<uint16_t>((segs >> 32) & 0xFFFF);
    out->err = g[REG_ERR];
    out->trapno = g[REG_TRAPNO];
    out->cr2 = g[REG_CR2];
    out->hasFloat = uc->uc_mcontext.fpregs != nullptr;
    if (out->hasFloat) {
        // The kernel's pointer leads into the signal frame, so the bytes are copied out to outlive
        // the handler.
        memcpy(out->fxsave, uc->uc_mcontext.fpregs, sizeof(out->fxsave));
    } else {
        memset(out->fxsave, 0, sizeof(out->fxsave));
    }
}

bool Readable(uint64_t address) {
    uint8_t byte;
    return ReadMemory(address, &byte, 1);
}

// Windows access kind from the page-fault error code: 1 write, 8 instruction fetch, 0 read.
uint64_t AccessKind(const ThreadContext& ctx) {
    // The fetch bit is tested first, so it wins over the write bit. Error code 0x14 gives 8, 0x6
    // gives 1 and 0x4 gives 0.
    if (ctx.err & 0x10) return 8;
    if (ctx.err & 0x2) return 1;
    return 0;
}

void DescribeFault(int sig, const siginfo_t* info, const ThreadContext& ctx, FaultInfo* out) {
    out->signal = sig;
    out->address = ctx.rip;
    out->parameterCount = 0;
    const uint64_t faultAddress = reinterpret_cast<uint64_t>(info->si_addr);
    // For a signal sent by a process, si_addr holds no fault address, so the cases below leave the
    // parameters out when this is set.
    const bool raised = info->si_code <= 0;  // kill, tgkill, raise, sigqueue
    switch (sig) {
        case SIGSEGV: {
            out->code = kCodeAccessViolation;
            if (raised) break;
            uint64_t address = faultAddress;
            if (ctx.trapno == 13) address = ~0ull;  // general protection: no address is known
            out->parameterCount = 2;
            out->parameters[0] = AccessKind(ctx);
            out->parameters[1] = address;
            // Only a thread with a recorded stack has the alternate stack a report of its overflow needs.
            uint64_t low = 0;
            uint64_t high = 0;
            // With low at 0x7F0000100000, addresses from 0x7F0000000000 up to 0x7F0000100FFF
            // qualify, and only if the byte there cannot be read. The check for trap 13 comes
            // first because its address is a placeholder.
            if (ctx.trapno != 13 && unwind::ThreadStackBounds(&low, &high) && address < low + 4096 &&
                address + kOverflowReach >= low && !Readable(address)) {
                out->code = kCodeStackOverflow;
            }
            break;
        }
        case SIGBUS:
            out->code = info->si_code == BUS_ADRALN ? 0x80000002u : 0xC0000006u;
            if (!raised) {
                out->parameterCount = 2;
                out->parameters[0] = AccessKind(ctx);
                out->parameters[1] = faultAddress;
            }
            break;
        case SIGILL:
            out->code =
                (info->si_code == ILL_PRVOPC || info->si_code == ILL_PRVREG) ? 0xC0000096u : 0xC000001Du;
            break;
        case SIGFPE:
            // The reasons listed here are positive codes, so a SIGFPE sent by kill or raise ends
            // up in the default case.
            switch (info->si_code) {
                case FPE_INTDIV:
                    out->code = 0xC0000094;
                    break;
                case FPE_INTOVF:
                    out->code = 0xC0000095;
                    break;
                case FPE_FLTDIV:
                    out->code = 0xC000008E;
                    break;
                case FPE_FLTOVF:
                    out->code = 0xC0000091;
                    break;
                case FPE_FLTUND:
                    out->code = 0xC0000093;
                    break;
                case FPE_FLTRES:
                    out->code = 0xC000008F;
                    break;
                case FPE_FLTSUB:
                    out->code = 0xC000008C;
                    break;
                default:
                    out->code = 0xC0000090;
                    break;
            }
            break;
        case SIGTRAP:
            out->code = info->si_code == TRAP_TRACE ? 0x80000004u : 0x80000003u;
            break;
        case SIGABRT:
        default:
            out->code = kCodeFatalAppExit;
            break;
    }
}

// --- other-thread capture ---

std::atomic<bool> g_captureBusy{false};
// Gate for the slots: handlers look at g_slots only after reading true here, so the slots must be
// filled and published before it is set.
std::atomic<bool> g_captureActive{false};
// Number of threads inside OnCaptureSignal, including those that find no slot. ReleaseThreads
// waits for it to drop to zero before it lets go of the slots.
std::atomic<int> g_inFlight{0};
std::atomic<int> g_answered{0};
// A counter that only ReleaseThreads advances. A paused thread remembers the value it saw and goes
// on once the value differs, so the word needs no reset between captures.
std::atomic<int> g_releaseWord{0};
CapturedThread* g_slots = nullptr;
std::atomic<size_t> g_slotCount{0};

int64_t MonotonicMillis() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The kernel sleeps only if the word still equals `expected`, so a change just before the call is
// not missed. The result is ignored because callers loop and read the word again. 150 ms becomes 0
// s and 150000000 ns.
void FutexWait(std::atomic<int>* word, int expected, int millis) {
    timespec ts{millis / 1000, (millis % 1000) * 1000000L};
    syscall(SYS_futex, reinterpret_cast<int*>(word), FUTEX_WAIT_PRIVATE, expected, &ts, nullptr, 0);
}

void FutexWakeAll(std::atomic<int>* word) {
    syscall(SYS_futex, reinterpret_cast<int*>(word), FUTEX_WAKE_PRIVATE, 0x7FFFFFFF, nullptr, nullptr, 0);
}

struct WalkArgs {
    CapturedThread* slot;
};

// Runs under TryCall, so a fault on a damaged stack ends the walk and not the process. The slot's
// context must be filled first, since its rip is passed to the walk.
void WalkOwnStack(void* arg) {
    auto* slot = static_cast<WalkArgs*>(arg)->slot;
    slot->frameCount =
        static_cast<uint32_t>(unwind::Backtrace(slot->frames, kMaxCapturedFrames, slot->context.rip, 0));
}

void OnCaptureSignal(const ucontext_t* uc) {
    // Counted before the gate is read: a handler that saw the gate open is then already visible to
    // ReleaseThreads, which closes the gate first and reads this count afterwards.
    g_inFlight.fetch_add(1);
    if (g_captureActive.load()) {
        const int32_t self = RawThreadId();
        const size_t count = g_slotCount.load();
        CapturedThread* slot = nullptr;
        for (size_t i = 0; i < count; ++i) {
            if (g_slots[i].threadId == self && !g_slots[i].answered) slot = &g_slots[i];
        }
        if (slot) {
            // Must be read before the answer is announced. If it were read later, a quick
            // ReleaseThreads could advance the word in between and this thread would wait for a
            // release that had already happened.
            const int release = g_releaseWord.load();
            // A thread parked after its own fault is reported with the registers of that fault,
            // not with those of the wait the signal interrupted.
            if (t_waitingFault) {
                slot->context = *t_waitingFault;
            } else {
                CopyContext(uc, &slot->context);
            }
            slot->frameCount = 0;
            WalkArgs args{slot};
            if (!TryCall(WalkOwnStack, &args)) slot->frameCount = 0;
            // Set after the context and frames are complete, and before the count that wakes the
            // capturing thread.
            slot->answered = true;
            g_answered.fetch_add(1);
            FutexWakeAll(&g_answered);
            // The pause has its own limit, so a thread goes on even if the capturing thread never
            // calls ReleaseThreads.
            const int64_t deadline = MonotonicMillis() + kMaxPauseMillis;
            while (g_releaseWord.load() == release) {
                const int64_t left = deadline - MonotonicMillis();
                if (left <= 0) break;
                FutexWait(&g_releaseWord, release, static_cast<int>(left < 100 ? left : 100));
            }
        }
    }
    g_inFlight.fetch_sub(1);
}

// --- the handler ---

void Handler(int sig, siginfo_t* info, void* raw) {
    // The signal may land between a system call and the interrupted code's look at errno, so the
    // capture path puts the old value back before returning.
    const int savedErrno = errno;
    auto* uc = static_cast<ucontext_t*>(raw);
    // Checked before the probe: a capture request that arrives during a TryCall is no fault and
    // must not abort the guarded call.
    if (sig == CaptureSignal()) {
        OnCaptureSignal(uc);
        errno = savedErrno;
        return;
    }
    if (t_probe) siglongjmp(*t_probe, 1);

    ThreadContext context;
    // The context lives in this frame, so the pointer given to the callback is good only until the
    // callback returns. RaiseDefault ends the process, so a fault outside a probe never returns to
    // the faulting code.
    CopyContext(uc, &context);
    FaultInfo fault{};
    DescribeFault(sig, info, context, &fault);
    fault.context = &context;
    fault.inSignalFrame = true;
    if (FaultCallback callback = g_callback.load()) callback(fault);
    RaiseDefault(sig);
}

}  // namespace

static bool InstallCaptureHandler() {
    struct sigaction capture {};
    capture.sa_sigaction = Handler;
    // SA_RESTART lets many interrupted system calls of healthy threads resume. Without SA_NODEFER
    // a second capture signal waits until the first is handled, while the empty mask keeps fault
    // signals deliverable, which the guarded stack walk needs.
    capture.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    sigemptyset(&capture.sa_mask);
    const bool ok = sigaction(CaptureSignal(), &capture, nullptr) == 0;
    if (ok) g_captureInstalled.store(true);
    return ok;
}

bool InstallFaultHandlers(FaultCallback callback) {
    g_callback.store(callback);
    struct sigaction action {};
    action.sa_sigaction = Handler;
    // SA_NODEFER keeps the signal unblocked while its handler runs, so a TryCall made from the
    // callback can still catch a fault of the same kind. SA_ONSTACK lets a stack overflow be
    // handled at all.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    bool ok = true;
    // The call stands before `&& ok`, so one failure does not stop the remaining signals from
    // being installed.
    for (int sig : kFaultSignals) ok = sigaction(sig, &action, nullptr) == 0 && ok;
    ok = InstallCaptureHandler() && ok;
    // Alternate stacks belong to a single thread, so this covers only the caller; other threads
    // must call PrepareThread themselves.
    PrepareThread();
    g_installed.store(ok);
    return ok;
}

bool FaultHandlersInstalled() {
    return g_installed.load();
}

void PrepareThread() {
    if (t_thread.prepared) return;
    // Set before the work, so a failed attempt is not repeated and the thread simply stays without
    // an alternate stack.
    t_thread.prepared = true;
    unwind::RecordThreadStack();
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t size = kAltStackSize + page;
    void* mem =
        mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mem == MAP_FAILED) return;
    mprotect(mem, page, PROT_NONE);  // guard below the alternate stack
    stack_t ss{};
    ss.ss_sp = static_cast<char*>(mem) + page;
    ss.ss_size = kAltStackSize;
    if (sigaltstack(&ss, nullptr) != 0) {
        munmap(mem, size);
        return;
    }
    // Records the whole mapping, guard page included, so the owner unmaps all of it: 528384 bytes
    // with 4096-byte pages.
    t_thread.altStack = mem;
    t_thread.altStackSize = size;
    // The thread's exit destructor is registered when control first passes here, so only threads
    // that really got a stack run it.
    static thread_local AltStackOwner owner;
    (void)&owner;
}

void RaiseDefault(int sig) {
    if (sig <= 0) sig = SIGABRT;
    // The default action is restored before the signal is unblocked, or a pending one would enter
    // Handler again.
    signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    syscall(SYS_tgkill, getpid(), RawThreadId(), sig);
    // A synchronous fault comes back when the handler returns; a raised one is delivered at once.
    signal(sig, SIG_DFL);
    // Reached only if the signal did not end the process. The status follows the shell convention,
    // for example 134 for SIGABRT.
    _exit(128 + sig);
}

// Returns false if `fn` faults. This works only once the fault handlers are installed, and the
// jump skips the rest of `fn`, so it must not hold locks or rely on destructors.
bool TryCall(void (*fn)(void*), void* arg) {
    sigjmp_buf env;
    sigjmp_buf* outer = t_probe;
    // The nonzero argument saves the signal mask, so a jump out of a handler restores the mask in
    // force here. When called from the capture handler, the capture signal thus stays blocked.
    if (sigsetjmp(env, 1) != 0) {
        t_probe = outer;
        return false;
    }
    t_probe = &env;
    fn(arg);
    // The outer buffer comes back on both paths, so calls can nest and t_probe never points into a
    // frame that has returned.
    t_probe = outer;
    return true;
}

bool ReadMemory(uint64_t address, void* out, size_t size) {
    if (size == 0) return true;
    // Rejects ranges that wrap: address 0xFFFFFFFFFFFFFFFF with size 1 sums to 0, which is below
    // the address.
    if (address == 0 || address + size < address) return false;
    iovec local{out, size};
    iovec remote{reinterpret_cast<void*>(address), size};
    // The kernel does the copy and reports a bad address as an error, so no signal is raised. A
    // short count is treated as failure, though `out` may then be partly written.
    const ssize_t got = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    if (got == static_cast<ssize_t>(size)) return true;
    if (got >= 0 || errno == EFAULT) return false;
    // process_vm_readv refused outright (a sandbox): copy under the fault guard instead.
    struct Copy {
        uint64_t from;
        void* to;
        size_t size;
    } copy{address, out, size};
    return TryCall(
        [](void* p) {
            auto* c = static_cast<Copy*>(p);
            auto* src = reinterpret_cast<const volatile uint8_t*>(c->from);
            auto* dst = static_cast<uint8_t*>(c->to);
            // The volatile source makes the compiler perform each byte read, inside the guard. A
            // fault midway leaves the earlier bytes in `out`.
            for (size_t i = 0; i < c->size; ++i) dst[i] = src[i];
        },
        &copy);
}

void CaptureCurrentContext(ThreadContext* out) {
    ucontext_t uc;
    getcontext(&uc);
    CopyContext(&uc, out);
    // getcontext leaves the segment registers out.
    uint16_t cs = 0, fs = 0, gs = 0;
    asm volatile("mov %%cs, %0\n\tmov %%fs, %1\n\tmov %%gs, %2" : "=r"(cs), "=r"(fs), "=r"(gs));
    out->cs = cs;
    out->fs = fs;
    out->gs = gs;
}

// Lists the other threads, signals them and waits for answers; those that answer stay paused. Once
// listing has begun the capture stays claimed, even if the result is 0 because there are no other
// threads, until ReleaseThreads is called. `out` must stay valid until then.
size_t CaptureThreads(CapturedThread* out, size_t capacity, int answerMillis, size_t* others) {
    if (others) *others = 0;
    if (!out || capacity == 0) return 0;
    if (!g_captureInstalled.load() && !InstallCaptureHandler()) return 0;
    bool expected = false;
    if (!g_captureBusy.compare_exchange_strong(expected, true)) return 0;

    const int dir = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        g_captureBusy.store(false);
        return 0;
    }
    const int32_t self = RawThreadId();
    size_t count = 0;
    alignas(8) char buffer[4096];
    for (;;) {
        // The raw call fills a stack buffer, whereas opendir would allocate from a heap whose lock
        // a crashed thread may hold.
        const long got = syscall(SYS_getdents64, dir, buffer, sizeof(buffer));
        if (got <= 0) break;
        for (long pos = 0; pos < got;) {
            auto* entry = reinterpret_cast<dirent64*>(buffer + pos);
            pos += entry->d_reclen;
            int32_t tid = 0;
            bool numeric = entry->d_name[0] != '\0';
            for (const char* c = entry->d_name; *c; ++c) {
                if (*c < '0' || *c > '9') {
                    numeric = false;
                    break;
                }
                tid = tid * 10 + (*c - '0');
            }
            if (!numeric || tid == self) continue;
            if (others) ++*others;
            // Threads beyond the capacity are still counted in `others`, so the caller can tell
            // that the list is incomplete.
            if (count >= capacity) continue;
            CapturedThread& slot = out[count++];
            slot.threadId = tid;
            slot.answered = false;
            slot.frameCount = 0;
            memset(&slot.context, 0, sizeof(slot.context));
        }
    }
    close(dir);

    g_slots = out;
    g_answered.store(0);
    g_slotCount.store(count);
    g_captureActive.store(true);
    int signalled = 0;
    for (size_t i = 0; i < count; ++i) {
        if (syscall(SYS_tgkill, getpid(), out[i].threadId, CaptureSignal()) == 0) {
            ++signalled;
        } else {
            // A negative id marks the entry without moving its neighbours while handlers are
            // searching the array, and matches no running thread.
            out[i].threadId = -out[i].threadId;  // gone: dropped below
        }
    }
    const int64_t deadline = MonotonicMillis() + answerMillis;
    for (;;) {
        // The same value is compared and passed to the wait, so an answer arriving in between
        // makes the wait return at once.
        const int answered = g_answered.load();
        if (answered >= signalled) break;
        const int64_t left = deadline - MonotonicMillis();
        if (left <= 0) break;
        FutexWait(&g_answered, answered, static_cast<int>(left < 50 ? left : 50));
    }
    // Threads that have not answered yet must not write into the slots any more.
    g_captureActive.store(false);
    size_t kept = 0;
    for (size_t i = 0; i < count; ++i) {
        // Closes the gaps: ids 11, -12, 13 become 11, 13 and the result is 2. Signalled threads
        // that stayed silent are kept with `answered` false.
        if (out[i].threadId <= 0) continue;
        if (kept != i) out[kept] = out[i];
        ++kept;
    }
    return kept;
}

void ReleaseThreads() {
    g_captureActive.store(false);
    // The word changes before the wake, so woken threads see the new value and threads about to
    // sleep are turned back by the futex.
    g_releaseWord.fetch_add(1);
    FutexWakeAll(&g_releaseWord);
    const int64_t deadline = MonotonicMillis() + 1000;
    while (g_inFlight.load() > 0 && MonotonicMillis() < deadline) platform::clock::Sleep(1);
    g_slotCount.store(0);
    g_slots = nullptr;
    // Cleared last, so a new capture cannot claim the shared slot state while this one is still
    // resetting it.
    g_captureBusy.store(false);
}

void MarkWaitingAtFault(const ThreadContext* context) {
    // Keeps the pointer, not a copy, for the calling thread only. The context must stay alive
    // until another call replaces it; null ends the marking.
    t_waitingFault = context;
}

const char* SystemMessageForCode(uint32_t code) {
    // sigdescr_np returns a fixed, untranslated string, so the caller has nothing to free. Other
    // codes give null.
    if (code == kCodeFatalAppExit) return sigdescr_np(SIGABRT);
    return nullptr;
}

}  // namespace platform::crash
