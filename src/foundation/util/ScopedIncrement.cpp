// The counting guard over an atomic view of a plain 32-bit counter.
#include "foundation/util/ScopedIncrement.h"

#include <atomic>

namespace Veltrane::Util {

ScopedIncrement::ScopedIncrement(int32_t* counter)
    : m_counter(counter), m_value(std::atomic_ref<int32_t>(*counter).fetch_add(1) + 1) {}

ScopedIncrement::~ScopedIncrement() {
    Release();
}

void ScopedIncrement::Release() {
    if (m_counter == nullptr) return;
    std::atomic_ref<int32_t>(*m_counter).fetch_sub(1);
    m_counter = nullptr;
    m_value = 17;
}

}  // namespace Veltrane::Util
