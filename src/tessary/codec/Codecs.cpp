// zlib, bzip2 and LZMA over whole buffers; zlib and LZMA allocate from the thread's codec arena.
#include "tessary/codec/Codecs.h"

#include <bzlib.h>
#include <zlib.h>

#include <cstring>

#include "LzmaDec.h"
#include "LzmaEnc.h"
#include "tessary/codec/CodecArena.h"

namespace Veltrane::Tessary::Codec {

namespace {

// zlib passes a count and a size; ArenaAlloc checks their product for overflow and answers null,
// which zlib reports as a memory error.
voidpf ZlibAlloc(voidpf, uInt items, uInt size) {
    return ArenaAlloc(items, size);
}
void ZlibFree(voidpf, voidpf address) {
    ArenaFree(address);
}

void* LzmaAlloc(void*, size_t size) {
    return ArenaAlloc(1, size);
}
void LzmaFree(void*, void* address) {
    ArenaFree(address);
}
// The SDK's allocator hooks; the same values every time.
ISzAlloc g_lzmaAlloc = {LzmaAlloc, LzmaFree};

// 8 window bits up to 256 bytes, one more per doubling up to 14 at 16384, 15 above.
int WindowBitsFor(uint32_t size) {
    int bits = 8;
    uint64_t reach = 256;
    while (size > reach && bits < 15) {
        ++bits;
        reach <<= 1;
    }
    return bits;
}

// Option 1 asks for the smallest result, option 2 for the fastest run, and other values take
// zlib's default.
int LevelFor(uint8_t option) {
    if (option == 1) return 9;
    if (option == 2) return 1;
    return Z_DEFAULT_COMPRESSION;
}

}  // namespace

bool ZlibCompress(uint8_t* out, uint32_t capacity, uint32_t* outSize, const uint8_t* in, uint32_t inSize,
                  uint8_t option) {
    // The reset must come before deflateInit2, since the stream's state lives in the arena until
    // deflateEnd.
    ArenaReset();
    z_stream stream{};
    stream.zalloc = ZlibAlloc;
    stream.zfree = ZlibFree;
    // At most, 15 window bits and memory level 8 need 131072 + 131072 = 262144 bytes plus a small
    // state, which fits the arena.
    if (deflateInit2(&stream, LevelFor(option), Z_DEFLATED, WindowBitsFor(inSize), 8, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
        return false;
    }
    stream.next_in = const_cast<Bytef*>(in);
    stream.avail_in = inSize;
    stream.next_out = out;
    stream.avail_out = capacity;
    // All input and output space is given at once, so anything but Z_STREAM_END means the result
    // did not fit or an error occurred.
    const int rc = deflate(&stream, Z_FINISH);
    const uLong produced = stream.total_out;
    // Ends the stream before the result is tested, so blocks that overflowed to the memory stack
    // are freed on failure too.
    deflateEnd(&stream);
    if (rc != Z_STREAM_END) return false;
    *outSize = static_cast<uint32_t>(produced);
    return true;
}

bool ZlibDecompress(uint8_t* out, uint32_t capacity, uint32_t* outSize, const uint8_t* in, uint32_t inSize) {
    ArenaReset();
    z_stream stream{};
    stream.zalloc = ZlibAlloc;
    stream.zfree = ZlibFree;
    if (inflateInit(&stream) != Z_OK) return false;
    stream.next_in = const_cast<Bytef*>(in);
    stream.avail_in = inSize;
    stream.next_out = out;
    stream.avail_out = capacity;
    // A cut-off input or a buffer too small for the data does not reach Z_STREAM_END and fails.
    // Input after the end of the stream is ignored.
    const int rc = inflate(&stream, Z_FINISH);
    const uLong produced = stream.total_out;
    inflateEnd(&stream);
    if (rc != Z_STREAM_END) return false;
    *outSize = static_cast<uint32_t>(produced);
    return true;
}

bool Bzip2Compress(uint8_t* out, uint32_t capacity, uint32_t* outSize, const uint8_t* in, uint32_t inSize) {
    // Holds the capacity going in and the produced size coming out.
    unsigned int size = capacity;
    // Block size 9 (900 KB), the library's best; work factor 30 as the format's writers use.
    if (BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out), &size,
                                 const_cast<char*>(reinterpret_cast<const char*>(in)), inSize, 9, 0,
                                 30) != BZ_OK) {
        return false;
    }
    *outSize = size;
    return true;
}

