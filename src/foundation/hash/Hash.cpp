// lookup3 hashlittle2 and FNV-1a.
#include "foundation/hash/Hash.h"

namespace Veltrane::Hash {
namespace {

// Computes non-cryptographic hashes over raw bytes, keeping nothing between calls. HashLittle2
// holds three 32-bit words, folds in 12 bytes at a time through Load32 and Mix, then adds the tail
// and closes with Final; Lookup3Hash64 wraps it with fixed seeds. The FNV-1a functions are
// independent of it and take one byte at a time. Changing a rotation, a constant or the order of
// steps changes the results, so hashes computed earlier would no longer match.
constexpr uint32_t Rotate(uint32_t x, int k) {
    return (x << k) | (x >> (32 - k));
}

// Each step can be undone, so two different states never merge into one here.
inline void Mix(uint32_t& a, uint32_t& b, uint32_t& c) {
    a -= c;
    a ^= Rotate(c, 4);
    c += b;
    b -= a;
    b ^= Rotate(a, 6);
    a += c;
    c -= b;
    c ^= Rotate(b, 8);
    b += a;
    a -= c;
    a ^= Rotate(c, 16);
    c += b;
    b -= a;
    b ^= Rotate(a, 19);
    a += c;
    c -= b;
    c ^= Rotate(b, 4);
    b += a;
}

// Used once, after the tail. It finishes with b and then c, the two words HashLittle2 returns.
inline void Final(uint32_t& a, uint32_t& b, uint32_t& c) {
    c ^= b;
    c -= Rotate(b, 14);
    a ^= c;
    a -= Rotate(c, 11);
    b ^= a;
    b -= Rotate(a, 25);
    c ^= b;
    c -= Rotate(b, 16);
    a ^= c;
    a -= Rotate(c, 4);
    b ^= a;
    b -= Rotate(a, 14);
    c ^= b;
    c -= Rotate(b, 24);
}

inline uint32_t Load32(const uint8_t* p) {
    // Bytes 01 02 03 04 give 0x04030201 on any host. Widening to uint32_t first keeps the shift by
    // 24 out of int's sign bit.
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

constexpr uint32_t kFnv32Basis = 0x811c9dc5u;
constexpr uint32_t kFnv32Prime = 16777619u;
constexpr uint64_t kFnv64Basis = 0xcbf29ce484222325ULL;
constexpr uint64_t kFnv64Prime = 0x100000001b3ULL;

}  // namespace

void HashLittle2(const void* data, size_t length, uint32_t* primary, uint32_t* secondary) {
    const auto* k = static_cast<const uint8_t*>(data);
    // The length is part of the seed, so inputs that differ only in trailing zero bytes start from
    // different states.
    uint32_t a = 0xdeadbeef + static_cast<uint32_t>(length) + *primary;
    uint32_t b = a;
    uint32_t c = a + *secondary;

    // Strictly greater, so the last full 12 bytes go to the switch and get Final instead of Mix. A
    // 24-byte input makes one round here and then enters case 12; case 0 is reached only by empty
    // input.
    while (length > 12) {
        a += Load32(k);
        b += Load32(k + 4);
        c += Load32(k + 8);
        Mix(a, b, c);
        length -= 12;
        k += 12;
    }

    // The last block of 1 to 12 bytes; an empty input ends without the final mix.
    switch (length) {
        // Entry is at the remaining length and falls through to byte 0. With 5 bytes left, k[4]
        // goes into b, k[3] to k[0] into a, and c gets nothing.
        case 12:
            c += uint32_t{k[11]} << 24;
            [[fallthrough]];
        case 11:
            c += uint32_t{k[10]} << 16;
            [[fallthrough]];
        case 10:
            c += uint32_t{k[9]} << 8;
            [[fallthrough]];
        case 9:
            c += k[8];
            [[fallthrough]];
        case 8:
            b += uint32_t{k[7]} << 24;
            [[fallthrough]];
        case 7:
            b += uint32_t{k[6]} << 16;
            [[fallthrough]];
        case 6:
            b += uint32_t{k[5]} << 8;
            [[fallthrough]];
        case 5:
            b += k[4];
            [[fallthrough]];
        case 4:
            a += uint32_t{k[3]} << 24;
            [[fallthrough]];
        case 3:
            a += uint32_t{k[2]} << 16;
            [[fallthrough]];
        case 2:
            a += uint32_t{k[1]} << 8;
            [[fallthrough]];
        case 1:
            a += k[0];
            break;
        case 0:
            *primary = c;
            *secondary = b;
            return;
    }
    Final(a, b, c);
    *primary = c;
    *secondary = b;
}

uint64_t Lookup3Hash64(const void* data, size_t length) {
    uint32_t primary = 2;
    uint32_t secondary = 1;
    HashLittle2(data, length, &primary, &secondary);
    // For empty input this is 0xdeadbef1deadbef2, the seeded b and c unmixed.
    return uint64_t{secondary} << 32 | primary;
}

uint32_t Fnv1a32(const void* data, size_t length) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    uint32_t hash = kFnv32Basis;
    // The XOR comes before the multiplication, which is what separates FNV-1a from FNV-1. Empty
    // input returns the basis.
    for (size_t i = 0; i < length; ++i) hash = (hash ^ bytes[i]) * kFnv32Prime;
    return hash;
}

uint64_t Fnv1a64(const void* data, size_t length) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    uint64_t hash = kFnv64Basis;
    for (size_t i = 0; i < length; ++i) hash = (hash ^ bytes[i]) * kFnv64Prime;
    return hash;
}

uint64_t Fnv1a64NoCase(const void* data, size_t length) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    uint64_t hash = kFnv64Basis;
    for (size_t i = 0; i < length; ++i) {
        const uint8_t byte =
            bytes[i] >= 'a' && bytes[i] <= 'z' ? static_cast<uint8_t>(bytes[i] - 32) : bytes[i];
        // Only a to z are folded, so 0x61 is hashed as 0x41 while bytes from 0x80 up stay as they
        // are, whatever the locale.
        hash = (hash ^ byte) * kFnv64Prime;
    }
    return hash;
}

}  // namespace Veltrane::Hash
