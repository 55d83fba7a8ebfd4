// UTF-8/UTF-16 conversion, including malformed input that must never be read past its end.
#include "foundation/text/WideString.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

namespace vs = Veltrane::String;

// The capacity must be at least 1. With 0 nothing is written, and building the string at the end
// would find no terminator.
std::u16string ToUtf16(const char* utf8, size_t capacity = 64, int* result = nullptr) {
    // One element more than the capacity is allocated, and all are filled with '#', so a missing
    // terminator does not pass for an empty text.
    std::vector<char16_t> buffer(capacity + 1, u'#');
    // 0 means that the whole text was converted, 1 that it was cut.
    const int r = vs::Utf8ToUtf16(capacity, utf8, buffer.data());
    if (result != nullptr) *result = r;
    return std::u16string(buffer.data());
}

TEST(Utf8ToUtf16, Decodes) {
    struct Case {
        const char* utf8;
        std::u16string expected;
    };
    // A malformed sequence gives a single U+FFFD however many bytes it has, but 0xFE and 0xFF
    // start nothing and give one each. The byte that breaks a sequence off is read again as a
    // character, so the "x" or "a" stays. A valid pair by numbers: U+1F600 less 0x10000 is 0xF600,
    // which splits into 0x3D and 0x200 and gives D83D and DE00.
    const Case cases[] = {
        {"", u""},
        {"abc", u"abc"},
        {"\xC3\xA9", u"\u00E9"},
        {"\xE2\x82\xAC", u"\u20AC"},
        {"\xEF\xBF\xBF", u"\uFFFF"},
        {"\xF0\x9F\x98\x80", u"\xD83D\xDE00"},
        {"\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF"},
        // Above U+10FFFF, the five- and six-byte forms, and bytes that start nothing.
        {"\xF4\x90\x80\x80", u"\uFFFD"},
        {"\xF8\x88\x80\x80\x80", u"\uFFFD"},
        {"\xFC\x84\x80\x80\x80\x80", u"\uFFFD"},
        {"\x80z", u"\uFFFDz"},
        {"\xFE\xFF", u"\uFFFD\uFFFD"},
        // Overlong forms (a hidden "/" or NUL) and encoded surrogates.
        {"\xC0\xAF", u"\uFFFD"},
        {"\xC0\x80x", u"\uFFFDx"},
        {"\xE0\x80\xAF", u"\uFFFD"},
        {"\xED\xA0\x80", u"\uFFFD"},
        // A sequence broken off by another character.
        {"\xE2\x82x", u"\uFFFDx"},
        {"\xC3"
         "a",
         u"\uFFFDa"},
    };
    for (const Case& c : cases) {
        int result = -1;
        EXPECT_EQ(ToUtf16(c.utf8, 64, &result), c.expected) << c.utf8;
        // Malformed input is replaced, not reported: the result stays 0.
        EXPECT_EQ(result, 0);
    }
    EXPECT_EQ(ToUtf16(nullptr), u"");
}

TEST(Utf8ToUtf16, ALeadByteBeforeTheTerminatorNeverSwallowsIt) {
    // Each text sits in an exactly-sized heap block, so the sanitizer catches any read past it.
    for (const char* tail : {"\xC3", "\xE2\x82", "\xF0\x9F\x98", "\xFC\x80\x80", "ab\xF8"}) {
        // The block ends right after the terminator. Each last lead byte promises more bytes than
        // follow, as F0 announces four where three are present, so the decoder must stop at the
        // zero.
        const size_t size = std::strlen(tail) + 1;
        std::unique_ptr<char[]> text(new char[size]);
        std::memcpy(text.get(), tail, size);
        int result = -1;
        const std::u16string wide = ToUtf16(text.get(), 64, &result);
        EXPECT_EQ(result, 0);
        ASSERT_FALSE(wide.empty());
        EXPECT_EQ(wide.back(), u'\uFFFD');
    }
}

TEST(Utf8ToUtf16, CapacityRunsOut) {
    int result = -1;
    // The capacity counts UTF-16 units with the terminator, so "abcd" needs 5.
    EXPECT_EQ(ToUtf16("abcd", 5, &result), u"abcd");
    EXPECT_EQ(result, 0);
    EXPECT_EQ(ToUtf16("abcd", 4, &result), u"abc");
    EXPECT_EQ(result, 1);
    // A surrogate pair is never split.
    EXPECT_EQ(ToUtf16("a\xF0\x9F\x98\x80", 3, &result), u"a");
    EXPECT_EQ(result, 1);
    // "a", the two halves of the pair and the terminator make 4. With 3 the pair was left out
    // whole.
    EXPECT_EQ(ToUtf16("a\xF0\x9F\x98\x80", 4, &result), u"a\xD83D\xDE00");
    EXPECT_EQ(result, 0);
    char16_t none[1] = {u'#'};
    // Capacity 0 reports a cut and must leave the buffer untouched.
    EXPECT_EQ(vs::Utf8ToUtf16(0, "abc", none), 1);
    EXPECT_EQ(none[0], u'#');
}

