// Method dispatch of System_ZComp: best-of-list compression and chained decompression.
#include "tessary/codec/ZComp.h"

#include <cstring>
#include <memory>
#include <new>

#include "tessary/codec/Codecs.h"
#include "tessary/util/Diagnostics.h"

namespace System_ZComp {

namespace {

namespace Codec = Veltrane::Tessary::Codec;

// Turns a method byte into one or two codec passes over whole buffers. ChainOf maps the byte to
// codecs, and CompressPass and DecompressPass make the matching codec call. Compress tries the
// listed methods on the same input, keeps the best result in scratch memory and falls back to a
// plain copy; Decompress undoes the passes. The two depend on one rule: compressed data, method
// byte included, is strictly shorter than the original, so equal sizes mark plain data.
enum Single : uint8_t { SINGLE_NONE, SINGLE_ZLIB, SINGLE_BZIP2, SINGLE_LZMA, SINGLE_SPARSE, SINGLE_IMPLODE };

// Compression order of a method byte's chain; decompression runs it backwards.
struct Chain {
    Single first;
    Single second;
};

// The byte is matched whole and must not be tested bit by bit: 0x22 is sparse 0x20 with zlib 0x02,
// but 0x12 is LZMA, not zlib with bzip2.
bool ChainOf(uint8_t method, Chain* chain) {
    switch (method) {
        case ZCOMP_ZLIB:
            *chain = {SINGLE_ZLIB, SINGLE_NONE};
            return true;
        case ZCOMP_IMPLODE:
            *chain = {SINGLE_IMPLODE, SINGLE_NONE};
            return true;
        case ZCOMP_BZIP2:
            *chain = {SINGLE_BZIP2, SINGLE_NONE};
            return true;
        case ZCOMP_LZMA:
            *chain = {SINGLE_LZMA, SINGLE_NONE};
            return true;
        case ZCOMP_SPARSE:
            *chain = {SINGLE_SPARSE, SINGLE_NONE};
            return true;
        case ZCOMP_SPARSE_ZLIB:
            *chain = {SINGLE_SPARSE, SINGLE_ZLIB};
            return true;
        case ZCOMP_SPARSE_BZIP2:
            *chain = {SINGLE_SPARSE, SINGLE_BZIP2};
            return true;
        default:
            return false;
    }
}

// One compress pass; false means no gain. The implode encoder never gains.
bool CompressPass(Single codec, uint8_t option, uint8_t* out, uint32_t capacity, uint32_t* outSize,
                  const uint8_t* in, uint32_t inSize) {
    switch (codec) {
        case SINGLE_ZLIB:
            return Codec::ZlibCompress(out, capacity, outSize, in, inSize, option);
        case SINGLE_BZIP2:
            return Codec::Bzip2Compress(out, capacity, outSize, in, inSize);
        case SINGLE_LZMA:
            return Codec::LzmaCompress(out, capacity, outSize, in, inSize);
        case SINGLE_SPARSE:
            return Codec::SparseCompress(out, capacity, outSize, in, inSize);
        default:
            // Implode lands here, so Compress passes over such an entry as one without gain
            // instead of failing.
            return false;
    }
}

bool DecompressPass(Single codec, uint8_t* out, uint32_t capacity, uint32_t* outSize, const uint8_t* in,
                    uint32_t inSize) {
    switch (codec) {
        case SINGLE_ZLIB:
            return Codec::ZlibDecompress(out, capacity, outSize, in, inSize);
        case SINGLE_BZIP2:
            return Codec::Bzip2Decompress(out, capacity, outSize, in, inSize);
        case SINGLE_LZMA:
            return Codec::LzmaDecompress(out, capacity, outSize, in, inSize);
        case SINGLE_SPARSE:
            return Codec::SparseDecompress(out, capacity, outSize, in, inSize);
        case SINGLE_IMPLODE:
            return Codec::ExplodeDecompress(out, capacity, outSize, in, inSize);
        default:
            return false;
    }
}

bool Overlap(const void* a, size_t aSize, const void* b, size_t bSize) {
    const auto* pa = static_cast<const uint8_t*>(a);
    const auto* pb = static_cast<const uint8_t*>(b);
    // The ranges are half-open, so buffers that merely touch do not count as overlapping.
    return pa < pb + bSize && pb < pa + aSize;
}

// Scratch bytes: inline up to 16 KB, else from the heap.
class Scratch {
public:
    // For sizes up to 16384 Data() points into this object, so it must not be moved while in use.
    // A failed heap allocation answers false and does not throw.
    bool Reserve(size_t size) {
        if (size <= sizeof m_inline) {
            m_data = m_inline;
            return true;
        }
        m_heap.reset(new (std::nothrow) uint8_t[size]);
        m_data = m_heap.get();
        return m_data != nullptr;
    }
    uint8_t* Data() { return m_data; }

private:
    alignas(16) uint8_t m_inline[16384];
    std::unique_ptr<uint8_t[]> m_heap;
    uint8_t* m_data = nullptr;
};

}  // namespace

bool Compress(void* out, uint32_t* outSize, uint8_t* outFlag, const void* in, uint32_t inSize,
              const MethodEntry* methods, uint32_t methodCount) {
    *outFlag = 0;
    auto* output = static_cast<uint8_t*>(out);
    const auto* input = static_cast<const uint8_t*>(in);
    // With no methods the data is copied as it is and *outFlag stays 0, whereas the no-gain copy
    // further down sets it to 1.
    if (methodCount == 0 || methods == nullptr) {
        if (output != input && inSize != 0) std::memmove(output, input, inSize);
        *outSize = inSize;
        return true;
    }
    // Scratch: the best result so far, the candidate, and the middle of a two-pass chain.
    Scratch bestScratch;
    Scratch candidateScratch;
    Scratch middleScratch;
    if (!bestScratch.Reserve(inSize + 1u) || !candidateScratch.Reserve(inSize + 1u) ||
        !middleScratch.Reserve(inSize + 1u)) {
        return false;
    }
    uint8_t* best = bestScratch.Data();
    uint8_t* candidate = candidateScratch.Data();
    uint32_t bestSize = inSize;  // data size to beat
    uint8_t bestMethod = 0;
    for (uint32_t e = 0; e < methodCount; ++e) {
        Chain chain;
        // An unknown byte fails the whole call, even after an earlier entry has compressed well.
        // Nothing has gone to out by then.
        if (!ChainOf(methods[e].method, &chain)) {
            Veltrane::Tessary::PushArchiveError(methods[e].method,
                                                "System_ZComp::Compress - Unrecognized Compression Type");
            return false;
        }
        // The method byte alone would use up any gain here, and for empty input inSize - 1 would
        // wrap. The check follows ChainOf so that unknown methods are still reported for tiny
        // input.
        if (inSize < 2) continue;
        const uint8_t option = methods[e].option;
        uint32_t size = 0;
        bool ok = false;
        if (chain.second == SINGLE_NONE) {
            // The payload starts at candidate + 1 to leave room for the method byte. For 100 bytes
            // of input it may take at most 98, making 99 in all; a total of 100 would be read back
            // as plain data.
            ok = CompressPass(chain.first, option, candidate + 1, inSize - 1, &size, input, inSize) &&
                 size < inSize - 1;
        } else {
            uint32_t middle = 0;
            // Each pass has to gain by itself. With 100 bytes in, a middle of 60 lets the second
            // pass keep at most 58. The lower limit of 2 keeps middle - 1 above zero.
            ok =
                CompressPass(chain.first, option, middleScratch.Data(), inSize - 1, &middle, input, inSize) &&
                middle < inSize - 1 && middle >= 2 &&
                CompressPass(chain.second, option, candidate + 1, middle - 1, &size, middleScratch.Data(),
                             middle) &&
                size < middle - 1;
        }
        // size leaves out the method byte while bestSize counts it, so a tie replaces the earlier
        // result: against a best of 51, a payload of 50 wins and one of 51 is skipped.
        if (!ok || size >= bestSize) continue;
        candidate[0] = methods[e].method;
        bestSize = size + 1;
        bestMethod = methods[e].method;
        // Only the pointers change places; the next entry overwrites the beaten result.
        std::swap(best, candidate);
    }
    // No method that ChainOf accepts is 0, so 0 can stand for no winner.
    if (bestMethod == 0) {
        if (output != input && inSize != 0) std::memmove(output, input, inSize);
        *outSize = inSize;
        *outFlag = 1;
        return true;
    }
    // The result lies in scratch memory, so this copy also works when out and in are the same
    // buffer.
    std::memcpy(output, best, bestSize);
    *outSize = bestSize;
    *outFlag = (bestMethod == ZCOMP_ZLIB || bestMethod == ZCOMP_BZIP2 || bestMethod == ZCOMP_LZMA) ? 0 : 1;
    return true;
}

bool Decompress(void* out, uint32_t* outSize, const void* in, uint32_t inSize) {
    const uint32_t capacity = *outSize;
    auto* output = static_cast<uint8_t*>(out);
    const auto* input = static_cast<const uint8_t*>(in);
    if (inSize == 0 || inSize > capacity) {
        Veltrane::Tessary::PushArchiveError(Veltrane::Tessary::ZFILE_ERROR_INVALID_PARAMETER,
                                            "%s - size error %u %u %u", "System_ZComp::Decompress", capacity,
                                            inSize, inSize == 0 ? 0u : static_cast<uint32_t>(input[0]));
        return false;
    }
    // The capacity must therefore be the exact original size. Given 100 plain bytes and a capacity
    // of 120, the first data byte would be taken for a method.
    if (inSize == capacity) {
        if (output != input && inSize != 0) std::memmove(output, input, inSize);
        return true;
    }
    Chain chain;
    if (!ChainOf(input[0], &chain)) {
        Veltrane::Tessary::PushArchiveError(input[0],
                                            "System_ZComp::Decompress - Unrecognized Compression Type");
        return false;
    }
    const uint8_t* data = input + 1;
    const uint32_t dataSize = inSize - 1;
    const bool overlap = Overlap(output, capacity, input, inSize);
    // Decoding straight into the output would overwrite input not yet read if the two overlapped.
    // On success *outSize may be below the capacity, so a caller expecting an exact size has to
    // compare it.
    if (chain.second == SINGLE_NONE && !overlap) {
        uint32_t size = 0;
        if (!DecompressPass(chain.first, output, capacity, &size, data, dataSize)) return false;
        *outSize = size;
        return true;
    }
    Scratch scratch;
    if (!scratch.Reserve(capacity)) return false;
    uint32_t size = 0;
    if (chain.second == SINGLE_NONE) {
        if (!DecompressPass(chain.first, scratch.Data(), capacity, &size, data, dataSize)) return false;
        std::memcpy(output, scratch.Data(), size);
        *outSize = size;
        return true;
    }
    uint32_t middle = 0;
    // The second codec is undone first, into scratch. The input is finished with after that, so
    // the last pass may write over it and needs no further buffer.
    if (!DecompressPass(chain.second, scratch.Data(), capacity, &middle, data, dataSize)) return false;
    if (!DecompressPass(chain.first, output, capacity, &size, scratch.Data(), middle)) return false;
    *outSize = size;
    return true;
}

}  // namespace System_ZComp
