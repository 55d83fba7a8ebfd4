// The crash being reported: the records the crash path passes between its writers (configuration, fault,
// error record), and what every writer reads of it (configuration, title, threads and modules, captured
// once).
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/crash/ExceptionRecord.h"
#include "foundation/crash/ModuleList.h"
#include "foundation/crash/StackWalk.h"
#include "platform/crash/Signals.h"

namespace Veltrane::Debug {

// Copied whole into the process-wide record by InstallCrashHandler.
struct ReportConfig {
    char reporterPath[260];  // full path of the error reporter; empty = none
    char folder[260];        // the executable's folder with its trailing separator
    char projectName[64];
    char secondTitle[64];
    int32_t projectId;
    int32_t buildNumber;
    int32_t inspectorProjectId;
    char inspectorBuildNumber[64];
    char priority[16];
    char platform[32];
    char module[32];
    char application[32];
};

// Error codes of ErrorRecord.
constexpr uint32_t kFatalException = 0x13370001;
constexpr uint32_t kAssertionFailure = 0x13370002;

struct ErrorRecord {
    const char* message;
    int32_t kind;
    int32_t line;  // printed when above 0
    uint32_t code;
    int32_t exitCode;
    const char* detail;
    CapturedThreadState state;
    // Work area.
    char summary[128];
    char errorText[128];
    char criticalError[2048];
    char programPath[260];
    char exeFolder[260];
    char exeName[64];
    char timeStamp[64];
    char reportFolder[260];
};

// Report writers run in registration order by ReportFatalError.
using ReportWriter = void (*)(ErrorRecord* record);
using ReportFilter = bool (*)(ErrorRecord* record);
constexpr size_t kMaxReportWriters = 15;

// The reporter's file names, tried in this order.
extern const char* const kErrorReporterNames[2];
constexpr const char* kReportFolderName = "Errors";
// "exception-failed.txt" (then "exception-failed-2.txt" and on when taken), without its ".txt".
constexpr const char* kHandlerFailedStem = "exception-failed";

// The installed configuration (later configurations change only its reporter path).
ReportConfig* InstalledReportConfig();

// Replaces the installed configuration's reporter path for the crash path: the text goes into a buffer of
// its own that is then swapped in, so a crash on another thread never reads a half-written path. Earlier
// buffers are kept until the process ends. InstallCrashHandler drops the replacement.
void ReplaceReporterPath(const char* path);
// The reporter path the crash path starts: the latest replacement, else the installed configuration's.
const char* CurrentReporterPath();

// Name of an exception code ("ACCESS_VIOLATION", ...), the system's text for it, or "unknown exception".
const char* ExceptionName(uint32_t code);

// The report title "project: second title (build n)".
void FormatReportTitle(char* out, size_t capacity);

// The installed configuration as the crash path reads it.
const ReportConfig& CrashConfig();

// The threads and modules of the crash being reported, captured once for all writers: the crashing thread
// first, every other thread paused until the process ends.
const CapturedThreadState* CrashThreads(const ErrorRecord& record, size_t* count);
const ModuleRecord* CrashModules(size_t* count);

namespace detail {
// Marks the start of a report: from then on CrashModules takes and keeps its snapshot.
void BeginCrashCapture();
}  // namespace detail

}  // namespace Veltrane::Debug
