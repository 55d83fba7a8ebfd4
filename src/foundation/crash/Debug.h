// Crash reporting: a fault on any thread becomes a text report and a dump in "Errors" beside the
// executable, the error reporter is started with both files, and the process ends with exit code 1.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/crash/ErrorChain.h"
#include "foundation/crash/ModuleList.h"
#include "foundation/crash/StackWalk.h"
#include "platform/Signals.h"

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

// The fault, in the form of the system's exception records.
struct ExceptionRecord {
    uint32_t code;
    uint32_t flags;
    uintptr_t address;
    uint32_t parameterCount;
    uintptr_t parameters[15];
};

struct ExceptionPointers {
    const ExceptionRecord* record;
    const platform::crash::ThreadContext* context;
    bool inSignalFrame;  // the fault context is this thread's interrupted signal frame
    // For a fault raised by software (an uncaught C++ exception), the stack walked where it was raised.
    const uintptr_t* frames;
    size_t frameCount;
};

// What TopLevelExceptionFilter answers: the fault goes on to the system's default handling.
constexpr int kExceptionContinueSearch = 0;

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
// False when the table is full.
bool RegisterReportWriter(ReportWriter writer, ReportFilter filter);

// The reporter's file names, tried in this order.
extern const char* const kErrorReporterNames[2];
constexpr const char* kReportFolderName = "Errors";
constexpr const char* kHandlerFailedFileName = "exception-failed.txt";

// Zeroes the config, sets the project name "Bootstrapper", the ids and the executable's folder, and looks
// for the reporter there.
void InitReportConfig(ReportConfig* config, int32_t projectId, int32_t buildNumber);

// The first of the two names that exists in `folder` as a program we may start (a regular executable file,
// it and its folder owned by us or root and writable by nobody else) becomes the reporter path; otherwise
// the path is left empty. Answers whether one was found.
bool FindErrorReporter(ReportConfig* config, const char* const names[2], const char* folder);

// Installs the configuration, the fault handlers and std::terminate's handler, and registers the writers
// of the text report, the dump and the reporter launch. Answers false when the handlers could not be set.
bool InstallCrashHandler(const ReportConfig& config);
bool CrashHandlerInstalled();

// The installed configuration (later configurations change only its reporter path).
ReportConfig* InstalledReportConfig();

// Gives the calling thread what the crash path needs of it (an alternate signal stack, so that a stack
// overflow can be reported). Threads started through the foundation call it at start.
void PrepareThread();

// The unhandled-fault filter: reports the fault and ends the process; answers kExceptionContinueSearch only
// when the report itself failed.
int TopLevelExceptionFilter(const ExceptionPointers* pointers);

// Reports the record and ends the process with its exit code; a second caller while a report is being
// written gets false.
bool ReportFatalError(ErrorRecord* record);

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

// Module shut-down: releases the symbol source.
void Shutdown();

}  // namespace Veltrane::Debug
