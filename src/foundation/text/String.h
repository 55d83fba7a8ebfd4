// Bounded, always-terminated functions over NUL-terminated UTF-8 texts in caller-supplied buffers.
#pragma once

#include <concepts>
#include <cstddef>
#include <string_view>

// Capacities count bytes including the terminator. Every function tolerates null pointers as documented;
// none allocates except Duplicate. Bounded copies never cut a UTF-8 sequence in the middle.
namespace Veltrane::String {

// Copies at most capacity - 1 bytes and terminates; a null source gives "". Capacity 0 or a null
// destination does nothing. Returns the bytes copied. Source and destination may overlap.
size_t Copy(size_t capacity, char* destination, const char* source);

// Appends source after the destination's text within the capacity and terminates; nothing when the
// destination already fills it. Returns the new length.
size_t Append(const char* source, size_t capacity, char* destination);

// A copy from the memory stack (tag "String::Duplicate"), freed with Veltrane::Memory::Free; null for null.
char* Duplicate(const char* text);

// Length in bytes, 0 for null.
size_t Length(const char* text);

// Byte-wise equality of whole texts or of their first n bytes; false when either is null.
[[nodiscard]] bool Equal(const char* a, const char* b);
[[nodiscard]] bool EqualN(const char* a, const char* b, size_t n);
// -1, 0 or 1 by unsigned bytes. The same pointer gives 0; null sorts before any text.
int Compare(const char* a, const char* b);

// The same, folding ASCII letters only.
[[nodiscard]] bool EqualNoCase(const char* a, const char* b);
[[nodiscard]] bool EqualNoCaseN(const char* a, const char* b, size_t n);
int CompareNoCase(const char* a, const char* b);
// Whole texts of known length (every byte counts), folding ASCII letters only.
[[nodiscard]] bool EqualNoCase(std::string_view a, std::string_view b);
[[nodiscard]] bool StartsWithNoCase(std::string_view text, std::string_view prefix);

// Lower-cases ASCII letters in place.
void ToLower(char* text);

// Byte copy that is correct when the ranges overlap.
void MemMove(size_t size, const void* source, void* destination);

// First occurrence of needle lying wholly within the first `bound` bytes of text (and before its end).
// An empty needle gives the text; null when not found or either is null.
const char* FindN(size_t bound, const char* text, const char* needle);
const char* FindNoCaseN(size_t bound, const char* text, const char* needle);

// First or last occurrence of a byte; null when none (the terminator is never found).
const char* FindChar(const char* text, char character);
const char* FindLastChar(const char* text, char character);

// First byte within the bound (and before the text's end) that belongs to set; null when none or when the
// set or text is empty.
const char* FindFirstOf(const char* text, size_t bound, const char* set);

// Last "/" or "\" within the bound; null when none.
const char* FindLastSeparator(const char* text, size_t bound);

// Writable forms of the searches, for callers that cut or edit the text they searched.
template <typename Char>
requires std::same_as<Char, char> Char* FindN(size_t bound, Char* text, const char* needle) {
    return const_cast<Char*>(FindN(bound, static_cast<const char*>(text), needle));
}
template <typename Char>
requires std::same_as<Char, char> Char* FindNoCaseN(size_t bound, Char* text, const char* needle) {
    return const_cast<Char*>(FindNoCaseN(bound, static_cast<const char*>(text), needle));
}
template <typename Char>
requires std::same_as<Char, char> Char* FindChar(Char* text, char character) {
    return const_cast<Char*>(FindChar(static_cast<const char*>(text), character));
}
template <typename Char>
requires std::same_as<Char, char> Char* FindLastChar(Char* text, char character) {
    return const_cast<Char*>(FindLastChar(static_cast<const char*>(text), character));
}
template <typename Char>
requires std::same_as<Char, char> Char* FindFirstOf(Char* text, size_t bound, const char* set) {
    return const_cast<Char*>(FindFirstOf(static_cast<const char*>(text), bound, set));
}
template <typename Char>
requires std::same_as<Char, char> Char* FindLastSeparator(Char* text, size_t bound) {
    return const_cast<Char*>(FindLastSeparator(static_cast<const char*>(text), bound));
}

// True for "/" and "\".
[[nodiscard]] constexpr bool IsSeparator(char c) {
    return c == '/' || c == '\\';
}

// The longest prefix of text[0, length) that does not end inside a UTF-8 sequence: cuts made at the returned
// length keep whole characters.
size_t CharacterBoundary(const char* text, size_t length);

}  // namespace Veltrane::String
