// A chain of layer tables built by hand over one bottom layer, for tests of a single layer.
#pragma once

#include <memory>
#include <vector>

#include "tessary/io/IOLayerTable.h"

namespace tessary_test {

// Stacks copies of layer tables so that a test can drive one layer without the registry, and sends
// single operations through the result. Each pushed table links to the one before it, merges its
// mask and inherits the slots it lacks, so layers must be given bottom first.
class LayerChain {
public:
    // Bottom first.
    explicit LayerChain(std::initializer_list<const System_Tessary::IOLayerTable*> layers) {
        for (const System_Tessary::IOLayerTable* layer : layers) Push(*layer);
    }
    // The chain must hold at least one layer, and the pointer is good only while the chain lives.
    const System_Tessary::IOLayerTable* Top() const { return m_tables.back().get(); }

private:
    void Push(const System_Tessary::IOLayerTable& layer) {
        auto table = std::make_unique<System_Tessary::IOLayerTable>(layer);
        const System_Tessary::IOLayerTable* below = m_tables.empty() ? nullptr : m_tables.back().get();
        table->next = below;
        if (below != nullptr) table->mask |= below->mask;
        for (uint32_t s = 0; s < System_Tessary::IO_SLOT_COUNT; ++s) {
            const bool own = table->ownSlots[s] != nullptr;
            table->slots[s] = own ? table->ownSlots[s] : (below ? below->slots[s] : nullptr);
            // The owner is the table the handler came from, not the one that inherits it.
            table->owners[s] = own ? table.get() : (below ? below->owners[s] : nullptr);
        }
        m_tables.push_back(std::move(table));
    }
    // Held by pointer so that the tables keep their addresses when the vector grows; next and
    // owners point into them.
    std::vector<std::unique_ptr<System_Tessary::IOLayerTable>> m_tables;
};

// One operation through a chain.
inline bool RunLayerOperation(const System_Tessary::IOLayerTable* top, System_Tessary::IOFileObject* file,
                              uint32_t operation, const void* data = nullptr, int64_t offset = 0,
                              uint32_t length = 0) {
    System_Tessary::IOStackOperation op{};
    op.operation = operation;
    op.file = file;
    op.data = const_cast<void*>(data);
    op.offset = offset;
    op.length = length;
    return System_Tessary::Dispatch(top, &op);
}

}  // namespace tessary_test
