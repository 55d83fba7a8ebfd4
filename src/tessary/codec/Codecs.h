// The single codecs behind System_ZComp, each over whole buffers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Veltrane::Tessary::Codec {

// Compressors: true with `*outSize` the result size when it fits in `capacity`; false means no gain.
bool ZlibCompress(uint8_t* out, uint32_t capacity, uint32_t* outSize, const uint8_t* in, uint32_t inSize,
                  uint8_t option);
bool Bzip2Compress(uint8_t* out, uint32_t capacity, uint32_t* outSize, const uint8_t* in, uint32_t inSize);
bool LzmaCompress(uint8_t* out, uint32_t capacity, uint32_t* outSize, const uint8_t* in, uint32_t inSize);
bool SparseCompress(uint8_t* out, uint32_t capacity, uint32_t* outSize, const uint8_t* in, uint32_t inSize);

// Decompressors: true with `*outSize` the decoded size (at most `capacity`).
bool ZlibDecompress(uint8_t* out, uint32_t capacity, uint32_t* outSize, const uint8_t* in, uint32_t inSize);
bool Bzip2Decompress(uint8_t* out, uint32_t capacity, uint32_t* outSize, const uint8_t* in, uint32_t inSize);
bool LzmaDecompress(uint8_t* out, uint32_t capacity, uint32_t* outSize, const uint8_t* in, uint32_t inSize);
bool SparseDecompress(uint8_t* out, uint32_t capacity, uint32_t* outSize, const uint8_t* in, uint32_t inSize);
bool ExplodeDecompress(uint8_t* out, uint32_t capacity, uint32_t* outSize, const uint8_t* in,
                       uint32_t inSize);

// The LZMA buffer form: byte 0, five property bytes, u64 size, then the stream. 0 success, 1 output full
// or stream error, -1 set-up failure.
int LzmaCompressBuffer(const uint8_t* in, uint64_t inSize, uint8_t* out, uint64_t capacity,
                       uint64_t* outSize);
bool LzmaDecompressBuffer(const uint8_t* in, uint64_t inSize, uint8_t* out, uint64_t* outSize);

// The PKWARE DCL implode decoder over callbacks.
struct ExplodeInput {
    // Hands over the next input; answers the byte count (0 when the input is used up).
    uint32_t (*read)(void* context, const uint8_t** data);
    void* context;
};
struct ExplodeOutput {
    // Takes decoded bytes; false refuses them (the output is full).
    bool (*write)(void* context, const uint8_t* data, uint32_t size);
    void* context;
};
// 0 done, 1 output refused, 2 input exhausted, -1 bad literal flag, -2 bad dictionary size, -3 distance
// before the start of the output, -9 a code longer than 13 bits.
int Explode(const ExplodeInput& input, const ExplodeOutput& output);

}  // namespace Veltrane::Tessary::Codec
