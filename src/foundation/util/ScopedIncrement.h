// A guard that counts its holders on a shared counter, so the first of several threads can tell it was first.
#pragma once

#include <cstdint>

namespace Veltrane::Util {

// The crash writer holds one on its process-wide counter and writes only while GetValue() is 1.
class ScopedIncrement {
public:
    // Atomically increments the counter and keeps the new value.
    explicit ScopedIncrement(int32_t* counter);
    // Releases the guard if Release has not.
    ~ScopedIncrement();
    ScopedIncrement(const ScopedIncrement&) = delete;
    ScopedIncrement& operator=(const ScopedIncrement&) = delete;

    int32_t GetValue() const { return m_value; }
    // Atomically decrements the counter, once; the kept value becomes 17, so a loop waiting for 1 ends.
    void Release();

private:
    int32_t* m_counter;
    int32_t m_value;
};

}  // namespace Veltrane::Util