TEST(Utf16ToUtf8, Encodes) {
    struct Case {
        std::u16string wide;
        const char* expected;
    };
    const Case cases[] = {
        {u"", ""},
        {u"abc", "abc"},
        {u"\u00E9\u20AC", "\xC3\xA9\xE2\x82\xAC"},
        {u"\xD83D\xDE00", "\xF0\x9F\x98\x80"},
        // Lone surrogates cannot be UTF-8.
        {u"\xD83Dx", "\xEF\xBF\xBDx"},
        {u"x\xDE00", "x\xEF\xBF\xBD"},
        {u"\xD83D", "\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        char buffer[32];
        // The return value is true for lone surrogates as well, since each is replaced by U+FFFD.
        // Only lack of room makes it false.
        EXPECT_TRUE(vs::Utf16ToUtf8(buffer, sizeof(buffer), c.wide.c_str()));
        EXPECT_STREQ(buffer, c.expected);
    }
}

TEST(Utf16ToUtf8, StopsBeforeASequenceThatDoesNotFit) {
    const std::u16string text = u"a\u20ACb";
    char buffer[8];
    // A value no call here produces, so the checks show that the count was set.
    size_t written = 99;
    // The length -1 means up to the terminator. "a" and the three bytes of "€" need 5 with the
    // terminator. At capacity 4 the conversion stops before the "€" and does not go on to the
    // shorter "b".
    EXPECT_FALSE(vs::ConvertUtf16ToUtf8(-1, buffer, 4, text.c_str(), &written));
    EXPECT_STREQ(buffer, "a");
    EXPECT_EQ(written, 1u);
    EXPECT_TRUE(vs::ConvertUtf16ToUtf8(-1, buffer, 5, u"a\u20AC", &written));
    EXPECT_EQ(written, 4u);
    // An explicit length stops there, even inside a surrogate pair.
    EXPECT_TRUE(vs::ConvertUtf16ToUtf8(2, buffer, sizeof(buffer), u"ab\xD83D\xDE00", &written));
    EXPECT_STREQ(buffer, "ab");
    // Three units end between the two halves, so the first half stands alone and is replaced.
    EXPECT_TRUE(vs::ConvertUtf16ToUtf8(3, buffer, sizeof(buffer), u"ab\xD83D\xDE00", &written));
    EXPECT_STREQ(buffer, "ab\xEF\xBF\xBD");
    // Nothing can be written here, but the count is still set to 0.
    EXPECT_FALSE(vs::ConvertUtf16ToUtf8(-1, buffer, 0, u"a", &written));
    EXPECT_EQ(written, 0u);
}

TEST(AnsiToUtf8, PassesUtf8AndReplacesMalformedBytes) {
    // The function is given no capacity, so the buffer has to be declared with this constant.
    char buffer[vs::kAnsiToUtf8Capacity];
    EXPECT_TRUE(vs::AnsiToUtf8(buffer, "Caf\xC3\xA9"));
    EXPECT_STREQ(buffer, "Caf\xC3\xA9");
    // The input is read as UTF-8, where 0xFF is never valid. It grows from one byte to the three
    // of U+FFFD.
    EXPECT_TRUE(vs::AnsiToUtf8(buffer, "x\xFFy"));
    EXPECT_STREQ(buffer, "x\xEF\xBF\xBDy");
    const std::string longText(400, 'a');
    // A text that is too long is cut to fill the buffer, and false reports it.
    EXPECT_FALSE(vs::AnsiToUtf8(buffer, longText.c_str()));
    EXPECT_EQ(std::strlen(buffer), vs::kAnsiToUtf8Capacity - 1);
}

TEST(WideString, HoldsShortAndLongTexts) {
    vs::WideString wide("h\xC3\xA9llo");
    EXPECT_EQ(std::u16string(wide.Get()), u"h\u00E9llo");
    // Length counts UTF-16 units: six bytes of UTF-8 become five, because "é" is two bytes but one
    // unit.
    EXPECT_EQ(wide.Length(), 5u);
    const std::string longText(1000, 'z');
    // The same object takes a longer text and then an empty one, so nothing of the earlier
    // contents may remain.
    wide.Assign(longText.c_str());
    EXPECT_EQ(wide.Length(), 1000u);
    EXPECT_EQ(std::u16string(wide.Get()), std::u16string(1000, u'z'));
    wide.Assign(nullptr);
    EXPECT_EQ(wide.Length(), 0u);
    // After a null text Get still gives a readable, terminated empty text.
    EXPECT_EQ(wide.Get()[0], u'\0');
}

}  // namespace
