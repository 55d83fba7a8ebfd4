// MD5 compression and padding as RFC 1321 gives them, with the state kept in registers across blocks.
#include "foundation/hash/Md5.h"

#include <bit>
#include <cstring>

namespace Veltrane::Hash {
namespace {

// Computes MD5 digests, in one call through MD5 or piece by piece. MD5Context carries the four
// state words, the bit count and up to 63 pending bytes between calls. MD5Init comes first, then
// any number of MD5Update calls, then MD5Final, which pads, writes the digest and clears the
// context, so it needs MD5Init before it is used again. Block data passes through TransformBlocks
// in each case. The assertion guards the plain memory copies that load words, store the length and
// write out the digest.
static_assert(std::endian::native == std::endian::little, "MD5 words are loaded in host order");

// memcpy lets the input start at any address, which matters because MD5Update hashes straight from
// the caller's memory.
inline uint32_t Load(const uint8_t* p) {
    uint32_t word;
    std::memcpy(&word, p, sizeof(word));
    return word;
}

inline uint32_t Rotate(uint32_t x, int s) {
    return (x << s) | (x >> (32 - s));
}

// F and G in their one-less-operation forms; both equal RFC 1321's definitions bit for bit.
#define MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define MD5_G(x, y, z) ((y) ^ ((z) & ((x) ^ (y))))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))
// Arguments are expanded more than once or assigned to, so pass plain variables. The calls rotate
// the roles a, b, c, d so that the word just written serves as b in the next step.
#define MD5_STEP(f, a, b, c, d, x, t, s) a = (b) + Rotate((a) + f((b), (c), (d)) + (x) + (t), (s))

// Runs the compression over consecutive 64-byte blocks; zero blocks leaves the state as it was.
void TransformBlocks(uint32_t state[4], const uint8_t* data, size_t blocks) {
    uint32_t a = state[0];
    uint32_t b = state[1];
    uint32_t c = state[2];
    uint32_t d = state[3];
    for (; blocks > 0; --blocks, data += 64) {
        uint32_t x[16];
        for (int i = 0; i < 16; ++i) x[i] = Load(data + 4 * i);
        // The state before the block, needed again once the 64 steps have overwritten a to d.
        const uint32_t aa = a, bb = b, cc = c, dd = d;

        // Round 1 takes the message words in order, 0 to 15.
        MD5_STEP(MD5_F, a, b, c, d, x[0], 0xd76aa478, 7);
        MD5_STEP(MD5_F, d, a, b, c, x[1], 0xe8c7b756, 12);
        MD5_STEP(MD5_F, c, d, a, b, x[2], 0x242070db, 17);
        MD5_STEP(MD5_F, b, c, d, a, x[3], 0xc1bdceee, 22);
        MD5_STEP(MD5_F, a, b, c, d, x[4], 0xf57c0faf, 7);
        MD5_STEP(MD5_F, d, a, b, c, x[5], 0x4787c62a, 12);
        MD5_STEP(MD5_F, c, d, a, b, x[6], 0xa8304613, 17);
        MD5_STEP(MD5_F, b, c, d, a, x[7], 0xfd469501, 22);
        MD5_STEP(MD5_F, a, b, c, d, x[8], 0x698098d8, 7);
        MD5_STEP(MD5_F, d, a, b, c, x[9], 0x8b44f7af, 12);
        MD5_STEP(MD5_F, c, d, a, b, x[10], 0xffff5bb1, 17);
        MD5_STEP(MD5_F, b, c, d, a, x[11], 0x895cd7be, 22);
        MD5_STEP(MD5_F, a, b, c, d, x[12], 0x6b901122, 7);
        MD5_STEP(MD5_F, d, a, b, c, x[13], 0xfd987193, 12);
        MD5_STEP(MD5_F, c, d, a, b, x[14], 0xa679438e, 17);
        MD5_STEP(MD5_F, b, c, d, a, x[15], 0x49b40821, 22);

        // Round 2 starts at word 1 and moves on by 5 modulo 16: 1, 6, 11, 0 and so on.
        MD5_STEP(MD5_G, a, b, c, d, x[1], 0xf61e2562, 5);
        MD5_STEP(MD5_G, d, a, b, c, x[6], 0xc040b340, 9);
        MD5_STEP(MD5_G, c, d, a, b, x[11], 0x265e5a51, 14);
        MD5_STEP(MD5_G, b, c, d, a, x[0], 0xe9b6c7aa, 20);
        MD5_STEP(MD5_G, a, b, c, d, x[5], 0xd62f105d, 5);
        MD5_STEP(MD5_G, d, a, b, c, x[10], 0x02441453, 9);
        MD5_STEP(MD5_G, c, d, a, b, x[15], 0xd8a1e681, 14);
        MD5_STEP(MD5_G, b, c, d, a, x[4], 0xe7d3fbc8, 20);
        MD5_STEP(MD5_G, a, b, c, d, x[9], 0x21e1cde6, 5);
        MD5_STEP(MD5_G, d, a, b, c, x[14], 0xc33707d6, 9);
        MD5_STEP(MD5_G, c, d, a, b, x[3], 0xf4d50d87, 14);
        MD5_STEP(MD5_G, b, c, d, a, x[8], 0x455a14ed, 20);
        MD5_STEP(MD5_G, a, b, c, d, x[13], 0xa9e3e905, 5);
        MD5_STEP(MD5_G, d, a, b, c, x[2], 0xfcefa3f8, 9);
        MD5_STEP(MD5_G, c, d, a, b, x[7], 0x676f02d9, 14);
        MD5_STEP(MD5_G, b, c, d, a, x[12], 0x8d2a4c8a, 20);

        // Round 3 starts at word 5 and moves on by 3 modulo 16: 5, 8, 11, 14.
        MD5_STEP(MD5_H, a, b, c, d, x[5], 0xfffa3942, 4);
        MD5_STEP(MD5_H, d, a, b, c, x[8], 0x8771f681, 11);
        MD5_STEP(MD5_H, c, d, a, b, x[11], 0x6d9d6122, 16);
        MD5_STEP(MD5_H, b, c, d, a, x[14], 0xfde5380c, 23);
        MD5_STEP(MD5_H, a, b, c, d, x[1], 0xa4beea44, 4);
        MD5_STEP(MD5_H, d, a, b, c, x[4], 0x4bdecfa9, 11);
        MD5_STEP(MD5_H, c, d, a, b, x[7], 0xf6bb4b60, 16);
        MD5_STEP(MD5_H, b, c, d, a, x[10], 0xbebfbc70, 23);
        MD5_STEP(MD5_H, a, b, c, d, x[13], 0x289b7ec6, 4);
        MD5_STEP(MD5_H, d, a, b, c, x[0], 0xeaa127fa, 11);
        MD5_STEP(MD5_H, c, d, a, b, x[3], 0xd4ef3085, 16);
        MD5_STEP(MD5_H, b, c, d, a, x[6], 0x04881d05, 23);
        MD5_STEP(MD5_H, a, b, c, d, x[9], 0xd9d4d039, 4);
        MD5_STEP(MD5_H, d, a, b, c, x[12], 0xe6db99e5, 11);
        MD5_STEP(MD5_H, c, d, a, b, x[15], 0x1fa27cf8, 16);
        MD5_STEP(MD5_H, b, c, d, a, x[2], 0xc4ac5665, 23);

        // Round 4 starts at word 0 and moves on by 7 modulo 16: 0, 7, 14, 5.
        MD5_STEP(MD5_I, a, b, c, d, x[0], 0xf4292244, 6);
        MD5_STEP(MD5_I, d, a, b, c, x[7], 0x432aff97, 10);
        MD5_STEP(MD5_I, c, d, a, b, x[14], 0xab9423a7, 15);
        MD5_STEP(MD5_I, b, c, d, a, x[5], 0xfc93a039, 21);
        MD5_STEP(MD5_I, a, b, c, d, x[12], 0x655b59c3, 6);
        MD5_STEP(MD5_I, d, a, b, c, x[3], 0x8f0ccc92, 10);
        MD5_STEP(MD5_I, c, d, a, b, x[10], 0xffeff47d, 15);
        MD5_STEP(MD5_I, b, c, d, a, x[1], 0x85845dd1, 21);
        MD5_STEP(MD5_I, a, b, c, d, x[8], 0x6fa87e4f, 6);
        MD5_STEP(MD5_I, d, a, b, c, x[15], 0xfe2ce6e0, 10);
        MD5_STEP(MD5_I, c, d, a, b, x[6], 0xa3014314, 15);
        MD5_STEP(MD5_I, b, c, d, a, x[13], 0x4e0811a1, 21);
        MD5_STEP(MD5_I, a, b, c, d, x[4], 0xf7537e82, 6);
        MD5_STEP(MD5_I, d, a, b, c, x[11], 0xbd3af235, 10);
        MD5_STEP(MD5_I, c, d, a, b, x[2], 0x2ad7d2bb, 15);
        MD5_STEP(MD5_I, b, c, d, a, x[9], 0xeb86d391, 21);

        // Adding the earlier state back keeps the block step from simply being run in reverse.
        a += aa;
        b += bb;
        c += cc;
        d += dd;
    }
    state[0] = a;
    state[1] = b;
    state[2] = c;
    state[3] = d;
}

#undef MD5_F
#undef MD5_G
#undef MD5_H
#undef MD5_I
#undef MD5_STEP

}  // namespace

void MD5Init(MD5Context* context) {
    context->count[0] = 0;
    context->count[1] = 0;
    context->state[0] = 0x67452301;
    context->state[1] = 0xefcdab89;
    context->state[2] = 0x98badcfe;
    context->state[3] = 0x10325476;
}

// Compresses one block into the state without touching the count or the buffer, so MD5Final will
// not include such a block in the length it appends.
void MD5Transform(MD5Context* context, const uint8_t block[64]) {
    TransformBlocks(context->state, block, 1);
}

void MD5Update(MD5Context* context, const void* data, size_t length) {
    // Leaves before memcpy, so a null data pointer with length 0 is accepted.
    if (length == 0) return;
    const auto* input = static_cast<const uint8_t*>(data);
    // Pending bytes, read before the count is raised. After 70 bytes the count is 560 bits, 560 /
    // 8 = 70, and 70 & 63 = 6. The low word is enough because 512 divides 2^32.
    const size_t used = (context->count[0] >> 3) & 63;
    const uint64_t bits = (uint64_t{context->count[1]} << 32 | context->count[0]) + uint64_t{length} * 8;
    context->count[0] = static_cast<uint32_t>(bits);
    context->count[1] = static_cast<uint32_t>(bits >> 32);

    if (used != 0) {
        const size_t room = 64 - used;
        // Strictly less, so input that exactly fills the buffer is compressed at once and a full
        // block never stays pending.
        if (length < room) {
            std::memcpy(context->buffer + used, input, length);
            return;
        }
        std::memcpy(context->buffer + used, input, room);
        TransformBlocks(context->state, context->buffer, 1);
        input += room;
        length -= room;
    }
    // Whole blocks straight from the input, the rest into the buffer.
    TransformBlocks(context->state, input, length / 64);
    // With an empty buffer and 150 bytes, two blocks are hashed, input moves on by 128 and 22
    // bytes are kept.
    input += length & ~size_t{63};
    std::memcpy(context->buffer, input, length & 63);
}

void MD5Final(MD5Context* context, uint8_t digest[16]) {
    uint8_t lengthBytes[8];
    // Taken before padding, because the MD5Update calls below add the padding to the count as
    // well.
    std::memcpy(lengthBytes, context->count, sizeof(lengthBytes));  // low word first, little-endian
    const size_t used = (context->count[0] >> 3) & 63;
    static constexpr uint8_t kPadding[64] = {0x80};
    // Pads to 56 bytes modulo 64. With 3 bytes pending it adds 53; with 60 it adds 60 and runs
    // into a second block. The amount is always 1 to 64, so kPadding is long enough and its 0x80
    // marker is always included.
    MD5Update(context, kPadding, used < 56 ? 56 - used : 120 - used);
    // These 8 bytes complete the block, so this call runs the last compression and the state is
    // final when copied out.
    MD5Update(context, lengthBytes, sizeof(lengthBytes));
    std::memcpy(digest, context->state, 16);
    std::memset(context, 0, sizeof(*context));
}

void MD5(uint8_t digest[16], const void* data, size_t length) {
    MD5Context context;
    MD5Init(&context);
    MD5Update(&context, data, length);
    MD5Final(&context, digest);
}

}  // namespace Veltrane::Hash
