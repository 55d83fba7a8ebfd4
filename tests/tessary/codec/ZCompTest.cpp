// System_ZComp: method dispatch, best-of-list, sizes and texts, and every codec by round trip.
#include "tessary/codec/ZComp.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <vector>

#include "foundation/file/FileErrorState.h"
#include "tessary/TessaryTestSupport.h"
#include "tessary/codec/CodecArena.h"
#include "tessary/codec/Codecs.h"
#include "tessary/format/ByteOrder.h"

namespace tessary_test {
namespace {

using System_ZComp::MethodEntry;

std::vector<uint8_t> Random(size_t size, uint32_t seed) {
    // The fixed seed matters: the standard defines the generator's sequence, so sizes and results
    // repeat from run to run.
    std::mt19937 rng(seed);
    std::vector<uint8_t> out(size);
    for (auto& b : out) b = static_cast<uint8_t>(rng());
    return out;
}

// Blocks of 300 bytes alternate between a ramp and zeros: 0 to 299 ramp, 300 to 599 zero. The ramp
// itself passes through zero now and then, first at index 219, so lone zeros among literals occur
// as well.
std::vector<uint8_t> MixedRuns(size_t size) {
    std::vector<uint8_t> out(size, 0);
    for (size_t i = 0; i < size; ++i) {
        if ((i / 300) % 2 == 0) out[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    return out;
}

std::vector<uint8_t> Compress(const std::vector<uint8_t>& in, std::vector<MethodEntry> methods,
                              uint8_t* flag) {
    std::vector<uint8_t> out(in.size() + 1);
    // Goes in as the room in the output and comes back as the packed size. Room equal to the input
    // is enough, since data that does not shrink is returned plain.
    uint32_t size = static_cast<uint32_t>(in.size());
    EXPECT_TRUE(System_ZComp::Compress(out.data(), &size, flag, in.data(), static_cast<uint32_t>(in.size()),
                                       methods.data(), static_cast<uint32_t>(methods.size())));
    out.resize(size);
    return out;
}

std::vector<uint8_t> Decompress(const std::vector<uint8_t>& in, uint32_t capacity, bool* ok) {
    std::vector<uint8_t> out(capacity);
    // Capacity in, decoded size out. The capacity also carries meaning: input of exactly this size
    // is taken as plain data.
    uint32_t size = capacity;
    *ok = System_ZComp::Decompress(out.data(), &size, in.data(), static_cast<uint32_t>(in.size()));
    out.resize(*ok ? size : 0);
    return out;
}

TEST(ZComp, ZlibOnZerosStartsWithItsMethodByte) {
    // Starts at a value the call is not expected to leave, so the 0 checked below must have been
    // stored by it.
    uint8_t flag = 9;
    const std::vector<uint8_t> out = Compress(std::vector<uint8_t>(4096, 0), {{0x02, 0}}, &flag);
    ASSERT_GT(out.size(), 1u);
    EXPECT_EQ(out[0], 0x02);
    EXPECT_LT(out.size(), 4096u);
    EXPECT_EQ(flag, 0);
}

// Ten random bytes cannot shrink with a method byte in front. The result is the input itself,
// without that byte, and the flag is 1.
TEST(ZComp, IncompressibleInputIsReturnedPlain) {
    const std::vector<uint8_t> in = Random(10, 7);
    uint8_t flag = 0;
    EXPECT_EQ(Compress(in, {{0x02, 0}, {0x10, 0}, {0x12, 0}}, &flag), in);
    EXPECT_EQ(flag, 1);
}

TEST(ZComp, DecompressCopiesWhenSizeEqualsCapacity) {
    // Random content whose first byte names no chosen method; with equal sizes it must not be read
    // as one.
    const std::vector<uint8_t> in = Random(64, 3);
    bool ok = false;
    EXPECT_EQ(Decompress(in, 64, &ok), in);
    EXPECT_TRUE(ok);
}

TEST(ZComp, DecompressSizeErrors) {
    // An empty input and one larger than the output, the two sizes that can be neither plain nor
    // packed data.
    for (const uint32_t inSize : {0u, 65u}) {
        // The error state belongs to the thread and would otherwise still hold entries from
        // earlier calls.
        Veltrane::File::ClearThreadErrorState();
        // At least one element, so that the pointer is usable even when the size passed is 0.
        std::vector<uint8_t> in(inSize == 0 ? 1 : inSize, 0x02);
        std::vector<uint8_t> out(64);
        uint32_t size = 64;
        EXPECT_FALSE(System_ZComp::Decompress(out.data(), &size, in.data(), inSize));
        EXPECT_TRUE(ChainHas("System_ZComp::Decompress - size error 64 " + std::to_string(inSize), 87));
    }
}

TEST(ZComp, UnknownMethodsFailWithTheirByteAsCode) {
    Veltrane::File::ClearThreadErrorState();
    // Four bytes for a capacity of 16, so the input is not taken as plain and its first byte is
    // looked up as a method.
    std::vector<uint8_t> in = {0x04, 1, 2, 3};
    std::vector<uint8_t> out(16);
    uint32_t size = 16;
    EXPECT_FALSE(System_ZComp::Decompress(out.data(), &size, in.data(), 4));
    EXPECT_TRUE(ChainHas("System_ZComp::Decompress - Unrecognized Compression Type", 4));
    uint8_t flag = 0;
    const MethodEntry bad{0x04, 0};
    // Set again because the call before used it for its result as well.
    size = 16;
    EXPECT_FALSE(System_ZComp::Compress(out.data(), &size, &flag, in.data(), 4, &bad, 1));
    EXPECT_TRUE(ChainHas("System_ZComp::Compress - Unrecognized Compression Type", 4));
}

TEST(ZComp, SparseKnownAnswerOnThousandZeros) {
    uint8_t flag = 0;
    const std::vector<uint8_t> out = Compress(std::vector<uint8_t>(1000, 0), {{0x20, 0}}, &flag);
    // The method byte, the size 1000 with its highest byte first, then zero runs. A head below
    // 0x80 stands for its value plus 3 zeros: seven times 0x7F gives 7 * 130 = 910, and 0x57 gives
    // the last 90.
    const std::vector<uint8_t> expected = {0x20, 0x00, 0x00, 0x03, 0xE8, 0x7F, 0x7F,
                                           0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x57};
    EXPECT_EQ(out, expected);
    EXPECT_EQ(flag, 1);
    bool ok = false;
    EXPECT_EQ(Decompress(out, 1000, &ok), std::vector<uint8_t>(1000, 0));
    EXPECT_TRUE(ok);
}

TEST(ZComp, EveryMethodRoundTripsEveryInputAndSize) {
    const std::vector<std::vector<MethodEntry>> methods = {{{0x02, 0}}, {{0x02, 1}}, {{0x02, 2}},
                                                           {{0x10, 0}}, {{0x12, 0}}, {{0x20, 0}},
                                                           {{0x22, 0}}, {{0x30, 0}}};
    // One byte cannot shrink, 255 to 257 and 16384 to 16385 lie around powers of two, and 1 << 20
    // is a large input.
    for (const size_t size : {1u, 255u, 256u, 257u, 16384u, 16385u, 1u << 20}) {
        const std::vector<std::vector<uint8_t>> inputs = {std::vector<uint8_t>(size, 0), Pattern(size, 5),
                                                          Random(size, 9), MixedRuns(size)};
        for (const auto& input : inputs) {
            for (const auto& list : methods) {
                uint8_t flag = 0;
                const std::vector<uint8_t> packed = Compress(input, list, &flag);
                ASSERT_LE(packed.size(), input.size());
                // An equal size means plain data, which has no method byte to look at.
                if (packed.size() < input.size()) {
                    EXPECT_EQ(packed[0], list[0].method) << "size " << size;
                    const bool single =
                        list[0].method == 0x02 || list[0].method == 0x10 || list[0].method == 0x12;
                    // The flag is 0 for these three methods when they shrink the data, and 1 for
                    // the others in the list.
                    EXPECT_EQ(flag, single ? 0 : 1);
                }
                bool ok = false;
                // The size of the input must be passed as the capacity: it is what tells plain
                // data from packed data.
                EXPECT_EQ(Decompress(packed, static_cast<uint32_t>(input.size()), &ok), input)
                    << "method " << int(list[0].method) << " size " << size;
                EXPECT_TRUE(ok);
            }
        }
    }
}

TEST(ZComp, BestOfListKeepsTheSmallestAndWorksInPlace) {
    const std::vector<uint8_t> input = MixedRuns(20000);
    const std::vector<MethodEntry> list = {{0x20, 0}, {0x02, 1}, {0x10, 0}, {0x12, 0}, {0x22, 0}};
    // Starts at the input size because plain data is what the call falls back to.
    size_t smallest = input.size();
    for (const MethodEntry& m : list) {
        uint8_t flag = 0;
        smallest = std::min(smallest, Compress(input, {m}, &flag).size());
    }
    uint8_t flag = 0;
    std::vector<uint8_t> buffer = input;
    uint32_t size = static_cast<uint32_t>(buffer.size());
    // Input and output are the same buffer, so the source must survive until the last method of
    // the list has been tried. The size is passed twice, by address for the result and by value
    // for the input.
    ASSERT_TRUE(System_ZComp::Compress(buffer.data(), &size, &flag, buffer.data(), size, list.data(),
                                       static_cast<uint32_t>(list.size())));
    EXPECT_EQ(size, smallest);
    // Shrinking and growing again fills everything behind the packed bytes with zeros. Otherwise
    // leftovers of the input could make a faulty decode look right.
    buffer.resize(size);
    buffer.resize(input.size());
    uint32_t capacity = static_cast<uint32_t>(input.size());
    // Decoding also runs in place: the packed bytes lie at the start of the area the output
    // overwrites.
    ASSERT_TRUE(System_ZComp::Decompress(buffer.data(), &capacity, buffer.data(), size));
    EXPECT_EQ(buffer, input);
}

TEST(ZComp, LzmaHeadAndShortOrForeignInputs) {
    const std::vector<uint8_t> input = Pattern(5000, 2);
    std::vector<uint8_t> out(6000);
    uint64_t size = 0;
    ASSERT_EQ(Veltrane::Tessary::Codec::LzmaCompressBuffer(input.data(), input.size(), out.data(), out.size(),
                                                           &size),
              0);
    EXPECT_EQ(out[0], 0);
    // The unpacked size takes the 8 bytes from offset 6, so the head is 14 bytes long.
    EXPECT_EQ(ReadU64(out.data() + 6), 5000u);
    std::vector<uint8_t> back(5000);
    uint64_t backSize = back.size();
    ASSERT_TRUE(Veltrane::Tessary::Codec::LzmaDecompressBuffer(out.data(), size, back.data(), &backSize));
    EXPECT_EQ(back, input);
    // Restored before each call, since it is the capacity on the way in.
    backSize = back.size();
    // 13 bytes end one short of the full head.
    EXPECT_FALSE(Veltrane::Tessary::Codec::LzmaDecompressBuffer(out.data(), 13, back.data(), &backSize));
    // The first byte was 0 above; another value there must be refused even though the rest is
    // intact.
    out[0] = 1;
    backSize = back.size();
    EXPECT_FALSE(Veltrane::Tessary::Codec::LzmaDecompressBuffer(out.data(), size, back.data(), &backSize));
}

TEST(ZComp, SparseEncoderBoundaries) {
    struct Case {
        std::vector<uint8_t> input;
        std::vector<uint8_t> runs;  // after the 4-byte size
    };
    auto literals = [](size_t n) {
        std::vector<uint8_t> v(n);
        // The values run from 1 to 200, so there is no zero that could start a run of its own.
        for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(1 + i % 200);
        return v;
    };
    auto concat = [](std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // Puts the head byte in front of the literals it announces.
    auto runOf = [&](uint8_t head, const std::vector<uint8_t>& body) { return concat({head}, body); };
    // Named vectors, because the cases below take ranges and both iterators must come from the
    // same object.
    const std::vector<uint8_t> l128 = literals(128), l129 = literals(129), l130 = literals(130);
    // A head from 0x80 up announces its low seven bits plus 1 literals: 0x83 is 4, 0xFF is 128.
    // Below that it is a run of value plus 3 zeros, so one or two zeros stay among the literals,
    // as in the fourth case. 131 zeros become 3 + 128, since 130 would leave a single one. A tail
    // of three bytes gets the longest head, 0xFF or 0x7F, and the decoder has to cut that run to
    // what is left.
    std::vector<Case> cases = {
        {l128, runOf(0xFF, l128)},
        {l129, concat(runOf(0x80, {l129[0]}), runOf(0xFF, {l129.begin() + 1, l129.end()}))},
        {l130, concat(runOf(0xFF, {l130.begin(), l130.begin() + 128}), runOf(0x81, {l130[128], l130[129]}))},
        {{5, 0, 6, 0, 0, 7, 8}, runOf(0x86, {5, 0, 6, 0, 0, 7, 8})},
        {concat(std::vector<uint8_t>(3, 0), {1, 2, 3, 4}), concat({0x00}, runOf(0x83, {1, 2, 3, 4}))},
        {concat(std::vector<uint8_t>(130, 0), {9, 9, 9, 9}), concat({0x7F}, runOf(0x83, {9, 9, 9, 9}))},
        {concat(std::vector<uint8_t>(131, 0), {9, 9, 9, 9}), concat({0x00, 0x7D}, runOf(0x83, {9, 9, 9, 9}))},
        {concat(std::vector<uint8_t>(133, 0), {9, 9, 9, 9}), concat({0x00, 0x7F}, runOf(0x83, {9, 9, 9, 9}))},
        {concat(std::vector<uint8_t>(134, 0), {9, 9, 9, 9}), concat({0x7F, 0x01}, runOf(0x83, {9, 9, 9, 9}))},
        {{1, 2, 3}, runOf(0xFF, {1, 2, 3})},
        {concat(literals(4), {0, 0, 0}), concat(runOf(0x83, literals(4)), {0x7F})},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        // The packed form can be larger than the input: 128 literals take 4 + 1 + 128 = 133 bytes.
        // The extra 64 bytes leave room for the size and the heads.
        std::vector<uint8_t> out(c.input.size() + 64);
        uint32_t size = 0;
        ASSERT_TRUE(Veltrane::Tessary::Codec::SparseCompress(out.data(), static_cast<uint32_t>(out.size()),
                                                             &size, c.input.data(),
                                                             static_cast<uint32_t>(c.input.size())))
            << i;
        out.resize(size);
        ASSERT_GE(out.size(), 4u);
        EXPECT_EQ(std::vector<uint8_t>(out.begin() + 4, out.end()), c.runs) << "case " << i;
        // Exactly as large as the input, so a full-length head at the tail must not write beyond
        // the data.
        std::vector<uint8_t> back(c.input.size());
        uint32_t backSize = 0;
        ASSERT_TRUE(Veltrane::Tessary::Codec::SparseDecompress(
            back.data(), static_cast<uint32_t>(back.size()), &backSize, out.data(), size));
        EXPECT_EQ(back, c.input) << "case " << i;
    }
}

TEST(ZComp, SparseDecoderRefusesSizesBeyondItsBufferAndShortLiterals) {
    // The header claims 1000 bytes, the buffer holds 100: nothing may be written past it.
    const std::vector<uint8_t> claim = {0x00, 0x00, 0x03, 0xE8, 0x7F, 0x7F};
    std::vector<uint8_t> out(100);
    uint32_t size = 0;
    EXPECT_FALSE(Veltrane::Tessary::Codec::SparseDecompress(out.data(), 100, &size, claim.data(), 6));
    // The size says 8 and the head 0x87 announces 8 literals, but just three bytes follow.
    const std::vector<uint8_t> shortLiteral = {0x00, 0x00, 0x00, 0x08, 0x87, 1, 2, 3};
    EXPECT_FALSE(Veltrane::Tessary::Codec::SparseDecompress(out.data(), 100, &size, shortLiteral.data(), 8));
    // A size field with no run after it.
    const std::vector<uint8_t> tooShort = {0, 0, 0, 1};
    EXPECT_FALSE(Veltrane::Tessary::Codec::SparseDecompress(out.data(), 100, &size, tooShort.data(), 4));
}

TEST(CodecArena, BlocksAreAlignedAndOversizeFallsBack) {
    CodecArena* arena = CodecArena::Get();
    ASSERT_NE(arena, nullptr);
    // Start from an empty arena, whatever ran earlier on it.
    arena->Reset();
    void* a = arena->Allocate(1, 3);
    // The 3 bytes taken before end at an odd place, so the arena has to pad for this block to be
    // aligned.
    void* b = arena->Allocate(3, 5);
    EXPECT_TRUE(arena->Owns(a));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % alignof(std::max_align_t), 0u);
    // A request as large as the whole arena cannot fit beside the two blocks already there. It has
    // to come from elsewhere, and Owns() tells it apart.
    void* big = arena->Allocate(1, CodecArena::kArenaSize);
    EXPECT_NE(big, nullptr);
    EXPECT_FALSE(arena->Owns(big));
    arena->Free(big);
    // The product does not fit into size_t; the result must be null, not a block of the wrapped
    // size.
    EXPECT_EQ(arena->Allocate(SIZE_MAX / 2, 4), nullptr);
}

TEST(CodecArena, ThreadsCompressConcurrently) {
    std::vector<std::thread> threads;
    // Threads count their failures here, and the test checks the sum once after joining them.
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &failures] {
            for (int round = 0; round < 20; ++round) {
                // With 20 rounds per thread, t * 100 + round is unique, so a mix-up of working
                // memory between threads would show as wrong data.
                const std::vector<uint8_t> input = Pattern(20000, static_cast<uint32_t>(t * 100 + round));
                for (const int method : {0x02, 0x12}) {
                    std::vector<uint8_t> out(input.size());
                    // Each round has its own buffers and sizes; what the threads have in common is
                    // the codec code and the memory behind it.
                    uint32_t size = static_cast<uint32_t>(input.size());
                    uint8_t flag = 0;
                    const MethodEntry entry{static_cast<uint8_t>(method), 0};
                    if (!System_ZComp::Compress(out.data(), &size, &flag, input.data(), size, &entry, 1))
                        ++failures;
                    std::vector<uint8_t> back(input.size());
                    uint32_t backSize = static_cast<uint32_t>(back.size());
                    // A failed call and a wrong result count the same; the data is compared if the
                    // call succeeded.
                    if (!System_ZComp::Decompress(back.data(), &backSize, out.data(), size) || back != input)
                        ++failures;
                }
            }
        });
    }
    // The threads hold a reference to failures, so they must end before it is read and goes out of
    // scope.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace tessary_test
