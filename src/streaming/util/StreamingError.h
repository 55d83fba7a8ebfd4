// Formatted error texts for the streaming code, pushed on the calling thread's file error chain.
#pragma once

#include <cstdint>
#include <string>

namespace Veltrane::Streaming {

// Formats like printf and pushes the text with its code and flag word.
void PushErrorFormat(int32_t code, uint32_t flags, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// printf into a std::string.
std::string FormatText(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace Veltrane::Streaming
