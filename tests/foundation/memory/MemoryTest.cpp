// Tests of the memory layer stack: the default layers, fills, sizes, reallocation, failure and shut-down.
#include "foundation/memory/Memory.h"

#include <gtest/gtest.h>

#include "support/FaultInjection.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "foundation/module/Using.h"

namespace {

namespace Memory = Veltrane::Memory;
using Memory::Layer;
using Memory::Request;

// Copies each block's bytes just before the layers below free it.
std::vector<unsigned char> g_freedBytes;
// Runs between the fill layer and the layers below, so it sees the block after the fill but before
// it is given back. The size query starts again at the top of the stack while the free is still
// under way, so nested requests on one thread must work. An unknown size, -1, leaves the bytes of
// the last free in place.
bool PeekFree(Layer* layer, Request& request) {
    Request query;
    query.operation = Memory::OP_QUERY_SIZE;
    query.pointer = request.pointer;
    if (Memory::Dispatch(request.stackTop, query) && query.size >= 0) {
        const auto* bytes = static_cast<const unsigned char*>(request.pointer);
        g_freedBytes.assign(bytes, bytes + query.size);
    }
    // Must come last: once the request has gone down, the block may no longer be read.
    return Memory::PassDown(layer, request);
}
// Only the free slot is set. PushLayer fills the empty ones from the layer below, so every other
// request passes this layer by.
constinit const Layer PeekLayer{
    &PeekLayer, nullptr, {nullptr, nullptr, &PeekFree, nullptr, nullptr}, "Peek", {}};

// A private stack built from templates, bottom first, torn down at the end of the test.
struct Stack {
    // Each push replaces top with the new layer. A failed push is only recorded, because ASSERT
    // returns from the function and cannot be used in a constructor.
    explicit Stack(std::initializer_list<const Layer*> bottomUp) {
        for (const Layer* t : bottomUp) EXPECT_TRUE(Memory::PushLayer(top, *t));
    }
    // May run on a stack that a test has shut down already; top is null then, and the call must
    // accept that.
    ~Stack() { Memory::ShutdownStack(top); }
    // A copy would hold the same top, and the layers would be shut down twice.
    Stack(const Stack&) = delete;
    Stack& operator=(const Stack&) = delete;
    void* Allocate(int64_t size, uint32_t flags = 0) {
        Request r;
        r.operation = Memory::OP_ALLOCATE;
        r.size = size;
        r.flags = flags;
        return Memory::Dispatch(top, r) ? r.pointer : nullptr;
    }
    // Returns the whole request, since the tests also read oldSize and oldPointer from it.
    Request Reallocate(void* p, int64_t size, uint32_t flags = 0) {
        Request r;
        r.operation = Memory::OP_REALLOCATE;
        r.pointer = p;
        r.size = size;
        r.flags = flags;
        // The field also carried the old block in, so after a failure it is cleared here to give
        // the tests one clear sign. The old block itself is still allocated.
        if (!Memory::Dispatch(top, r)) r.pointer = nullptr;
        return r;
    }
    Request Free(void* p, uint32_t flags = 0) {
        Request r;
        r.operation = Memory::OP_FREE;
        r.pointer = p;
        r.flags = flags;
        (void)Memory::Dispatch(top, r);
        return r;
    }
    // Answers -2 when the request itself fails, to keep that apart from -1, the layers' own answer
    // for an unknown size.
    int64_t QuerySize(void* p) {
        Request r;
        r.operation = Memory::OP_QUERY_SIZE;
        r.pointer = p;
        return Memory::Dispatch(top, r) ? r.size : -2;
    }
    Layer* top = nullptr;
};

// Can return a Stack although copying is deleted, because the object is built directly in the
// caller's variable.
Stack DefaultStack() {
    return Stack{&Memory::CrtLayer, &Memory::SizeHeaderLayer, &Memory::FillLayer, &Memory::LockLayer};
}

bool AllBytes(const void* p, size_t n, unsigned char value) {
    const auto* b = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < n; ++i) {
        if (b[i] != value) return false;
    }
    return true;
}

// Reads the size header that lies directly in front of the block, so the block must be live and
// come from a stack with the size header layer.
int64_t StoredSize(const void* block) {
    int64_t size;
    std::memcpy(&size, static_cast<const unsigned char*>(block) - Memory::kSizeHeaderBytes, sizeof size);
    return size;
}

