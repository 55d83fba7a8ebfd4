// An array of 16-byte items with room for one item inside itself (one archive IO layer's records).
#pragma once

#include <cstdint>

namespace Veltrane::Util {

class InlineArray {
public:
    struct Item {
        uint8_t bytes[16];
    };
    static_assert(sizeof(Item) == 16);

    // Made with count 1 on the inline item (zeroed).
    InlineArray() = default;
    ~InlineArray();
    InlineArray(const InlineArray&) = delete;
    InlineArray& operator=(const InlineArray&) = delete;

    // Gives the array room for four items on the heap. Items that were there are kept, new ones are
    // zeroed; an array that already holds four or more items is left as it is. False when memory runs out.
    [[nodiscard]] bool ResetCapacity();

    uint32_t Count() const { return m_count; }
    Item* Items() { return m_items; }
    const Item* Items() const { return m_items; }
    [[nodiscard]] bool IsInline() const { return m_items == &m_inline; }

private:
    uint32_t m_count = 1;
    Item* m_items = &m_inline;
    Item m_inline{};
};

}  // namespace Veltrane::Util
