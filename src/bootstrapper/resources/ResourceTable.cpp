// Case-insensitive binary search over a packed resource table.
#include "bootstrapper/resources/ResourceTable.h"

#include <algorithm>
#include <cstring>

namespace Bootstrapper {
namespace {

char Fold(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Compares a stored upper-case text with a caller's text folded on the fly, as the packer sorted them.
int Compare(const char* stored, std::string_view wanted) {
    const size_t storedSize = std::strlen(stored);
    const size_t common = std::min(storedSize, wanted.size());
    for (size_t i = 0; i < common; ++i) {
        const auto a = static_cast<unsigned char>(stored[i]);
        const auto b = static_cast<unsigned char>(Fold(wanted[i]));
        if (a != b) return a < b ? -1 : 1;
    }
    if (storedSize == wanted.size()) return 0;
    return storedSize < wanted.size() ? -1 : 1;
}

}  // namespace

ResourceData ResourceTable::Find(std::string_view type, std::string_view name) const {
    size_t low = 0;
    size_t high = m_count;
    while (low < high) {
        const size_t mid = low + (high - low) / 2;
        const ResourceEntry& entry = m_entries[mid];
        if (entry.data == nullptr) return {};
        int order = Compare(entry.type, type);
        if (order == 0) order = Compare(entry.name, name);
        if (order == 0) return {entry.data, entry.size};
        if (order < 0) {
            low = mid + 1;
        } else {
            high = mid;
        }
    }
    return {};
}

}  // namespace Bootstrapper
