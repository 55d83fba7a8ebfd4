// The layer machinery of Veltrane::File: the request record, layer tables and their counted stacks, and
// dispatch. For the authors of layers (the disk layer, streaming); callers use foundation/file/File.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>

#include "foundation/file/File.h"

namespace Veltrane::File {

// Operation codes: the byte position of the operation's slot in a layer table (four times the index).
enum Operation : uint32_t {
    OP_SUPPORTS_SPARSE_FILES = 0,
    OP_SET_WORKING_DIRECTORY = 4,
    OP_CLOSE = 8,
    OP_UNASSIGNED = 12,
    OP_GET_WORKING_DIRECTORY = 16,
    OP_ENUMERATE_DIRECTORY = 20,
    OP_GET_FILE_TYPE = 24,
    OP_FLUSH = 28,
    OP_GET_FILE_INFO = 32,
    OP_GET_FREE_SPACE = 36,
    OP_GET_POSITION = 40,
    OP_GET_ROOT_LENGTH = 44,
    OP_IS_ABSOLUTE_PATH = 48,
    OP_IS_READ_ONLY = 52,
    OP_GET_FULL_PATH = 56,
    OP_CREATE_DIRECTORY = 60,
    OP_MOVE = 64,
    OP_COPY = 68,
    OP_OPEN = 72,
    OP_READ = 76,
    OP_READ_AT = 80,
    OP_REMOVE_DIRECTORY = 84,
    OP_REOPEN = 88,
    OP_SET_SIZE = 92,
    OP_SET_INFO = 96,
    OP_SET_POSITION = 100,
    OP_MAKE_SPARSE = 104,
    OP_ZERO_RANGE = 108,
    OP_DELETE = 112,
    OP_WRITE = 116,
    OP_WRITE_AT = 120,
    OP_SHUTDOWN = 124,
};
constexpr int kSlotCount = 32;

static_assert(OP_SHUTDOWN / 4 + 1 == kSlotCount, "one slot per operation code");

// The record passed down the stack; lives on the caller's stack frame.
struct Request {
    uint32_t operation;
    const char* path;
    const char* secondPath;  // destination of Move and Copy
    StreamRecord* stream;    // input of stream operations, output of Open
    FileInfo* info;          // where GetFileType and GetFileInfo answer
    alignas(8) FileInfo inlineInfo;
    uint32_t changeFlags;
    uint32_t openFlags;  // EnumerateDirectory carries its listing flag here
    void* buffer;
    int32_t byteCount;    // requested on input, transferred on output
    int64_t offset;       // offset, size or 64-bit answer
    int64_t rangeLength;  // ZeroRange
    int32_t whence;
    char* textBuffer;
    int32_t textCapacity;
    uint8_t parents;  // CreateDirectory makes missing parents; RemoveDirectory removes the tree
    void* userData;
    EnumerateCallback callback;
    uint8_t overwrite;        // Copy
    uint8_t sharedAccess;     // CreateDirectory
    uint8_t zeroAll;          // MakeSparse
    uint8_t sparseSupported;  // SupportsSparseFiles answer
};

struct StackNode;
// One operation of a layer: performs the request, or passes it to node->lower.
using LayerSlot = bool (*)(StackNode* node, Request* request);

// A layer: 32 slots (an empty slot lets the request fall to the layer beneath) and a name for logs.
struct LayerTable {
    LayerSlot slots[kSlotCount];
    const char* name;
};

// A counted node of a stack, holding its own copy of the layer's slots.
struct StackNode {
    StackNode* lower;  // counted reference
    LayerSlot slots[kSlotCount];
    const LayerTable* table;
    std::atomic<int32_t> references;

    // A node made from a table, with one reference and no lower node.
    static StackNode* Create(const LayerTable* table);
    // Makes `*target` a counted copy of `source` (which may be null), releasing what it held.
    static void Assign(StackNode** target, StackNode* source);
    // Drops `*node`'s reference and clears it.
    static void Release(StackNode** node);
    // Drops one reference; the last one releases the lower node and frees the node.
    static void ReleaseRef(StackNode* node);
    static void AddRef(StackNode* node);
};

// A stack: a counted reference to its top node.
class Stack {
public:
    Stack() = default;
    // Takes over one reference the caller holds.
    static Stack Adopt(StackNode* node) { return Stack(node); }
    // Takes a new reference.
    static Stack Share(StackNode* node) {
        StackNode::AddRef(node);
        return Stack(node);
    }
    Stack(const Stack& other) : m_top(other.m_top) { StackNode::AddRef(m_top); }
    Stack(Stack&& other) noexcept : m_top(other.m_top) { other.m_top = nullptr; }
    Stack& operator=(const Stack& other) {
        StackNode::Assign(&m_top, other.m_top);
        return *this;
    }
    Stack& operator=(Stack&& other) noexcept {
        if (this != &other) {
            StackNode::Release(&m_top);
            m_top = other.m_top;
            other.m_top = nullptr;
        }
        return *this;
    }
    ~Stack() { StackNode::Release(&m_top); }

