// lookup3 and FNV-1a against their published values.
#include "foundation/hash/Hash.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

namespace vh = Veltrane::Hash;

// Checks the hash functions against fixed results, then checks properties that those few values
// can't show: that the address of the data doesn't matter, that lengths give different results and
// how the two 32-bit halves form a 64-bit hash. HashLittle2 takes its two seeds and returns its
// two results through the same pointers, so callers must set both before every call.
TEST(HashLittle2, ReferenceSelfTestValues) {
    struct Case {
        const char* text;
        uint32_t primaryIn;
        uint32_t secondaryIn;
        uint32_t primaryOut;
        uint32_t secondaryOut;
    };
    const char* four = "Four score and seven years ago";
    const Case cases[] = {
        {"", 0, 0, 0xdeadbeef, 0xdeadbeef},
        {"", 0, 0xdeadbeef, 0xbd5b7dde, 0xdeadbeef},
        {"", 0xdeadbeef, 0xdeadbeef, 0x9c093ccd, 0xbd5b7dde},
        {four, 0, 0, 0x17770551, 0xce7226e6},
        {four, 0, 1, 0xe3607cae, 0xbd371de4},
        {four, 1, 0, 0xcd628161, 0x6cbea4b3},
    };
    for (const Case& c : cases) {
        // Copies, because the call overwrites them and the messages below still need the seeds
        // from the table.
        uint32_t primary = c.primaryIn;
        uint32_t secondary = c.secondaryIn;
        vh::HashLittle2(c.text, std::strlen(c.text), &primary, &secondary);
        EXPECT_EQ(primary, c.primaryOut) << c.text << " " << c.primaryIn << "/" << c.secondaryIn;
        EXPECT_EQ(secondary, c.secondaryOut) << c.text << " " << c.primaryIn << "/" << c.secondaryIn;
    }
}

TEST(HashLittle2, ResultDoesNotDependOnAlignment) {
    const std::string text = "an archive name hash over a misaligned buffer of some length";
    // Eight spare bytes leave room for the text at every offset used below, up to 7.
    std::vector<char> storage(text.size() + 8);
    uint32_t expectedPrimary = 0;
    uint32_t expectedSecondary = 0;
    vh::HashLittle2(text.data(), text.size(), &expectedPrimary, &expectedSecondary);
    // Offsets 1 to 7 cover every misaligned start within an eight-byte word. Both seeds start at
    // zero again for each one, as they did for the expected pair.
    for (size_t offset = 1; offset < 8; ++offset) {
        std::memcpy(storage.data() + offset, text.data(), text.size());
        uint32_t primary = 0;
        uint32_t secondary = 0;
        vh::HashLittle2(storage.data() + offset, text.size(), &primary, &secondary);
        EXPECT_EQ(primary, expectedPrimary);
        EXPECT_EQ(secondary, expectedSecondary);
    }
}

TEST(HashLittle2, EveryTailLengthChangesTheResult) {
    // Each of the 1 to 12 tail bytes, and a full 12-byte block plus a tail, must feed the result.
    const std::string text(40, 'q');
    std::vector<uint64_t> seen;
    // Lengths 0 to 40 run from no data through three full 12-byte blocks with a tail of 4. The
    // letters are all the same, so only the length tells the inputs apart.
    for (size_t length = 0; length <= text.size(); ++length) {
        const uint64_t hash = vh::Lookup3Hash64(text.data(), length);
        for (uint64_t other : seen) ASSERT_NE(hash, other) << length;
        seen.push_back(hash);
    }
}

TEST(Lookup3Hash64, SecondaryResultIsTheHighWord) {
    // For empty input lookup3 only adds the seeds: 0xdeadbeef + 2 = 0xdeadbef1 is the secondary
    // result, and adding 1 more gives 0xdeadbef2, the primary one. Swapped seeds or swapped halves
    // would show here.
    EXPECT_EQ(vh::Lookup3Hash64("", 0), 0xdeadbef1deadbef2ULL);
    uint32_t primary = 2;
    uint32_t secondary = 1;
    const char* name = "interface\\glues\\default.xml";
    vh::HashLittle2(name, std::strlen(name), &primary, &secondary);
    // The secondary result is widened before the shift, since shifting a 32-bit value by 32 is
    // undefined.
    EXPECT_EQ(vh::Lookup3Hash64(name, std::strlen(name)), uint64_t{secondary} << 32 | primary);
}

TEST(Fnv1a, PublishedValues) {
    // With no bytes to mix in, the result is FNV's starting value.
    EXPECT_EQ(vh::Fnv1a32("", 0), 0x811c9dc5u);
    EXPECT_EQ(vh::Fnv1a32("a", 1), 0xe40c292cu);
    EXPECT_EQ(vh::Fnv1a32("foobar", 6), 0xbf9cf968u);
    EXPECT_EQ(vh::Fnv1a64("", 0), 0xcbf29ce484222325ULL);
    EXPECT_EQ(vh::Fnv1a64("a", 1), 0xaf63dc4c8601ec8cULL);
    EXPECT_EQ(vh::Fnv1a64("foobar", 6), 0x85944171f73967e8ULL);
}

TEST(Fnv1a, NoCaseFoldsAsciiLettersOnly) {
    EXPECT_EQ(vh::Fnv1a64NoCase("Install", 7), 0x768a6a9b7f87b7a0ULL);
    EXPECT_EQ(vh::Fnv1a64NoCase("INSTALL", 7), 0x768a6a9b7f87b7a0ULL);
    // Folding goes to upper case: the result equals the plain hash of "INSTALL", not of "install".
    EXPECT_EQ(vh::Fnv1a64NoCase("install", 7), vh::Fnv1a64("INSTALL", 7));
    EXPECT_EQ(vh::Fnv1a64NoCase("", 0), vh::Fnv1a64("", 0));
    // "{" is not "[" and "`" is not "@": only a-z move.
    for (const char* text : {"{", "`", "[", "@", "1_-", "\xC3\xA9"}) {
        EXPECT_EQ(vh::Fnv1a64NoCase(text, std::strlen(text)), vh::Fnv1a64(text, std::strlen(text))) << text;
    }
    // "{" is 0x7B and "[" is 0x5B, so folding by simply clearing bit 0x20 would make them equal.
    EXPECT_NE(vh::Fnv1a64NoCase("{", 1), vh::Fnv1a64NoCase("[", 1));
}

}  // namespace
