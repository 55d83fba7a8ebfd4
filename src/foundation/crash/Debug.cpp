// The crash handler: fault filter, fatal-error report, writer table and the error-reporter launch.
#include "foundation/crash/Debug.h"

#include <atomic>
#include <cstring>
#include <exception>
#include <typeinfo>

#include <cxxabi.h>

#include "foundation/crash/CrashRecord.h"
#include "foundation/crash/CrashReport.h"
#include "foundation/crash/CrashText.h"
#include "foundation/crash/Minidump.h"
#include "foundation/crash/ModuleList.h"
#include "foundation/module/Using.h"
#include "foundation/util/ScopedIncrement.h"
#include "platform/crash/Minidump.h"
#include "platform/crash/Signals.h"
#include "platform/crash/Unwind.h"

namespace Veltrane::Debug {

namespace {

// A report that takes longer than this has hung (a lock held by a paused thread); the process ends.
constexpr unsigned kReportTimeLimitSeconds = 60;

struct WriterEntry {
    ReportWriter writer;
    ReportFilter filter;
};
WriterEntry g_writers[kMaxReportWriters];
std::atomic<size_t> g_writerCount{0};

std::atomic<bool> g_installed{false};
bool g_writersRegistered = false;

// The one error record; whoever swaps the pointer out owns it.
ErrorRecord g_record;
std::atomic<ErrorRecord*> g_freeRecord{&g_record};
// Counts the callers of ReportFatalError; only the first one writes.
int32_t g_reportCounter = 0;

// Per thread: inside the filter, and the texts of the fault being reported (for exception-failed.txt).
thread_local bool t_inFilter = false;
thread_local const char* t_exceptionText = nullptr;
thread_local const char* t_detailText = nullptr;

bool AlwaysWrite(ErrorRecord*) {
    return true;
}

// Starts the reporter with what there is to report: the text report, then "-attachment" and the dump when
// one was written (the dump alone when the text report could not be made).
void LaunchErrorReporter(ErrorRecord*) {
    const char* reporter = CurrentReporterPath();
    const char* report = TextReportPath();
    const char* dump = CrashDumpPath();
    if (!reporter[0] || (!report[0] && !dump[0])) return;
    // The reporter is checked again here: its folder may have changed hands since it was found.
    if (!platform::crash::IsTrustedProgram(reporter)) return;
    const char* argv[5] = {reporter, nullptr, nullptr, nullptr, nullptr};
    size_t n = 1;
    if (report[0]) argv[n++] = report;
    if (dump[0]) {
        argv[n++] = "-attachment";
        argv[n++] = dump;
    }
    (void)platform::crash::SpawnDetached(reporter, argv);
}

void FolderWithoutSeparator(const char* folder, char* out, size_t capacity) {
    CopyText(out, capacity, folder[0] ? folder : ".");
    size_t n = strlen(out);
    while (n > 1 && out[n - 1] == '/') out[--n] = '\0';
}

// A fault inside the filter: leave what is known of the original fault and let the system end us.
void WriteHandlerFailed() {
    // The report folder when one was chosen, else the executable's folder when nobody else controls it.
    char path[300];
    int fd = CreateUniqueFile(g_record.reportFolder, kHandlerFailedStem, ".txt", path, sizeof(path));
    if (fd < 0) {
        char folder[260];
        FolderWithoutSeparator(Environment().exeFolder, folder, sizeof(folder));
        if (platform::crash::IsPrivateFolder(folder)) {
            fd = CreateUniqueFile(folder, kHandlerFailedStem, ".txt", path, sizeof(path));
        }
    }
    if (fd < 0) return;
    const char* parts[] = {"Exception handler died\r\n", "Original exception:\r\n",
                           t_exceptionText ? t_exceptionText : "", "\r\n", t_detailText ? t_detailText : ""};
    for (const char* part : parts) (void)platform::crash::WriteAll(fd, part, strlen(part));
    platform::crash::CloseFile(fd);
}

void WalkFaultStack(void* arg) {
    auto* state = static_cast<CapturedThreadState*>(arg);
    state->frameCount = static_cast<uint32_t>(CaptureThreadStack(state->frames, state, kMaxStateFrames));
}

void OnFault(const platform::crash::FaultInfo& fault) {
    ExceptionRecord record{};
    record.code = fault.code;
    record.address = static_cast<uintptr_t>(fault.address);
    record.parameterCount = fault.parameterCount < 15 ? fault.parameterCount : 15;
    for (uint32_t i = 0; i < record.parameterCount; ++i) record.parameters[i] = fault.parameters[i];
    ExceptionPointers pointers{&record, fault.context, fault.inSignalFrame, nullptr, 0};
    TopLevelExceptionFilter(&pointers);
}

// std::terminate: an uncaught C++ exception (or a plain terminate) reported as a fault of this thread.
__attribute__((noinline)) void OnTerminate() {
    static thread_local bool inTerminate = false;
    if (inTerminate) platform::crash::RaiseDefault(0);
    inTerminate = true;

    uintptr_t frames[kMaxStateFrames];
    size_t frameCount = kMaxStateFrames;
    (void)CaptureCallStack(frames, &frameCount, 0);

    char detail[512];
    detail[0] = '\0';
    ExceptionRecord record{};
    record.code = platform::crash::kCodeFatalAppExit;
    if (std::exception_ptr current = std::current_exception()) {
        record.code = platform::crash::kCodeCppException;
        const std::type_info* type = abi::__cxa_current_exception_type();
        char typeName[256];
        const char* shownType = type == nullptr ? "unknown"
                                : platform::unwind::Demangle(type->name(), typeName, sizeof(typeName))
                                    ? typeName
                                    : type->name();
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            FormatText(detail, sizeof(detail), "Uncaught C++ exception of type \"%s\": %s", shownType,
                       e.what());
        } catch (...) {
            FormatText(detail, sizeof(detail), "Uncaught C++ exception of type \"%s\"", shownType);
        }
    }
    platform::crash::ThreadContext context;
    platform::crash::CaptureCurrentContext(&context);
    record.address = static_cast<uintptr_t>(context.rip);
    ExceptionPointers pointers{&record, &context, false, frames, frameCount};
    t_detailText = detail;
    TopLevelExceptionFilter(&pointers);
    platform::crash::RaiseDefault(0);
}

}  // namespace

