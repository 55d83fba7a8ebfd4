// Diagnostic lines and error texts of the archive library.
#include "tessary/util/Diagnostics.h"

#include <atomic>
#include <cstdarg>

#include "foundation/crash/ErrorChain.h"
#include "foundation/file/FileErrorState.h"
#include "foundation/text/Format.h"

namespace Veltrane::Tessary {

namespace {
// Formats printf-style text for the archive library and sends it to one of three places: standard
// error plus an optional hook, the thread's error chain, or back to the caller. The hook sits in
// an atomic, so it can be swapped while other threads print.
std::atomic<DiagnosticHook> g_hook{nullptr};
}  // namespace

void SetDiagnosticHookForTesting(DiagnosticHook hook) {
    g_hook.store(hook, std::memory_order_release);
}

void Print(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = Veltrane::String::PrintToStringV(format, args);
    va_end(args);
    Veltrane::Debug::Print(text.c_str());
    // The hook is loaded once into a local, so a concurrent reset to null cannot slip in between
    // the test and the call.
    if (const DiagnosticHook hook = g_hook.load(std::memory_order_acquire)) hook(text.c_str());
}

void PushArchiveError(int32_t code, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = Veltrane::String::PrintToStringV(format, args);
    va_end(args);
    Veltrane::File::PushError(code, text.c_str(), Veltrane::File::ERROR_FLAG_ARCHIVE);
}

std::string Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = Veltrane::String::PrintToStringV(format, args);
    va_end(args);
    return text;
}

}  // namespace Veltrane::Tessary
