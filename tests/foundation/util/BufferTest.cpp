/*
 * Checks the memory holders: how they grow, shrink, move and release what they own. The buffer
 * tests write a counting pattern, resize or move, and then look for the pattern again, comparing
 * block addresses where a block must stay in place. The later tests cover owners whose release
 * shows in cleared fields or in the number of live thread records. That number is shared by the
 * process, so it is compared with a value taken just before.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

#include "foundation/memory/MemoryArray.h"
#include "foundation/util/AutoHandle.h"
#include "foundation/util/HeapArray.h"
#include "foundation/util/InlineArray.h"
#include "foundation/util/InlineBuffer.h"

namespace {

using Veltrane::Util::HeapArray;
using Veltrane::Util::InlineArray;
using Veltrane::Util::InlineBuffer;

// Steps of 7 modulo 256 repeat only after 256 bytes, so a copy shifted by a few bytes does not
// match.
void FillCounting(uint8_t* data, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
}

bool HasCounting(const uint8_t* data, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
        if (data[i] != static_cast<uint8_t>(i * 7 + 1)) return false;
    }
    return true;
}

TEST(HeapArray, ResizeKeepsThePrefixSameSizeKeepsTheBlockZeroFrees) {
    HeapArray array;
    EXPECT_EQ(array.Size(), 0u);
    EXPECT_EQ(array.Data(), nullptr);
    ASSERT_TRUE(array.Resize(100));
    FillCounting(array.Data(), 100);
    const uint8_t* block = array.Data();
    ASSERT_TRUE(array.Resize(100));
    // An equal size must not reallocate, so pointers taken earlier stay valid.
    EXPECT_EQ(array.Data(), block);
    ASSERT_TRUE(array.Resize(5000));
    EXPECT_EQ(array.Size(), 5000u);
    EXPECT_TRUE(HasCounting(array.Data(), 100));
    ASSERT_TRUE(array.Resize(10));
    // Shrinking keeps only the first 10 bytes, so only those are checked.
    EXPECT_TRUE(HasCounting(array.Data(), 10));
    ASSERT_TRUE(array.Resize(0));
    EXPECT_EQ(array.Data(), nullptr);
    EXPECT_EQ(array.Size(), 0u);
}

TEST(HeapArray, MoveHandsTheBlockOver) {
    HeapArray a(16);
    FillCounting(a.Data(), 16);
    HeapArray b(std::move(a));
    // The source must give up its block, or both arrays would free it.
    EXPECT_EQ(a.Size(), 0u);
    EXPECT_EQ(a.Data(), nullptr);
    EXPECT_TRUE(HasCounting(b.Data(), 16));
    HeapArray c;
    c = std::move(b);
    EXPECT_EQ(c.Size(), 16u);
    EXPECT_TRUE(HasCounting(c.Data(), 16));
}

// Sizes up to kInlineSize stay in the object and larger ones go to the heap, so 1000 is inline and
// 2000 is not. Crossing the limit in either direction has to copy the prefix.
TEST(InlineBuffer, MovesBetweenInlineAreaAndHeapKeepingThePrefix) {
    InlineBuffer buffer;
    EXPECT_TRUE(buffer.IsInline());
    ASSERT_TRUE(buffer.Resize(1000));
    EXPECT_TRUE(buffer.IsInline());
    FillCounting(buffer.Data(), 1000);
    ASSERT_TRUE(buffer.Resize(InlineBuffer::kInlineSize));
    EXPECT_TRUE(buffer.IsInline());
    ASSERT_TRUE(buffer.Resize(2000));
    EXPECT_FALSE(buffer.IsInline());
    EXPECT_TRUE(HasCounting(buffer.Data(), 1000));
    // Only the first 1000 bytes were filled so far; the growth to 3000 is checked over 2000.
    FillCounting(buffer.Data(), 2000);
    const uint8_t* heap = buffer.Data();
    ASSERT_TRUE(buffer.Resize(2000));
    EXPECT_EQ(buffer.Data(), heap);
    ASSERT_TRUE(buffer.Resize(3000));
    EXPECT_TRUE(HasCounting(buffer.Data(), 2000));
    ASSERT_TRUE(buffer.Resize(10));
    // Shrinking returns to the inline area, so the bytes are copied back from the heap.
    EXPECT_TRUE(buffer.IsInline());
    EXPECT_EQ(buffer.Size(), 10u);
    EXPECT_TRUE(HasCounting(buffer.Data(), 10));
}

TEST(InlineArray, ResetCapacityKeepsItemsZeroesNewOnesAndNeverShrinks) {
    InlineArray array;
    EXPECT_EQ(array.Count(), 1u);
    EXPECT_TRUE(array.IsInline());
    // A non-zero mark in the first item shows later that it was copied, while the three new items
    // must read as zero.
    std::memset(array.Items()[0].bytes, 0xAB, 16);
    ASSERT_TRUE(array.ResetCapacity());
    EXPECT_EQ(array.Count(), 4u);
    EXPECT_FALSE(array.IsInline());
    for (int b = 0; b < 16; ++b) EXPECT_EQ(array.Items()[0].bytes[b], 0xAB);
    for (int i = 1; i < 4; ++i) {
        for (int b = 0; b < 16; ++b) EXPECT_EQ(array.Items()[i].bytes[b], 0);
    }
    std::memset(array.Items()[3].bytes, 0xCD, 16);
    const InlineArray::Item* items = array.Items();
    ASSERT_TRUE(array.ResetCapacity());
    // At four items a second call has nothing to grow, so the block and the mark in the last item
    // must be unchanged.
    EXPECT_EQ(array.Items(), items);
    EXPECT_EQ(array.Items()[3].bytes[0], 0xCD);
}

}  // namespace

namespace {

TEST(MemoryArray, ReleaseArrayFreesTheBlockAndClearsEveryField) {
    Veltrane::Memory::Array<uint32_t> array;
    void* block = nullptr;
    ASSERT_TRUE(Veltrane::Memory::Allocate(8 * sizeof(uint32_t), Veltrane::Memory::FLAG_ZERO_FILL, &block));
    array.data = static_cast<uint32_t*>(block);
    // Count and capacity differ and are both non-zero, so each must really be cleared.
    array.count = 3;
    array.capacity = 8;
    Veltrane::Memory::ReleaseArray(array);
    EXPECT_EQ(array.data, nullptr);
    EXPECT_EQ(array.count, 0u);
    EXPECT_EQ(array.capacity, 0u);
    Veltrane::Memory::ReleaseArray(array);  // an empty array: nothing to free
    EXPECT_EQ(array.data, nullptr);
}

TEST(AutoHandle, ClosesItsEventOrReleasesItsThreadRecord) {
    namespace vt = Veltrane::Thread;
    Veltrane::Util::AutoHandle none;
    EXPECT_FALSE(none.IsOpen());
    // Closing a handle that holds nothing must be harmless.
    none.Close();

    Veltrane::Util::AutoHandle event(Veltrane::Lock::CreateEvent());
    ASSERT_NE(event.Event(), nullptr);
    event.Event()->Set();
    // A wait of 0 only asks for the current state, so it succeeds because Set came first.
    EXPECT_TRUE(Veltrane::Lock::WaitEvent(event.Event(), 0));
    Veltrane::Util::AutoHandle moved(std::move(event));
    // Ownership has moved on, so the event is closed once, through moved.
    EXPECT_FALSE(event.IsOpen());
    EXPECT_TRUE(moved.IsOpen());
    moved.Close();
    EXPECT_EQ(moved.Event(), nullptr);

    vt::Initialize();
    const uint32_t base = vt::LiveRecordCount();
    {
        vt::ThreadRecord* record = nullptr;
        ASSERT_TRUE(vt::Create(
            record, [](void*) -> void* { return nullptr; }, nullptr, "Handle"));
        Veltrane::Util::AutoHandle thread(record);
        ASSERT_TRUE(vt::Wait(thread.ThreadRecord()));
        // The thread has ended, yet its record still counts until the handle leaves this scope and
        // releases it.
        EXPECT_EQ(vt::LiveRecordCount(), base + 1);
    }
    EXPECT_EQ(vt::LiveRecordCount(), base);
}

}  // namespace