bool RegisterReportWriter(ReportWriter writer, ReportFilter filter) {
    const size_t n = g_writerCount.load();
    if (!writer || n >= kMaxReportWriters) return false;
    g_writers[n] = {writer, filter ? filter : AlwaysWrite};
    g_writerCount.store(n + 1);
    return true;
}

void InitReportConfig(ReportConfig* config, int32_t projectId, int32_t buildNumber) {
    if (!config) return;
    memset(config, 0, sizeof(*config));
    CopyText(config->projectName, sizeof(config->projectName), "Bootstrapper");
    config->projectId = projectId;
    config->buildNumber = buildNumber;
    CrashEnvironment env;
    ReadEnvironment(&env);
    CopyText(config->folder, sizeof(config->folder), env.exeFolder);
    (void)FindErrorReporter(config, kErrorReporterNames, config->folder);
}

bool FindErrorReporter(ReportConfig* config, const char* const names[2], const char* folder) {
    if (!config) return false;
    config->reporterPath[0] = '\0';
    if (!names || !folder || !folder[0]) return false;
    for (int i = 0; i < 2; ++i) {
        if (!names[i] || !names[i][0]) continue;
        char path[sizeof(config->reporterPath)];
        const size_t len = strlen(folder);
        const bool separated = folder[len - 1] == '/' || folder[len - 1] == '\\';
        const size_t n = FormatText(path, sizeof(path), "%s%s%s", folder, separated ? "" : "/", names[i]);
        if (n + 1 >= sizeof(path)) continue;  // cut short: not the file it names
        for (char* c = path; *c; ++c) {
            if (*c == '\\') *c = '/';
        }
        if (platform::crash::IsTrustedProgram(path)) {
            CopyText(config->reporterPath, sizeof(config->reporterPath), path);
            return true;
        }
    }
    return false;
}

