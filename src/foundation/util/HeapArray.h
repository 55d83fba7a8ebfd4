// A growable byte array kept on the heap (reply bodies, archive IO buffers).
#pragma once

#include <cstdint>

namespace Veltrane::Util {

// {size, block of exactly size bytes}; the block is null while the size is 0.
class HeapArray {
public:
    HeapArray() = default;
    explicit HeapArray(uint32_t size) { (void)Resize(size); }
    ~HeapArray();
    HeapArray(HeapArray&& other) noexcept;
    HeapArray& operator=(HeapArray&& other) noexcept;
    HeapArray(const HeapArray&) = delete;
    HeapArray& operator=(const HeapArray&) = delete;

    // Sets the size to n, keeping the first min(old size, n) bytes; bytes beyond them are not initialised.
    // The same size keeps the block; 0 frees it. False, with nothing changed, when memory runs out.
    [[nodiscard]] bool Resize(uint32_t n);

    uint32_t Size() const { return m_size; }
    uint8_t* Data() { return m_data; }
    const uint8_t* Data() const { return m_data; }

private:
    uint32_t m_size = 0;
    uint8_t* m_data = nullptr;
};

}  // namespace Veltrane::Util
