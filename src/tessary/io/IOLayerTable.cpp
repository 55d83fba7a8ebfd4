// Dispatch of an operation through a composed chain of layer tables.
#include "tessary/io/IOLayerTable.h"

namespace System_Tessary {

// Builds single-layer tables and runs operations through a composed chain. MakeLayerTable fills
// only ownSlots; the slots and owners that Dispatch and PassDown read stay null until the table is
// composed. A slot function receives its owner table, so its own PassDown goes on from there.
IOLayerTable MakeLayerTable(uint32_t mask, const char* name, std::initializer_list<IOLayerSlotEntry> slots) {
    IOLayerTable table{};
    table.mask = mask;
    table.name = name;
    for (const IOLayerSlotEntry& entry : slots) table.ownSlots[entry.operation] = entry.slot;
    return table;
}

bool PassDown(const IOLayerTable* table, IOStackOperation* operation) {
    const IOLayerTable* lower = table->next;
    if (lower == nullptr || operation->operation >= IO_SLOT_COUNT) return false;
    const IOLayerSlot slot = lower->slots[operation->operation];
    // Passing the owner instead of lower skips the layers that only inherited the slot.
    return slot != nullptr && slot(lower->owners[operation->operation], operation);
}

bool Dispatch(const IOLayerTable* top, IOStackOperation* operation) {
    if (top == nullptr || operation->operation >= IO_SLOT_COUNT) return false;
    const IOLayerSlot slot = top->slots[operation->operation];
    return slot != nullptr && slot(top->owners[operation->operation], operation);
}

}  // namespace System_Tessary
