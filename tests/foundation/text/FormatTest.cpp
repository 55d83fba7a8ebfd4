// The positional formatter: argument classes, positions, errors that empty the result, and bounds.
#include "foundation/text/Format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace {

namespace vs = Veltrane::String;

// Deliberately malformed formats are part of these tests.
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
#pragma GCC diagnostic ignored "-Wformat-zero-length"
#pragma GCC diagnostic ignored "-Wpragmas"
#pragma GCC diagnostic ignored "-Wunknown-warning-option"
#pragma GCC diagnostic ignored "-Wformat-invalid-specifier"

std::string Formatted(size_t capacity, const char* format, ...) {
    char buffer[256];
    // The fill holds no zero byte, so the strlen below ends where FormatV put its terminator and
    // not at a leftover zero.
    std::memset(buffer, 'x', sizeof(buffer));
    va_list arguments;
    va_start(arguments, format);
    const size_t written = vs::FormatV(capacity, buffer, format, arguments);
    va_end(arguments);
    // The answer counts the bytes before the terminator. This is checked for cut and rejected
    // formats too, where an empty result must come with 0.
    EXPECT_EQ(written, std::strlen(buffer)) << format;
    return buffer;
}

TEST(Format, Conversions) {
    // A position picks its argument whatever the order in the text: 2 is "b" and 1 is "a".
    EXPECT_EQ(Formatted(64, "%2$s-%1$s", "a", "b"), "b-a");
    // The value needs more than 32 bits, so reading it as an int would change the digits and
    // misplace later arguments.
    EXPECT_EQ(Formatted(64, "%s %lld", "big", static_cast<long long>(INT64_C(0x123456789abcdef0))),
              "big 1311768467463790320");
    EXPECT_EQ(Formatted(64, "%I64u/%llx", static_cast<unsigned long long>(UINT64_MAX),
                        static_cast<unsigned long long>(0xfedcba9876543210ULL)),
              "18446744073709551615/fedcba9876543210");
    // Eight in octal is 10, and 3000000000 is above the largest 32-bit int, so %u must not turn it
    // negative.
    EXPECT_EQ(Formatted(64, "%d|%5d|%-5d|%05d|%x|%X|%o|%u|%c", -7, 42, 42, 42, 255, 255, 8, 3000000000u, 'q'),
              "-7|   42|42   |00042|ff|FF|10|3000000000|q");
    // The capitals act like their small letters here: 9 in octal is 11, and %S takes ordinary char
    // text.
    EXPECT_EQ(Formatted(64, "%D %O %U %C %S", 9, 9, 9, 'z', "wide"), "9 11 9 z wide");
    EXPECT_EQ(Formatted(64, "%.2f %e %g", 3.14159, 1000.0, 0.5), "3.14 1.000000e+03 0.5");
    EXPECT_EQ(Formatted(64, "100%% %s", "done"), "100% done");
    // A precision cuts the text to three bytes. A width of 5 puts three blanks before "ab", and
    // the minus sign moves the padding behind "cd".
    EXPECT_EQ(Formatted(64, "%.3s|%5s|%-4s|", "abcdef", "ab", "cd"), "abc|   ab|cd  |");
    EXPECT_EQ(Formatted(64, "%1$s %1$s %2$d", "twice", 5), "twice twice 5");
    // After %2$d the plain %d goes on with argument 3. It does not start again at argument 1.
    EXPECT_EQ(Formatted(64, "%2$d %d %1$d", 1, 2, 3), "2 3 1");
    EXPECT_EQ(Formatted(64, "no conversions"), "no conversions");
    // How a null pointer is printed depends on the C library, so the test asks only for some text.
    EXPECT_EQ(Formatted(64, "%p", nullptr).empty(), false);
}

TEST(PrintToString, TakesTheLengthTheTextNeeds) {
    EXPECT_EQ(vs::PrintToString("%s-%d-%llu", "a", -3, 18446744073709551615ull), "a--3-18446744073709551615");
    EXPECT_EQ(vs::PrintToString("%s", ""), "");
    // The lengths lie around 512 and the brackets add two bytes: 511 gives a 513-byte result. The
    // 5000 case is far beyond that size.
    for (size_t length : {511u, 512u, 513u, 5000u}) {
        const std::string text(length, 'x');
        EXPECT_EQ(vs::PrintToString("<%s>", text.c_str()), "<" + text + ">") << length;
    }
}

TEST(Format, ErrorsEmptyTheResult) {
    // The rows mix refused length modifiers, widths and precisions given as '*', unknown letters,
    // position zero and formats that end too early. "%1$s %3$s" leaves argument 2 without a class,
    // so nothing says how to step over it. "abc %" shows that plain text before the error is
    // dropped as well.
    const char* cases[] = {
        "%ld", "%1$s %3$s", "%hd",   "%Lf",  "%zu", "%wd",  "%*d",   "%.*d", "%q",
        "%n",  "%",         "abc %", "%0$d", "%lf", "%lls", "%I32d", "%I6d", "%lll",
    };
    for (const char* format : cases) {
        // The arguments are ints even where the format says %s. The whole format must therefore be
        // rejected before an argument is used, or the number 1 would be read as a text pointer.
        EXPECT_EQ(Formatted(64, format, 1, 2, 3), "") << format;
    }
    // One position given two classes.
    EXPECT_EQ(Formatted(64, "%1$d %1$s", 1), "");
    // int and long long count as different classes although both are integers.
    EXPECT_EQ(Formatted(64, "%1$d %1$lld", 1LL), "");
}

