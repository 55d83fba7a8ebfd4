// A fixed-size array of bits: bit i is bit (i mod 8), least significant first, of byte i / 8.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Veltrane::Util {

// Holds one presence bit per storage block of a partial file; the bytes are the on-disk bitmap as is.
class BitArray {
public:
    // Zeroed bits from the memory stack. When the memory cannot be had the array is empty (no bits).
    explicit BitArray(uint64_t bitCount);
    ~BitArray();
    BitArray(BitArray&& other) noexcept;
    BitArray& operator=(BitArray&& other) noexcept;
    BitArray(const BitArray&) = delete;
    BitArray& operator=(const BitArray&) = delete;

    // True when bits 0 to n, inclusive, are all set; false when n lies beyond the array. Whole 64-bit words
    // first, then whole bytes, then single bits.
    [[nodiscard]] bool AreFirstBitsSet(uint64_t n) const;

    // Single bits; Set and Clear are atomic on their byte, so threads may mark different blocks at once.
    // Indexes beyond the array read as clear and are not written.
    [[nodiscard]] bool IsSet(uint64_t index) const;
    void Set(uint64_t index);
    void Clear(uint64_t index);

    // Copies `count` bytes from byte `first` on, each read atomically, so that bits set meanwhile by other
    // threads are either in the copy or not (never torn); bytes beyond the array are not copied.
    void CopyBytes(uint64_t first, uint64_t count, uint8_t* out) const;

    uint8_t* GetData() { return m_data; }
    const uint8_t* GetData() const { return m_data; }
    uint64_t GetBitCount() const { return m_bitCount; }
    // (bits + 7) / 8
    uint64_t GetByteCount() const { return m_byteCount; }

private:
    uint8_t* m_data = nullptr;
    uint64_t m_bitCount = 0;
    uint64_t m_byteCount = 0;
};

}  // namespace Veltrane::Util
