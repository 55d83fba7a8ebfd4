// Bounded copy and append, comparisons with null texts, and the bounded searches.
#include "foundation/text/String.h"

#include "foundation/memory/Memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

namespace vs = Veltrane::String;

TEST(StringCopy, BoundsAndTerminates) {
    struct Case {
        size_t capacity;
        const char* source;
        const char* expected;
        // Bytes written without the terminator.
        size_t copied;
    };
    const Case cases[] = {
        {1, "abc", "", 0},
        {2, "abc", "a", 1},
        {3, "abc", "ab", 2},
        {4, "abc", "abc", 3},
        {100, "abc", "abc", 3},
        {8, nullptr, "", 0},
        {8, "", "", 0},
        // Cuts land on whole characters: "é" is two bytes, "€" three, U+1F600 four.
        {3, "a\xC3\xA9", "a", 1},
        {4, "a\xC3\xA9", "a\xC3\xA9", 3},
        {4, "\xE2\x82\xAC!", "\xE2\x82\xAC", 3},
        {3, "\xE2\x82\xAC", "", 0},
        {5, "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", 4},
        {4, "\xF0\x9F\x98\x80", "", 0},
        {5, "ab\xF0\x9F\x98\x80", "ab", 2},
    };
    for (const Case& c : cases) {
        char buffer[16];
        // No zero byte is left in the buffer, so the text comparison also shows that Copy wrote a
        // terminator.
        std::memset(buffer, 'x', sizeof(buffer));
        // The smaller value is passed, so the row with capacity 100 never claims more room than
        // the 16 bytes there are.
        EXPECT_EQ(vs::Copy(c.capacity < sizeof(buffer) ? c.capacity : sizeof(buffer), buffer, c.source),
                  c.copied)
            << c.capacity << " " << (c.source ? c.source : "(null)");
        EXPECT_STREQ(buffer, c.expected);
    }
}

TEST(StringCopy, NothingHappensWithoutRoom) {
    char buffer[4] = {'x', 'y', 'z', '\0'};
    // With capacity 0 the old text stays, as there is no room even for a terminator.
    EXPECT_EQ(vs::Copy(0, buffer, "abc"), 0u);
    EXPECT_STREQ(buffer, "xyz");
    EXPECT_EQ(vs::Copy(4, nullptr, "abc"), 0u);
}

TEST(StringCopy, ReadsNoFurtherThanTheCapacityFromAnUnterminatedSource) {
    // Taking the length of this source first would run past the array. Copy may look at three
    // bytes at most.
    const char source[3] = {'a', 'b', 'c'};  // no terminator
    char buffer[3];
    EXPECT_EQ(vs::Copy(sizeof(buffer), buffer, source), 2u);
    EXPECT_STREQ(buffer, "ab");
}

TEST(StringAppend, BoundsAndTerminates) {
    struct Case {
        const char* start;
        const char* source;
        // Covers the whole destination, including the text already in it: "ab" plus "cd" in 4
        // bytes gives "abc".
        size_t capacity;
        const char* expected;
        // The length of the whole text afterwards, not of the part added.
        size_t length;
    };
    // With "a" in 3 bytes one byte is free before the terminator, too few for "é", so nothing is
    // added.
    const Case cases[] = {
        {"ab", "cd", 8, "abcd", 4},
        {"ab", "cd", 4, "abc", 3},
        {"abc", "d", 4, "abc", 3},
        {"", "xyz", 3, "xy", 2},
        {"ab", nullptr, 8, "ab", 2},
        {"a", "\xC3\xA9", 3, "a", 1},
        {"a", "\xC3\xA9z", 4, "a\xC3\xA9", 3},
    };
    for (const Case& c : cases) {
        char buffer[16];
        vs::Copy(sizeof(buffer), buffer, c.start);
        EXPECT_EQ(vs::Append(c.source, c.capacity, buffer), c.length) << c.start << "+" << c.source;
        EXPECT_STREQ(buffer, c.expected);
    }
}

TEST(StringAppend, AnUnterminatedDestinationIsTerminatedWithinItsCapacity) {
    char buffer[4] = {'a', 'b', 'c', 'd'};
    // No terminator lies within the four bytes, so the last one is overwritten with it. "d" is
    // lost and "e" finds no room.
    EXPECT_EQ(vs::Append("e", sizeof(buffer), buffer), 3u);
    EXPECT_STREQ(buffer, "abc");
}

