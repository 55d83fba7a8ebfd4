// Stack walks, symbols, modules and memory maps on Linux: libgcc's unwinder, dladdr1, dl_iterate_phdr.
#include "platform/crash/Unwind.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <string.h>
#include <unistd.h>
#include <unwind.h>

#include <cstdlib>
#include <thread>

namespace platform::unwind {
namespace {

// Inspects the running process: the frames on a stack, the symbol or module holding an address,
// the mapped memory. Stack walks and module lists are callback driven: the unwinder calls OnFrame
// and the loader calls OnModule, with progress kept in a state struct on the stack of the function
// that began the walk. Walks and mappings fill arrays the caller supplies. Thread stack bounds sit
// in thread-local variables, so RecordThreadStack must run on a thread before ThreadStackBounds
// can answer there.
constexpr size_t kMaxSteps = 256;

struct WalkState {
    Frame* out;
    size_t capacity;
    size_t count;
    uint64_t startIp;
    bool started;
    size_t skip;
    size_t steps;
};

// Runs once per frame, innermost first. _URC_NO_REASON asks the unwinder for the next frame;
// _URC_END_OF_STACK ends the walk and leaves the frames stored so far valid.
_Unwind_Reason_Code OnFrame(_Unwind_Context* context, void* arg) {
    auto* state = static_cast<WalkState*>(arg);
    int beforeInsn = 0;
    const uint64_t ip = _Unwind_GetIPInfo(context, &beforeInsn);
    // Frames ahead of startIp are passed over without being stored. The frame that matches falls
    // through to the code below, so it is itself the first candidate for skip or storage.
    if (!state->started) {
        if (ip != state->startIp) return ++state->steps > kMaxSteps * 2 ? _URC_END_OF_STACK : _URC_NO_REASON;
        state->started = true;
    }
    if (state->steps++ >= kMaxSteps || state->count >= state->capacity) return _URC_END_OF_STACK;
    if (ip == 0) return _URC_END_OF_STACK;
    // Skipped frames use up steps but no room in out.
    if (state->skip > 0) {
        --state->skip;
        return _URC_NO_REASON;
    }
    state->out[state->count].ip = ip;
    state->out[state->count].cfa = _Unwind_GetCFA(context);
    ++state->count;
    return _URC_NO_REASON;
}

// Moves p past the digits it reads, so the caller can test the separator next. Only lowercase hex
// counts, the form the kernel prints in its maps file. For "1a-" it stores 0x1a, returns 2 and
// leaves p at the dash; a return of 0 means there was no number.
int ParseHex(const char*& p, const char* end, uint64_t* value) {
    uint64_t v = 0;
    int digits = 0;
    for (; p < end; ++p, ++digits) {
        const char c = *p;
        int d;
        if (c >= '0' && c <= '9') {
            d = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            d = c - 'a' + 10;
        } else {
            break;
        }
        v = (v << 4) | static_cast<uint64_t>(d);
    }
    *value = v;
    return digits;
}

struct ModuleWalk {
    ModuleCallback callback;
    void* user;
    size_t count;
    bool sawMain;
    bool stopped;
};

// Searches the module's note segments in mapped memory and keeps the first GNU build id. When none
// is found buildIdSize stays 0 and the buildId bytes are not set, so readers must check the size
// first.
void ReadBuildId(const dl_phdr_info* info, Module* module) {
    module->buildIdSize = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_NOTE) continue;
        const char* p = reinterpret_cast<const char*>(info->dlpi_addr + ph.p_vaddr);
        const char* end = p + ph.p_memsz;
        while (p + sizeof(ElfW(Nhdr)) <= end) {
            const auto* note = reinterpret_cast<const ElfW(Nhdr)*>(p);
            // Name and descriptor are each padded to 4 bytes, so a length of 5 takes up 8. The
            // step to the next note must use the padded sizes, while the copy uses the real
            // descriptor length.
            const size_t nameSize = (note->n_namesz + 3) & ~size_t{3};
            const size_t descSize = (note->n_descsz + 3) & ~size_t{3};
            const char* name = p + sizeof(ElfW(Nhdr));
            const char* desc = name + nameSize;
            // A note that claims to run past its segment ends the scan of that segment; the next
            // one is still tried.
            if (desc + descSize > end) break;
            // The compared 4 bytes include the name's terminating zero.
            if (note->n_type == NT_GNU_BUILD_ID && note->n_namesz == 4 && memcmp(name, "GNU", 4) == 0) {
                const size_t n =
                    note->n_descsz < sizeof(module->buildId) ? note->n_descsz : sizeof(module->buildId);
                memcpy(module->buildId, desc, n);
                module->buildIdSize = static_cast<uint32_t>(n);
                return;
            }
            p = desc + descSize;
        }
    }
}

