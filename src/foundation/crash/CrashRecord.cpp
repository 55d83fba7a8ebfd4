// The crash being reported: the installed configuration, exception names, and the threads and modules
// every writer of one report shares.
#include "foundation/crash/CrashRecord.h"

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>

#include "foundation/crash/CrashText.h"

namespace Veltrane::Debug {

const char* const kErrorReporterNames[2] = {"VeltraneError.exe", "VeltraneError"};

namespace {

constexpr size_t kMaxReportThreads = 100;
constexpr size_t kMaxReportModules = 256;

ReportConfig g_config;
std::atomic<bool> g_reporting{false};

// Reporter paths given after the installation; the newest is published, none is freed.
std::mutex g_reporterPathsLock;
std::deque<std::unique_ptr<char[]>> g_reporterPaths;
std::atomic<const char*> g_reporterPath{nullptr};

// Static tables, so a capture during a crash needs neither heap nor a large stack for them. The
// returned pointers stay valid until the process ends.
CapturedThreadState g_crashThreads[kMaxReportThreads];
size_t g_crashThreadCount = 0;
bool g_crashThreadsCaptured = false;
ModuleRecord g_crashModules[kMaxReportModules];
size_t g_crashModuleCount = 0;

struct CodeName {
    uint32_t code;
    const char* name;
};
constexpr CodeName kExceptionNames[] = {
    {0x80000001, "GUARD_PAGE"},
    {0x80000002, "DATATYPE_MISALIGNMENT"},
    {0x80000003, "BREAKPOINT"},
    {0x80000004, "SINGLE_STEP"},
    {0xC0000005, "ACCESS_VIOLATION"},
    {0xC0000006, "IN_PAGE_ERROR"},
    {0xC0000008, "INVALID_HANDLE"},
    {0xC000001D, "ILLEGAL_INSTRUCTION"},
    {0xC0000025, "NONCONTINUABLE_EXCEPTION"},
    {0xC0000026, "INVALID_DISPOSITION"},
    {0xC000008C, "ARRAY_BOUNDS_EXCEEDED"},
    {0xC000008D, "FLT_DENORMAL_OPERAND"},
    {0xC000008E, "FLT_DIVIDE_BY_ZERO"},
    {0xC000008F, "FLT_INEXACT_RESULT"},
    {0xC0000090, "FLT_INVALID_OPERATION"},
    {0xC0000091, "FLT_OVERFLOW"},
    {0xC0000092, "FLT_STACK_CHECK"},
    {0xC0000093, "FLT_UNDERFLOW"},
    {0xC0000094, "INT_DIVIDE_BY_ZERO"},
    {0xC0000095, "INT_OVERFLOW"},
    {0xC0000096, "PRIV_INSTRUCTION"},
    {0xC00000FD, "STACK_OVERFLOW"},
};

// TryCall passes a single untyped argument, so the count travels back through this struct.
struct CaptureCall {
    size_t count;
};

void CaptureOthers(void* arg) {
    static_cast<CaptureCall*>(arg)->count = CaptureAllThreadsPaused(g_crashThreads, kMaxReportThreads);
}

// Module lookups of stack walks use the report's snapshot while one is being written.
const bool g_moduleSourceSet = (SetModuleSnapshotSource(&CrashModules), true);

}  // namespace

// Looks in the table first, then asks the system. The system's text is copied into one static
// buffer, so the next such lookup overwrites it.
const char* ExceptionName(uint32_t code) {
    for (const CodeName& entry : kExceptionNames) {
        if (entry.code == code) return entry.name;
    }
    static char systemText[41];
    if (const char* text = platform::crash::SystemMessageForCode(code)) {
        CopyText(systemText, sizeof(systemText), text);
        return systemText;
    }
    return "unknown exception";
}

ReportConfig* InstalledReportConfig() {
    return &g_config;
}

const ReportConfig& CrashConfig() {
    return g_config;
}

// A null path withdraws the replacement, and CurrentReporterPath falls back to the configuration.
// The old buffers stay in the deque, since a crashing thread may still be reading one.
void ReplaceReporterPath(const char* path) {
    std::lock_guard<std::mutex> guard(g_reporterPathsLock);
    if (path == nullptr) {
        g_reporterPath.store(nullptr, std::memory_order_release);
        return;
    }
    auto copy = std::make_unique<char[]>(sizeof(g_config.reporterPath));
    CopyText(copy.get(), sizeof(g_config.reporterPath), path);
    // The release store makes the copied characters visible to whoever loads the pointer with
    // acquire.
    g_reporterPath.store(copy.get(), std::memory_order_release);
    g_reporterPaths.push_back(std::move(copy));
}

// Takes no lock, so the crash path cannot block on a thread that stopped inside
// ReplaceReporterPath.
const char* CurrentReporterPath() {
    const char* path = g_reporterPath.load(std::memory_order_acquire);
    return path != nullptr ? path : g_config.reporterPath;
}

void FormatReportTitle(char* out, size_t capacity) {
    FormatText(out, capacity, "%s: %s (build %d)", g_config.projectName, g_config.secondTitle,
               g_config.buildNumber);
}

// The first call captures and fills the table; later calls return the same table and do not look
// at their record.
const CapturedThreadState* CrashThreads(const ErrorRecord& record, size_t* count) {
    if (!g_crashThreadsCaptured) {
        // Set before the capture, so a call after a failed or interrupted one does not start
        // another.
        g_crashThreadsCaptured = true;
        CaptureCall call{0};
        if (!platform::crash::TryCall(CaptureOthers, &call)) call.count = 0;
        // A failed capture gives 0, which becomes 1 because slot 0 is filled next in any case.
        g_crashThreadCount = call.count == 0 ? 1 : call.count;
        // The crashing thread's state comes from the fault itself and replaces whatever the
        // capture left in slot 0.
        g_crashThreads[0] = record.state;
    }
    if (count) *count = g_crashThreadCount;
    return g_crashThreads;
}

// Outside a report the count is 0, which tells the caller there is no snapshot to use. An empty
// snapshot is not remembered as taken, so the next call during a report tries again.
const ModuleRecord* CrashModules(size_t* count) {
    // Only a report in progress has a snapshot; it is taken on the first call.
    const bool reporting = g_reporting.load();
    if (reporting && g_crashModuleCount == 0)
        g_crashModuleCount = SnapshotModules(g_crashModules, kMaxReportModules);
    if (count) *count = reporting ? g_crashModuleCount : 0;
    return g_crashModules;
}

// The flag is not cleared again, so the snapshot serves for the rest of the process.
void detail::BeginCrashCapture() {
    g_reporting.store(true);
}

}  // namespace Veltrane::Debug
