// Bit arrays: layout, AreFirstBitsSet at word, byte and bit boundaries, and single bits.
#include "foundation/util/BitArray.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using Veltrane::Util::BitArray;

// Sets the bits one at a time through Set, so the tests need not assume how the unused bits of the
// last byte are filled.
BitArray AllSet(uint64_t bits) {
    BitArray array(bits);
    for (uint64_t i = 0; i < bits; ++i) array.Set(i);
    return array;
}

// Thirteen bits round up to two bytes, and bits count from the lowest of each byte: bit 9 is 0x02
// and bit 12 is 0x10 of byte 1, together 0x12.
TEST(BitArray, StartsZeroedWithTheLayoutOfTheBitmap) {
    BitArray array(13);
    EXPECT_EQ(array.GetBitCount(), 13u);
    EXPECT_EQ(array.GetByteCount(), 2u);
    EXPECT_EQ(array.GetData()[0], 0);
    EXPECT_EQ(array.GetData()[1], 0);
    array.Set(0);
    array.Set(9);
    array.Set(12);
    EXPECT_EQ(array.GetData()[0], 0x01);
    EXPECT_EQ(array.GetData()[1], 0x12);
    EXPECT_TRUE(array.IsSet(9));
    EXPECT_FALSE(array.IsSet(8));
    array.Clear(9);
    EXPECT_EQ(array.GetData()[1], 0x10);
    // Beyond the array: reads clear, writes nothing.
    EXPECT_FALSE(array.IsSet(13));
    array.Set(13);
    array.Set(1000);
    EXPECT_EQ(array.GetData()[1], 0x10);
    EXPECT_EQ(BitArray(64).GetByteCount(), 8u);
    EXPECT_EQ(BitArray(0).GetByteCount(), 0u);
}

TEST(BitArray, AreFirstBitsSetAcrossWordsBytesAndBits) {
    // Exactly sized blocks: reading one byte too far is caught by the sanitizer.
    for (uint64_t bits : {1u, 7u, 8u, 9u, 63u, 64u, 65u, 72u, 100u, 128u, 130u}) {
        const BitArray full = AllSet(bits);
        // The argument is an index, not a count: n asks for bits 0 to n inclusive. The last valid
        // value is bits - 1, and bits itself must answer false.
        for (uint64_t n = 0; n < bits; ++n) ASSERT_TRUE(full.AreFirstBitsSet(n)) << bits << " " << n;
        EXPECT_FALSE(full.AreFirstBitsSet(bits)) << bits;
    }
    const BitArray word = AllSet(64);
    EXPECT_TRUE(word.AreFirstBitsSet(63));
    EXPECT_TRUE(word.AreFirstBitsSet(0));
}

TEST(BitArray, ASingleClearedBitIsFound) {
    const uint64_t bits = 150;
    // The positions lie at the edges of bytes and 64-bit words, inside the tail after the last
    // full word, and at both ends of the array.
    for (uint64_t cleared : {0u, 7u, 8u, 63u, 64u, 100u, 149u}) {
        BitArray array = AllSet(bits);
        array.Clear(cleared);
        EXPECT_FALSE(array.AreFirstBitsSet(cleared)) << cleared;
        EXPECT_FALSE(array.AreFirstBitsSet(bits - 1)) << cleared;
        if (cleared > 0) {
            EXPECT_TRUE(array.AreFirstBitsSet(cleared - 1)) << cleared;
        }
    }
    // AreFirstBitsSet(0) looks at bit 0 only.
    BitArray array(16);
    array.Set(0);
    EXPECT_TRUE(array.AreFirstBitsSet(0));
    EXPECT_FALSE(array.AreFirstBitsSet(1));
}

TEST(BitArray, Moves) {
    BitArray a = AllSet(20);
    BitArray b(std::move(a));
    // A moved-from array counts as empty, so even a question about bit 0 answers false at the end.
    EXPECT_EQ(a.GetBitCount(), 0u);
    EXPECT_TRUE(b.AreFirstBitsSet(19));
    BitArray c(4);
    c = std::move(b);
    EXPECT_TRUE(c.AreFirstBitsSet(19));
    EXPECT_FALSE(a.AreFirstBitsSet(0));
}

// Thread t sets bits t, t + 8, t + 16 and so on, so all eight threads write to every byte. A plain
// read, change and write would let one thread overwrite another's bit.
TEST(BitArray, ThreadsSettingBitsOfOneByteLoseNone) {
    BitArray array(8 * 64);
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < 8; ++t) {
        threads.emplace_back([&array, t] {
            for (uint64_t i = t; i < 8 * 64; i += 8) array.Set(i);
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_TRUE(array.AreFirstBitsSet(8 * 64 - 1));
}

}  // namespace
