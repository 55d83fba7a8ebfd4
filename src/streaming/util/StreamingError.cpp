// Formatted error texts for the streaming code.
#include "streaming/util/StreamingError.h"

#include <cstdarg>
#include <cstdio>

#include "foundation/file/FileErrorState.h"

namespace Veltrane::Streaming {

namespace {

std::string FormatList(const char* format, va_list arguments) {
    char small[512];
    va_list copy;
    va_copy(copy, arguments);
    const int length = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (length < 0) return std::string();
    if (static_cast<size_t>(length) < sizeof small) return std::string(small, static_cast<size_t>(length));
    std::string text(static_cast<size_t>(length) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, arguments);
    text.resize(static_cast<size_t>(length));
    return text;
}

}  // namespace

void PushErrorFormat(int32_t code, uint32_t flags, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const std::string text = FormatList(format, arguments);
    va_end(arguments);
    File::PushError(code, text.c_str(), flags);
}

std::string FormatText(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::string text = FormatList(format, arguments);
    va_end(arguments);
    return text;
}

bool ErrorChainHasFlag(uint32_t flags) {
    for (const Debug::ErrorChainEntry* entry = File::GetThreadErrorState()->chain; entry != nullptr;
         entry = entry->next) {
        if (entry->flags == flags) return true;
    }
    return false;
}

}  // namespace Veltrane::Streaming