// Builds one Module on the stack and hands it over by reference, so a callback that wants to keep
// it must copy it. A nonzero return makes dl_iterate_phdr stop.
int OnModule(dl_phdr_info* info, size_t, void* arg) {
    auto* walk = static_cast<ModuleWalk*>(arg);
    if (walk->stopped) return 1;
    Module m;
    uint64_t low = ~0ull;
    uint64_t high = 0;
    m.segmentCount = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        const uint64_t start = info->dlpi_addr + ph.p_vaddr;
        const uint64_t end = start + ph.p_memsz;
        if (start < low) low = start;
        if (end > high) high = end;
        // Segments beyond kMaxSegments are not listed, but they still widen low and high, so base
        // and size cover the whole module.
        if (m.segmentCount < kMaxSegments) {
            m.segmentStart[m.segmentCount] = start;
            m.segmentSize[m.segmentCount] = ph.p_memsz;
            ++m.segmentCount;
        }
    }
    // Without a loadable segment there is no address range to report; the module is left out of
    // the count and the iteration goes on.
    if (high == 0) return 0;
    // Rounds down to a 4 KiB boundary: 0x401234 becomes 0x401000. The size is measured from the
    // rounded base, so base + size is still the end of the highest segment.
    m.base = low & ~uint64_t{0xFFF};
    m.size = high - m.base;
    // The loader gives the executable an empty name, so its path is read from /proc instead.
    // sawMain limits this to the first unnamed entry; a later one keeps an empty path.
    const bool isMain = !walk->sawMain && (!info->dlpi_name || info->dlpi_name[0] == '\0');
    if (isMain) {
        walk->sawMain = true;
        if (!ExecutablePath(m.path, sizeof(m.path))) m.path[0] = '\0';
    } else {
        const char* name = info->dlpi_name ? info->dlpi_name : "";
        const size_t n = strnlen(name, sizeof(m.path) - 1);
        memcpy(m.path, name, n);
        m.path[n] = '\0';
    }
    ReadBuildId(info, &m);
    // Counted before the callback answers, so the module on which it asks to stop is included.
    ++walk->count;
    if (!walk->callback(m, walk->user)) walk->stopped = true;
    return walk->stopped ? 1 : 0;
}

thread_local uint64_t t_stackLow = 0;
thread_local uint64_t t_stackHigh = 0;

}  // namespace

// Must stay out of line: the skip arithmetic relies on this function having a frame of its own.
__attribute__((noinline)) size_t BacktraceFrames(Frame* out, size_t capacity, uint64_t startIp, size_t skip) {
    if (!out || capacity == 0) return 0;
    // Walking from here, this function's own frame comes first.
    WalkState state{out, capacity, 0, startIp, startIp == 0, startIp == 0 ? skip + 1 : skip, 0};
    _Unwind_Backtrace(OnFrame, &state);
    return state.count;
}

__attribute__((noinline)) size_t Backtrace(uint64_t* out, size_t capacity, uint64_t startIp, size_t skip) {
    if (!out || capacity == 0) return 0;
    // A fixed array on the stack avoids allocation, and its size is why larger capacities are cut
    // to kMaxSteps.
    Frame frames[kMaxSteps];
    const size_t cap = capacity < kMaxSteps ? capacity : kMaxSteps;
    // Without startIp, one more frame is skipped for this function. A skip of 0 becomes 1 here and
    // 2 in BacktraceFrames, so the first address stored is in the caller of Backtrace.
    const size_t n = BacktraceFrames(frames, cap, startIp, startIp == 0 ? skip + 1 : skip);
    for (size_t i = 0; i < n; ++i) out[i] = frames[i].ip;
    return n;
}

bool LookupSymbol(uint64_t address, const char** name, uint64_t* start) {
    Dl_info info{};
    void* symEntry = nullptr;
    if (dladdr1(reinterpret_cast<void*>(address), &info, &symEntry, RTLD_DL_SYMENT) == 0) {
        return false;
    }
    // dladdr1 also succeeds when the address is in a module but matches no symbol; these fields
    // are then null.
    if (!info.dli_sname || !info.dli_saddr) return false;
    const auto* sym = static_cast<const ElfW(Sym)*>(symEntry);
    const uint64_t symStart = reinterpret_cast<uint64_t>(info.dli_saddr);
    // dladdr answers the nearest symbol below; an address past its end is in a function it does not know.
    if (sym && sym->st_size != 0 && address >= symStart + sym->st_size) return false;
    *name = info.dli_sname;
    *start = symStart;
    return true;
}

size_t ListModules(ModuleCallback callback, void* user) {
    if (!callback) return 0;
    ModuleWalk walk{callback, user, 0, false, false};
    dl_iterate_phdr(OnModule, &walk);
    return walk.count;
}

