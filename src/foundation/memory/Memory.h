// The layered allocator: a stack of layer records that every allocation request walks down.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "foundation/lock/Lock.h"

namespace Veltrane::Memory {

// Operation codes: the request's code selects the layer slot (8 + 4 x slot index).
constexpr uint32_t OP_ALLOCATE = 8;
constexpr uint32_t OP_QUERY_SIZE = 12;
constexpr uint32_t OP_FREE = 16;
constexpr uint32_t OP_REALLOCATE = 20;
constexpr uint32_t OP_SHUTDOWN = 24;

// Request flags.
constexpr uint32_t FLAG_ZERO_FILL = 1;   // new memory is zeroed
constexpr uint32_t FLAG_DEBUG_FILL = 4;  // new memory is 0xDD, freed memory 0xBB

constexpr unsigned char NEW_MEMORY_FILL = 0xDD;
constexpr unsigned char FREED_MEMORY_FILL = 0xBB;

struct Layer;

// One request as it travels down the stack; built on the caller's frame.
struct Request {
    uint32_t operation = 0;
    int64_t size = -1;        // in: Allocate, Reallocate; out: QuerySize (-1 unknown)
    void* pointer = nullptr;  // out: Allocate, Reallocate; in: Free, QuerySize, Reallocate
    uint32_t flags = 0;
    const char* sourceFile = "";
    uint32_t sourceLine = 0;
    const char* tag = "";        // the caller's label
    int64_t oldSize = -1;        // out: Free, Reallocate (-1 unknown)
    void* oldPointer = nullptr;  // out: Reallocate
    Layer* stackTop = nullptr;   // the stack the request entered; set by Dispatch
};

// A layer operation: answers success.
using Operation = bool (*)(Layer* layer, Request& request);

constexpr int kSlotCount = 5;

// One layer of a stack. Layers are pushed as copies of a static template; a template's empty slots take
// the lower layer's operation, so a layer implements only what it changes.
struct Layer {
    const Layer* identity;             // the template's own address
    Layer* lower;                      // null at the bottom
    Operation slots[kSlotCount];       // Allocate, QuerySize, Free, Reallocate, Shutdown
    const char* name;                  // for logs
    Lock::LazyCriticalSection lock{};  // the lock layer's section; unused by other layers
    // Per slot, the layer whose operation it is (itself, or the lower layer an empty slot was taken from),
    // so a taken operation passes requests on from its own layer and never runs twice. Set by PushLayer.
    Layer* owners[kSlotCount]{};
};

// One filled slot of a layer template, named by its operation.
struct SlotEntry {
    uint32_t operation;  // OP_ALLOCATE ... OP_SHUTDOWN
    Operation slot;
};
static_assert((OP_SHUTDOWN - OP_ALLOCATE) / 4 + 1 == kSlotCount, "one slot per operation code");

// A layer template from named slots; the others stay empty (taken from the layer beneath). For constant
// initialisation: `constinit const Layer X = MakeLayer(&X, "X", {{OP_FREE, &XFree}})`.
constexpr Layer MakeLayer(const Layer* identity, const char* name, std::initializer_list<SlotEntry> entries) {
    Operation slots[kSlotCount]{};
    for (const SlotEntry& entry : entries) slots[(entry.operation - OP_ALLOCATE) / 4] = entry.slot;
    return Layer{identity, nullptr, {slots[0], slots[1], slots[2], slots[3], slots[4]}, name, {}, {}};
}

// The default stack's layers, top to bottom once built.
extern const Layer LockLayer;        // serialises every operation
extern const Layer FillLayer;        // zero or debug patterns on request
extern const Layer SizeHeaderLayer;  // 16-byte header with the 64-bit requested size, keeps 16-byte alignment
extern const Layer CrtLayer;         // malloc, free, realloc

// Size of the header the size-header layer puts in front of each block.
constexpr size_t kSizeHeaderBytes = 16;

// Calls the top layer's slot for the request's code; false with no top layer or an unknown code.
[[nodiscard]] bool Dispatch(Layer* top, Request& request);
// For a layer's operations: hands the request to the layer below at the same code (false at the bottom).
[[nodiscard]] inline bool PassDown(Layer* layer, Request& request) {
    Layer* lower = layer->lower;
    const uint32_t slot = (request.operation - OP_ALLOCATE) / 4;
    if (!lower || slot >= kSlotCount) return false;
    const Operation op = lower->slots[slot];
    return op && op(lower->owners[slot] ? lower->owners[slot] : lower, request);
}

// Pushes a copy of a template onto a stack (top updated); false when the record cannot be allocated.
[[nodiscard]] bool PushLayer(Layer*& top, const Layer& layerTemplate);
// Pushes onto the process-wide stack, building the default stack first.
[[nodiscard]] bool PushLayer(const Layer& layerTemplate);

// Dispatches Shutdown to a stack's top, frees its records top down and clears the top.
void ShutdownStack(Layer*& top);

// The process-wide stack: built by the first request, torn down by Shutdown. After Shutdown allocations
// answer null and frees do nothing.
[[nodiscard]] bool Allocate(size_t size, uint32_t flags, void** out, const char* tag = "");
void Free(void* pointer);
void FreeTagged(void* pointer, uint32_t flags, const char* tag);
// Resizes a block (a null pointer allocates). On failure `out` is null and the old block is untouched.
[[nodiscard]] bool Reallocate(void* pointer, size_t size, uint32_t flags, void** out, const char* tag = "");
// The requested size of a block, -1 when unknown.
int64_t QuerySize(const void* pointer);
void Shutdown();

// The bootstrap layer's slot: builds the default stack on the process's first request, then passes it on.
[[nodiscard]] bool Bootstrap(Layer* layer, Request& request);

}  // namespace Veltrane::Memory
