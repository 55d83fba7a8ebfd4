// Intrusive, thread-safe reference count for objects held by several owners.
#pragma once

#include <atomic>
#include <cstdint>

namespace Veltrane::Lock {

// The count is 0 after construction: the first owner adds the first reference. An object is destroyed only
// through Release, on the thread that drops the last reference, through the virtual destructor.
class RefCounted {
public:
    RefCounted() = default;
    RefCounted(const RefCounted&) = delete;
    RefCounted& operator=(const RefCounted&) = delete;

    // Adds a reference; answers the new count.
    int32_t AddRef() const { return m_count.fetch_add(1, std::memory_order_relaxed) + 1; }

    // Drops a reference; answers the new count and deletes the object when it reaches 0.
    int32_t Release() const {
        const int32_t count = m_count.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (count == 0) delete this;
        return count;
    }

    int32_t RefCount() const { return m_count.load(std::memory_order_acquire); }

protected:
    virtual ~RefCounted() = default;

private:
    mutable std::atomic<int32_t> m_count{0};
};

}  // namespace Veltrane::Lock
