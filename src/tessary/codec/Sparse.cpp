// The sparse zero-run codec: a big-endian size, then literal runs and zero runs.
#include <cstring>

#include "tessary/codec/Codecs.h"

namespace Veltrane::Tessary::Codec {

namespace {

// Packs data by storing runs of zeros as bare control bytes and the rest as counted literal runs.
// SparseCompress writes the size, then alternates WriteZeros and WriteLiterals over the input
// through a SparseWriter, which refuses bytes beyond its capacity. SparseDecompress follows the
// control bytes until the promised size is reached. Both sides share one convention: the last run
// may claim more bytes than remain, and the decoder cuts it to what is still owed.
class SparseWriter {
public:
    SparseWriter(uint8_t* out, uint32_t capacity) : m_out(out), m_capacity(capacity) {}
    bool Byte(uint8_t value) {
        if (m_size >= m_capacity) return false;
        m_out[m_size++] = value;
        return true;
    }
    bool Bytes(const uint8_t* data, uint32_t count) {
        // m_size never passes m_capacity, so the subtraction cannot wrap.
        if (count > m_capacity - m_size) return false;
        std::memmove(m_out + m_size, data, count);
        m_size += count;
        return true;
    }
    uint32_t Size() const { return m_size; }

private:
    uint8_t* m_out;
    uint32_t m_capacity;
    uint32_t m_size = 0;
};

// The control byte is 0x80 plus the count less one, so a run holds 1 to 128 bytes. 129 bytes are
// split as 1 + 128, and 258 as 128 + 128 + 2.
bool WriteLiterals(SparseWriter& writer, const uint8_t* data, uint32_t count) {
    while (count >= 130) {
        if (!writer.Byte(0xFF) || !writer.Bytes(data, 128)) return false;
        data += 128;
        count -= 128;
    }
    if (count == 129) {
        if (!writer.Byte(0x80) || !writer.Bytes(data, 1)) return false;
        data += 1;
        count -= 1;
    }
    if (count == 0) return true;
    return writer.Byte(static_cast<uint8_t>((count - 1) | 0x80)) && writer.Bytes(data, count);
}

// The control byte is the count less three, so a run covers 3 to 130 zeros and no remainder may
// fall below 3. That is why 131 is split as 3 + 128 and not 130 + 1. The count passed in must be
// at least 3, which the ZerosAt test before the call ensures.
bool WriteZeros(SparseWriter& writer, uint32_t count) {
    while (count > 133) {
        if (!writer.Byte(0x7F)) return false;
        count -= 130;
    }
    if (count > 130) {
        if (!writer.Byte(0x00)) return false;
        count -= 3;
    }
    return writer.Byte(static_cast<uint8_t>(count - 3));
}

bool ZerosAt(const uint8_t* in, uint32_t at, uint32_t size) {
    return at + 3 <= size && in[at] == 0 && in[at + 1] == 0 && in[at + 2] == 0;
}

}  // namespace

bool SparseCompress(uint8_t* out, uint32_t capacity, uint32_t* outSize, const uint8_t* in, uint32_t inSize) {
    SparseWriter writer(out, capacity);
    for (int shift = 24; shift >= 0; shift -= 8) {
        if (!writer.Byte(static_cast<uint8_t>(inSize >> shift))) return false;
    }
    uint32_t at = 0;
    while (at < inSize) {
        const uint32_t left = inSize - at;
        // The last one to three bytes use the largest control byte of their kind and count on the
        // decoder's cut. Input 5, 0, 0, 0 ends up as the size 4, then 0x80 0x05, then 0x7F, whose
        // 130 zeros are cut to 3.
        if (left < 4) {
            bool anyNonZero = false;
            for (uint32_t i = at; i < inSize; ++i) anyNonZero |= in[i] != 0;
            if (anyNonZero) {
                if (!writer.Byte(0xFF) || !writer.Bytes(in + at, left)) return false;
            } else if (!writer.Byte(0x7F)) {
                return false;
            }
            break;
        }
        if (ZerosAt(in, at, inSize)) {
            uint32_t end = at;
            while (end < inSize && in[end] == 0) ++end;
            if (!WriteZeros(writer, end - at)) return false;
            at = end;
            continue;
        }
        uint32_t end = at + 1;
        while (end < inSize && !ZerosAt(in, end, inSize)) ++end;
        if (!WriteLiterals(writer, in + at, end - at)) return false;
        at = end;
    }
    *outSize = writer.Size();
    return true;
}

bool SparseDecompress(uint8_t* out, uint32_t capacity, uint32_t* outSize, const uint8_t* in,
                      uint32_t inSize) {
    if (inSize < 5) return false;
    // The casts come before the shifts because a byte of 0x80 or more shifted by 24 would not fit
    // a signed int.
    const uint32_t size = static_cast<uint32_t>(in[0]) << 24 | static_cast<uint32_t>(in[1]) << 16 |
                          static_cast<uint32_t>(in[2]) << 8 | in[3];
    // The header's size is outside input: it must fit the buffer we were given.
    if (size > capacity) return false;
    uint32_t at = 4;
    uint32_t written = 0;
    while (at < inSize && written < size) {
        const uint8_t run = in[at++];
        const uint32_t owed = size - written;
        if (run & 0x80) {
            uint32_t count = (run & 0x7Fu) + 1;
            // The cut has to come before the input check: a tail marked 0xFF claims 128 bytes, but
            // only the owed ones are stored.
            if (count > owed) count = owed;
            if (count > inSize - at) return false;
            std::memmove(out + written, in + at, count);
            at += count;
            written += count;
        } else {
            uint32_t count = (run & 0x7Fu) + 3;
            if (count > owed) count = owed;
            std::memset(out + written, 0, count);
            written += count;
        }
    }
    // Input that ends early fails here, with out already partly written. Bytes left over after the
    // full size are ignored.
    if (written != size) return false;
    *outSize = size;
    return true;
}

}  // namespace Veltrane::Tessary::Codec