TEST(StringDuplicate, CopiesAndAnswersNullForNull) {
    EXPECT_EQ(vs::Duplicate(nullptr), nullptr);
    char* copy = vs::Duplicate("setup");
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "setup");
    // Five letters and the terminator.
    EXPECT_EQ(Veltrane::Memory::QuerySize(copy), 6);
    // The copy belongs to the caller and must go back through Memory::Free.
    Veltrane::Memory::Free(copy);
}

TEST(StringCompare, NullSortsFirstAndTheSamePointerIsEqual) {
    const char* text = "abc";
    struct Case {
        const char* a;
        const char* b;
        // The answers are exactly -1, 0 or 1, since they are compared for equality and not just by
        // sign.
        int compare;
        int compareNoCase;
    };
    // Null sorts even before the empty text. The byte 0xC3 sorts after "~" (0x7E), so bytes
    // compare as unsigned; as a signed char it would be negative. "[" (0x5B) stays before "a"
    // (0x61) without case too, which shows folding to small letters: against "A" (0x41) it would
    // sort after.
    const Case cases[] = {
        {nullptr, nullptr, 0, 0}, {nullptr, "", -1, -1},        {"", nullptr, 1, 1},   {text, text, 0, 0},
        {"abc", "abd", -1, -1},   {"abd", "abc", 1, 1},         {"ab", "abc", -1, -1}, {"ABC", "abc", -1, 0},
        {"a\xC3", "a~", 1, 1},    {"Install", "INSTALL", 1, 0}, {"[", "a", -1, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vs::Compare(c.a, c.b), c.compare) << (c.a ? c.a : "null") << " " << (c.b ? c.b : "null");
        EXPECT_EQ(vs::CompareNoCase(c.a, c.b), c.compareNoCase)
            << (c.a ? c.a : "null") << " " << (c.b ? c.b : "null");
    }
}

TEST(StringEqual, NullIsNeverEqual) {
    // Compare answers 0 for two nulls, so the two functions must not be exchanged where null can
    // occur.
    EXPECT_FALSE(vs::Equal(nullptr, nullptr));
    EXPECT_FALSE(vs::Equal("a", nullptr));
    EXPECT_TRUE(vs::Equal("a", "a"));
    EXPECT_FALSE(vs::Equal("a", "A"));
    EXPECT_TRUE(vs::EqualN("abcx", "abcy", 3));
    EXPECT_FALSE(vs::EqualN("abcx", "abcy", 4));
    // A count beyond both texts is allowed, because the comparison ends at the terminators.
    EXPECT_TRUE(vs::EqualN("ab", "ab", 10));
    // Null is unequal even when no bytes are to be compared.
    EXPECT_FALSE(vs::EqualN(nullptr, "ab", 0));
    EXPECT_TRUE(vs::EqualNoCase("Veltrane", "vELTRANE"));
    EXPECT_FALSE(vs::EqualNoCase(nullptr, "a"));
    EXPECT_TRUE(vs::EqualNoCaseN("ABCx", "abcy", 3));
    EXPECT_FALSE(vs::EqualNoCaseN("ABCx", "abcy", 4));
    EXPECT_TRUE(vs::EqualNoCaseN("AB", "ab", 10));
    // "AB" ends where the other text has "c", so the texts differ before the count is reached.
    EXPECT_FALSE(vs::EqualNoCaseN("AB", "abc", 10));
    // Null has length 0, so Length cannot tell it from an empty text.
    EXPECT_EQ(vs::Length(nullptr), 0u);
    EXPECT_EQ(vs::Length("abc"), 3u);
}

TEST(StringEqual, KnownLengthTextsFoldAsciiOnly) {
    using namespace std::string_literals;
    struct Case {
        std::string a, b;
        bool equal, startsWith;  // a equals b; a starts with b
    };
    const Case cases[] = {
        {"Veltrane", "vELTRANE", true, true},
        {"Veltrane.beta.exe", "VELTRANE.", false, true},
        {"Velt", "Veltrane", false, false},
        {"", "", true, true},
        {"abc", "", false, true},
        {"a\0b"s, "A\0B"s, true, true},  // a NUL is a byte like any other
        {"a\0b"s, "a\0c"s, false, false},
        {"\xC3\x89", "\xC3\xA9", false, false},  // no folding beyond ASCII
        {"[", "{", false, false},                // '[' and '{' are 32 apart but not letters
    };
    for (const Case& c : cases) {
        // The explicit views choose the overload that knows the lengths. One that stopped at a NUL
        // would call "a\0b" and "a\0c" equal.
        EXPECT_EQ(vs::EqualNoCase(std::string_view(c.a), std::string_view(c.b)), c.equal)
            << c.a << "|" << c.b;
        // Each text starts with the empty one, and a prefix longer than the text never matches.
        EXPECT_EQ(vs::StartsWithNoCase(c.a, c.b), c.startsWith) << c.a << "|" << c.b;
    }
}