TEST(Memory, ZeroFilledBlocksAreAlignedAndRecordTheRequestedSize) {
    Stack stack{&Memory::CrtLayer, &Memory::SizeHeaderLayer, &Memory::FillLayer, &Memory::LockLayer};
    // The sizes sit around the 16-byte alignment step, with 0 as the edge case: an empty request
    // must still get a block of its own, with a recorded size of 0.
    for (int64_t size : {0, 1, 15, 16, 17, 64, 4096, 1 << 20}) {
        void* p = stack.Allocate(size, Memory::FLAG_ZERO_FILL);
        ASSERT_NE(p, nullptr) << size;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u) << size;
        EXPECT_TRUE(AllBytes(p, static_cast<size_t>(size), 0)) << size;
        EXPECT_EQ(StoredSize(p), size) << "the size requested, not with the header";
        EXPECT_EQ(stack.QuerySize(p), size);
        EXPECT_EQ(stack.Free(p).oldSize, size);
    }
}

TEST(Memory, DebugFillMarksNewAndFreedMemory) {
    // The peek layer sits under the fill layer, to see its work, and above the size header layer,
    // so that the pointer and size it sees are the caller's and not those of the larger block with
    // the header.
    Stack stack{&Memory::CrtLayer, &Memory::SizeHeaderLayer, &PeekLayer, &Memory::FillLayer,
                &Memory::LockLayer};
    void* p = stack.Allocate(100, Memory::FLAG_DEBUG_FILL);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(AllBytes(p, 100, Memory::NEW_MEMORY_FILL));
    // Overwrites the new-memory pattern, so that whatever pattern is found at the free was put
    // there by the free.
    std::memset(p, 0x11, 100);
    g_freedBytes.clear();
    stack.Free(p, Memory::FLAG_DEBUG_FILL);
    ASSERT_EQ(g_freedBytes.size(), 100u);
    EXPECT_TRUE(AllBytes(g_freedBytes.data(), 100, Memory::FREED_MEMORY_FILL));

    // Without the flag neither fill happens.
    p = stack.Allocate(32);
    ASSERT_NE(p, nullptr);
    std::memset(p, 0x11, 32);
    stack.Free(p);
    EXPECT_TRUE(AllBytes(g_freedBytes.data(), 32, 0x11));
}

// The fill must begin at the old recorded size: going from 40 to 5000 bytes, bytes 0 to 39 keep
// 0x5A and the 4960 after them get the fill. Shrinking to 10 fills nothing.
TEST(Memory, GrowingReallocationFillsOnlyTheTail) {
    struct Case {
        uint32_t flags;
        unsigned char tail;
    } cases[] = {{Memory::FLAG_ZERO_FILL, 0}, {Memory::FLAG_DEBUG_FILL, Memory::NEW_MEMORY_FILL}};
    Stack stack = DefaultStack();
    for (const Case& c : cases) {
        // Allocated without flags, so any fill seen later comes from the resize.
        void* p = stack.Allocate(40);
        ASSERT_NE(p, nullptr);
        std::memset(p, 0x5A, 40);
        Request r = stack.Reallocate(p, 5000, c.flags);
        ASSERT_NE(r.pointer, nullptr);
        EXPECT_EQ(r.oldSize, 40);
        EXPECT_EQ(r.oldPointer, p);
        EXPECT_TRUE(AllBytes(r.pointer, 40, 0x5A)) << "old bytes kept";
        EXPECT_TRUE(AllBytes(static_cast<unsigned char*>(r.pointer) + 40, 5000 - 40, c.tail));
        EXPECT_EQ(stack.QuerySize(r.pointer), 5000);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(r.pointer) % 16, 0u);

        Request shrunk = stack.Reallocate(r.pointer, 10, c.flags);
        ASSERT_NE(shrunk.pointer, nullptr);
        EXPECT_TRUE(AllBytes(shrunk.pointer, 10, 0x5A));
        EXPECT_EQ(stack.QuerySize(shrunk.pointer), 10);
        stack.Free(shrunk.pointer);
    }
}

// Works on a bare pointer instead of Stack in order to look at the links between pushes. A pushed
// layer is a copy whose identity points to its template. Each slot has an owner, the layer it runs
// as, so a function taken from below still gets the layer it belongs to.
TEST(Memory, PushLayerTakesEmptySlotsFromBelow) {
    Layer* top = nullptr;
    ASSERT_TRUE(Memory::PushLayer(top, Memory::CrtLayer));
    Layer* crt = top;
    ASSERT_TRUE(Memory::PushLayer(top, Memory::FillLayer));
    EXPECT_EQ(top->identity, &Memory::FillLayer);
    EXPECT_EQ(top->lower, crt);
    EXPECT_EQ(top->slots[0], Memory::FillLayer.slots[0]);
    EXPECT_EQ(top->slots[1], Memory::CrtLayer.slots[1]) << "QuerySize comes from the layer below";
    EXPECT_EQ(top->owners[1], crt) << "and runs as that layer";
    EXPECT_EQ(top->owners[0], top);
    EXPECT_EQ(top->slots[4], Memory::CrtLayer.slots[4]);
    Memory::ShutdownStack(top);
    EXPECT_EQ(top, nullptr);
}

