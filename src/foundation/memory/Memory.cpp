// The memory layer stack: dispatch, the four default layers and the process-wide stack's life.
#include "foundation/memory/Memory.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "foundation/module/Using.h"
#include "platform/thread/Cpu.h"

namespace Veltrane::Memory {
namespace {

// Serves every allocation request either by walking a stack of layer records or, while the top is
// exactly the default stack, by fused functions that do the same work directly. A walked request
// enters at the top, and a layer changes it, passes it down and repairs its fields on the way
// back, so a layer above sees the caller's sizes and addresses. The top pointer starts at a static
// bootstrap record, is swapped for the built stack by the first request, and becomes null for good
// after shutdown. Records come from malloc and stay linked until the whole stack is torn down.
constexpr int SlotOf(uint32_t operation) {
    return static_cast<int>((operation - OP_ALLOCATE) / 4);
}

// The range test comes first so the unsigned subtraction cannot wrap. The remainder test rejects
// codes between slots: 10 would otherwise divide down to slot 0 and run as an allocation.
bool ValidOperation(uint32_t operation) {
    return operation >= OP_ALLOCATE && operation <= OP_SHUTDOWN && (operation - OP_ALLOCATE) % 4 == 0;
}

// Runs a record's slot as its owner layer.
bool Invoke(Layer* layer, Request& request) {
    const int slot = SlotOf(request.operation);
    const Operation op = layer->slots[slot];
    if (!op) return false;
    // An inherited operation must receive the record it came from. The fill layer's size query,
    // for example, is the size-header layer's, and an operation given the inheriting record would
    // pass the request down to itself.
    Layer* owner = layer->owners[slot];
    return op(owner ? owner : layer, request);
}

// --- LockLayer -------------------------------------------------------------------------------------------

// Holds a lock layer's section while the process has threads. With no second thread there is nothing to
// serialise against, and nothing below the lock layer starts a thread, so the section is skipped (as the
// C run time's heap does) until the process has threads.
class LayerGuard {
public:
    explicit LayerGuard(Layer* layer)
        : m_section(platform::cpu::SingleThreaded() ? nullptr : &layer->lock.Get()) {
        if (m_section) m_section->Enter();
    }
    ~LayerGuard() {
        // Tests the stored pointer instead of asking about threads again, so Leave matches Enter
        // even if a second thread starts while the guard lives.
        if (m_section) m_section->Leave();
    }
    LayerGuard(const LayerGuard&) = delete;
    LayerGuard& operator=(const LayerGuard&) = delete;

private:
    Lock::CriticalSection* m_section;
};

bool LockedPassDown(Layer* layer, Request& request) {
    LayerGuard guard(layer);
    return PassDown(layer, request);
}

// Takes no guard, because the section a guard would leave is the one deleted here.
bool LockShutdown(Layer* layer, Request& request) {
    layer->lock.Delete();
    return PassDown(layer, request);
}

// --- FillLayer -------------------------------------------------------------------------------------------

void FillNew(uint32_t flags, void* at, int64_t bytes) {
    // Zero fill wins when both flags are set: flags 5 give zeroed memory, not the debug pattern.
    if (bytes <= 0) return;
    if (flags & FLAG_ZERO_FILL) {
        std::memset(at, 0, static_cast<size_t>(bytes));
    } else if (flags & FLAG_DEBUG_FILL) {
        std::memset(at, NEW_MEMORY_FILL, static_cast<size_t>(bytes));
    }
}

// Fills after the lower layers succeed. By then the size-header layer has put the caller's size
// and address back into the request, so the header is not overwritten.
bool FillAllocate(Layer* layer, Request& request) {
    if (!PassDown(layer, request)) return false;
    FillNew(request.flags, request.pointer, request.size);
    return true;
}

bool FillFree(Layer* layer, Request& request) {
    // Only the debug fill needs the size, so plain frees skip the query.
    if ((request.flags & FLAG_DEBUG_FILL) && request.pointer) {
        // The size query enters at the top of the stack, so on the default stack it passes the
        // lock layer a second time while this thread is still inside its section; that section
        // must admit its owner again.
        Request query;
        query.operation = OP_QUERY_SIZE;
        query.pointer = request.pointer;
        if (Dispatch(request.stackTop, query) && query.size > 0) {
            std::memset(request.pointer, FREED_MEMORY_FILL, static_cast<size_t>(query.size));
        }
    }
    // The pattern has to be written before this call, since the block no longer belongs to the
    // allocator's caller or to this layer afterwards.
    return PassDown(layer, request);
}

bool FillReallocate(Layer* layer, Request& request) {
    if (!PassDown(layer, request)) return false;
    // Fills just the grown tail: from 100 to 160 bytes, 60 bytes starting at offset 100. A shrink,
    // or an old size of -1 from a stack without headers, fills nothing.
    if (request.oldSize >= 0 && request.oldSize < request.size) {
        FillNew(request.flags, static_cast<unsigned char*>(request.pointer) + request.oldSize,
                request.size - request.oldSize);
    }
    return true;
}

// --- SizeHeaderLayer -------------------------------------------------------------------------------------
// The header is 16 bytes so blocks keep the heap's 16-byte alignment; it holds the 64-bit requested size.

constexpr int64_t kHeader = static_cast<int64_t>(kSizeHeaderBytes);

int64_t& StoredSize(void* header) {
    return *static_cast<int64_t*>(header);
}

// Valid only for addresses handed out behind a header; for any other pointer the 16 bytes in front
// are not a stored size.
unsigned char* HeaderOf(void* block) {
    return static_cast<unsigned char*>(block) - kHeader;
}

// Rejects negative sizes and those that would overflow once the 16 header bytes are added.
bool SizeFits(int64_t size) {
    return size >= 0 && size <= std::numeric_limits<int64_t>::max() - kHeader;
}

// After the layer below answered for a block with room for the header: stores the requested size in
// front of it and hands out the address behind the header.
bool FinishHeader(bool ok, Request& request) {
    // Expects the size to be the caller's again, without the header. On failure nothing is
    // written, so after a failed resize the old block keeps its old stored size.
    if (!ok || !request.pointer) {
        request.pointer = nullptr;
        return false;
    }
    StoredSize(request.pointer) = request.size;
    request.pointer = static_cast<unsigned char*>(request.pointer) + kHeader;
    return true;
}

bool HeaderAllocate(Layer* layer, Request& request) {
    if (!SizeFits(request.size)) {
        request.pointer = nullptr;
        return false;
    }
    // The layer below sees the enlarged size and the caller's size returns afterwards: a request
    // for 100 bytes travels down as 116 and is stored as 100.
    request.size += kHeader;
    const bool ok = PassDown(layer, request);
    request.size -= kHeader;
    return FinishHeader(ok, request);
}

bool HeaderQuerySize(Layer*, Request& request) {
    if (!request.pointer) {
        request.size = -1;
        return false;
    }
    request.size = StoredSize(HeaderOf(request.pointer));
    return true;
}

bool HeaderFree(Layer* layer, Request& request) {
    if (!request.pointer) return true;
    void* block = request.pointer;
    unsigned char* header = HeaderOf(block);
    // Read before passing down, because the header is freed together with the block.
    const int64_t stored = StoredSize(header);
    request.pointer = header;
    const bool ok = PassDown(layer, request);
    request.pointer = block;
    // Replaces the -1 that the C heap layer reports. The restored pointer is now just an address
    // and must not be read through.
    request.oldSize = stored;
    return ok;
}

bool HeaderReallocate(Layer* layer, Request& request) {
    // A null block fails here instead of allocating; the public Reallocate turns that case into an
    // Allocate before any layer sees it.
    if (!request.pointer || !SizeFits(request.size)) {
        request.oldPointer = request.pointer;
        request.pointer = nullptr;
        return false;
    }
    unsigned char* oldHeader = HeaderOf(request.pointer);
    // Must be saved first: a successful realloc may move the block and release this header. The
    // fill layer above needs the value to find where the new bytes begin.
    const int64_t oldStored = StoredSize(oldHeader);
    request.pointer = oldHeader;
    request.size += kHeader;
    const bool ok = PassDown(layer, request);
    request.size -= kHeader;
    request.oldSize = oldStored;
    // Overwrites the header address left by the C heap layer with the address the caller knew.
    request.oldPointer = oldHeader + kHeader;
    return FinishHeader(ok, request);
}

// --- CrtLayer --------------------------------------------------------------------------------------------

bool CrtAllocate(Layer*, Request& request) {
    // The second test matters where size_t is narrower than 64 bits; without it the cast below
    // would shorten the request silently.
    if (request.size < 0 || static_cast<uint64_t>(request.size) > std::numeric_limits<size_t>::max()) {
        request.pointer = nullptr;
        return false;
    }
    // malloc(0) may answer null; a zero-byte block is still a block.
    request.pointer = std::malloc(request.size ? static_cast<size_t>(request.size) : 1);
    return request.pointer != nullptr;
}

// Succeeds with -1, meaning the size is unknown, because this layer keeps no record of sizes.
bool CrtQuerySize(Layer*, Request& request) {
    request.size = -1;
    return true;
}

bool CrtFree(Layer*, Request& request) {
    std::free(request.pointer);
    request.oldSize = -1;
    return true;
}

bool CrtReallocate(Layer*, Request& request) {
    request.oldPointer = request.pointer;
    request.oldSize = -1;
    if (request.size < 0 || static_cast<uint64_t>(request.size) > std::numeric_limits<size_t>::max()) {
        request.pointer = nullptr;
        return false;
    }
    // realloc(p, 0) frees p; never let a resize free the block while reporting failure.
    request.pointer = std::realloc(request.pointer, request.size ? static_cast<size_t>(request.size) : 1);
    return request.pointer != nullptr;
}

// Ends the shutdown walk with success; passing down from the bottom would report failure.
bool CrtShutdown(Layer*, Request&) {
    return true;
}

// --- The process-wide stack ------------------------------------------------------------------------------

constinit Layer g_bootstrap{
    &g_bootstrap, nullptr, {&Bootstrap, &Bootstrap, &Bootstrap, &Bootstrap, &Bootstrap}, "Bootstrap"};
// Moves from the bootstrap record to the built stack, then to each newly pushed top, and finally
// to null, which Dispatch answers with false.
constinit std::atomic<Layer*> g_top{&g_bootstrap};
constinit Lock::OnceFlag g_buildOnce;

// The default stack, fused: while the process-wide top is exactly the stack Bootstrap built, the public
// functions do what its four layers would do, without walking them. Any pushed layer changes the top and
// sends requests down the walk again. The lock layer's section is not taken here: below it lie only the
// fill and size-header steps, which touch the caller's own block, and the C heap, which has its own lock,
// so on this stack the section serialises nothing.
constinit std::atomic<Layer*> g_defaultTop{nullptr};

// Leaves out untouched on failure, relying on Allocate having set it to null. A zero-byte request
// still gets its own block, as 16 bytes are requested for the header.
bool FastAllocate(Layer*, int64_t size, uint32_t flags, void** out) {
    if (!SizeFits(size)) return false;
    void* header = std::malloc(static_cast<size_t>(size + kHeader));
    if (!header) return false;
    StoredSize(header) = size;
    void* block = static_cast<unsigned char*>(header) + kHeader;
    FillNew(flags, block, size);
    *out = block;
    return true;
}

// Does not test for null; FreeTagged has already turned such calls away.
void FastFree(Layer*, void* block, uint32_t flags) {
    unsigned char* header = HeaderOf(block);
    if (flags & FLAG_DEBUG_FILL) {
        const int64_t size = StoredSize(header);
        if (size > 0) std::memset(block, FREED_MEMORY_FILL, static_cast<size_t>(size));
    }
    std::free(header);
}

bool FastReallocate(Layer*, void* block, int64_t size, uint32_t flags, void** out) {
    if (!SizeFits(size)) return false;
    unsigned char* oldHeader = HeaderOf(block);
    const int64_t oldSize = StoredSize(oldHeader);
    void* header = std::realloc(oldHeader, static_cast<size_t>(size + kHeader));
    // The old block and its stored size are still intact here, since a failed realloc changes
    // nothing.
    if (!header) return false;
    StoredSize(header) = size;
    unsigned char* grown = static_cast<unsigned char*>(header) + kHeader;
    if (oldSize < size) FillNew(flags, grown + oldSize, size - oldSize);
    *out = grown;
    return true;
}

// Gives back the use taken in BuildDefaultStack, which keeps the module's count above zero until
// exit so that its shut-down callback cannot run earlier.
void ReleaseAtExit() {
    Using::GlobalUse::Release("Veltrane::Memory");
}

void BuildDefaultStack(void*) {
    Using::GlobalUse::Use("Veltrane::Memory");
    std::atexit(&ReleaseAtExit);
    Layer* top = nullptr;
    // Pushed bottom first, as a record copies its empty slots from the one beneath. The chain
    // stops at the first failure, leaving top at the records made so far for ShutdownStack to
    // free.
    const bool ok = PushLayer(top, CrtLayer) && PushLayer(top, SizeHeaderLayer) &&
                    PushLayer(top, FillLayer) && PushLayer(top, LockLayer);
    Layer* expected = &g_bootstrap;
    // Out of memory before the first block, or shut down before it: no stack, every request answers null.
    if (!ok) {
        ShutdownStack(top);
        top = nullptr;
    }
    // Stored before the top is published, so a thread that sees the new top through its acquire
    // load also sees this value.
    g_defaultTop.store(top, std::memory_order_relaxed);
    // Fails when Shutdown has already replaced the bootstrap record with null; the fresh stack is
    // then discarded so the allocator stays shut down.
    if (!g_top.compare_exchange_strong(expected, top, std::memory_order_acq_rel)) {
        g_defaultTop.store(nullptr, std::memory_order_relaxed);
        ShutdownStack(top);
    }
}

Layer* MakeRecord(Layer* lower, const Layer& layerTemplate) {
    // Uses malloc directly, because the record is part of the allocator that would otherwise have
    // to serve it.
    void* raw = std::malloc(sizeof(Layer));
    if (!raw) return nullptr;
    Layer* record = new (raw) Layer{layerTemplate.identity, lower, {}, layerTemplate.name, {}};
    for (int i = 0; i < kSlotCount; ++i) {
        if (layerTemplate.slots[i] || !lower) {
            record->slots[i] = layerTemplate.slots[i];
            record->owners[i] = record;
        } else {
            record->slots[i] = lower->slots[i];
            // Copies the owner already resolved below, so an operation inherited through several
            // layers still points straight at the record that implements it.
            record->owners[i] = lower->owners[i] ? lower->owners[i] : lower;
        }
    }
    return record;
}

Layer* Top() {
    return g_top.load(std::memory_order_acquire);
}

void EnsureBuilt() {
    Lock::CallOnce(g_buildOnce, &BuildDefaultStack, nullptr);
}

}  // namespace

constinit const Layer LockLayer = MakeLayer(&LockLayer, "LockLayer",
                                            {{OP_ALLOCATE, &LockedPassDown},
                                             {OP_QUERY_SIZE, &LockedPassDown},
                                             {OP_FREE, &LockedPassDown},
                                             {OP_REALLOCATE, &LockedPassDown},
                                             {OP_SHUTDOWN, &LockShutdown}});
// The size query and shutdown slots stay empty and resolve to the size-header and C heap layers in
// the default stack.
constinit const Layer FillLayer =
    MakeLayer(&FillLayer, "FillLayer",
              {{OP_ALLOCATE, &FillAllocate}, {OP_FREE, &FillFree}, {OP_REALLOCATE, &FillReallocate}});
constinit const Layer SizeHeaderLayer = MakeLayer(&SizeHeaderLayer, "SizeHeaderLayer",
                                                  {{OP_ALLOCATE, &HeaderAllocate},
                                                   {OP_QUERY_SIZE, &HeaderQuerySize},
                                                   {OP_FREE, &HeaderFree},
                                                   {OP_REALLOCATE, &HeaderReallocate}});
constinit const Layer CrtLayer = MakeLayer(&CrtLayer, "CrtLayer",
                                           {{OP_ALLOCATE, &CrtAllocate},
                                            {OP_QUERY_SIZE, &CrtQuerySize},
                                            {OP_FREE, &CrtFree},
                                            {OP_REALLOCATE, &CrtReallocate},
                                            {OP_SHUTDOWN, &CrtShutdown}});

bool Dispatch(Layer* top, Request& request) {
    if (!top || !ValidOperation(request.operation)) return false;
    // Kept when already set, so a layer that dispatches again with the same request does not lose
    // the stack it entered.
    if (!request.stackTop) request.stackTop = top;
    return Invoke(top, request);
}

bool PushLayer(Layer*& top, const Layer& layerTemplate) {
    Layer* record = MakeRecord(top, layerTemplate);
    if (!record) return false;
    top = record;
    return true;
}

bool PushLayer(const Layer& layerTemplate) {
    EnsureBuilt();
    Layer* lower = Top();
    for (;;) {
        if (!lower) return false;
        Layer* record = MakeRecord(lower, layerTemplate);
        if (!record) return false;
        // On failure this loads the current top into lower. The record is rebuilt because its
        // slots and owners were copied from the old one; a null top after Shutdown ends the loop.
        if (g_top.compare_exchange_strong(lower, record, std::memory_order_acq_rel)) return true;
        record->~Layer();
        std::free(record);
    }
}

// Takes records made by MakeRecord, never the static bootstrap record. Shutdown operations run
// first, while the records they walk through still exist. Blocks still held by callers are not
// freed.
void ShutdownStack(Layer*& top) {
    if (!top) return;
    Request request;
    request.operation = OP_SHUTDOWN;
    (void)Dispatch(top, request);
    for (Layer* layer = top; layer;) {
        Layer* lower = layer->lower;
        layer->lock.Delete();
        layer->~Layer();
        std::free(layer);
        layer = lower;
    }
    top = nullptr;
}

bool Bootstrap(Layer*, Request& request) {
    EnsureBuilt();
    // Cleared so Dispatch records the built stack as the entry point instead of the bootstrap
    // record.
    request.stackTop = nullptr;
    return Dispatch(Top(), request);
}

bool Allocate(size_t size, uint32_t flags, void** out, const char* tag) {
    if (!out) return false;
    *out = nullptr;
    if (size > static_cast<size_t>(std::numeric_limits<int64_t>::max())) return false;
    Layer* top = Top();
    // The null test is needed because both pointers are null after Shutdown and would compare
    // equal.
    if (top && top == g_defaultTop.load(std::memory_order_relaxed)) {
        return FastAllocate(top, static_cast<int64_t>(size), flags, out);
    }
    Request request;
    request.operation = OP_ALLOCATE;
    request.size = static_cast<int64_t>(size);
    request.flags = flags;
    request.tag = tag ? tag : "";
    if (!Dispatch(top, request) || !request.pointer) return false;
    *out = request.pointer;
    return true;
}

void Free(void* pointer) {
    FreeTagged(pointer, 0, "");
}

void FreeTagged(void* pointer, uint32_t flags, const char* tag) {
    if (!pointer) return;
    Layer* top = Top();
    if (top && top == g_defaultTop.load(std::memory_order_relaxed)) return FastFree(top, pointer, flags);
    Request request;
    request.operation = OP_FREE;
    request.pointer = pointer;
    request.flags = flags;
    request.tag = tag ? tag : "";
    (void)Dispatch(top, request);
}

// On failure out becomes null, so a caller passing the address of its sole pointer to the block
// loses the way to free it.
bool Reallocate(void* pointer, size_t size, uint32_t flags, void** out, const char* tag) {
    if (!out) return false;
    if (!pointer) return Allocate(size, flags, out, tag);
    *out = nullptr;
    if (size > static_cast<size_t>(std::numeric_limits<int64_t>::max())) return false;
    Layer* top = Top();
    if (top && top == g_defaultTop.load(std::memory_order_relaxed)) {
        return FastReallocate(top, pointer, static_cast<int64_t>(size), flags, out);
    }
    Request request;
    request.operation = OP_REALLOCATE;
    request.pointer = pointer;
    request.size = static_cast<int64_t>(size);
    request.flags = flags;
    request.tag = tag ? tag : "";
    if (!Dispatch(top, request) || !request.pointer) return false;
    *out = request.pointer;
    return true;
}

// Answers -1 for a null pointer, after Shutdown, and when the stack has no layer that knows sizes.
int64_t QuerySize(const void* pointer) {
    if (!pointer) return -1;
    Layer* top = Top();
    if (top && top == g_defaultTop.load(std::memory_order_relaxed)) {
        LayerGuard guard(top);
        return StoredSize(HeaderOf(const_cast<void*>(pointer)));
    }
    Request request;
    request.operation = OP_QUERY_SIZE;
    request.pointer = const_cast<void*>(pointer);
    return Dispatch(top, request) ? request.size : -1;
}

void Shutdown() {
    g_defaultTop.store(nullptr, std::memory_order_relaxed);
    // The exchange hands the stack to one caller; a second call receives null and ShutdownStack
    // returns at once.
    Layer* top = g_top.exchange(nullptr, std::memory_order_acq_rel);
    if (top == &g_bootstrap) return;  // never built: nothing to tear down
    ShutdownStack(top);
}

// The allocator's own registrations; both are released by their destructors at exit.
static Using::Registration g_memoryRegistration("Veltrane::Memory", &Shutdown, {"Veltrane::Debug"});
// The listed use raises the count of "Veltrane::Memory", so the registry's sweep lets go of this
// module before it can run the allocator's Shutdown.
static Using::Registration g_allocatorStacksRegistration("Veltrane::AllocatorStacks", nullptr,
                                                         {"Veltrane::Memory"});

}  // namespace Veltrane::Memory
