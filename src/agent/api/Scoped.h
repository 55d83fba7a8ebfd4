// The counted pointer that holds every agent record, message, operation, policy and product record.
#pragma once

#include <cstddef>
#include <utility>

#include "foundation/thread/RefCounted.h"

namespace Agent {

// An intrusive pointer over Veltrane::Lock::RefCounted: a copy adds a reference, destruction releases it.
template <typename T>
class Scoped {
public:
    Scoped() = default;
    Scoped(std::nullptr_t) {}
    Scoped(T* object) : m_object(object) {
        if (m_object != nullptr) m_object->AddRef();
    }
    Scoped(const Scoped& other) : Scoped(other.m_object) {}
    Scoped(Scoped&& other) noexcept : m_object(std::exchange(other.m_object, nullptr)) {}
    template <typename U>
    Scoped(const Scoped<U>& other) : Scoped(other.get()) {}
    ~Scoped() { reset(); }

    Scoped& operator=(Scoped other) noexcept {
        std::swap(m_object, other.m_object);
        return *this;
    }

    void reset() {
        if (T* object = std::exchange(m_object, nullptr)) object->Release();
    }

    T* get() const { return m_object; }
    T* operator->() const { return m_object; }
    T& operator*() const { return *m_object; }
    explicit operator bool() const { return m_object != nullptr; }
    bool operator==(const Scoped& other) const { return m_object == other.m_object; }

private:
    T* m_object = nullptr;
};

template <typename T, typename... Args>
Scoped<T> MakeScoped(Args&&... args) {
    return Scoped<T>(new T(std::forward<Args>(args)...));
}

}  // namespace Agent
