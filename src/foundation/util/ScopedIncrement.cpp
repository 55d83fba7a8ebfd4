// The counting guard over an atomic view of a plain 32-bit counter.
#include "foundation/util/ScopedIncrement.h"

#include <atomic>

namespace Veltrane::Util {

ScopedIncrement::ScopedIncrement(int32_t* counter)
    : counter_(counter), value_(std::atomic_ref<int32_t>(*counter).fetch_add(1) + 1) {}

ScopedIncrement::~ScopedIncrement() {
    Release();
}

void ScopedIncrement::Release() {
    if (counter_ == nullptr) return;
    std::atomic_ref<int32_t>(*counter_).fetch_sub(1);
    counter_ = nullptr;
    value_ = 17;
}

}  // namespace Veltrane::Util