TEST(StringToLower, FoldsAsciiOnly) {
    // The two bytes are a capital "É" in UTF-8. They must stay as they are, while the letters on
    // both sides are folded.
    char text[] = "AbC-\xC3\x89Z";
    vs::ToLower(text);
    EXPECT_STREQ(text, "abc-\xC3\x89z");
    // Null is accepted and does nothing.
    vs::ToLower(nullptr);
}

TEST(StringMemMove, HandlesOverlap) {
    char text[] = "abcdef";
    // The order is count, source, destination, unlike the standard memmove. "abcd" moves up by
    // two, so a plain copy from the front would overwrite "cd" before reading it.
    vs::MemMove(4, text, text + 2);
    EXPECT_STREQ(text, "ababcd");
    // The same overlap in the other direction, where copying from the back would do the damage.
    vs::MemMove(4, text + 2, text);
    EXPECT_STREQ(text, "abcdcd");
}

TEST(StringFindN, HonoursTheBound) {
    const char* text = "abcabc";
    struct Case {
        // The whole match must lie within this many bytes: "cab" at offset 2 needs a bound of 5,
        // and 4 is too small. The terminator ends the search earlier, so a bound of 100 is fine.
        size_t bound;
        const char* needle;
        ptrdiff_t offset;  // -1: not found
    };
    const Case cases[] = {
        {6, "abc", 0}, {6, "cab", 2}, {4, "cab", -1}, {5, "cab", 2},        {2, "abc", -1},
        {6, "", 0},    {0, "", 0},    {100, "bc", 1}, {100, "abcabcd", -1}, {6, "x", -1},
    };
    for (const Case& c : cases) {
        const char* found = vs::FindN(c.bound, text, c.needle);
        // An empty needle is found at the start even with a bound of 0.
        EXPECT_EQ(found ? found - text : -1, c.offset) << c.bound << " " << c.needle;
    }
    EXPECT_EQ(vs::FindN(6, nullptr, "a"), nullptr);
    EXPECT_EQ(vs::FindN(6, text, nullptr), nullptr);
    EXPECT_EQ(vs::FindN(6, "xxABC", "abc"), nullptr);
    const char* mixed = "xxABC";
    // The match covers bytes 2 to 4, so a bound of 5 just includes it and 4 does not.
    EXPECT_EQ(vs::FindNoCaseN(5, mixed, "abc"), mixed + 2);
    EXPECT_EQ(vs::FindNoCaseN(4, mixed, "abc"), nullptr);
}

TEST(StringFind, CharactersSetsAndSeparators) {
    const char* path = "C:\\dir/sub\\file.txt";
    EXPECT_EQ(vs::FindChar(path, '/'), path + 6);
    EXPECT_EQ(vs::FindLastChar(path, '\\'), path + 10);
    EXPECT_EQ(vs::FindChar(path, '?'), nullptr);
    EXPECT_EQ(vs::FindChar(nullptr, 'a'), nullptr);
    // Unlike strchr, the search never answers the terminator.
    EXPECT_EQ(vs::FindChar(path, '\0'), nullptr);
    EXPECT_EQ(vs::FindFirstOf(path, 100, "/\\"), path + 2);
    // The bound of 2 covers only "C:", and the first separator is at offset 2.
    EXPECT_EQ(vs::FindFirstOf(path, 2, "/\\"), nullptr);
    EXPECT_EQ(vs::FindFirstOf(path, 100, ""), nullptr);
    EXPECT_EQ(vs::FindFirstOf("", 100, "a"), nullptr);
    EXPECT_EQ(vs::FindLastSeparator(path, 100), path + 10);
    // Offsets 0 to 9 are searched, which leaves out the backslash at 10, so the slash at 6 is the
    // last one.
    EXPECT_EQ(vs::FindLastSeparator(path, 10), path + 6);
    EXPECT_EQ(vs::FindLastSeparator("file", 100), nullptr);
}

}  // namespace
