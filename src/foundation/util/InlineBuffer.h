// A growable byte buffer that keeps contents of up to 1024 bytes inside itself.
#pragma once

#include <cstdint>

namespace Veltrane::Util {

// The data points at the inline area while the size is at most kInlineSize and at a heap block of exactly
// size bytes above that. Not movable: the data pointer may point into the object itself.
class InlineBuffer {
public:
    static constexpr uint32_t kInlineSize = 1024;

    InlineBuffer() = default;
    ~InlineBuffer();
    InlineBuffer(const InlineBuffer&) = delete;
    InlineBuffer& operator=(const InlineBuffer&) = delete;

    // Sets the size to n, keeping the first min(old size, n) bytes. False, with nothing changed, when memory
    // runs out.
    [[nodiscard]] bool Resize(uint32_t n);

    uint32_t Size() const { return m_size; }
    uint8_t* Data() { return m_data; }
    const uint8_t* Data() const { return m_data; }
    [[nodiscard]] bool IsInline() const { return m_data == m_inline; }

private:
    uint32_t m_size = 0;
    uint8_t* m_data = m_inline;
    uint8_t m_inline[kInlineSize];
};

}  // namespace Veltrane::Util