bool InstallCrashHandler(const ReportConfig& config) {
    *InstalledReportConfig() = config;
    ReplaceReporterPath(nullptr);
    ReadEnvironment(&Environment());
    platform::minidump::PrepareSystemInfo();
    if (!g_writersRegistered) {
        g_writersRegistered = true;
        (void)RegisterReportWriter(WriteInspectorReport, AlwaysWrite);
        (void)RegisterReportWriter(WriteCrashDump, AlwaysWrite);
        (void)RegisterReportWriter(LaunchErrorReporter, AlwaysWrite);
    }
    const bool ok = platform::crash::InstallFaultHandlers(OnFault);
    std::set_terminate(OnTerminate);
    g_installed.store(ok);
    return ok;
}

bool CrashHandlerInstalled() {
    return g_installed.load();
}

void PrepareThread() {
    platform::crash::PrepareThread();
}

int TopLevelExceptionFilter(const ExceptionPointers* pointers) {
    if (t_inFilter) {
        WriteHandlerFailed();
        return kExceptionContinueSearch;
    }
    t_inFilter = true;
    if (!pointers || !pointers->record || !pointers->context) return kExceptionContinueSearch;
    const ExceptionRecord& er = *pointers->record;

    char exceptionText[121];
    FormatText(exceptionText, sizeof(exceptionText), "0x%08X (%s) at %04X:%p", er.code,
               ExceptionName(er.code), pointers->context->cs, reinterpret_cast<void*>(er.address));
    char detail[512];
    detail[0] = '\0';
    if (er.code == platform::crash::kCodeAccessViolation && er.parameterCount == 2) {
        const char* access =
            er.parameters[0] == 0 ? "read" : (er.parameters[0] == 8 ? "executed" : "written");
        FormatText(detail, sizeof(detail),
                   "The instruction at \"0x%p\" referenced memory at \"0x%p\".\nThe memory could not be %s.",
                   reinterpret_cast<void*>(er.address), reinterpret_cast<void*>(er.parameters[1]), access);
    } else if (t_detailText) {
        CopyText(detail, sizeof(detail), t_detailText);
    }
    t_exceptionText = exceptionText;
    t_detailText = detail;

    ErrorRecord* record = g_freeRecord.exchange(nullptr);
    if (!record) {
        // Another thread is reporting: wait for its report to end the process instead of ending it early.
        platform::crash::MarkWaitingAtFault(pointers->context);
        platform::crash::WaitForever();
    }
    record->message = exceptionText;
    record->detail = detail;
    record->kind = 0;
    record->line = -1;
    record->code = kFatalException;
    record->exitCode = 1;
    CapturedThreadState& state = record->state;
    state.threadId = static_cast<uint32_t>(platform::crash::CurrentThreadId());
    state.exceptionPointers = pointers;
    state.frameCount = 0;
    CaptureThreadState(*pointers->context, &state);
    // A stack too damaged to walk still leaves a report, with the fault address as its only frame.
    if (!platform::crash::TryCall(WalkFaultStack, &state)) {
        CapturedFrame& f = state.frames[0];
        memset(&f, 0, sizeof(f));
        f.pc = static_cast<uintptr_t>(pointers->context->rip);
        f.valid = true;
        f.exact = true;
        state.frameCount = 1;
    }
    (void)ReportFatalError(record);
    g_freeRecord.store(record);
    t_inFilter = false;
    return kExceptionContinueSearch;
}

