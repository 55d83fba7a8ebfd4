// Bounded copies, comparisons and searches over NUL-terminated UTF-8 texts.
#include "foundation/text/String.h"

#include <cstdint>
#include <cstring>

#include "foundation/memory/Memory.h"

namespace Veltrane::String {
namespace {

// Adds 32 to "A" through "Z" only, so 65 becomes 97. Bytes from 0x80 up pass unchanged, which
// leaves multi-byte UTF-8 characters to be compared exactly.
unsigned char Fold(unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c;
}

// strcmp promises only the sign of its result, so Compare narrows it here: 7 gives 1 - 0 = 1, -7
// gives 0 - 1 = -1.
int Sign(int value) {
    return (value > 0) - (value < 0);
}

// Length of text, looking at no more than `bound` bytes.
size_t BoundedLength(const char* text, size_t bound) {
    const void* end = std::memchr(text, 0, bound);
    // A result equal to bound means no terminator was seen; Copy and Append read it as "does not
    // fit" and "unterminated".
    return end != nullptr ? static_cast<size_t>(static_cast<const char*>(end) - text) : bound;
}

template <bool kNoCase>
const char* FindBounded(size_t bound, const char* text, const char* needle) {
    if (text == nullptr || needle == nullptr) return nullptr;
    const size_t needleLength = std::strlen(needle);
    // Decided before the bound is looked at, so an empty needle matches even with bound 0.
    if (needleLength == 0) return text;
    if (needleLength > bound) return nullptr;
    // The needle must lie wholly within the bound and within the text.
    const size_t limit = BoundedLength(text, bound);
    if (needleLength > limit) return nullptr;
    // The last start tried is limit - needleLength: limit 5 and a needle of 3 bytes give starts 0,
    // 1 and 2, so text[start + i] stays below limit.
    for (size_t start = 0; start + needleLength <= limit; ++start) {
        size_t i = 0;
        if constexpr (kNoCase) {
            while (i < needleLength && Fold(static_cast<unsigned char>(text[start + i])) ==
                                           Fold(static_cast<unsigned char>(needle[i]))) {
                ++i;
            }
        } else {
            while (i < needleLength && text[start + i] == needle[i]) ++i;
        }
        if (i == needleLength) return text + start;
    }
    return nullptr;
}

}  // namespace

// Needs `length` readable bytes but no terminator, and inspects only the last character. For "a"
// followed by E2 82 (length 3), the lead byte E2 is found at back 2 but wants 3 bytes, so the
// result is 1. Once the third byte is included (length 4), back is 3 and the whole length stands.
size_t CharacterBoundary(const char* text, size_t length) {
    // Look back over at most three continuation bytes for the lead byte of the last character.
    for (size_t back = 1; back <= 4 && back <= length; ++back) {
        const auto byte = static_cast<unsigned char>(text[length - back]);
        if ((byte & 0xC0) == 0x80) continue;
        const size_t size = byte >= 0xF0 && byte < 0xF8   ? 4
                            : byte >= 0xE0 && byte < 0xF0 ? 3
                            : byte >= 0xC0                ? 2
                                                          : 1;
        return back < size && size <= 4 ? length - back : length;
    }
    // Reached for length 0, or when the bytes looked at are all continuation bytes. Such malformed
    // text has no character to protect, so the length is kept.
    return length;
}

size_t Copy(size_t capacity, char* destination, const char* source) {
    if (capacity == 0 || destination == nullptr) return 0;
    if (source == nullptr) {
        destination[0] = '\0';
        return 0;
    }
    const size_t length = BoundedLength(source, capacity);
    // A length equal to capacity leaves no room for the terminator, so the text is cut. With
    // capacity 4, "abc" is copied whole, while "ab" followed by C3 A9 is first limited to 3 bytes
    // and then to 2, because C3 would lose its second byte.
    const size_t count = length < capacity ? length : CharacterBoundary(source, capacity - 1);
    std::memmove(destination, source, count);
    // Written after the move, since the destination may overlap source bytes that still had to be
    // read. count is at most capacity - 1, so this stays in the buffer.
    destination[count] = '\0';
    return count;
}

size_t Append(const char* source, size_t capacity, char* destination) {
    if (capacity == 0 || destination == nullptr) return 0;
    const size_t length = BoundedLength(destination, capacity);
    // A destination without a terminator inside its capacity is full; terminate it where it must end.
    if (length >= capacity) {
        const size_t end = CharacterBoundary(destination, capacity - 1);
        destination[end] = '\0';
        return end;
    }
    // At least one byte of room remains here, so Copy always terminates. With capacity 8 and "abc"
    // in place, Copy gets 5 and adds up to 4 bytes. A null source adds nothing and the old length
    // comes back.
    return length + Copy(capacity - length, destination + length, source);
}

char* Duplicate(const char* text) {
    if (text == nullptr) return nullptr;
    // Counts the terminator, so the single memcpy also ends the copy.
    const size_t size = std::strlen(text) + 1;
    void* copy = nullptr;
    // Null is also the answer when allocation fails, so a caller that passed a text must still
    // test the result.
    if (!Veltrane::Memory::Allocate(size, 0, &copy, "String::Duplicate")) return nullptr;
    std::memcpy(copy, text, size);
    return static_cast<char*>(copy);
}

size_t Length(const char* text) {
    return text != nullptr ? std::strlen(text) : 0;
}

// Two nulls are not equal here, although Compare answers 0 for them.
bool Equal(const char* a, const char* b) {
    return a != nullptr && b != nullptr && std::strcmp(a, b) == 0;
}

// strncmp stops at a shared terminator, so n may exceed both lengths. With n of 0, two non-null
// texts are equal.
bool EqualN(const char* a, const char* b, size_t n) {
    return a != nullptr && b != nullptr && std::strncmp(a, b, n) == 0;
}

int Compare(const char* a, const char* b) {
    // Also settles the case of two nulls, so each null test below knows that the other text
    // exists.
    if (a == b) return 0;
    if (a == nullptr) return -1;
    if (b == nullptr) return 1;
    return Sign(std::strcmp(a, b));  // strcmp compares as unsigned char
}

bool EqualNoCase(const char* a, const char* b) {
    // The null tests cannot be left to CompareNoCase, which gives 0 for two nulls.
    return a != nullptr && b != nullptr && CompareNoCase(a, b) == 0;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
    // Equal sizes let one index serve both views, which need not be terminated and may contain
    // zero bytes.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (Fold(static_cast<unsigned char>(a[i])) != Fold(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    // An empty prefix matches every text, the empty one included.
    return text.size() >= prefix.size() && EqualNoCase(text.substr(0, prefix.size()), prefix);
}

bool EqualNoCaseN(const char* a, const char* b, size_t n) {
    if (a == nullptr || b == nullptr) return false;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char x = Fold(static_cast<unsigned char>(a[i]));
        const unsigned char y = Fold(static_cast<unsigned char>(b[i]));
        if (x != y) return false;
        // x equals y here, so both texts end together; going on would read past their terminators.
        if (x == 0) return true;
    }
    return true;
}

