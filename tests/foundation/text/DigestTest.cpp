/*
 * Checks the conversion between a 16-byte digest and its 32 hexadecimal digits in both directions.
 * Digests are written out and read back, then compared byte by byte. Output buffers are filled
 * with a marker where a test must tell written bytes from untouched ones. HexToDigest is called
 * both with and without a length bound, and it answers with the output pointer or null.
 */
#include "foundation/text/Digest.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using Veltrane::String::DigestToHex;
using Veltrane::String::HexToDigest;

TEST(Digest, ZeroDigestRoundTrip) {
    const uint8_t zero[16] = {};
    // 32 digits and the terminator.
    char hex[33];
    ASSERT_TRUE(DigestToHex(hex, zero));
    EXPECT_EQ(std::string(hex), std::string(32, '0'));
    uint8_t back[16];
    // Filled with ones so that the zeros compared below must have been written by the call.
    std::memset(back, 0xFF, sizeof back);
    ASSERT_EQ(HexToDigest(back, hex), back);
    EXPECT_EQ(std::memcmp(back, zero, 16), 0);
}

TEST(Digest, UpperCaseOutAndEitherCaseIn) {
    uint8_t digest[16];
    // Adding 17 raises both digits of a byte by one, so letters and numerals appear in both
    // positions. The last value, 265, wraps to 0x09.
    for (int i = 0; i < 16; ++i) digest[i] = static_cast<uint8_t>(i * 17 + 0x0A);
    char hex[33];
    ASSERT_TRUE(DigestToHex(hex, digest));
    EXPECT_STREQ(hex, "0A1B2C3D4E5F708192A3B4C5D6E7F809");
    uint8_t upper[16];
    uint8_t lower[16];
    ASSERT_NE(HexToDigest(upper, "0A1B2C3D4E5F708192A3B4C5D6E7F809"), nullptr);
    ASSERT_NE(HexToDigest(lower, "0a1b2c3d4e5f708192a3b4c5d6e7f809"), nullptr);
    EXPECT_EQ(std::memcmp(upper, digest, 16), 0);
    EXPECT_EQ(std::memcmp(lower, digest, 16), 0);
}

TEST(Digest, MalformedTextIsRefusedAndTheOutputKept) {
    struct Case {
        const char* text;
        std::size_t length;  // 0: read up to the terminator
    };
    const std::string good = "00112233445566778899aabbccddeeff";
    const Case cases[] = {
        {nullptr, 0},
        {"", 0},
        {"0011223344556677", 0},                   // short: never read past the terminator
        {"00112233445566778899aabbccddeefg", 0},   // not hexadecimal
        {"0011223344556677 899aabbccddeeff0", 0},  // a space among the digits
        {good.c_str(), 31},                        // the caller's bound is too short
    };
    for (const Case& c : cases) {
        uint8_t out[16];
        // The marker exposes partial writes: the text ending in "fg" has 15 good bytes before the
        // bad digit, and none may reach the output.
        std::memset(out, 0x5A, sizeof out);
        const uint8_t* answer = c.length ? HexToDigest(out, c.text, c.length) : HexToDigest(out, c.text);
        EXPECT_EQ(answer, nullptr) << (c.text ? c.text : "null");
        for (uint8_t b : out) EXPECT_EQ(b, 0x5A);
    }
}

TEST(Digest, OnlyTheFirst32CharactersAreRead) {
    uint8_t out[16];
    // A served body holds the digits right before the next chunk's data.
    const std::string body = "FFEEDDCCBBAA99887766554433221100trailing data";
    ASSERT_NE(HexToDigest(out, body.data(), 32), nullptr);
    EXPECT_EQ(out[0], 0xFF);
    EXPECT_EQ(out[15], 0x00);
    // Without a bound, the text after the 32nd digit must not cause a refusal.
    ASSERT_NE(HexToDigest(out, body.c_str()), nullptr);
    EXPECT_EQ(out[1], 0xEE);
}

}  // namespace
