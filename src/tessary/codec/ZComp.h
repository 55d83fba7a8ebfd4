// System_ZComp: whole-buffer compression with a method byte in front, over zlib, bzip2, LZMA and our codecs.
#pragma once

#include <cstdint>

namespace System_ZComp {

// Method bytes: a single codec, or a chain of two (sparse first when compressing).
enum ZCompMethod : uint8_t {
    ZCOMP_ZLIB = 0x02,
    ZCOMP_IMPLODE = 0x08,  // decode only
    ZCOMP_BZIP2 = 0x10,
    ZCOMP_LZMA = 0x12,
    ZCOMP_SPARSE = 0x20,
    ZCOMP_SPARSE_ZLIB = 0x22,
    ZCOMP_SPARSE_BZIP2 = 0x30,
};

// One entry of a method list. The option matters only to zlib: 1 level 9, 2 level 1, else the default.
struct MethodEntry {
    uint8_t method;
    uint8_t option;
};

// Tries every entry and keeps the smallest result with its method byte in front; with no gain the output
// is the plain input. `in` and `out` may be the same buffer. `outFlag` is cleared when the result is zlib,
// bzip2 or LZMA alone, set otherwise. False only for an unknown method byte.
[[nodiscard]] bool Compress(void* out, uint32_t* outSize, uint8_t* outFlag, const void* in, uint32_t inSize,
                            const MethodEntry* methods, uint32_t methodCount);

// `*outSize` is the capacity in and the decoded size out. In size equal to the capacity is plain data.
[[nodiscard]] bool Decompress(void* out, uint32_t* outSize, const void* in, uint32_t inSize);

}  // namespace System_ZComp