    StackNode* top() const { return m_top; }
    explicit operator bool() const { return m_top != nullptr; }
    // Gives up the reference without dropping it.
    StackNode* Detach() {
        StackNode* node = m_top;
        m_top = nullptr;
        return node;
    }

private:
    explicit Stack(StackNode* node) : m_top(node) {}
    StackNode* m_top = nullptr;
};

// The process-wide stack. Copies and replacements are safe from any thread.
class StackHolder {
public:
    // A counted copy; the first use (also after Release) holds a node of FileStack_Bootstrap.
    Stack Copy();
    void Replace(Stack stack);
    // Replaces the stack only while its top is still `expectedTop`; answers whether it did.
    [[nodiscard]] bool ReplaceIf(const StackNode* expectedTop, Stack stack);
    // Takes the top node off when it was made from `table`; answers the removed node's stack.
    Stack RemoveTopLayer(const LayerTable* table);
    // Drops and forgets the stack; the next Copy starts again from the bootstrap node.
    void Release();
};

// The three foundation tables; a streaming layer's table is named kStreamingLayerName.
extern const LayerTable FileStack_Bootstrap;
extern const LayerTable FileStack_Win32;
extern const LayerTable FileStack_Null;
constexpr const char* kStreamingLayerName = "FileStack_Streaming";

StackHolder& GetGlobalStack();
Stack GetCurrentStack();
// A new node made from the table becomes the stack's top.
void PushLayer(Stack& stack, const LayerTable* table);
// The node of the stack made from that table, or null.
StackNode* FindLayer(const Stack& stack, const LayerTable* table);
// The current stack, or the stack beneath a streaming layer when one is on it.
Stack GetStackWithoutStreaming();
// Hands the request to the topmost node whose slot is filled; false when none is.
[[nodiscard]] bool Dispatch(const Stack& stack, Request* request);
// Dispatch on the current stack, as Dispatch(GetCurrentStack(), request) but without the lock and the count
// while the stack is unchanged since this thread's last call.
[[nodiscard]] bool DispatchCurrent(Request* request);
// Hands the request on to the nodes beneath `node` (what a slot does with a request it does not serve).
[[nodiscard]] bool DispatchLower(StackNode* node, Request* request);
// The slot of FileStack_Bootstrap: builds the default stack and serves the request on it.
[[nodiscard]] bool Bootstrap(StackNode* node, Request* request);

// One filled slot of a layer table, named by its operation.
struct SlotEntry {
    Operation operation;
    LayerSlot slot;
};

namespace detail {
// Not constexpr: naming it in a constant evaluation stops the compilation.
inline void SlotNamedTwice() {}
}  // namespace detail

// A table from named slots; the others stay empty. A slot named twice is a compile-time error in a
// constant-initialised table.
constexpr LayerTable MakeLayerTable(const char* name, std::initializer_list<SlotEntry> entries) {
    LayerTable table{};
    for (const SlotEntry& entry : entries) {
        LayerSlot& target = table.slots[entry.operation / 4];
        if (target != nullptr) detail::SlotNamedTwice();
        target = entry.slot;
    }
    table.name = name;
    return table;
}

// The number of filled slots, for compile-time checks of a table that must serve every operation.
constexpr int FilledSlotCount(const LayerTable& table) {
    int count = 0;
    for (LayerSlot slot : table.slots) count += slot != nullptr ? 1 : 0;
    return count;
}

// The same calls as in File.h, on a given stack instead of the current one.
uint32_t GetFileTypeOnStack(const char* path, const Stack& stack);
[[nodiscard]] bool OpenOnStack(const char* path, const Stack& stack, uint32_t openFlags,
                               StreamRecord** stream);

}  // namespace Veltrane::File
