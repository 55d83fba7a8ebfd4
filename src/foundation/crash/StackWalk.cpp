// Stack walks with the unwinder, per-thread capture by signal, symbol texts and the report sections.
#include "foundation/crash/StackWalk.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "foundation/crash/CrashText.h"
#include "foundation/crash/ModuleList.h"
#include "foundation/thread/Thread.h"
#include "platform/crash/Unwind.h"
#include "platform/error/Win32Error.h"

namespace Veltrane::Debug {
namespace {

// Captures the frames and registers of threads and writes them as report text. A capture walks the
// calling thread itself, then has the platform layer stop the others and converts their slots;
// walks end at the thread entry addresses held in g_calibration, so CalibrateStackWalk has to run
// first for that cut to work. The report sections print a given state or fresh captures, and name
// modules from the snapshot source before asking the loader. The large buffers are static and have
// no lock, so captures and sections must not run on two threads at once.
constexpr size_t kCalibrationSlots = 5;
// 0 and 1: the main thread's start in the C library (the system's fiber entries have no counterpart),
// 2: the foundation's thread entry, 3: the C library's thread start, 4: the standard library's.
std::atomic<uintptr_t> g_calibration[kCalibrationSlots];

// The wait handed to CaptureThreads; a thread that has not answered is still listed, but without a
// context.
constexpr int kAnswerMillis = 2000;

// While this is null, LookupModule goes straight to the loader's list.
std::atomic<ModuleSnapshotSource> g_moduleSource{nullptr};

platform::crash::CapturedThread g_slots[128];
// Both stack sections capture into this array in turn, so the second one overwrites what the first
// one printed.
CapturedThreadState g_sectionThreads[128];

// Registers print in the order they are added here; one that no longer fits is dropped.
void AddRegister(CapturedThreadState* s, const char* name, uint8_t width, uint64_t value) {
    if (s->registerCount >= kMaxCapturedRegisters) return;
    CapturedRegister& r = s->registers[s->registerCount++];
    r.width = width;
    CopyText(r.name, sizeof(r.name), name);
    r.value = value;
}

// Turns walked instructions into frames, stopping at a thread's entry. `exactFirst`: the first is a fault's
// own instruction.
size_t FramesFromIps(const uint64_t* ips, const uint64_t* cfas, size_t n, CapturedFrame* out, size_t capacity,
                     bool exactFirst = false) {
    size_t count = 0;
    for (size_t i = 0; i < n && count < capacity; ++i) {
        // Tested before the frame is stored, so neither the entry nor anything older than it shows
        // up in the result.
        if (IsCalibrationAddress(static_cast<uintptr_t>(ips[i]))) break;
        CapturedFrame& f = out[count++];
        memset(&f, 0, sizeof(f));
        f.pc = static_cast<uintptr_t>(ips[i]);
        f.frame = cfas ? static_cast<uintptr_t>(cfas[i]) : 0;
        // Taken from the raw walk, so the last frame kept may still name the thread entry that
        // ends the loop; the walk's own last frame gets 0.
        f.returnAddress = i + 1 < n ? static_cast<uintptr_t>(ips[i + 1]) : 0;
        // Stack-passed arguments begin at the canonical frame address. The result is ignored,
        // because a frame whose words cannot be read is still worth listing.
        if (f.frame) (void)platform::crash::ReadMemory(f.frame, f.params, sizeof(f.params));
        f.valid = true;
        f.exact = exactFirst && i == 0;
    }
    return count;
}

// The address to look a frame up by: a return address may be just past the end of its function (a call
// that never returns), so the call instruction itself is looked up.
uintptr_t LookupAddress(const CapturedFrame& frame) {
    // If a call is the last instruction of its function and returns to 0x401050, that address
    // already belongs to the next function, while 0x40104F is still inside the caller. A fault's
    // own instruction is exact and is not moved, and a pc of 0 must not wrap.
    return frame.exact || frame.pc == 0 ? frame.pc : frame.pc - 1;
}

// The canonical frame address of the calling function (which keeps a frame pointer because of this).
#define VELTRANE_CURRENT_CFA() (reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) + 16)

// Walks the calling thread; the capture's own frames are left out. The unwinder gives each frame with its
// callee's canonical frame address, so the caller of the function whose address is `aboveCfa` comes first.
size_t WalkHere(CapturedFrame* out, size_t capacity, uint64_t startIp, uintptr_t aboveCfa,
                bool exactFirst = false) {
    platform::unwind::Frame frames[256];
    const size_t n = platform::unwind::BacktraceFrames(frames, 256, startIp, 0);
    uint64_t ips[256];
    uint64_t cfas[256];
    size_t kept = 0;
    for (size_t i = 0; i < n; ++i) {
        // The stack grows down, so the capture's own frames have smaller addresses and are
        // skipped. An equal address is kept, as it marks the wanted caller. With aboveCfa 0
        // nothing is filtered, which suits a walk that starts at a fault.
        if (aboveCfa != 0 && frames[i].cfa < aboveCfa) continue;
        ips[kept] = frames[i].ip;
        cfas[kept] = frames[i].cfa;
        ++kept;
    }
    return FramesFromIps(ips, cfas, kept, out, capacity, exactFirst);
}

// The file part of the module holding `address`, or "<unknown module>".
struct ModuleName {
    // The address is the question and the other fields are the answer; the struct travels through
    // ListModules as the user pointer.
    uintptr_t address;
    char name[64];
    char path[256];
    // One-based index of the loaded segment that holds the address, with offset counted from that
    // segment. It is 0, with offset counted from the module's base, when no segment matched or the
    // module came from the snapshot.
    uint32_t section;
    uintptr_t offset;
    bool found;
};

// Callback for ListModules: true moves on to the next module, false ends the listing once the
// address is found.
bool FindModuleName(const platform::unwind::Module& m, void* p) {
    auto* q = static_cast<ModuleName*>(p);
    if (q->address < m.base || q->address - m.base >= m.size) return true;
    const char* slash = strrchr(m.path, '/');
    CopyText(q->name, sizeof(q->name), slash ? slash + 1 : m.path);
    CopyText(q->path, sizeof(q->path), m.path);
    q->section = 0;
    q->offset = q->address - static_cast<uintptr_t>(m.base);
    for (uint32_t i = 0; i < m.segmentCount; ++i) {
        if (q->address >= m.segmentStart[i] && q->address - m.segmentStart[i] < m.segmentSize[i]) {
            q->section = i + 1;
            // With the module at 0x400000 and its second segment at 0x401000, address 0x401234
            // becomes section 2, offset 0x234.
            q->offset = q->address - static_cast<uintptr_t>(m.segmentStart[i]);
        }
    }
    q->found = true;
    return false;
}

void LookupModule(uintptr_t address, ModuleName* out) {
    out->address = address;
    out->found = false;
    out->section = 0;
    out->offset = 0;
    size_t count = 0;
    const ModuleSnapshotSource source = g_moduleSource.load(std::memory_order_acquire);
    // The test is on the count, which stays 0 without a source. An address the snapshot does not
    // cover falls through to the loader's list, which may know modules loaded since.
    if (const ModuleRecord* crash = source != nullptr ? source(&count) : nullptr; count > 0) {
        if (const ModuleRecord* m = FindModule(crash, count, address)) {
            CopyText(out->name, sizeof(out->name), m->baseName);
            CopyText(out->path, sizeof(out->path), m->imagePath);
            out->offset = address - m->base;
            out->found = true;
            return;
        }
    }
    platform::unwind::ListModules(FindModuleName, out);
    if (!out->found) {
        CopyText(out->name, sizeof(out->name), "<unknown module>");
        out->path[0] = '\0';
    }
}

// The buffer holds 79 characters and the terminator, so n must not exceed 79; the callers pass 40
// and 78.
void Rule(ILogWriter* w, char c, int n) {
    char line[80];
    memset(line, c, static_cast<size_t>(n));
    line[n] = '\0';
    w->Printf("%s", line);
}

void Title(ILogWriter* w, const char* title) {
    w->Printf("%s", "");
    Rule(w, '-', 40);
    w->Printf("    %s", title);
    Rule(w, '-', 40);
    w->Printf("%s", "");
}

void WriteRegisters(ILogWriter* w, const CapturedThreadState& s) {
    char line[400];
    size_t len = 0;
    line[0] = '\0';
    for (uint32_t i = 0; i < s.registerCount; ++i) {
        const CapturedRegister& r = s.registers[i];
        const char* format = r.width == kRegister8    ? "%9s = %2.2llx"
                             : r.width == kRegister16 ? "%9s = %4.4llx"
                             : r.width == kRegister32 ? "%9s = %8.8llx"
                                                      : "%9s = %16.16llx";
        len += FormatText(line + len, sizeof(line) - len, format, r.name,
                          static_cast<unsigned long long>(r.value));
        // Ends a line after four registers or after the last one: 21 registers give five full
        // lines and a sixth with one.
        if (i % 4 == 3 || i + 1 == s.registerCount) {
            w->Printf("%s", line);
            len = 0;
            line[0] = '\0';
        }
    }
}

void WriteMemory(ILogWriter* w, uintptr_t start, size_t size) {
    for (size_t off = 0; off < size; off += 16) {
        const uintptr_t at = start + off;
        uint8_t bytes[16];
        const size_t n = size - off < 16 ? size - off : 16;
        // Readability is tested row by row, so a range that runs off a mapped page still shows its
        // readable rows.
        if (!platform::crash::ReadMemory(at, bytes, n)) {
            w->Printf("%016llX: <can't read from this address>", static_cast<unsigned long long>(at));
            continue;
        }
        char line[128];
        size_t len = FormatText(line, sizeof(line), "%016llX: ", static_cast<unsigned long long>(at));
        for (size_t g = 0; g < 4; ++g) {
            for (size_t b = 0; b < 4; ++b) {
                const size_t i = g * 4 + b;
                if (i < n) {
                    len += FormatText(line + len, sizeof(line) - len, b == 3 ? "%02X  " : "%02X ", bytes[i]);
                } else {
                    // Blanks as wide as the missing bytes keep the character column aligned in a
                    // short last row.
                    len += FormatText(line + len, sizeof(line) - len, b == 3 ? "    " : "   ");
                }
            }
        }
        for (size_t i = 0; i < n; ++i) {
            const char c = static_cast<char>(bytes[i]);
            // Written without a bounds check because the row has a fixed size: 18 characters of
            // address, 52 of hex and up to 16 here make 86 of the 128.
            line[len++] = (bytes[i] >= 0x20 && bytes[i] < 0x7F) ? c : '.';
        }
        line[len] = '\0';
        w->Printf("%s", line);
    }
}

// Follows the frame-pointer chain while it stays readable, aligned and ascending.
void WriteManualStack(ILogWriter* w, uintptr_t ip, uintptr_t fp) {
    w->Printf("Address  Frame    Logical addr  Module");
    for (int i = 0; i < 100 && ip != 0; ++i) {
        ModuleName m;
        LookupModule(ip, &m);
        w->Printf("%016llX %016llX %04X:%016llX %s", static_cast<unsigned long long>(ip),
                  static_cast<unsigned long long>(fp), m.section, static_cast<unsigned long long>(m.offset),
                  m.path);
        uintptr_t link[2];
        // link[0] is the caller's saved frame pointer and link[1] the return address, as the usual
        // x86-64 prologue leaves them. The row for ip is already written, so a bad frame pointer
        // loses the callers but not the current position.
        if (fp == 0 || (fp & 7) != 0 || !platform::crash::ReadMemory(fp, link, sizeof(link))) break;
        // A caller's frame lies higher on the stack, so demanding a strictly larger value also
        // stops a chain that points back to itself.
        if (link[0] <= fp) break;
        fp = link[0];
        ip = link[1];
    }
}

void WriteDbgHelpStack(ILogWriter* w, bool withParams) {
    size_t total = 0;
    const size_t n = CaptureAllThreads(g_sectionThreads, 128, &total);
    // The second number can be the larger one when the process has more threads than the array
    // holds.
    w->Printf("Showing %d/%d threads...", static_cast<int>(n), static_cast<int>(total));
    const uint32_t self = static_cast<uint32_t>(platform::crash::CurrentThreadId());
    for (size_t t = 0; t < n; ++t) {
        const CapturedThreadState& s = g_sectionThreads[t];
        if (s.threadId == self) {
            w->Printf("--- Thread ID: %d [Current Thread] ---", static_cast<int>(s.threadId));
        } else {
            w->Printf("--- Thread ID: %d ---", static_cast<int>(s.threadId));
        }
        // The failure line stands in for the frames, so the loop goes on to the next thread.
        if (WriteCaptureFailure(w, s)) continue;
        for (uint32_t i = 0; i < s.frameCount && i < 100; ++i) {
            const CapturedFrame& f = s.frames[i];
            ModuleName m;
            LookupModule(LookupAddress(f), &m);
            const char* name = nullptr;
            uint64_t start = 0;
            if (!platform::unwind::LookupSymbol(LookupAddress(f), &name, &start)) {
                name = "<unknown symbol>";
                // Makes the printed offset 0 when no symbol is known. Otherwise the offset is
                // counted from pc and not from the lookup address: start 0x401000 and pc 0x401050
                // print as +80.
                start = f.pc;
            }
            char line[kMaxReportLine];
            size_t len =
                FormatText(line, sizeof(line), "%016llX %-12s %s+%d", static_cast<unsigned long long>(f.pc),
                           m.name, name, static_cast<int>(f.pc - start));
            if (withParams) {
                FormatText(line + len, sizeof(line) - len, "(0x%016llX,0x%016llX,0x%016llX,0x%016llX)",
                           static_cast<unsigned long long>(f.params[0]),
                           static_cast<unsigned long long>(f.params[1]),
                           static_cast<unsigned long long>(f.params[2]),
                           static_cast<unsigned long long>(f.params[3]));
            }
            w->Printf("%s", line);
        }
    }
}

// Copies the record, since EnumerateModules reuses its own for the next module, and ends the
// listing when the array is full.
bool CollectModule(const ModuleRecord& m, void* p) {
    auto* snap = static_cast<std::pair<ModuleRecord*, size_t>*>(p);
    if (snap->second >= 512) return false;
    snap->first[snap->second++] = m;
    return true;
}

void WriteModules(ILogWriter* w) {
    // Static because 512 records of 656 bytes, about 328 KiB, are too much for a small signal
    // stack.
    static ModuleRecord modules[512];
    std::pair<ModuleRecord*, size_t> snap{modules, 0};
    (void)EnumerateModules(CollectModule, &snap);
    // Insertion sort by base: no allocation, and module lists are short.
    for (size_t i = 1; i < snap.second; ++i) {
        ModuleRecord key = modules[i];
        size_t j = i;
        // The strict comparison keeps modules with equal bases in the order they were listed.
        while (j > 0 && modules[j - 1].base > key.base) {
            modules[j] = modules[j - 1];
            --j;
        }
        modules[j] = key;
    }
    char line[kMaxReportLine];
    for (size_t i = 0; i < snap.second; ++i) {
        FormatModuleLine(modules[i], line, sizeof(line));
        w->Printf("%s", line);
    }
}

// Fills out[0] with the calling thread and the rest with the others. callerCfa comes from the
// exported function, so that the frames of this helper and of that function are left out.
size_t CaptureAll(CapturedThreadState* out, size_t capacity, bool keepPaused, uintptr_t callerCfa,
                  size_t* total = nullptr) {
    if (total) *total = 0;
    if (!out || capacity == 0) return 0;
    CapturedThreadState& self = out[0];
    // Clears just the fields ahead of the register array. The large arrays keep old content, which
    // is why readers must stay within registerCount and frameCount.
    memset(&self, 0, offsetof(CapturedThreadState, registers));
    self.threadId = static_cast<uint32_t>(platform::crash::CurrentThreadId());
    platform::crash::CaptureCurrentContext(&self.context);
    self.hasContext = true;
    CaptureThreadState(self.context, &self);
    self.frameCount = static_cast<uint32_t>(WalkHere(self.frames, kMaxStateFrames, 0, callerCfa));
    if (total) *total = 1;
    if (capacity == 1) return 1;

    // One place is already taken by the calling thread, so a capacity of 128 asks for 127 others.
    const size_t want = capacity - 1 < 128 ? capacity - 1 : 128;
    size_t others = 0;
    const size_t n = platform::crash::CaptureThreads(g_slots, want, kAnswerMillis, &others);
    // Takes the larger number, so the total is never below the number of threads returned.
    if (total) *total = 1 + (others > n ? others : n);
    for (size_t i = 0; i < n; ++i) {
        const platform::crash::CapturedThread& slot = g_slots[i];
        CapturedThreadState& s = out[1 + i];
        memset(&s, 0, offsetof(CapturedThreadState, registers));
        s.threadId = static_cast<uint32_t>(slot.threadId);
        s.registerCount = 0;
        s.frameCount = 0;
        s.hasContext = slot.answered;
        // The entry stays in the list with its id and no context, which WriteCaptureFailure later
        // turns into a message.
        if (!slot.answered) continue;
        s.context = slot.context;
        CaptureThreadState(slot.context, &s);
        // The slots carry no frame addresses, so frame and params stay 0 here. The first address
        // is where the thread was interrupted, not a return address, hence exactFirst.
        s.frameCount = static_cast<uint32_t>(
            FramesFromIps(slot.frames, nullptr, slot.frameCount, s.frames, kMaxStateFrames, true));
    }
    // With keepPaused the other threads stay stopped until ReleaseCapturedThreads is called.
    if (!keepPaused) platform::crash::ReleaseThreads();
    return 1 + n;
}

}  // namespace

// Fills the position, the register list and the context; the thread id and the frames are left to
// the caller. The register count restarts at 0, so a state can be filled again.
void CaptureThreadState(const platform::crash::ThreadContext& c, CapturedThreadState* out) {
    out->ip = static_cast<uintptr_t>(c.rip);
    out->sp = static_cast<uintptr_t>(c.rsp);
    out->fp = static_cast<uintptr_t>(c.rbp);
    out->registerCount = 0;
    AddRegister(out, "RAX", kRegister64, c.rax);
    AddRegister(out, "RBX", kRegister64, c.rbx);
    AddRegister(out, "RCX", kRegister64, c.rcx);
    AddRegister(out, "RDX", kRegister64, c.rdx);
    AddRegister(out, "RSI", kRegister64, c.rsi);
    AddRegister(out, "RDI", kRegister64, c.rdi);
    AddRegister(out, "R8", kRegister64, c.r8);
    AddRegister(out, "R9", kRegister64, c.r9);
    AddRegister(out, "R10", kRegister64, c.r10);
    AddRegister(out, "R11", kRegister64, c.r11);
    AddRegister(out, "R12", kRegister64, c.r12);
    AddRegister(out, "R13", kRegister64, c.r13);
    AddRegister(out, "R14", kRegister64, c.r14);
    AddRegister(out, "R15", kRegister64, c.r15);
    AddRegister(out, "RBP", kRegister64, c.rbp);
    AddRegister(out, "RSP", kRegister64, c.rsp);
    AddRegister(out, "RIP", kRegister64, c.rip);
    AddRegister(out, "FLG", kRegister32, c.eflags & 0xFFFFFFFFu);
    AddRegister(out, "CS", kRegister16, c.cs);
    AddRegister(out, "FS", kRegister16, c.fs);
    AddRegister(out, "GS", kRegister16, c.gs);
    // CaptureAll passes the state's own context as c, so nothing above may write to out->context
    // before the registers have been read from it.
    out->context = c;
    out->hasContext = true;
}

// Tries its sources in order: frames already stored in the state, a walk from the fault in the
// interrupted signal frame, frames recorded where an exception was raised, and last a plain walk
// of the calling thread. It must not be inlined, because the frame address read below has to be
// its own.
__attribute__((noinline)) size_t CaptureThreadStack(CapturedFrame* out, const CapturedThreadState* state,
                                                    size_t capacity) {
    const uintptr_t cfa = VELTRANE_CURRENT_CFA();
    if (!out || capacity == 0) return 0;
    if (state && state->frameCount > 0) {
        const size_t n = state->frameCount < capacity ? state->frameCount : capacity;
        memcpy(out, state->frames, n * sizeof(CapturedFrame));
        return n;
    }
    const bool self = !state || state->threadId == static_cast<uint32_t>(platform::crash::CurrentThreadId());
    // This function can walk the calling thread only; another thread without stored frames yields
    // nothing.
    if (!self) return 0;
    if (state && state->hasContext && state->exceptionPointers && state->exceptionPointers->inSignalFrame) {
        // Starting at the fault's instruction leaves out the handler's frames, so no address
        // filter is needed. A rip of 0 cannot be walked and goes straight to the fallback.
        size_t n = state->context.rip != 0 ? WalkHere(out, capacity, state->context.rip, 0, true) : 0;
        if (n == 0) {
            // The unwinder cannot start at the fault (a jump to nowhere): the fault address, then the caller
            // whose return address sits at the stack pointer.
            CapturedFrame& f = out[n++];
            memset(&f, 0, sizeof(f));
            f.pc = state->context.rip;
            f.valid = true;
            f.exact = true;
            uint64_t ret = 0;
            // A call through a bad pointer has just pushed its return address, so the word at rsp
            // leads to the caller. It is accepted only if it lies in a loaded module, since after
            // another kind of fault it may be plain data.
            if (n < capacity && platform::crash::ReadMemory(state->context.rsp, &ret, sizeof(ret)) &&
                platform::unwind::ModuleBaseOf(ret) != 0) {
                CapturedFrame& caller = out[n++];
                memset(&caller, 0, sizeof(caller));
                caller.pc = static_cast<uintptr_t>(ret);
                caller.valid = true;
                f.returnAddress = caller.pc;
            }
        }
        return n;
    }
    if (state && state->exceptionPointers && state->exceptionPointers->frames) {
        const ExceptionPointers& p = *state->exceptionPointers;
        uint64_t ips[kMaxStateFrames];
        const size_t n = p.frameCount < kMaxStateFrames ? p.frameCount : kMaxStateFrames;
        for (size_t i = 0; i < n; ++i) ips[i] = p.frames[i];
        // Raise-time frames come without frame addresses, so params stay 0, and even the first
        // address is treated as a return address.
        return FramesFromIps(ips, nullptr, n, out, capacity);
    }
    return WalkHere(out, capacity, 0, cfa);
}

// Kept out of line so that the macro yields this function's frame and the list starts with its
// caller. The other threads run again by the time it returns.
__attribute__((noinline)) size_t CaptureAllThreads(CapturedThreadState* out, size_t capacity, size_t* total) {
    return CaptureAll(out, capacity, false, VELTRANE_CURRENT_CFA(), total);
}

// The caller must follow up with ReleaseCapturedThreads; until then a lock held by a paused thread
// is not given back, so waiting for one can hang.
__attribute__((noinline)) size_t CaptureAllThreadsPaused(CapturedThreadState* out, size_t capacity) {
    return CaptureAll(out, capacity, true, VELTRANE_CURRENT_CFA());
}

void ReleaseCapturedThreads() {
    platform::crash::ReleaseThreads();
}

// count is the room in out on entry and the number stored on return, at most 128 whatever the
// room.
__attribute__((noinline)) bool CaptureCallStack(uintptr_t* out, size_t* count, size_t skip) {
    const uintptr_t cfa = VELTRANE_CURRENT_CFA();
    if (!out || !count) return false;
    platform::unwind::Frame frames[256];
    const size_t n = platform::unwind::BacktraceFrames(frames, 256, 0, 0);
    size_t kept = 0;
    for (size_t i = 0; i < n && kept < *count && kept < 128; ++i) {
        if (frames[i].cfa < cfa) continue;
        if (IsCalibrationAddress(static_cast<uintptr_t>(frames[i].ip))) break;
        // Counted after the capture's own frame is gone: skip 0 starts with the direct caller,
        // skip 1 with the caller's caller.
        if (skip > 0) {
            --skip;
            continue;
        }
        out[kept++] = static_cast<uintptr_t>(frames[i].ip);
    }
    *count = kept;
    return true;
}

// Looks up the address exactly as given, without the step back used for frames, so a return
// address at the very end of a function may get the next function's name.
void DescribeAddress(char* out, size_t capacity, uintptr_t address) {
    if (!out || capacity == 0) return;
    ModuleName m;
    LookupModule(address, &m);
    const char* name = nullptr;
    uint64_t start = 0;
    if (!platform::unwind::LookupSymbol(address, &name, &start)) {
        FormatText(out, capacity, "%s %s", m.name, "<unknown symbol>");
        return;
    }
    char readable[1024];
    // Uses the raw symbol name when Demangle answers false.
    FormatText(out, capacity, "%s %s", m.name,
               platform::unwind::Demangle(name, readable, sizeof(readable)) ? readable : name);
}

void DescribeFrame(const CapturedFrame& frame, char* out, size_t capacity) {
    if (!out || capacity == 0) return;
    const char* name = nullptr;
    uint64_t start = 0;
    if (!platform::unwind::LookupSymbol(LookupAddress(frame), &name, &start)) {
        // Without a symbol the frame is written in the DBG-ADDR form, which keeps the address and
        // the module name.
        DescribeFrameAddress(frame, out, capacity);
        return;
    }
    ModuleName m;
    LookupModule(LookupAddress(frame), &m);
    FormatText(out, capacity, "%p %s %s+%llu", reinterpret_cast<void*>(frame.pc), m.name, name,
               static_cast<unsigned long long>(frame.pc - start));
}

void DescribeFrameAddress(const CapturedFrame& frame, char* out, size_t capacity) {
    if (!out || capacity == 0) return;
    ModuleName m;
    LookupModule(LookupAddress(frame), &m);
    FormatText(out, capacity, "DBG-ADDR<%p>(\"%s\")", reinterpret_cast<void*>(frame.pc), m.name);
}

// Learns the addresses at which walks stop. The main thread's start is learned only when this runs
// on the main thread, whose thread id equals the process id.
void CalibrateStackWalk() {
    // The C library's thread start, as every thread of the process reaches its start routine.
    g_calibration[3].store(static_cast<uintptr_t>(platform::unwind::ThreadStartReturnAddress()));
    g_calibration[4].store(static_cast<uintptr_t>(platform::unwind::StandardThreadEntryReturnAddress()));
    // The foundation's thread entry, as the thread module learned it when it started.
    Thread::Initialize();
    g_calibration[2].store(Thread::detail::EntryReturnAddress());
    // The main thread's start in the C library: the first frame past the last frame of the executable
    // that is followed only by C library frames and the executable's entry.
    if (platform::crash::CurrentThreadId() == platform::crash::ProcessId()) {
        platform::unwind::Frame frames[256];
        const size_t n = platform::unwind::BacktraceFrames(frames, 256, 0, 0);
        if (n >= 3) {
            const uint64_t exe = platform::unwind::ModuleBaseOf(frames[0].ip);
            // Searches from the outermost frame inwards. For frames exe, exe, libc, libc, exe it
            // steps over the last one, passes both libc frames, stops at index 1 and stores the
            // address of frame 2, the place in the C library that main returns to.
            size_t i = n - 1;
            if (platform::unwind::ModuleBaseOf(frames[i].ip) == exe) --i;  // the executable's entry
            const size_t lastLibc = i;
            while (i > 0 && platform::unwind::ModuleBaseOf(frames[i].ip) != exe) --i;
            // If the frames all belong to the executable, i never moves below lastLibc and the
            // slot stays unset.
            if (i < lastLibc && platform::unwind::ModuleBaseOf(frames[i].ip) == exe) {
                g_calibration[0].store(static_cast<uintptr_t>(frames[i + 1].ip));
            }
        }
    }
}

// Answers true when a message was written in place of the frames. The context is tested first,
// because a thread that never answered has no frames either and would get the wrong message.
bool WriteCaptureFailure(ILogWriter* w, const CapturedThreadState& state) {
    if (!w) return false;
    if (!state.hasContext) {
        // The thread did not answer the capture signal in time.
        w->Printf("**** Unable to retrieve thread context, error: %d",
                  static_cast<int>(platform::win32::kWaitTimeout));
        return true;
    }
    if (state.frameCount == 0) {
        w->Printf("**** StackWalk() returned FALSE, error: %d", 0);
        return true;
    }
    return false;
}

void SetModuleSnapshotSource(ModuleSnapshotSource source) {
    // Pairs with the acquire load in LookupModule, so data prepared before this call is visible to
    // a thread that sees the new source.
    g_moduleSource.store(source, std::memory_order_release);
}

bool IsCalibrationAddress(uintptr_t address) {
    // Slots not yet learned hold 0, so without this test a null pc would match one and end the
    // walk at its first frame.
    if (address == 0) return false;
    for (const auto& slot : g_calibration) {
        if (slot.load(std::memory_order_relaxed) == address) return true;
    }
    return false;
}

// Has nothing to load, as names come straight from platform::unwind::LookupSymbol; the three
// functions below are empty for the same reason.
bool LoadSymbolLibrary() {
    return true;
}
void UnloadSymbolLibrary() {}
void AcquireSymbols() {}
void ReleaseSymbols() {}

void WriteReportSections(ILogWriter* w, uint32_t mask, const CapturedThreadState* state) {
    if (!w) return;
    CapturedThreadState* here = nullptr;
    static CapturedThreadState current;
    if (!state) {
        // Without a state these sections would show the registers and code of this function, which
        // say nothing about a fault.
        mask &= ~(kSectionRegisters | kSectionCodeMemory);
        memset(&current, 0, offsetof(CapturedThreadState, registers));
        platform::crash::CaptureCurrentContext(&current.context);
        CaptureThreadState(current.context, &current);
        here = &current;
    }
    const CapturedThreadState& s = state ? *state : *here;
    Rule(w, '-', 78);
    if (mask & kSectionRegisters) {
        Title(w, "x86 Registers");
        WriteRegisters(w, s);
    }
    if (mask & kSectionStackManual) {
        Title(w, "Stack Trace (Manual)");
        // Every thread: the given state for its own thread, the captured position for the others.
        const size_t n = CaptureAllThreads(g_sectionThreads, 128);
        for (size_t t = 0; t < n; ++t) {
            // The fresh capture of the reporting thread points into the report code, so the given
            // state replaces it and the trace starts at the reported position.
            const CapturedThreadState& thread =
                g_sectionThreads[t].threadId == s.threadId ? s : g_sectionThreads[t];
            w->Printf("--- Thread ID: %d ---", static_cast<int>(thread.threadId));
            if (!thread.hasContext) {
                (void)WriteCaptureFailure(w, thread);
                continue;
            }
            WriteManualStack(w, thread.ip, thread.fp);
        }
    }
    if (mask & kSectionStackDbgHelp) {
        Title(w, "Stack Trace (Using DBGHELP.DLL)");
        // The parameter bit is no section of its own; it adds four words to each frame line here.
        WriteDbgHelpStack(w, (mask & kSectionStackParameters) != 0);
    }
    if (mask & kSectionModules) {
        Title(w, "Loaded Modules");
        WriteModules(w);
    }
    // Each memory bit is a section of its own.
    if (mask & kSectionCodeMemory) {
        Title(w, "Memory Dump");
        w->Printf("Code: %d bytes starting at (EIP = %016llX)", 16, static_cast<unsigned long long>(s.ip));
        WriteMemory(w, s.ip, 16);
    }
    if (mask & kSectionStackMemory) {
        Title(w, "Memory Dump");
        w->Printf("Stack: %d bytes starting at (ESP = %016llX)", 1024, static_cast<unsigned long long>(s.sp));
        // Reads upwards from the stack pointer, towards older frames: 1024 bytes make 64 rows.
        WriteMemory(w, s.sp, 1024);
    }
    Rule(w, '-', 78);
}

}  // namespace Veltrane::Debug
