// printf-style formatting into bounded buffers, with positional arguments ("%2$s") and "ll" 64-bit sizes.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

namespace Veltrane::String {

// Classes of conversions: how the argument is fetched from the list.
enum ConversionClass : int {
    CONVERSION_ERROR = 0,
    CONVERSION_INT = 1,      // c C d D i o O u U x X: an int
    CONVERSION_POINTER = 2,  // p P s S: a text or pointer
    CONVERSION_INT64 = 3,    // the integer letters with "ll" or "I64": a 64-bit integer
    CONVERSION_DOUBLE = 4,   // e E f F g G: a double
    CONVERSION_PERCENT = 5,  // "%%": no argument
};

struct Conversion {
    ConversionClass conversionClass;
    int position;   // the explicit "N$" position from 1, 0 when none
    size_t length;  // bytes of the conversion after its "%", up to and including its letter
};

// Parses the conversion that starts just after a "%". Flags " ", "#", "+", "-" and "." reset a number being
// read, digits accumulate it, "$" makes it the position. The sizes "h", "l" alone, "L", "w", "z" and the
// width or precision "*" are not supported; an unknown letter, a position that is not positive and a
// conversion of 64 bytes or more from its "%" are errors (CONVERSION_ERROR).
Conversion ParseConversion(const char* text);

// Formats into buffer within capacity and terminates; returns the bytes written. Any error in the format
// (see ParseConversion, more than 64 conversions, one position given two classes, a position no conversion
// uses) empties the buffer. Nothing happens with a null buffer or capacity 0; a null format gives "".
size_t Format(size_t capacity, char* buffer, const char* format, ...) __attribute__((format(printf, 3, 4)));
size_t FormatV(size_t capacity, char* buffer, const char* format, va_list arguments)
    __attribute__((format(printf, 3, 0)));

// FormatV into a 1024-byte buffer; returns the buffer.
char* FormatToBuffer(char (&buffer)[1024], const char* format, ...) __attribute__((format(printf, 2, 3)));

// The C library's printf into a string as long as the text needs; "" when the format is refused.
std::string PrintToString(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string PrintToStringV(const char* format, va_list arguments) __attribute__((format(printf, 1, 0)));

// Rewrites the first "ll" of a format text as "I64" in place, within capacity; false when there is no "ll"
// or no room. The formatter itself never needs it: this C library reads "ll" and would take "I64" for a
// flag and a width.
[[nodiscard]] bool FixFormat(char* format, size_t capacity);

}  // namespace Veltrane::String