bool Bzip2Decompress(uint8_t* out, uint32_t capacity, uint32_t* outSize, const uint8_t* in, uint32_t inSize) {
    unsigned int size = capacity;
    if (BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(out), &size,
                                   const_cast<char*>(reinterpret_cast<const char*>(in)), inSize, 0,
                                   0) != BZ_OK) {
        return false;
    }
    *outSize = size;
    return true;
}

int LzmaCompressBuffer(const uint8_t* in, uint64_t inSize, uint8_t* out, uint64_t capacity,
                       uint64_t* outSize) {
    constexpr uint64_t kHead = 14;
    // Without this check the subtraction of the head from the capacity below would wrap.
    if (capacity < kHead) return 1;
    ArenaReset();
    CLzmaEncProps props;
    LzmaEncProps_Init(&props);
    // Doubles to the first power of two above the input size, up to 64 MB: 5000 bytes give 8192.
    // An input of 100 gives 128, which is then raised to 4096.
    uint32_t dictionary = 1;
    while (dictionary <= inSize && dictionary < (64u << 20)) dictionary <<= 1;
    props.dictSize = dictionary < (1u << 12) ? (1u << 12) : dictionary;
    props.algo = 2;
    props.fb = 64;
    // With one thread, allocations and frees stay on the calling thread, whose arena holds the
    // blocks.
    props.numThreads = 1;
    SizeT propsSize = LZMA_PROPS_SIZE;
    SizeT destLen = static_cast<SizeT>(capacity - kHead);
    out[0] = 0;
    // The properties go to bytes 1 to 5 and the stream starts at byte 14. Bytes 6 to 13 are filled
    // only after success.
    const SRes rc = LzmaEncode(out + kHead, &destLen, in, static_cast<SizeT>(inSize), &props, out + 1,
                               &propsSize, 0, nullptr, &g_lzmaAlloc, &g_lzmaAlloc);
    if (rc == SZ_ERROR_OUTPUT_EOF) return 1;
    if (rc == SZ_ERROR_MEM || rc == SZ_ERROR_PARAM) return -1;
    if (rc != SZ_OK || propsSize != LZMA_PROPS_SIZE) return 1;
    // Lowest byte first: a size of 0x1234 puts 0x34 in byte 6, 0x12 in byte 7 and zeros in the
    // rest.
    for (int i = 0; i < 8; ++i) out[6 + i] = static_cast<uint8_t>(inSize >> (8 * i));
    *outSize = destLen + kHead;
    return 0;
}

bool LzmaDecompressBuffer(const uint8_t* in, uint64_t inSize, uint8_t* out, uint64_t* outSize) {
    // At least the 14 head bytes must be there, or the subtraction below would wrap.
    if (inSize <= 13 || in[0] != 0) return false;
    ArenaReset();
    // The caller's outSize is the buffer's capacity here and the decoded size on return. The size
    // stored in the head is not read, and LZMA_FINISH_ANY lets decoding stop when the buffer is
    // full.
    SizeT destLen = static_cast<SizeT>(*outSize);
    SizeT srcLen = static_cast<SizeT>(inSize - 14);
    ELzmaStatus status = LZMA_STATUS_NOT_SPECIFIED;
    const SRes rc = LzmaDecode(out, &destLen, in + 14, &srcLen, in + 1, LZMA_PROPS_SIZE, LZMA_FINISH_ANY,
                               &status, &g_lzmaAlloc);
    if (rc != SZ_OK) return false;
    *outSize = destLen;
    return true;
}

// The result is at most the 32-bit capacity, so narrowing the size loses nothing.
bool LzmaCompress(uint8_t* out, uint32_t capacity, uint32_t* outSize, const uint8_t* in, uint32_t inSize) {
    uint64_t size = 0;
    if (LzmaCompressBuffer(in, inSize, out, capacity, &size) != 0) return false;
    *outSize = static_cast<uint32_t>(size);
    return true;
}

bool LzmaDecompress(uint8_t* out, uint32_t capacity, uint32_t* outSize, const uint8_t* in, uint32_t inSize) {
    uint64_t size = capacity;
    if (!LzmaDecompressBuffer(in, inSize, out, &size)) return false;
    *outSize = static_cast<uint32_t>(size);
    return true;
}

}  // namespace Veltrane::Tessary::Codec
