// Text for the crash path: a printf-style formatter into fixed buffers, bounded copies, and the sink that
// report sections write to. Nothing here allocates, locks or includes another module, so any module may
// use it, the signal handler included.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace Veltrane::Debug {

// Longest line of a report, its line end excluded.
constexpr size_t kMaxReportLine = 509;

// printf-style formatting into a fixed buffer without allocation or locale: flags "-0 +#", width and
// precision (also "*"), length modifiers hh h l ll z j t, conversions d i u x X o c s p %. "%p" is written
// as 16 upper-case hexadecimal digits. The text is always terminated; answers its length.
size_t FormatTextV(char* out, size_t capacity, const char* format, va_list args);
size_t FormatText(char* out, size_t capacity, const char* format, ...) __attribute__((format(printf, 3, 4)));

// Bounded text helpers for fixed buffers; the target is always terminated.
void CopyText(char* out, size_t capacity, const char* text);
void AppendText(char* out, size_t capacity, const char* text);

// A sink for report text.
class ILogWriter {
public:
    virtual ~ILogWriter() = default;
    virtual void Printf(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;
};

}  // namespace Veltrane::Debug