// Without the size header layer nobody records sizes, so both the query and the free answer -1.
TEST(Memory, RuntimeHeapAloneDoesNotKnowSizes) {
    Stack stack{&Memory::CrtLayer};
    void* p = stack.Allocate(24);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(stack.QuerySize(p), -1);
    EXPECT_EQ(stack.Free(p).oldSize, -1);
}

TEST(Memory, FailedAllocationAnswersNullAndFailedResizeKeepsTheBlock) {
    // Declared before the stack, and so destroyed after it, since the stack contains its layer.
    testing_support::FailingAllocations failing(false);
    Stack stack{&Memory::CrtLayer, &testing_support::detail::g_failingAllocationsLayer,
                &Memory::SizeHeaderLayer, &Memory::FillLayer, &Memory::LockLayer};
    // The first request to the heap succeeds; the second and the resize after it both fail. The
    // failing layer sits directly above the heap, so the header and fill layers have to cope with
    // a null answer from below.
    failing.Arm(2);
    void* p = stack.Allocate(16, Memory::FLAG_ZERO_FILL);
    ASSERT_NE(p, nullptr);
    std::memset(p, 0x42, 16);
    EXPECT_EQ(stack.Allocate(16, Memory::FLAG_ZERO_FILL), nullptr);
    Request r = stack.Reallocate(p, 1 << 16, Memory::FLAG_ZERO_FILL);
    EXPECT_EQ(r.pointer, nullptr);
    // Old bytes and recorded size must both survive: a header updated before the resize had
    // succeeded would show 65536 here.
    EXPECT_TRUE(AllBytes(p, 16, 0x42));
    EXPECT_EQ(stack.QuerySize(p), 16);
    failing.Disarm();
    stack.Free(p);
}

TEST(Memory, RejectsSizesBeyondTheHeaderArithmetic) {
    Stack stack = DefaultStack();
    // Positive and in range by itself, but the bytes for the size header would take the sum past
    // the largest int64_t.
    EXPECT_EQ(stack.Allocate(std::numeric_limits<int64_t>::max() - 8), nullptr);
    EXPECT_EQ(stack.Allocate(-5), nullptr);
    void* p = nullptr;
    // The largest size_t does not fit in int64_t, the type sizes have inside the stack, so it has
    // to be refused and not wrapped.
    EXPECT_FALSE(Memory::Allocate(std::numeric_limits<size_t>::max(), 0, &p));
    EXPECT_EQ(p, nullptr);
}

TEST(Memory, ShutDownStackAnswersNullAndUnknownCodesFail) {
    Stack stack = DefaultStack();
    Request bad;
    bad.operation = 10;
    EXPECT_FALSE(Memory::Dispatch(stack.top, bad));
    bad.operation = 28;
    EXPECT_FALSE(Memory::Dispatch(stack.top, bad));
    // Leaves top null, so the requests below are dispatched to an empty stack, and the destructor
    // later shuts it down a second time.
    Memory::ShutdownStack(stack.top);
    EXPECT_EQ(stack.Allocate(8), nullptr);
    Request freeNothing = stack.Free(nullptr);
    EXPECT_EQ(freeNothing.pointer, nullptr);
}

TEST(Memory, ProcessStackAllocatesFreesAndResizes) {
    void* p = nullptr;
    ASSERT_TRUE(Memory::Allocate(64, Memory::FLAG_ZERO_FILL, &p, "test"));
    EXPECT_TRUE(AllBytes(p, 64, 0));
    EXPECT_EQ(Memory::QuerySize(p), 64);
    void* q = nullptr;
    // The new block comes back through q. Once this succeeds p is no longer valid, and only q is
    // freed.
    ASSERT_TRUE(Memory::Reallocate(p, 200, Memory::FLAG_ZERO_FILL, &q));
    EXPECT_EQ(Memory::QuerySize(q), 200);
    EXPECT_TRUE(AllBytes(q, 200, 0));
    Memory::Free(q);
    Memory::Free(nullptr);
    EXPECT_EQ(Memory::QuerySize(nullptr), -1);

    void* fresh = nullptr;
    ASSERT_TRUE(Memory::Reallocate(nullptr, 8, 0, &fresh)) << "resizing nothing allocates";
    EXPECT_EQ(Memory::QuerySize(fresh), 8);
    Memory::FreeTagged(fresh, Memory::FLAG_DEBUG_FILL, "test");
}

