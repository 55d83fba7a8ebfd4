// The archive library's diagnostic output and its error texts on the thread's error chain.
#pragma once

#include <cstdint>
#include <string>

#include "tessary/util/ZFileError.h"

namespace Veltrane::Tessary {

// Receives every diagnostic line (tests capture them); null sends them to standard error only.
using DiagnosticHook = void (*)(const char* text);
void SetDiagnosticHookForTesting(DiagnosticHook hook);

// Writes a diagnostic line to standard error and the hook.
void Print(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Pushes a formatted text with its code (a ZFileError where one names it) on the thread's error chain with
// the archive library's flag word.
void PushArchiveError(int32_t code, const char* format, ...) __attribute__((format(printf, 2, 3)));

// printf into a std::string.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace Veltrane::Tessary
