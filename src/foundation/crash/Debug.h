// Crash reporting: a fault on any thread becomes a text report and a dump in "Errors" beside the
// executable, the error reporter is started with both files, and the process ends with exit code 1.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/crash/CrashRecord.h"
#include "foundation/crash/ErrorChain.h"

namespace Veltrane::Debug {

// Adds a writer to the table ReportFatalError runs in order; false when the table is full.
[[nodiscard]] bool RegisterReportWriter(ReportWriter writer, ReportFilter filter);

// Zeroes the config, sets the project name "Bootstrapper", the ids and the executable's folder, and looks
// for the reporter there.
void InitReportConfig(ReportConfig* config, int32_t projectId, int32_t buildNumber);

// The first of the two names that exists in `folder` as a program we may start (a regular executable file,
// it and its folder owned by us or root and writable by nobody else) becomes the reporter path; otherwise
// the path is left empty. Answers whether one was found.
[[nodiscard]] bool FindErrorReporter(ReportConfig* config, const char* const names[2], const char* folder);

// Installs the configuration, the fault handlers and std::terminate's handler, and registers the writers
// of the text report, the dump and the reporter launch. Answers false when the handlers could not be set.
[[nodiscard]] bool InstallCrashHandler(const ReportConfig& config);
[[nodiscard]] bool CrashHandlerInstalled();

// Gives the calling thread what the crash path needs of it (an alternate signal stack, so that a stack
// overflow can be reported). Threads started through the foundation get it at their start.
void PrepareThread();

// The unhandled-fault filter: reports the fault and ends the process; answers kExceptionContinueSearch only
// when the report itself failed.
int TopLevelExceptionFilter(const ExceptionPointers* pointers);

// Reports the record and ends the process with its exit code; a second caller while a report is being
// written gets false.
[[nodiscard]] bool ReportFatalError(ErrorRecord* record);

// Module shut-down: releases the symbol source.
void Shutdown();

}  // namespace Veltrane::Debug
