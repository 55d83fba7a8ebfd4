// The crash dump: the record's fault, every captured thread with its stack, the modules with their build
// ids, the memory the crashing stack points at, and the report title as a user stream.
#include "foundation/crash/Minidump.h"

#include <atomic>
#include <cstring>

#include "foundation/crash/CrashRecord.h"
#include "foundation/crash/CrashReport.h"
#include "foundation/crash/ModuleList.h"
#include "platform/crash/Minidump.h"
#include "platform/crash/Signals.h"

namespace Veltrane::Debug {
namespace {

// Gathers the content of a crash dump into static tables and writes it out as one file. Threads
// come first, then modules, then memory ranges, because the search for referenced memory leaves
// out addresses that InStacks finds in the finished thread table. The tables and the path are
// shared without a lock; g_dumpCount lets one caller in and turns a concurrent one away. The file
// is created once the tables are filled, and the path buffer is filled by that step.
constexpr uint64_t kStackLimit = 256 * 1024;
constexpr uint64_t kCodeBytes = 256;
constexpr uint64_t kReferencedBytes = 256;
constexpr size_t kMaxReferenced = 256;
// Counted in words of 8 bytes, so the search covers at most the first 32 KiB of the crashing
// thread's captured stack.
constexpr size_t kScannedStackWords = 4096;

char g_dumpPath[260];
std::atomic<int> g_dumpCount{0};

platform::minidump::Thread g_threads[platform::minidump::kMaxThreads];
platform::minidump::Module g_modules[platform::minidump::kMaxModules];
// One more than the referenced ranges, for the code around the fault that goes in first.
platform::minidump::MemoryRange g_memory[kMaxReferenced + 1];

bool InStacks(uint64_t address, size_t threads) {
    for (size_t i = 0; i < threads; ++i) {
        if (address >= g_threads[i].stackStart &&
            address - g_threads[i].stackStart < g_threads[i].stackSize) {
            return true;
        }
    }
    return false;
}

// Overlap test for half-open ranges, so two ranges that merely touch do not count as overlapping.
bool InRanges(uint64_t start, uint64_t size, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (start < g_memory[i].start + g_memory[i].size && g_memory[i].start < start + size) return true;
    }
    return false;
}

}  // namespace

const char* CrashDumpPath() {
    return g_dumpPath;
}

void WriteCrashDump(ErrorRecord* record) {
    const ExceptionPointers* pointers = record->state.exceptionPointers;
    if (!pointers || !pointers->context) return;
    // The caller that sees 0 goes on; another takes its own count back and leaves. Each later way
    // out must lower the count too, or no further dump could be written.
    if (g_dumpCount.fetch_add(1) != 0) {
        g_dumpCount.fetch_sub(1);
        return;
    }

    size_t threadCount = 0;
    const CapturedThreadState* threads = CrashThreads(*record, &threadCount);
    size_t nt = 0;
    for (size_t i = 0; i < threadCount && nt < platform::minidump::kMaxThreads; ++i) {
        // Index 0 is taken from the record itself, and the exception and the stack search below
        // rely on entry 0 being the crashing thread.
        const CapturedThreadState& s = i == 0 ? record->state : threads[i];
        platform::minidump::Thread& t = g_threads[nt++];
        t.threadId = s.threadId;
        t.context = s.hasContext ? &s.context : nullptr;
        // A thread without a usable stack keeps size 0, which InStacks never matches and the stack
        // search tests for.
        t.stackStart = 0;
        t.stackSize = 0;
        if (s.hasContext) {
            uint64_t start = 0;
            uint64_t size = 0;
            if (platform::minidump::StackRegion(s.context.rsp, kStackLimit, &start, &size)) {
                t.stackStart = start;
                t.stackSize = size;
            }
        }
    }

    size_t moduleCount = 0;
    const ModuleRecord* modules = CrashModules(&moduleCount);
    size_t nm = 0;
    for (size_t i = 0; i < moduleCount && nm < platform::minidump::kMaxModules; ++i) {
        const ModuleRecord& m = modules[i];
        platform::minidump::Module& d = g_modules[nm++];
        d.base = m.base;
        d.size = m.size;
        d.timeStamp = m.timeStamp;
        d.path = m.imagePath;
        d.hasCodeView = m.buildIdSize > 0;
        memcpy(d.guid, m.guid, sizeof(d.guid));
        d.age = m.age;
        d.debugPath = m.debugPath;
    }

    // The code around the fault, then what the crashing stack points at.
    size_t nr = 0;
    const uint64_t ip = pointers->context->rip;
    // Keeps the subtraction from wrapping: after a jump to address 0 there is no code range.
    if (ip > kCodeBytes / 2) {
        g_memory[nr++] = {ip - kCodeBytes / 2, kCodeBytes};
    }
    if (nt > 0 && g_threads[0].stackSize > 0) {
        const uint64_t words =
            g_threads[0].stackSize / 8 < kScannedStackWords ? g_threads[0].stackSize / 8 : kScannedStackWords;
        for (uint64_t w = 0; w < words && nr < kMaxReferenced + 1; ++w) {
            uint64_t value = 0;
            if (!platform::crash::ReadMemory(g_threads[0].stackStart + w * 8, &value, sizeof(value))) break;
            // Small values are taken as plain numbers, which also keeps the subtraction below from
            // wrapping. Stacks are already in the dump.
            if (value < 0x10000 || InStacks(value, nt)) continue;
            // Centres the block on the value and aligns it down to 16: 0x12345678 gives 0x123455F0
            // to 0x123456F0.
            const uint64_t start = (value - kReferencedBytes / 2) & ~uint64_t{15};
            if (InRanges(start, kReferencedBytes, nr)) continue;
            uint8_t probe[kReferencedBytes];
            // A trial read: the bytes are dropped, and a block that is not readable as a whole is
            // left out.
            if (!platform::crash::ReadMemory(start, probe, sizeof(probe))) continue;
            g_memory[nr++] = {start, kReferencedBytes};
        }
    }

    char title[200];
    FormatReportTitle(title, sizeof(title));
    const platform::minidump::UserStream titleStream{kTitleStreamType, title,
                                                     static_cast<uint32_t>(strlen(title) + 1)};
    const ExceptionRecord& er = *pointers->record;
    uint64_t parameters[15];
    for (uint32_t i = 0; i < er.parameterCount && i < 15; ++i) parameters[i] = er.parameters[i];
    const platform::minidump::Exception exception{record->state.threadId, er.code,    er.address,
                                                  er.parameterCount,      parameters, pointers->context};

    platform::minidump::Contents contents{};
    contents.threads = g_threads;
    contents.threadCount = nt;
    contents.modules = g_modules;
    contents.moduleCount = nm;
    contents.exception = &exception;
    contents.userStreams = &titleStream;
    contents.userStreamCount = 1;
    contents.memory = g_memory;
    contents.memoryCount = nr;
    contents.flags = kCrashDumpType;
    contents.timeStamp = static_cast<uint32_t>(platform::crash::WallClockMillis() / 1000);

    const int fd = CreateReportFile(*record, "dmp", g_dumpPath, sizeof(g_dumpPath));
    if (fd < 0) {
        g_dumpCount.fetch_sub(1);
        return;
    }
    if (!platform::minidump::Write(fd, contents)) {
        // A partial dump is still worth keeping for the reporter; the path stays.
    }
    platform::crash::CloseFile(fd);
    g_dumpCount.fetch_sub(1);
}

}  // namespace Veltrane::Debug
