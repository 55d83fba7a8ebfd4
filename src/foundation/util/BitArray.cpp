// Bit arrays over zero-filled memory.
#include "foundation/util/BitArray.h"

#include <atomic>
#include <cstdint>
#include <utility>

#include "foundation/memory/Memory.h"

namespace Veltrane::Util {
namespace {

// Keeps a bit array in one zero-filled block and lets several threads read and change it without a
// lock. Each access to the bits is atomic on a byte or an aligned word, and is bounds-checked
// against sizes that stay zero when allocation fails. Moving, destroying or replacing an array is
// not synchronised, so no other thread may use it then.
uint8_t* AllocateZeroed(uint64_t size) {
    void* data = nullptr;
    if (!Memory::Allocate(size, Memory::FLAG_ZERO_FILL, &data)) return nullptr;
    return static_cast<uint8_t*>(data);
}

void Release(uint8_t* data) {
    Memory::Free(data);
}

}  // namespace

BitArray::BitArray(uint64_t bitCount) {
    // Ten bits give 10 / 8 = 1 plus 1 for the remainder, so 2 bytes; adding 7 first could overflow
    // for huge counts.
    const uint64_t byteCount = bitCount / 8 + (bitCount % 8 != 0 ? 1 : 0);
    m_data = AllocateZeroed(byteCount);
    if (m_data != nullptr) {
        m_bitCount = bitCount;
        m_byteCount = byteCount;
    }
}

BitArray::~BitArray() {
    Release(m_data);
}

BitArray::BitArray(BitArray&& other) noexcept
    : m_data(std::exchange(other.m_data, nullptr)),
      m_bitCount(std::exchange(other.m_bitCount, 0)),
      m_byteCount(std::exchange(other.m_byteCount, 0)) {}

BitArray& BitArray::operator=(BitArray&& other) noexcept {
    if (this != &other) {
        Release(m_data);
        m_data = std::exchange(other.m_data, nullptr);
        m_bitCount = std::exchange(other.m_bitCount, 0);
        m_byteCount = std::exchange(other.m_byteCount, 0);
    }
    return *this;
}

bool BitArray::AreFirstBitsSet(uint64_t n) const {
    if (n >= m_bitCount) return false;
    // Cannot overflow, because n is below the bit count here. For n = 76 the count is 77: nine
    // whole bytes and five bits of the tenth.
    const uint64_t count = n + 1;
    // Other threads may set and clear bits meanwhile, so every byte is read atomically as they write it:
    // single bytes up to an 8-byte boundary, then whole aligned words.
    uint8_t* p = m_data;
    auto byteAt = [](uint8_t* at) { return std::atomic_ref<uint8_t>(*at).load(std::memory_order_relaxed); };
    uint64_t bytes = count / 8;
    for (; bytes > 0 && reinterpret_cast<uintptr_t>(p) % alignof(uint64_t) != 0; --bytes, ++p) {
        if (byteAt(p) != 0xFF) return false;
    }
    for (; bytes >= 8; bytes -= 8, p += 8) {
        const uint64_t word =
            std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(p)).load(std::memory_order_relaxed);
        if (word != ~uint64_t{0}) return false;
    }
    for (; bytes > 0; --bytes, ++p) {
        if (byteAt(p) != 0xFF) return false;
    }
    const unsigned bits = static_cast<unsigned>(count % 8);
    // Returning here matters when the checked bits end exactly at the array's end, as p then
    // points one past the last byte.
    if (bits == 0) return true;
    // Five remaining bits give the mask 0x1F; higher bits of that byte are ignored.
    const auto mask = static_cast<uint8_t>((1u << bits) - 1);
    return (byteAt(p) & mask) == mask;
}

bool BitArray::IsSet(uint64_t index) const {
    if (index >= m_bitCount) return false;
    const uint8_t byte = std::atomic_ref<uint8_t>(m_data[index / 8]).load(std::memory_order_relaxed);
    return (byte >> (index % 8)) & 1;
}

void BitArray::CopyBytes(uint64_t first, uint64_t count, uint8_t* out) const {
    // Stops at the array's end without telling the caller, and leaves the rest of `out` untouched.
    for (uint64_t i = 0; i < count && first + i < m_byteCount; ++i)
        out[i] = std::atomic_ref<uint8_t>(m_data[first + i]).load(std::memory_order_relaxed);
}

void BitArray::Set(uint64_t index) {
    if (index >= m_bitCount) return;
    std::atomic_ref<uint8_t>(m_data[index / 8]).fetch_or(static_cast<uint8_t>(1u << (index % 8)));
}

void BitArray::Clear(uint64_t index) {
    if (index >= m_bitCount) return;
    std::atomic_ref<uint8_t>(m_data[index / 8]).fetch_and(static_cast<uint8_t>(~(1u << (index % 8))));
}

}  // namespace Veltrane::Util
