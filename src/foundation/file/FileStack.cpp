// The file layer stack: counted nodes, the process-wide holder, dispatch and the default stack.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "foundation/file/FileInternal.h"
#include "foundation/file/FileLayer.h"
#include "foundation/memory/Memory.h"
#include "foundation/module/Using.h"

namespace Veltrane::File {

// --- nodes -----------------------------------------------------------------------------------------

StackNode* StackNode::Create(const LayerTable* table) {
    auto* node = new (std::nothrow) StackNode;
    if (node == nullptr) return nullptr;
    node->lower = nullptr;
    for (int i = 0; i < kSlotCount; ++i) node->slots[i] = table->slots[i];
    node->table = table;
    node->references.store(1, std::memory_order_relaxed);
    return node;
}

void StackNode::AddRef(StackNode* node) {
    if (node != nullptr) node->references.fetch_add(1, std::memory_order_relaxed);
}

void StackNode::ReleaseRef(StackNode* node) {
    // Iterative, so that a deep stack cannot exhaust the call stack.
    while (node != nullptr && node->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        StackNode* lower = node->lower;
        delete node;
        node = lower;
    }
}

void StackNode::Assign(StackNode** target, StackNode* source) {
    AddRef(source);
    StackNode* old = *target;
    *target = source;
    ReleaseRef(old);
}

void StackNode::Release(StackNode** node) {
    StackNode* old = *node;
    *node = nullptr;
    ReleaseRef(old);
}

// --- the process-wide holder -----------------------------------------------------------------------

namespace {

// Plain static storage with a constant initialiser: usable by any static initialiser and never destroyed,
// so that shut-down callbacks that run during exit still find it.
constinit std::mutex g_holderLock;
constinit StackNode* g_top = nullptr;   // the process-wide stack
constinit StackNode* g_base = nullptr;  // the default stack built by the bootstrap slot
constinit StackHolder g_holder;
// Changes with every change of g_top (under g_holderLock), so a thread sees when its cached copy is stale.
constinit std::atomic<uint64_t> g_generation{1};

// Each thread keeps a counted copy of the holder's top and the generation it was taken at; while the
// generation is unchanged a call walks that copy without the lock or a count of its own. The copy is renewed
// only between calls (t_callDepth 0), so a nested call never frees nodes an outer call is walking.
constinit thread_local StackNode* t_cachedTop = nullptr;
constinit thread_local uint64_t t_cachedGeneration = 0;
constinit thread_local int32_t t_callDepth = 0;
constinit thread_local bool t_cacheClosed = false;  // the thread is ending: calls take counted copies

struct CacheRelease {
    CacheRelease() = default;
    CacheRelease(const CacheRelease&) = delete;
    CacheRelease& operator=(const CacheRelease&) = delete;
    ~CacheRelease() {
        t_cacheClosed = true;
        StackNode* top = t_cachedTop;
        t_cachedTop = nullptr;
        StackNode::ReleaseRef(top);
    }
};
thread_local CacheRelease t_cacheRelease;  // drops the thread's copy when the thread ends

// Sets the holder's top; the caller holds g_holderLock and the reference moves into the holder.
void SetTop(StackNode* node) {
    g_top = node;
    g_generation.store(g_generation.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

StackNode* TopLocked() {
    if (g_top == nullptr) SetTop(StackNode::Create(&FileStack_Bootstrap));
    return g_top;
}

// The thread's copy of the holder's top while it is current, else null.
StackNode* CachedTop() {
    StackNode* top = t_cachedTop;
    if (top == nullptr || t_cachedGeneration != g_generation.load(std::memory_order_acquire)) return nullptr;
    return top;
}

// Takes a fresh copy of the holder's top into the thread's cache; only between calls.
StackNode* RenewCache() {
    (void)&t_cacheRelease;  // registers the release at thread end
    StackNode* old = t_cachedTop;
    {
        std::lock_guard<std::mutex> guard(g_holderLock);
        StackNode* top = TopLocked();
        StackNode::AddRef(top);
        t_cachedTop = top;
        t_cachedGeneration = g_generation.load(std::memory_order_relaxed);
    }
    StackNode::ReleaseRef(old);
    return t_cachedTop;
}

class CallDepth {
public:
    CallDepth() { ++t_callDepth; }
    CallDepth(const CallDepth&) = delete;
    CallDepth& operator=(const CallDepth&) = delete;
    ~CallDepth() { --t_callDepth; }
};

bool DispatchFrom(StackNode* node, Request* request);

}  // namespace

Stack StackHolder::Copy() {
    std::lock_guard<std::mutex> guard(g_holderLock);
    return Stack::Share(TopLocked());
}

void StackHolder::Replace(Stack stack) {
    StackNode* old;
    {
        std::lock_guard<std::mutex> guard(g_holderLock);
        old = g_top;
        SetTop(stack.Detach());
    }
    StackNode::ReleaseRef(old);
}

bool StackHolder::ReplaceIf(const StackNode* expectedTop, Stack stack) {
    StackNode* old;
    {
        std::lock_guard<std::mutex> guard(g_holderLock);
        if (g_top != expectedTop) return false;
        old = g_top;
        SetTop(stack.Detach());
    }
    StackNode::ReleaseRef(old);
    return true;
}

Stack StackHolder::RemoveTopLayer(const LayerTable* table) {
    std::lock_guard<std::mutex> guard(g_holderLock);
    if (g_top == nullptr || g_top->table != table) return Stack();
    Stack removed = Stack::Adopt(g_top);
    SetTop(g_top->lower);
    StackNode::AddRef(g_top);
    return removed;
}

void StackHolder::Release() {
    StackNode* top;
    StackNode* base;
    {
        std::lock_guard<std::mutex> guard(g_holderLock);
        top = g_top;
        base = g_base;
        SetTop(nullptr);
        g_base = nullptr;
    }
    StackNode::ReleaseRef(top);
    StackNode::ReleaseRef(base);
}

StackHolder& GetGlobalStack() {
    return g_holder;
}

Stack GetCurrentStack() {
    if (!t_cacheClosed) {
        if (StackNode* top = CachedTop(); top != nullptr) return Stack::Share(top);
        if (t_callDepth == 0) return Stack::Share(RenewCache());
    }
    return g_holder.Copy();
}

bool DispatchCurrent(Request* request) {
    StackNode* top = t_cacheClosed ? nullptr : CachedTop();
    if (top == nullptr) {
        if (t_cacheClosed || t_callDepth != 0) return Dispatch(g_holder.Copy(), request);
        top = RenewCache();
    }
    const CallDepth depth;
    return DispatchFrom(top, request);
}

void PushLayer(Stack& stack, const LayerTable* table) {
    StackNode* node = StackNode::Create(table);
    if (node == nullptr) return;
    node->lower = stack.Detach();  // the old top's reference moves into the new node
    stack = Stack::Adopt(node);
}

StackNode* FindLayer(const Stack& stack, const LayerTable* table) {
    for (StackNode* node = stack.top(); node != nullptr; node = node->lower) {
        if (node->table == table) return node;
    }
    return nullptr;
}

Stack GetStackWithoutStreaming() {
    Stack stack = GetCurrentStack();
    for (StackNode* node = stack.top(); node != nullptr; node = node->lower) {
        if (node->table->name != nullptr && std::strcmp(node->table->name, kStreamingLayerName) == 0) {
            return Stack::Share(node->lower);
        }
    }
    return stack;
}

// --- dispatch --------------------------------------------------------------------------------------

namespace {

bool DispatchFrom(StackNode* node, Request* request) {
    const uint32_t code = request->operation;
    if (code % 4 != 0 || code / 4 >= static_cast<uint32_t>(kSlotCount)) return false;
    for (; node != nullptr; node = node->lower) {
        if (LayerSlot slot = node->slots[code / 4]; slot != nullptr) return slot(node, request);
    }
    return false;
}

}  // namespace

bool Dispatch(const Stack& stack, Request* request) {
    // The caller's Stack holds the reference that keeps every node of the walk alive.
    return DispatchFrom(stack.top(), request);
}

bool DispatchLower(StackNode* node, Request* request) {
    return node != nullptr && DispatchFrom(node->lower, request);
}

// --- the default stack -----------------------------------------------------------------------------

bool Bootstrap(StackNode* node, Request* request) {
    Stack base;
    {
        std::lock_guard<std::mutex> guard(g_holderLock);
        if (g_base == nullptr) {
            StackNode* null = StackNode::Create(&FileStack_Null);
            StackNode* disk = StackNode::Create(&FileStack_Win32);
            if (null == nullptr || disk == nullptr) {
                StackNode::ReleaseRef(null);
                StackNode::ReleaseRef(disk);
                return false;
            }
            disk->lower = null;
            g_base = disk;
        }
        base = Stack::Share(g_base);
        // The holder's bootstrap node gives way to the default stack. A bootstrap node beneath other
        // layers (pushed before the first operation) stays and sends its requests to the same stack.
        if (g_top == node) {
            StackNode::AddRef(g_base);
            SetTop(g_base);
            StackNode::ReleaseRef(node);  // the caller's Stack still holds it for this call
        }
    }
    return Dispatch(base, request);
}

namespace {

constexpr LayerTable MakeBootstrapTable() {
    LayerTable table{};
    for (auto& slot : table.slots) slot = &Bootstrap;
    table.name = "FileStack_Bootstrap";
    return table;
}

bool NullRefuse(StackNode*, Request*) {
    return false;
}

bool NullShutdown(StackNode*, Request*) {
    return true;
}

constexpr LayerTable MakeNullTable() {
    LayerTable table{};
    for (auto& slot : table.slots) slot = &NullRefuse;
    table.slots[OP_SHUTDOWN / 4] = &NullShutdown;
    table.name = "FileStack_Null";
    return table;
}

}  // namespace

const LayerTable FileStack_Bootstrap = MakeBootstrapTable();
const LayerTable FileStack_Null = MakeNullTable();

namespace {

void ShutdownModule() {
    (void)Shutdown();
}

// Shut down at exit after every module that uses files, and before the modules the stack needs.
Using::Registration g_registration("Veltrane::File", &ShutdownModule,
                                   {"Veltrane::Memory", "Veltrane::ThreadLocalStorage", "Veltrane::Inode"});

}  // namespace

bool Shutdown() {
    Stack stack;
    {
        std::lock_guard<std::mutex> guard(g_holderLock);
        // A stack that was never built has nothing to shut down.
        if (g_top != nullptr && g_top->table != &FileStack_Bootstrap) stack = Stack::Share(g_top);
    }
    bool result = true;
    if (stack) {
        Request request{};
        request.operation = OP_SHUTDOWN;
        result = Dispatch(stack, &request);
    }
    g_holder.Release();
    return result;
}

// --- shared helpers --------------------------------------------------------------------------------

namespace Internal {

void* AllocateBlock(size_t size, bool zeroed) {
    void* block = nullptr;
    const uint32_t flags = zeroed ? Memory::FLAG_ZERO_FILL : 0;
    return Memory::Allocate(size == 0 ? 1 : size, flags, &block, "Veltrane::File") ? block : nullptr;
}

void FreeBlock(void* block) {
    Memory::Free(block);
}

void Fail(uint32_t kind, uint32_t win32Code, const char* format, ...) {
    SetError(kind, win32Code);
    if (format == nullptr) return;
    char text[Debug::kErrorChainTextBound];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    PushError(static_cast<int32_t>(kind), text, ERROR_FLAG_FILE_LAYER);
}

uint32_t WriteKind(uint32_t win32Code, uint32_t otherKind) {
    return win32Code == 39 || win32Code == 112 ? ERROR_KIND_DISK_FULL : otherKind;
}

namespace {
constexpr int64_t kUnixTo2000Ns = 946684800LL * 1000000000LL;
}

Time::Timestamp FromUnixNanoseconds(int64_t ns) {
    int64_t time;
    if (__builtin_sub_overflow(ns, kUnixTo2000Ns, &time)) return INT64_MIN;
    return time;
}

int64_t ToUnixNanoseconds(Time::Timestamp time) {
    int64_t ns;
    if (__builtin_add_overflow(time, kUnixTo2000Ns, &ns)) return INT64_MAX;
    return ns;
}

}  // namespace Internal
}  // namespace Veltrane::File