bool ReportFatalError(ErrorRecord* record) {
    if (!record) return false;
    Util::ScopedIncrement guard(&g_reportCounter);
    if (guard.GetValue() != 1) return false;
    detail::BeginCrashCapture();
    platform::crash::ArmWatchdog(kReportTimeLimitSeconds, record->exitCode);

    // 1. Work area.
    const CrashEnvironment& env = Environment();
    CopyText(record->programPath, sizeof(record->programPath), env.programPath);
    CopyText(record->exeName, sizeof(record->exeName), env.exeName);
    CopyText(record->exeFolder, sizeof(record->exeFolder), env.exeFolder);
    ReportTime() = LocalTimeOf(platform::crash::WallClockMillis(), env.utcOffsetSeconds);
    const CivilTime& t = ReportTime();
    FormatText(record->timeStamp, sizeof(record->timeStamp), "%04d-%02d-%02d %02d.%02d.%02d", t.year, t.month,
               t.day, t.hour, t.minute, t.second);
    char folder[260];
    FolderWithoutSeparator(env.exeFolder, folder, sizeof(folder));
    // "Errors" only when nobody else controls it, else the executable's folder under the same rule, else no
    // folder (and no files): a report holds names, registers and memory that are for us alone.
    FormatText(record->reportFolder, sizeof(record->reportFolder), "%s/%s", folder, kReportFolderName);
    if (!platform::crash::EnsurePrivateFolder(record->reportFolder)) {
        if (platform::crash::IsPrivateFolder(folder)) {
            CopyText(record->reportFolder, sizeof(record->reportFolder), folder);
        } else {
            record->reportFolder[0] = '\0';
        }
    }

    // 2. Error text.
    if (!record->errorText[0]) {
        const char* kind = record->code == kFatalException     ? "Fatal Exception"
                           : record->code == kAssertionFailure ? "Assertion Failure"
                                                               : "Unknown Error";
        FormatText(record->errorText, sizeof(record->errorText), "ERROR #%u (0x%08x) %s",
                   record->code & 0xFFFF, record->code, kind);
    }

    // 3. Summary line, also to the diagnostic output.
    size_t n = FormatText(record->summary, sizeof(record->summary), "%.128s",
                          record->message ? record->message : "");
    if (record->line > 0)
        n += FormatText(record->summary + n, sizeof(record->summary) - n, "(%u)", record->line);
    if (n < sizeof(record->summary)) {
        FormatText(record->summary + n, sizeof(record->summary) - n, " : error %u: %s", record->code & 0xFFFF,
                   record->errorText);
    }
    platform::crash::WriteStderr(record->summary, strlen(record->summary));
    platform::crash::WriteStderr("\n", 1);

    // 4. Critical-error text.
    char* c = record->criticalError;
    const size_t cap = sizeof(record->criticalError);
    n = FormatText(c, cap, "This application has encountered a critical error:\n\n%s\n", record->errorText);
    n += FormatText(c + n, cap - n, "Program:\t%s\n", record->programPath);
    if (record->code == kAssertionFailure) {
        n += FormatText(c + n, cap - n, "File:\t%s\nLine:\t%d\n", record->message ? record->message : "",
                        record->line);
        n += FormatText(c + n, cap - n, "Expression:\t%s\n", record->detail ? record->detail : "");
    } else {
        n += FormatText(c + n, cap - n, "Exception:\t%s\n", record->message ? record->message : "");
        n += FormatText(c + n, cap - n, "\n%s\n\n", record->detail ? record->detail : "");
    }
    FormatText(c + (n < cap ? n : cap - 1), n < cap ? cap - n : 1, "Crashed Thread:\t0x%08x\n",
               record->state.threadId);

    // The modules are listed before other threads are paused: a paused thread may hold the loader's lock.
    CrashModules(nullptr);

    // 5. Writers.
    const size_t writers = g_writerCount.load();
    for (size_t i = 0; i < writers; ++i) {
        if (g_writers[i].filter(record)) g_writers[i].writer(record);
    }

    // 6. The end.
    platform::crash::ExitProcess(record->exitCode);
}

void Shutdown() {
    UnloadSymbolLibrary();
}

namespace {

// Shut down last of the foundation: the allocator's registration holds a use of it until its own end.
Using::Registration g_debugRegistration("Veltrane::Debug", &Shutdown);

}  // namespace

}  // namespace Veltrane::Debug