TEST(Format, ConversionLengthLimit) {
    // 63 bytes from "%" to the letter is accepted, 64 is not.
    const std::string ok = "%" + std::string(61, '-') + "d";
    // One percent sign, 61 minus signs and the letter make 63. Repeating the flag has no effect
    // without a width, so 5 prints as "5".
    ASSERT_EQ(ok.size(), 63u);
    EXPECT_EQ(Formatted(256, ok.c_str(), 5), "5");
    const std::string tooLong = "%" + std::string(62, '-') + "d";
    EXPECT_EQ(Formatted(256, tooLong.c_str(), 5), "");
}

TEST(Format, AtMost64Conversions) {
    std::string format;
    // "%%" takes no argument but still counts as a conversion. The 64 pairs give 64 percent signs,
    // and the pair added below is the 65th and empties the result.
    for (int i = 0; i < 64; ++i) format += "%%";
    EXPECT_EQ(Formatted(256, format.c_str()), std::string(64, '%'));
    format += "%%";
    EXPECT_EQ(Formatted(256, format.c_str()), "");
}

TEST(Format, CutsAtTheCapacityAndCountsWhatItWrote) {
    struct Case {
        // The capacity includes the terminator, so 4 leaves room for three bytes of text.
        size_t capacity;
        const char* format;
        const char* argument;
        const char* expected;
    };
    const Case cases[] = {
        {4, "abcdef", "", "abc"},   {4, "%s", "abcdef", "abc"}, {5, "ab%s", "cdef", "abcd"},
        {4, "ab%sxyz", "c", "abc"}, {1, "%s", "abc", ""},       {3, "a%s", "\xC3\xA9", "a"},
        {3, "a\xC3\xA9", "", "a"},  {4, "%s!", "abc", "abc"},
    };
    for (const Case& c : cases) {
        // With capacity 3, "a" leaves one byte before the terminator. The two-byte "é" does not
        // fit there and is dropped whole, whether it comes from the format or from an argument.
        // Rows without a conversion still pass their argument, which is ignored.
        EXPECT_EQ(Formatted(c.capacity, c.format, c.argument), c.expected) << c.capacity << " " << c.format;
    }
}

TEST(Format, NullAndEmptyArguments) {
    char buffer[8] = "keep";
    // Without capacity not even a terminator may be written, so the old text stays. A null format
    // with a real buffer does empty it, as checked below.
    EXPECT_EQ(vs::Format(0, buffer, "abc"), 0u);
    EXPECT_STREQ(buffer, "keep");
    EXPECT_EQ(vs::Format(8, nullptr, "abc"), 0u);
    EXPECT_EQ(vs::Format(sizeof(buffer), buffer, nullptr), 0u);
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(vs::Format(sizeof(buffer), buffer, "%d-%d", 1, 2), 3u);
    EXPECT_STREQ(buffer, "1-2");
}

TEST(Format, FormatToBufferUses1024Bytes) {
    char buffer[1024];
    const std::string longText(2000, 'y');
    EXPECT_EQ(vs::FormatToBuffer(buffer, "%s", longText.c_str()), buffer);
    // 2000 bytes are cut to 1023, which leaves the last byte of the array for the terminator.
    EXPECT_EQ(std::strlen(buffer), 1023u);
}

TEST(Format, ParseConversion) {
    struct Case {
        // The text begins just after the percent sign.
        const char* text;
        vs::ConversionClass conversionClass;
        // 0 means that no position was given, which is why an explicit "0$" is an error.
        int position;
        // Counts everything up to and including the letter: "3$-08x" is 6.
        size_t length;
    };
    const Case cases[] = {
        {"d", vs::CONVERSION_INT, 0, 1},          {"3$-08x", vs::CONVERSION_INT, 3, 6},
        {"lld", vs::CONVERSION_INT64, 0, 3},      {"I64X", vs::CONVERSION_INT64, 0, 4},
        {"12$.4f", vs::CONVERSION_DOUBLE, 12, 6}, {"s", vs::CONVERSION_POINTER, 0, 1},
        {"%", vs::CONVERSION_PERCENT, 0, 1},      {"ld", vs::CONVERSION_ERROR, 0, 0},
        {"0$d", vs::CONVERSION_ERROR, 0, 0},      {"", vs::CONVERSION_ERROR, 0, 0},
    };
    for (const Case& c : cases) {
        const vs::Conversion conversion = vs::ParseConversion(c.text);
        EXPECT_EQ(conversion.conversionClass, c.conversionClass) << c.text;
        // For an error only the class is compared, so the zeros in those rows are not checked.
        if (c.conversionClass != vs::CONVERSION_ERROR) {
            EXPECT_EQ(conversion.position, c.position) << c.text;
            EXPECT_EQ(conversion.length, c.length) << c.text;
        }
    }
}

TEST(Format, FixFormatStaysWithinItsCapacity) {
    // One call rewrites only the first "%lld". Rewriting both would need 15 characters and a
    // terminator, which the 16 bytes could hold, so the second is not left for lack of room.
    char format[16] = "%lld and %lld";
    EXPECT_TRUE(vs::FixFormat(format, sizeof(format)));
    EXPECT_STREQ(format, "%I64d and %lld");
    // "%I64x" is one character longer than "%llx" and needs 6 bytes with its terminator. Capacity
    // 5 is refused and the text stays as it was.
    char tight[6] = "%llx";
    EXPECT_FALSE(vs::FixFormat(tight, 5));
    EXPECT_STREQ(tight, "%llx");
    EXPECT_TRUE(vs::FixFormat(tight, sizeof(tight)));
    EXPECT_STREQ(tight, "%I64x");
    char none[8] = "%d";
    // False also means that there was nothing to rewrite, not only that room was short.
    EXPECT_FALSE(vs::FixFormat(none, sizeof(none)));
}

}  // namespace
