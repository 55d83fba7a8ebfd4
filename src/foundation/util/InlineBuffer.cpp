// A growable byte buffer that keeps small contents inline.
#include "foundation/util/InlineBuffer.h"

#include <cstdlib>
#include <cstring>

namespace Veltrane::Util {

// Switches contents between an inline area and a heap block as the size crosses the inline limit,
// freeing only heap blocks.
InlineBuffer::~InlineBuffer() {
    if (m_data != m_inline) std::free(m_data);
}

bool InlineBuffer::Resize(uint32_t n) {
    const uint32_t keep = n < m_size ? n : m_size;
    if (n > kInlineSize) {
        if (n != m_size) {
            auto* block = static_cast<uint8_t*>(std::malloc(n));
            if (block == nullptr) return false;
            std::memcpy(block, m_data, keep);
            if (m_data != m_inline) std::free(m_data);
            m_data = block;
        }
    } else if (m_data != m_inline) {
        // Going from 3000 to 100 bytes copies 100 back inline; keep never exceeds n, so it fits.
        std::memcpy(m_inline, m_data, keep);
        std::free(m_data);
        m_data = m_inline;
    }
    m_size = n;
    return true;
}

}  // namespace Veltrane::Util
