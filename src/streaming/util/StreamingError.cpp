// Formatted error texts for the streaming code.
#include "streaming/util/StreamingError.h"

#include <cstdarg>

#include "foundation/file/FileErrorState.h"
#include "foundation/text/Format.h"

namespace Veltrane::Streaming {

// Both functions here expand printf-style arguments into a local string. This one passes the text
// on as a pointer that stays valid only until PushError returns, when the string is destroyed.
void PushErrorFormat(int32_t code, uint32_t flags, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const std::string text = String::PrintToStringV(format, arguments);
    va_end(arguments);
    File::PushError(code, text.c_str(), flags);
}

std::string FormatText(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    // This call uses up the argument list, so a second pass would need a fresh va_start.
    std::string text = String::PrintToStringV(format, arguments);
    va_end(arguments);
    return text;
}

}  // namespace Veltrane::Streaming