int CompareNoCase(const char* a, const char* b) {
    if (a == b) return 0;
    if (a == nullptr) return -1;
    if (b == nullptr) return 1;
    for (size_t i = 0;; ++i) {
        const unsigned char x = Fold(static_cast<unsigned char>(a[i]));
        const unsigned char y = Fold(static_cast<unsigned char>(b[i]));
        // Order follows the folded bytes: "_" (95) sorts before "Z", which counts as 122. A text
        // that is a prefix of the other sorts first, because its terminator 0 is below any byte.
        if (x != y) return x < y ? -1 : 1;
        if (x == 0) return 0;
    }
}

void ToLower(char* text) {
    if (text == nullptr) return;
    // Folding maps one byte to one byte, so the length never changes.
    for (; *text != '\0'; ++text) *text = static_cast<char>(Fold(static_cast<unsigned char>(*text)));
}

void MemMove(size_t size, const void* source, void* destination) {
    if (size == 0 || source == nullptr || destination == nullptr) return;
    std::memmove(destination, source, size);
}

const char* FindN(size_t bound, const char* text, const char* needle) {
    return FindBounded<false>(bound, text, needle);
}

const char* FindNoCaseN(size_t bound, const char* text, const char* needle) {
    return FindBounded<true>(bound, text, needle);
}

const char* FindChar(const char* text, char character) {
    // strchr would match the terminator when asked for a zero byte, so that request is refused
    // first.
    if (text == nullptr || character == '\0') return nullptr;
    return std::strchr(text, character);
}

const char* FindLastChar(const char* text, char character) {
    if (text == nullptr || character == '\0') return nullptr;
    return std::strrchr(text, character);
}

const char* FindFirstOf(const char* text, size_t bound, const char* set) {
    if (text == nullptr || set == nullptr || *set == '\0') return nullptr;
    // The end test also protects the strchr call, which would find the terminator of set if given
    // a zero byte.
    for (size_t i = 0; i < bound && text[i] != '\0'; ++i) {
        if (std::strchr(set, text[i]) != nullptr) return text + i;
    }
    return nullptr;
}

const char* FindLastSeparator(const char* text, size_t bound) {
    if (text == nullptr) return nullptr;
    const char* last = nullptr;
    // Scans forward because the text may end before the bound, and each hit replaces the earlier
    // one. In "a/b\c", bound 3 gives index 1 and bound 4 gives index 3.
    for (size_t i = 0; i < bound && text[i] != '\0'; ++i) {
        if (IsSeparator(text[i])) last = text + i;
    }
    return last;
}

}  // namespace Veltrane::String
