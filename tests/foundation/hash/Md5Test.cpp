// MD5 against the RFC 1321 test suite, and incremental updates across the padding boundaries.
#include "foundation/hash/Md5.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

namespace vh = Veltrane::Hash;

// Checks MD5 through three routes that must agree: the one-shot call, Init with any number of
// Updates and a Final, and a bare Transform on a block padded by hand. Digests are compared as
// lower-case hex text, which keeps failures readable. One test also looks into the context,
// because its starting state and its bit count are part of what is promised.
std::string Hex(const uint8_t digest[16]) {
    char text[33];
    // Each call writes two digits and a null, and the next pair overwrites that null. The last one
    // lands at index 32, hence 33 characters.
    for (int i = 0; i < 16; ++i) std::snprintf(text + 2 * i, 3, "%02x", digest[i]);
    return text;
}

std::string OneShot(const std::string& data) {
    uint8_t digest[16];
    vh::MD5(digest, data.data(), data.size());
    return Hex(digest);
}

TEST(Md5, Rfc1321Suite) {
    struct Case {
        const char* text;
        const char* digest;
    };
    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Case& c : cases) EXPECT_EQ(OneShot(c.text), c.digest) << c.text;
}

TEST(Md5, AMillionAs) {
    vh::MD5Context context;
    vh::MD5Init(&context);
    const std::string thousand(1000, 'a');
    // A thousand bytes are 15 blocks of 64 and 40 left over, so the context has to carry
    // unfinished blocks from one update to the next.
    for (int i = 0; i < 1000; ++i) vh::MD5Update(&context, thousand.data(), thousand.size());
    uint8_t digest[16];
    vh::MD5Final(&context, digest);
    EXPECT_EQ(Hex(digest), "7707d6ae4e027c70eea2a935c2296f21");
}

TEST(Md5, PiecewiseUpdatesMatchOneShotAcrossThePaddingBoundary) {
    // 55 bytes leave room for the length in one block, 56 need a second one, 64 fill a block exactly.
    for (size_t length : {0u, 1u, 55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 128u, 200u}) {
        std::string data(length, '\0');
        // The letters step by 7, so neighbours differ (A, H, O) and so do bytes 64 apart. Pieces
        // that were swapped or buffered at the wrong place would change the digest.
        for (size_t i = 0; i < length; ++i) data[i] = static_cast<char>('A' + (i * 7) % 26);
        const std::string expected = OneShot(data);
        for (size_t piece : {1u, 3u, 7u, 55u, 56u, 64u}) {
            vh::MD5Context context;
            vh::MD5Init(&context);
            for (size_t at = 0; at < length; at += piece) {
                // The last piece is cut to what is left: 57 bytes in pieces of 55 go in as 55 and
                // 2.
                vh::MD5Update(&context, data.data() + at, std::min(piece, length - at));
                // An empty update with a null pointer between the pieces must change nothing.
                vh::MD5Update(&context, nullptr, 0);
            }
            uint8_t digest[16];
            vh::MD5Final(&context, digest);
            EXPECT_EQ(Hex(digest), expected) << length << " in pieces of " << piece;
        }
    }
}

TEST(Md5, ContextKeepsTheBitCountLowWordFirst) {
    vh::MD5Context context;
    vh::MD5Init(&context);
    EXPECT_EQ(context.state[0], 0x67452301u);
    EXPECT_EQ(context.state[3], 0x10325476u);
    std::vector<uint8_t> data(1000, 0x5a);
    vh::MD5Update(&context, data.data(), data.size());
    // The count is in bits: 1000 bytes are 8000.
    EXPECT_EQ(context.count[0], 8000u);
    EXPECT_EQ(context.count[1], 0u);
    // Near the 32-bit wrap of the low word the carry goes into the high word.
    context.count[0] = 0xFFFFFFF8u;
    // Two bytes add 16 bits: 0xFFFFFFF8 + 16 = 0x100000008, which leaves 8 in the low word and
    // carries 1 into the high one.
    vh::MD5Update(&context, data.data(), 2);
    EXPECT_EQ(context.count[0], 8u);
    EXPECT_EQ(context.count[1], 1u);
}

TEST(Md5, TransformIsOneCompressionOfTheState) {
    // The padded block of "abc": one Transform from the initial state gives the digest's words.
    uint8_t block[64] = {'a', 'b', 'c', 0x80};
    // The message length in bits, 3 * 8 = 24, in the low byte of the eight-byte length field that
    // ends the block. The bytes between the 0x80 mark and this one stay zero.
    block[56] = 24;
    vh::MD5Context context;
    vh::MD5Init(&context);
    vh::MD5Transform(&context, block);
    uint8_t digest[16];
    // MD5 puts out each state word low byte first, so copying the words as they lie in memory
    // gives the digest only on a little-endian machine.
    std::memcpy(digest, context.state, sizeof(digest));
    EXPECT_EQ(Hex(digest), "900150983cd24fb0d6963f7d28e17f72");
}

}  // namespace
