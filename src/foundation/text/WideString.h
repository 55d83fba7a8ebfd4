// UTF-8 and UTF-16 conversion, and the holder of a UTF-16 text for the few calls that still take one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

// Outside text may hold any bytes: decoding never reads past the terminator or the given length, and
// malformed sequences become U+FFFD.
namespace Veltrane::String {

// UTF-8 of a UTF-16 text of sourceLength code units (-1: up to its terminator). A high surrogate followed by
// a low one is combined; a lone surrogate becomes U+FFFD. Stops before a sequence that does not fit and
// writes the terminator when it fits (always, when capacity > 0). `written` (optional) receives the bytes
// written before the terminator. True when the whole text was converted.
[[nodiscard]] bool ConvertUtf16ToUtf8(ptrdiff_t sourceLength, char* destination, size_t capacity,
                                      const char16_t* source, size_t* written);

// ConvertUtf16ToUtf8 up to the terminator.
[[nodiscard]] bool Utf16ToUtf8(char* destination, size_t capacity, const char16_t* source);

// UTF-16 of a UTF-8 text: values up to U+FFFF become one code unit, up to U+10FFFF a surrogate pair, and
// larger values (the old five- and six-byte forms), overlong forms, encoded surrogates and malformed bytes
// U+FFFD. Returns 0 after writing the terminator, 1 when the capacity ran out (the text is then cut before
// the character that did not fit and still terminated when capacity > 0).
int Utf8ToUtf16(size_t capacity, const char* source, char16_t* destination);

// Capacity of AnsiToUtf8's destination.
constexpr size_t kAnsiToUtf8Capacity = 260;

// UTF-8 of a text in the system's ANSI code page, which is UTF-8 here: malformed bytes become U+FFFD.
// destination holds kAnsiToUtf8Capacity bytes. True when the whole text fit.
[[nodiscard]] bool AnsiToUtf8(char* destination, const char* ansi);

// A UTF-16 text built from UTF-8 just before a call that takes one. Short texts live inside the holder.
class WideString {
public:
    WideString() = default;
    explicit WideString(const char* utf8) { Assign(utf8); }
    WideString(const WideString&) = delete;
    WideString& operator=(const WideString&) = delete;

    // Sized to length + 1 code units and filled by Utf8ToUtf16; null gives "".
    void Assign(const char* utf8);

    const char16_t* Get() const { return m_heap ? m_heap.get() : m_inline; }
    // Code units before the terminator.
    size_t Length() const { return m_length; }

private:
    static constexpr size_t kInlineUnits = 128;
    char16_t m_inline[kInlineUnits] = {};
    std::unique_ptr<char16_t[]> m_heap;
    size_t m_length = 0;
};

}  // namespace Veltrane::String
