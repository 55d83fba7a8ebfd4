// Path texts: file names, extensions, separators and joining, accepting "/" and "\" alike.
#pragma once

#include <concepts>
#include <cstddef>
#include <string>

// A path's own separator is the first separator that occurs in it, "\" when it has none.
namespace Veltrane::String {

// Just after the last separator (the whole path when none); "" for null.
const char* GetFileName(const char* path);
template <typename Char>
requires std::same_as<Char, char> Char* GetFileName(Char* path) {
    return const_cast<Char*>(GetFileName(static_cast<const char*>(path)));
}

// The last "." of the file name, or just after it with skipDot; the end of the path when the file name has
// no "."; "" for null.
const char* GetExtension(const char* path, bool skipDot);
template <typename Char>
requires std::same_as<Char, char> Char* GetExtension(Char* path, bool skipDot) {
    return const_cast<Char*>(GetExtension(static_cast<const char*>(path), skipDot));
}

// folder = the path up to and including its last separator, name = the file name, each bounded by its
// capacity (a null buffer is skipped). A null path empties both. True when neither was cut.
[[nodiscard]] bool SplitPath(size_t folderCapacity, char* name, size_t nameCapacity, const char* path,
                             char* folder);

// Makes the path end with `separator` (0: the path's own). Nothing when capacity < 2 or it already ends with
// it; a trailing separator of the other kind is replaced; otherwise the separator is appended, the text
// being cut to capacity - 2 first when needed. False when the text had to be cut.
[[nodiscard]] bool AddTrailingSeparator(char* buffer, size_t capacity, char separator);

// Removes one trailing separator.
void RemoveTrailingSeparator(char* path);

// Bounded copy in which every separator after the first becomes the first one; destination may be source.
// Returns the bytes copied.
size_t NormalizeSeparators(char* destination, const char* source, size_t capacity);

// buffer = folder, a trailing separator of its own kind when not empty, then name without its leading
// separators, with every separator made like the first. Always terminated; false when the result was cut.
[[nodiscard]] bool JoinPath(char* buffer, size_t capacity, const char* folder, const char* name);

// JoinPath of folder and name, as a text object that holds the whole result.
std::string JoinPathString(const char* name, const char* folder);

// Bounded copies turning "\" into "/" or "/" into "\". Return the bytes copied.
size_t CopyToForwardSlashes(char* destination, const char* source, size_t capacity);
size_t CopyToBackslashes(char* destination, const char* source, size_t capacity);

}  // namespace Veltrane::String
