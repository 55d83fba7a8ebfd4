// A growable byte array kept on the heap.
#include "foundation/util/HeapArray.h"

#include <cstdlib>
#include <cstring>
#include <utility>

namespace Veltrane::Util {

// Owns one malloc block whose length always equals the recorded size, so there is no spare
// capacity and each change to another non-zero size allocates and copies. Pointers from Data() go
// stale after such a change.
HeapArray::~HeapArray() {
    std::free(m_data);
}

HeapArray::HeapArray(HeapArray&& other) noexcept
    : m_size(std::exchange(other.m_size, 0)), m_data(std::exchange(other.m_data, nullptr)) {}

HeapArray& HeapArray::operator=(HeapArray&& other) noexcept {
    if (this != &other) {
        std::free(m_data);
        m_size = std::exchange(other.m_size, 0);
        m_data = std::exchange(other.m_data, nullptr);
    }
    return *this;
}

bool HeapArray::Resize(uint32_t n) {
    if (n == m_size) return true;
    if (n == 0) {
        std::free(m_data);
        m_data = nullptr;
        m_size = 0;
        return true;
    }
    auto* block = static_cast<uint8_t*>(std::malloc(n));
    if (block == nullptr) return false;
    // The old block is freed only after its bytes are copied; growing 4 to 10 copies 4.
    if (m_data != nullptr) std::memcpy(block, m_data, n < m_size ? n : m_size);
    std::free(m_data);
    m_data = block;
    m_size = n;
    return true;
}

}  // namespace Veltrane::Util