// Reads the file in pieces through a fixed buffer, without allocating. Each pass tops up the
// buffer, parses one complete line and moves the rest to the front, so a line split between two
// reads is joined before parsing.
size_t ReadMappings(Mapping* out, size_t capacity) {
    const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buffer[4096];
    size_t have = 0;
    size_t count = 0;
    bool eof = false;
    while (count < capacity) {
        if (!eof && have < sizeof(buffer)) {
            const ssize_t n = read(fd, buffer + have, sizeof(buffer) - have);
            if (n <= 0) {
                eof = true;
            } else {
                have += static_cast<size_t>(n);
            }
        }
        char* nl = static_cast<char*>(memchr(buffer, '\n', have));
        if (!nl) {
            // With no newline in the buffer, more input can help only if there is some left and
            // room to hold it. A line that fills the whole buffer therefore ends the listing.
            if (eof || have == sizeof(buffer)) break;
            continue;
        }
        const char* p = buffer;
        const char* end = nl;
        uint64_t start = 0;
        uint64_t stop = 0;
        if (ParseHex(p, end, &start) > 0 && p < end && *p == '-') {
            ++p;
            // Here p is at the space before the permissions. In "1000-2000 r-xp" p[1] is 'r' and
            // p[2] is '-', giving readable but not writable.
            if (ParseHex(p, end, &stop) > 0 && p + 3 < end && *p == ' ') {
                out[count].start = start;
                out[count].end = stop;
                out[count].readable = p[1] == 'r';
                out[count].writable = p[2] == 'w';
                ++count;
            }
        }
        // The line is consumed whether or not it parsed, otherwise a malformed one would be met
        // again forever.
        const size_t used = static_cast<size_t>(nl + 1 - buffer);
        memmove(buffer, nl + 1, have - used);
        have -= used;
    }
    close(fd);
    return count;
}

uint64_t ModuleBaseOf(uint64_t address) {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(address), &info) == 0) return 0;
    return reinterpret_cast<uint64_t>(info.dli_fbase);
}

namespace {
__attribute__((noinline)) void* RecordReturnAddress(void* out) {
    *static_cast<uint64_t*>(out) = reinterpret_cast<uint64_t>(__builtin_return_address(0));
    asm volatile("" ::: "memory");  // keeps this a real call, not a tail call
    return nullptr;
}
}  // namespace

// Starts a short-lived thread whose start routine is called directly by the C library, so that
// routine's return address is the wanted one. The join must come before the read of address, which
// the thread writes.
uint64_t ThreadStartReturnAddress() {
    uint64_t address = 0;
    pthread_t thread;
    if (pthread_create(&thread, nullptr, RecordReturnAddress, &address) != 0) return 0;
    pthread_join(thread, nullptr);
    return address;
}

uint64_t StandardThreadEntryReturnAddress() {
    const uint64_t start = ThreadStartReturnAddress();
    if (start == 0) return 0;
    uint64_t address = 0;
    // The frame just below the C library's thread start.
    std::thread([start, &address] {
        Frame frames[64];
        const size_t n = BacktraceFrames(frames, 64, 0, 0);
        // Frames run from the innermost outwards, so the entry before the match is the function
        // that the C library's thread start called. Beginning at 1 keeps i - 1 in range.
        for (size_t i = 1; i < n; ++i) {
            if (frames[i].ip == start) {
                address = frames[i - 1].ip;
                break;
            }
        }
    }).join();
    return address;
}

bool Demangle(const char* name, char* out, size_t capacity) {
    if (!name || !out || capacity == 0) return false;
    int status = 0;
    char* readable = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    const bool ok = status == 0 && readable != nullptr;
    if (ok) {
        strncpy(out, readable, capacity - 1);
        // strncpy adds no terminator when it cuts a long name, so the last byte is set here.
        out[capacity - 1] = '\0';
    }
    free(readable);
    return ok;
}

bool ExecutablePath(char* out, size_t capacity) {
    if (!out || capacity == 0) return false;
    const ssize_t n = readlink("/proc/self/exe", out, capacity - 1);
    if (n <= 0) {
        out[0] = '\0';
        return false;
    }
    // readlink writes no terminator; the byte held back from its capacity leaves room for this
    // one.
    out[n] = '\0';
    return true;
}

void RecordThreadStack() {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
    void* addr = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&attr, &addr, &size) == 0) {
        // pthread_attr_getstack gives the lowest address, so the high bound is one past the end:
        // 0x10000 with size 0x8000 gives 0x18000.
        t_stackLow = reinterpret_cast<uint64_t>(addr);
        t_stackHigh = t_stackLow + size;
    }
    pthread_attr_destroy(&attr);
}

bool ThreadStackBounds(uint64_t* low, uint64_t* high) {
    // A high bound of 0 marks a thread that has recorded nothing.
    if (t_stackHigh == 0) return false;
    *low = t_stackLow;
    *high = t_stackHigh;
    return true;
}

}  // namespace platform::unwind