// The process-wide stack runs the default layers fused; it must behave exactly as the walked stack does.
TEST(Memory, ProcessStackFillsAlignsAndResizesLikeTheLayers) {
    // For flags 0 checked is false, because the contents of new memory are then undefined. With
    // both flags set the zero fill wins, hence the expected 0.
    struct Case {
        uint32_t flags;
        bool checked;
        unsigned char fill;
    } cases[] = {{Memory::FLAG_ZERO_FILL, true, 0},
                 {Memory::FLAG_DEBUG_FILL, true, Memory::NEW_MEMORY_FILL},
                 {Memory::FLAG_ZERO_FILL | Memory::FLAG_DEBUG_FILL, true, 0},
                 {0, false, 0}};
    for (const Case& c : cases) {
        void* p = nullptr;
        ASSERT_TRUE(Memory::Allocate(24, c.flags, &p));
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
        EXPECT_EQ(StoredSize(p), 24);
        if (c.checked) {
            EXPECT_TRUE(AllBytes(p, 24, c.fill)) << c.flags;
        }
        std::memset(p, 0x77, 24);
        void* q = nullptr;
        ASSERT_TRUE(Memory::Reallocate(p, 3000, c.flags, &q));
        EXPECT_TRUE(AllBytes(q, 24, 0x77));
        if (c.checked) {
            EXPECT_TRUE(AllBytes(static_cast<unsigned char*>(q) + 24, 3000 - 24, c.fill)) << c.flags;
        }
        EXPECT_EQ(Memory::QuerySize(q), 3000);
        void* r = nullptr;
        ASSERT_TRUE(Memory::Reallocate(q, 5, c.flags, &r));
        EXPECT_EQ(Memory::QuerySize(r), 5);
        EXPECT_TRUE(AllBytes(r, 5, 0x77));
        Memory::FreeTagged(r, c.flags, "");
    }
    // Starts out non-null, so that finding null afterwards proves the failed call wrote it. The
    // same goes for resized below.
    void* huge = &huge;
    EXPECT_FALSE(Memory::Allocate(static_cast<size_t>(std::numeric_limits<int64_t>::max() - 8), 0, &huge));
    EXPECT_EQ(huge, nullptr);
    void* block = nullptr;
    ASSERT_TRUE(Memory::Allocate(8, 0, &block));
    void* resized = &resized;
    EXPECT_FALSE(
        Memory::Reallocate(block, static_cast<size_t>(std::numeric_limits<int64_t>::max() - 8), 0, &resized));
    EXPECT_EQ(resized, nullptr);
    EXPECT_EQ(Memory::QuerySize(block), 8) << "a failed resize keeps the block";
    Memory::Free(block);
}

TEST(Memory, ProcessStackIsSerialisedAcrossThreads) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 2000; ++i) {
                void* p = nullptr;
                // Gives sizes from 1 to 700 that differ between the threads at the same step: for
                // i = 20 and t = 3, 743 % 700 = 43, so 44 bytes. A header overwritten by another
                // thread would then show up as a wrong size.
                const size_t size = static_cast<size_t>(1 + (i * 37 + t) % 700);
                // An ASSERT inside the lambda ends only this thread's loop; the failure is still
                // recorded for the test.
                ASSERT_TRUE(Memory::Allocate(size, Memory::FLAG_DEBUG_FILL, &p));
                ASSERT_EQ(Memory::QuerySize(p), static_cast<int64_t>(size));
                Memory::FreeTagged(p, Memory::FLAG_DEBUG_FILL, "");
            }
        });
    }
    for (auto& t : threads) t.join();
}

TEST(MemoryDeathTest, AfterShutdownAllocationsAnswerNullAndFreesDoNothing) {
    // In this style the child process starts the test program afresh, so the shut-down happens
    // there and the other tests keep their process-wide stack.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The exit code tells the outcome: 2 when the first allocation fails, 1 when an answer after
    // the shut-down is wrong, 0 when all hold. _Exit ends the child without running static
    // destructors.
    EXPECT_EXIT(
        {
            void* before = nullptr;
            if (!Memory::Allocate(32, 0, &before)) std::_Exit(2);
            Memory::Shutdown();
            void* after = &before;
            const bool ok = Memory::Allocate(32, 0, &after);
            Memory::Free(before);  // the stack is gone: nothing happens
            Memory::Shutdown();    // a second shut-down is harmless
            std::_Exit(!ok && after == nullptr && Memory::QuerySize(before) == -1 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
