// Path helpers over the bounded string functions.
#include "foundation/text/Path.h"

#include <cstring>

#include "foundation/text/String.h"

namespace Veltrane::String {
namespace {

// Answers the first separator in the text, so "a/b\c" gives "/"; a null text or one without
// separators gives a backslash. The bound keeps the scan inside a buffer that has no terminator.
char OwnSeparator(const char* path, size_t bound) {
    for (size_t i = 0; path != nullptr && i < bound && path[i] != '\0'; ++i) {
        if (IsSeparator(path[i])) return path[i];
    }
    return '\\';
}

size_t CopyReplacing(char* destination, const char* source, size_t capacity, char from, char to) {
    // Only the bytes Copy reports are visited, so a cut text is converted as far as it was copied.
    const size_t count = Copy(capacity, destination, source);
    for (size_t i = 0; i < count; ++i) {
        if (destination[i] == from) destination[i] = to;
    }
    return count;
}

}  // namespace

// The result points into path and lives as long as it does. A path that ends in a separator gives
// an empty name.
const char* GetFileName(const char* path) {
    if (path == nullptr) return "";
    const char* last = FindLastSeparator(path, static_cast<size_t>(-1));
    return last != nullptr ? last + 1 : path;
}

const char* GetExtension(const char* path, bool skipDot) {
    if (path == nullptr) return "";
    // Searching the name alone keeps a dot in a folder from counting: "a.b/c" has no extension.
    // The last dot wins, so "x.tar.gz" gives ".gz", or "gz" with skipDot.
    const char* name = GetFileName(path);
    const char* dot = std::strrchr(name, '.');
    // Without a dot the answer is the name's own terminator, an empty text that still lies inside
    // path.
    if (dot == nullptr) return name + std::strlen(name);
    return skipDot ? dot + 1 : dot;
}

// Either output may be null or have no capacity and is then skipped. The folder keeps its trailing
// separator: "a/b.txt" gives "a/" and "b.txt". The answer is false when a requested part was cut.
bool SplitPath(size_t folderCapacity, char* name, size_t nameCapacity, const char* path, char* folder) {
    if (path == nullptr) {
        if (folder != nullptr && folderCapacity > 0) folder[0] = '\0';
        if (name != nullptr && nameCapacity > 0) name[0] = '\0';
        return true;
    }
    const char* fileName = GetFileName(path);
    bool whole = true;
    if (folder != nullptr && folderCapacity > 0) {
        const size_t folderLength = static_cast<size_t>(fileName - path);
        // A folder of 3 bytes needs a capacity of 4 for the terminator. A longer one is cut back
        // to a whole character.
        const size_t count =
            folderLength < folderCapacity ? folderLength : CharacterBoundary(path, folderCapacity - 1);
        std::memmove(folder, path, count);
        folder[count] = '\0';
        whole = whole && count == folderLength;
    }
    if (name != nullptr && nameCapacity > 0) {
        // whole comes last so that the name is copied even when the folder was already cut.
        whole = Copy(nameCapacity, name, fileName) == std::strlen(fileName) && whole;
    }
    return whole;
}

bool AddTrailingSeparator(char* buffer, size_t capacity, char separator) {
    if (buffer == nullptr || capacity < 2) return true;
    if (separator == '\0') separator = OwnSeparator(buffer, capacity);
    // A text without a terminator inside the capacity counts as full.
    const void* end = std::memchr(buffer, 0, capacity);
    size_t length = end != nullptr ? static_cast<size_t>(static_cast<const char*>(end) - buffer) : capacity;
    if (length > 0 && buffer[length - 1] == separator) return true;
    // A separator of the other kind is swapped in place, which needs no extra room.
    if (length > 0 && IsSeparator(buffer[length - 1])) {
        buffer[length - 1] = separator;
        return true;
    }
    bool whole = true;
    // The separator and the terminator take two bytes: with capacity 8 a text of 6 fits, while one
    // of 7 is cut to at most 6 and reported as not whole.
    if (length > capacity - 2) {
        length = CharacterBoundary(buffer, capacity - 2);
        whole = false;
        // The cut may leave a separator at the end already; never double it.
        if (length > 0 && IsSeparator(buffer[length - 1])) --length;
    }
    buffer[length] = separator;
    buffer[length + 1] = '\0';
    return whole;
}

void RemoveTrailingSeparator(char* path) {
    if (path == nullptr) return;
    const size_t length = std::strlen(path);
    // Removes a single separator: "a//" becomes "a/", and "/" becomes empty.
    if (length > 0 && IsSeparator(path[length - 1])) path[length - 1] = '\0';
}

size_t NormalizeSeparators(char* destination, const char* source, size_t capacity) {
    const size_t count = Copy(capacity, destination, source);
    char first = '\0';
    for (size_t i = 0; i < count; ++i) {
        if (!IsSeparator(destination[i])) continue;
        // The first separator found sets the style for the rest: "a/b\c" becomes "a/b/c".
        if (first == '\0') {
            first = destination[i];
        } else {
            destination[i] = first;
        }
    }
    return count;
}

bool JoinPath(char* buffer, size_t capacity, const char* folder, const char* name) {
    if (buffer == nullptr || capacity == 0) return false;
    bool whole = Copy(capacity, buffer, folder) == Length(folder);
    // An empty folder gets no separator, which would otherwise turn a relative name into a rooted
    // one.
    if (buffer[0] != '\0') whole = AddTrailingSeparator(buffer, capacity, '\0') && whole;
    // Leading separators of the name are dropped because the folder already ends in one: "a/" and
    // "/b" give "a/b". A null name leaves just the folder with its separator.
    if (name != nullptr) {
        while (IsSeparator(*name)) ++name;
        // Measured after the separator is added, so the difference below is the number of name
        // bytes that fitted.
        const size_t before = std::strlen(buffer);
        whole = Append(name, capacity, buffer) - before == std::strlen(name) && whole;
    }
    // Runs last so that the name's separators follow the folder's style; source and destination
    // are the same buffer here.
    NormalizeSeparators(buffer, buffer, capacity);
    return whole;
}

// Takes the name first and the folder second, the reverse of JoinPath.
std::string JoinPathString(const char* name, const char* folder) {
    // Room for the folder, one separator and the name: the result is never cut.
    std::string result(Length(folder) + Length(name) + 2, '\0');
    (void)JoinPath(result.data(), result.size(), folder, name);
    // Drops the unused zero bytes, such as the one reserved for a separator the folder already
    // had.
    result.resize(std::strlen(result.c_str()));
    return result;
}

size_t CopyToForwardSlashes(char* destination, const char* source, size_t capacity) {
    // Converts every backslash, whatever the first separator is, unlike NormalizeSeparators.
    return CopyReplacing(destination, source, capacity, '\\', '/');
}

size_t CopyToBackslashes(char* destination, const char* source, size_t capacity) {
    return CopyReplacing(destination, source, capacity, '/', '\\');
}

}  // namespace Veltrane::String
