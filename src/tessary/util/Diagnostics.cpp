// Diagnostic lines and error texts of the archive library.
#include "tessary/util/Diagnostics.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "foundation/crash/ErrorChain.h"
#include "foundation/file/FileErrorState.h"

namespace Veltrane::Tessary {

namespace {
std::atomic<DiagnosticHook> g_hook{nullptr};

std::string VFormat(const char* format, va_list args) {
    char small[512];
    va_list copy;
    va_copy(copy, args);
    const int length = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (length < 0) return std::string();
    if (static_cast<size_t>(length) < sizeof small) return std::string(small, static_cast<size_t>(length));
    std::string text(static_cast<size_t>(length) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<size_t>(length));
    return text;
}
}  // namespace

void SetDiagnosticHook(DiagnosticHook hook) {
    g_hook.store(hook, std::memory_order_release);
}

void Print(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = VFormat(format, args);
    va_end(args);
    Veltrane::Debug::Print(text.c_str());
    if (const DiagnosticHook hook = g_hook.load(std::memory_order_acquire)) hook(text.c_str());
}

void PushArchiveError(int32_t code, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = VFormat(format, args);
    va_end(args);
    Veltrane::File::PushError(code, text.c_str(), Veltrane::File::ERROR_FLAG_ARCHIVE);
}

std::string Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = VFormat(format, args);
    va_end(args);
    return text;
}

}  // namespace Veltrane::Tessary
