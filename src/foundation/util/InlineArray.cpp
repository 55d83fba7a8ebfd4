// An array of 16-byte items with one inline.
#include "foundation/util/InlineArray.h"

#include <cstdlib>
#include <cstring>

namespace Veltrane::Util {

namespace {
constexpr uint32_t kHeapCount = 4;
}

InlineArray::~InlineArray() {
    if (m_items != &m_inline) std::free(m_items);
}

bool InlineArray::ResetCapacity() {
    // Shrinking would lose items; growing must not expose uninitialised ones.
    if (m_count >= kHeapCount) return true;
    auto* block = static_cast<Item*>(std::calloc(kHeapCount, sizeof(Item)));
    if (block == nullptr) return false;
    std::memcpy(block, m_items, m_count * sizeof(Item));
    if (m_items != &m_inline) std::free(m_items);
    m_items = block;
    m_count = kHeapCount;
    return true;
}

}  // namespace Veltrane::Util
