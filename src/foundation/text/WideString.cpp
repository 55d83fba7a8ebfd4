// UTF-8/UTF-16 conversion that checks every byte it decodes, and the wide-string holder.
#include "foundation/text/WideString.h"

#include <cstring>

namespace Veltrane::String {
namespace {

// Stands in for undecodable UTF-8 and for lone surrogates in UTF-16. It takes one UTF-16 unit but
// three UTF-8 bytes.
constexpr char32_t kReplacement = 0xFFFD;

// Bytes after a lead byte in the old 1-to-6-byte scheme; -1 for bytes that cannot start a sequence.
int TrailingBytes(unsigned char lead) {
    if (lead < 0x80) return 0;
    if (lead < 0xC0) return -1;
    if (lead < 0xE0) return 1;
    if (lead < 0xF0) return 2;
    if (lead < 0xF8) return 3;
    // Five- and six-byte forms keep their full length so that DecodeOne consumes a complete one as
    // a unit and yields one replacement, not one for each byte.
    if (lead < 0xFC) return 4;
    if (lead < 0xFE) return 5;
    return -1;
}

// The smallest value each sequence length may carry; anything smaller is an overlong form.
constexpr char32_t kMinimumForLength[6] = {0, 0x80, 0x800, 0x10000, 0x200000, 0x4000000};

// Decodes one character at text (not at its terminator); sets the bytes it used. Stops at the first byte
// that is not a continuation, so the terminator is never swallowed.
char32_t DecodeOne(const unsigned char* text, size_t* used) {
    const int trailing = TrailingBytes(text[0]);
    // One byte is consumed even though nothing was decoded, which keeps the caller's loop moving.
    if (trailing < 0) {
        *used = 1;
        return kReplacement;
    }
    static constexpr unsigned char kLeadMask[6] = {0x7F, 0x1F, 0x0F, 0x07, 0x03, 0x01};
    // The mask keeps the lead byte's payload bits, and each continuation byte adds six more. E2 82
    // AC gives 2, then 0x82, then 0x20AC.
    char32_t value = text[0] & kLeadMask[trailing];
    for (int i = 1; i <= trailing; ++i) {
        // Only the lead and the continuation bytes accepted so far count as used; the offending
        // byte is decoded afresh. E2 followed by "A" therefore gives U+FFFD and then "A".
        if ((text[i] & 0xC0) != 0x80) {
            *used = static_cast<size_t>(i);
            return kReplacement;
        }
        value = (value << 6) | (text[i] & 0x3F);
    }
    *used = static_cast<size_t>(trailing) + 1;
    // Checked after the whole sequence is consumed, so it becomes a single U+FFFD. C0 80 decodes
    // to 0, below the minimum 0x80, and so cannot put a zero unit inside the UTF-16 text.
    if (value < kMinimumForLength[trailing] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return kReplacement;
    }
    return value;
}

// Shared by Utf8ToUtf16 and WideString::Assign; `units` gives the length without the terminator,
// also when the text was cut.
int DecodeUtf8(size_t capacity, const char* source, char16_t* destination, size_t* units) {
    *units = 0;
    if (capacity == 0 || destination == nullptr) return 1;
    // Null is read as an empty text: only the terminator is written and the result is 0.
    const auto* text = reinterpret_cast<const unsigned char*>(source != nullptr ? source : "");
    size_t out = 0;
    while (*text != 0) {
        size_t used = 0;
        const char32_t value = DecodeOne(text, &used);
        const size_t needed = value > 0xFFFF ? 2 : 1;
        // One unit stays free for the terminator.
        if (capacity - out < needed + 1) {
            // Every character written left a unit free, so `out` is still below capacity. With
            // capacity 3, "abc" stops here after "ab".
            destination[out] = 0;
            *units = out;
            return 1;
        }
        if (needed == 2) {
            // The 20 bits left after subtracting 0x10000 are split in halves. U+1F600 leaves
            // 0xF600, whose upper part 0x3D gives D83D and lower part 0x200 gives DE00.
            destination[out++] = static_cast<char16_t>(0xD800 + ((value - 0x10000) >> 10));
            destination[out++] = static_cast<char16_t>(0xDC00 + ((value - 0x10000) & 0x3FF));
        } else {
            destination[out++] = static_cast<char16_t>(value);
        }
        text += used;
    }
    destination[out] = 0;
    *units = out;
    return 0;
}

// Writes one to four bytes without a terminator, so `out` needs room for four. The value is not
// checked: the caller must have replaced surrogates and kept it at or below 0x10FFFF.
size_t EncodeUtf8(char32_t value, char* out) {
    if (value < 0x80) {
        out[0] = static_cast<char>(value);
        return 1;
    }
    if (value < 0x800) {
        out[0] = static_cast<char>(0xC0 | (value >> 6));
        out[1] = static_cast<char>(0x80 | (value & 0x3F));
        return 2;
    }
    if (value < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (value >> 12));
        out[1] = static_cast<char>(0x80 | ((value >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (value & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (value >> 18));
    out[1] = static_cast<char>(0x80 | ((value >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((value >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (value & 0x3F));
    return 4;
}

}  // namespace

bool ConvertUtf16ToUtf8(ptrdiff_t sourceLength, char* destination, size_t capacity, const char16_t* source,
                        size_t* written) {
    // Cleared before the early return, so a refused call also reports 0 bytes.
    if (written != nullptr) *written = 0;
    if (destination == nullptr || capacity == 0) return false;
    const char16_t empty = 0;
    if (source == nullptr) source = &empty;
    // Any negative length becomes the largest size_t, leaving the terminator to end the loop. A
    // zero unit ends it under an explicit length too.
    const size_t limit = sourceLength < 0 ? static_cast<size_t>(-1) : static_cast<size_t>(sourceLength);
    size_t out = 0;
    bool whole = true;
    for (size_t i = 0; i < limit && source[i] != 0;) {
        char32_t value = source[i];
        size_t consumed = 1;
        // The i + 1 < limit test comes before the read of the next unit. A high surrogate that is
        // last within the given length is thus treated as a lone one.
        if (value >= 0xD800 && value <= 0xDBFF && i + 1 < limit && source[i + 1] >= 0xDC00 &&
            source[i + 1] <= 0xDFFF) {
            // Reverses the split made in DecodeUtf8: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
            // 0x1F600.
            value = 0x10000 + ((value - 0xD800) << 10) + (source[i + 1] - 0xDC00);
            consumed = 2;
        } else if (value >= 0xD800 && value <= 0xDFFF) {
            value = kReplacement;
        }
        char bytes[4];
        const size_t size = EncodeUtf8(value, bytes);
        // The extra byte is reserved for the terminator. The loop ends at the first character that
        // does not fit, even if a shorter one follows, so the output is a prefix of the text.
        if (capacity - out < size + 1) {
            whole = false;
            break;
        }
        std::memcpy(destination + out, bytes, size);
        out += size;
        i += consumed;
    }
    destination[out] = '\0';
    if (written != nullptr) *written = out;
    return whole;
}

bool Utf16ToUtf8(char* destination, size_t capacity, const char16_t* source) {
    return ConvertUtf16ToUtf8(-1, destination, capacity, source, nullptr);
}

int Utf8ToUtf16(size_t capacity, const char* source, char16_t* destination) {
    size_t units = 0;
    return DecodeUtf8(capacity, source, destination, &units);
}

bool AnsiToUtf8(char* destination, const char* ansi) {
    if (destination == nullptr) return false;
    // The detour through UTF-16 is what replaces malformed bytes. The result can outgrow the
    // input: 100 stray bytes become 100 units here, then 300 bytes, which do not fit.
    char16_t wide[kAnsiToUtf8Capacity];
    const bool fit = Utf8ToUtf16(kAnsiToUtf8Capacity, ansi, wide) == 0;
    // The conversion stands before `fit` so that && cannot skip it; the destination is filled even
    // when the first step was cut.
    return ConvertUtf16ToUtf8(-1, destination, kAnsiToUtf8Capacity, wide, nullptr) && fit;
}

void WideString::Assign(const char* utf8) {
    const size_t capacity = (utf8 != nullptr ? std::strlen(utf8) : 0) + 1;
    char16_t* buffer = m_inline;
    // A text of 127 bytes needs 128 units and stays inline; one of 128 bytes goes to the heap.
    if (capacity > kInlineUnits) {
        m_heap = std::make_unique<char16_t[]>(capacity);
        buffer = m_heap.get();
    } else {
        // Get prefers m_heap whenever it is set, so a short text assigned after a long one would
        // stay hidden without this reset.
        m_heap.reset();
    }
    // A UTF-8 text never needs more code units than it has bytes, so this always fits.
    DecodeUtf8(capacity, utf8, buffer, &m_length);
}

}  // namespace Veltrane::String
