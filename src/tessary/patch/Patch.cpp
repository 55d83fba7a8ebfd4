// Patch loading and the transforms: BSDIFF40 bodies, BSD0 unpacking, whole copies.
#include "tessary/patch/Patch.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "foundation/hash/Md5.h"
#include "foundation/text/Digest.h"
#include "tessary/format/ByteOrder.h"
#include "tessary/util/Diagnostics.h"

namespace Veltrane {

namespace {

using Tessary::Format;
using Tessary::ReadU16;
using Tessary::ReadU32;

// The process-wide stream of this system: patches always arrive whole.
class NullStream final : public PatchData::IStream {
public:
    // Always refuses, so MakeAvailable can never grow a patch past the bytes it was constructed
    // with.
    bool Read(uint64_t /*offset*/, uint8_t* /*out*/, uint64_t /*size*/) override { return false; }
};

// One instance serves every PatchData. It holds no state, so sharing it needs no lock.
NullStream g_nullStream;

// Tag, size, then the source size at offset 8 and the target size at 12.
constexpr uint32_t kPtchChunkSize = 16;
// An 8-byte head, then the 16-byte MD5 of the source and the 16-byte MD5 of the target.
constexpr uint32_t kMd5ChunkSize = 40;
// Tag, size and, at offset 8, the transform type; the transform data starts right behind.
constexpr uint32_t kXfrmHeadSize = 12;
constexpr uint32_t kChunkHeadSize = 8;
// Each packed run byte stands for at most this many output bytes.
constexpr uint64_t kBsd0MaxRunLength = 128;

void SetMessage(std::string* message, const char* text) {
    if (message != nullptr) *message = text;
}

// A 32-bit sign-magnitude number: bit 31 the sign, bits 0-30 the magnitude.
int64_t SignMagnitude(uint32_t word) {
    const auto magnitude = static_cast<int64_t>(word & 0x7FFFFFFFu);
    return (word & 0x80000000u) != 0 ? -magnitude : magnitude;
}

// The running value starts at 0, as zlib expects for a fresh checksum; an empty source therefore
// gives 0.
uint32_t SourceCrc(const uint8_t* source, uint32_t size) {
    return static_cast<uint32_t>(crc32(0, source, size));
}

// Unpacks when the transform is BSD0, then applies the BSDIFF40 body.
bool ApplyBinaryDifference(uint32_t transform, const uint8_t* data, uint64_t length, uint32_t headerAllowance,
                           uint8_t* target, uint32_t targetSize, const uint8_t* source, uint32_t sourceSize) {
    if (transform == PATCH_TRANSFORM_BSDP)
        return ApplyBsdiff40(length, data, target, targetSize, source, sourceSize);
    std::vector<uint8_t> body;
    // UnpackBsd0 takes the packed size in here and leaves the unpacked size, which then bounds the
    // BSDIFF40 body.
    uint64_t size = length;
    if (!UnpackBsd0(data, &size, headerAllowance, &body)) return false;
    return ApplyBsdiff40(size, body.data(), target, targetSize, source, sourceSize);
}

// Works on a fixed 24-byte header: u16 header size, version byte, flag byte, source CRC at 4,
// source size at 8, target size at 12, data from 24. The getters read it unchecked because
// LoadLegacy has already made those 24 bytes available. The patch bytes are referenced and not
// copied, so the caller must keep them alive as long as this object.
class LegacyPatch final : public Patch {
public:
    explicit LegacyPatch(PatchData data) : m_data(data) {}

    uint32_t GetSourceSize() const override { return ReadU32(m_data.data() + 8); }
    uint32_t GetTargetSize() const override { return ReadU32(m_data.data() + 12); }
    uint32_t GetTransformType() const override { return TransformFromFlag(m_data.data()[3]); }
    const char* GetName() const override { return "legacy"; }
    const uint8_t* GetTransformData(uint32_t* length) const override {
        if (length != nullptr) *length = static_cast<uint32_t>(m_data.total() - PATCH_LEGACY_HEADER_SIZE);
        return m_data.data() + PATCH_LEGACY_HEADER_SIZE;
    }
    uint32_t GetHeaderSize() const override { return PATCH_LEGACY_HEADER_SIZE; }

    bool Apply(const uint8_t* source, uint32_t sourceSize, uint8_t* target, uint32_t targetSize) override {
        // The source must have exactly the promised size, while the target buffer may be larger
        // here. ApplyBsdiff40 is stricter and demands an exact target size.
        if (targetSize < GetTargetSize() || sourceSize != GetSourceSize()) return false;
        // Checked before the first write, so a wrong source leaves the target untouched.
        if (SourceCrc(source, sourceSize) != ReadU32(m_data.data() + 4)) return false;
        uint32_t length = 0;
        const uint8_t* data = GetTransformData(&length);
        switch (const uint32_t transform = GetTransformType()) {
            case PATCH_TRANSFORM_BSD0:
            case PATCH_TRANSFORM_BSDP:
                if (!m_data.MakeAvailable(0, m_data.total()) || m_data.total() < PATCH_BSDIFF_HEADER_SIZE) {
                    return false;
                }
                // The size field in legacy BSD0 data counts the 24-byte header too, hence the
                // allowance: a field of 1024 unpacks to 1000 bytes.
                return ApplyBinaryDifference(transform, data, length, PATCH_LEGACY_HEADER_SIZE, target,
                                             targetSize, source, sourceSize);
            case PATCH_TRANSFORM_COPY:
            case PATCH_TRANSFORM_CPOG:
                // The data is the target; a patch shorter than the target it promises is damaged.
                if (length < GetTargetSize()) return false;
                // Bounded by both buffers. The zero test keeps memcpy from being called with a
                // null target.
                if (targetSize != 0) std::memcpy(target, data, std::min(length, targetSize));
                return true;
            default:
                return false;
        }
    }

    // Compares the same CRC that Apply checks, but reports both values; the source size is not
    // compared here.
    bool VerifySource(const uint8_t* source, uint32_t sourceSize, std::string* message) override {
        const uint32_t expected = ReadU32(m_data.data() + 4);
        const uint32_t actual = SourceCrc(source, sourceSize);
        if (expected == actual) return true;
        if (message != nullptr)
            *message = Format("(CRC mismatch: expected 0x%08x, actual 0x%08x.)", expected, actual);
        return false;
    }

    // Maps the header's flag byte to the tag constants that chunked patches store directly. Zero
    // means an unknown flag, which LoadLegacy rejects; flag 32 does load, but Apply then returns
    // false for it.
    static uint32_t TransformFromFlag(uint8_t flag) {
        switch (flag) {
            case 1:
                return PATCH_TRANSFORM_COPY;
            case 2:
                return PATCH_TRANSFORM_BSDP;
            case 4:
                return PATCH_TRANSFORM_BSD0;
            case 16:
                return PATCH_TRANSFORM_CPOG;
            case 32:
                return PATCH_TRANSFORM_COUP;
            default:
                return 0;
        }
    }

private:
    PatchData m_data;
};

// Keeps the offsets of the three chunks inside the patch. LoadChunked has checked that the fixed
// part of each lies within the data, so the getters read without further tests. As with the legacy
// patch, the bytes stay the caller's.
class V2Patch final : public Patch {
public:
    V2Patch(PatchData data, uint64_t ptch, uint64_t md5, uint64_t xfrm)
        : m_data(data), m_ptch(ptch), m_md5(md5), m_xfrm(xfrm) {}

    uint32_t GetSourceSize() const override { return ReadU32(m_data.data() + m_ptch + 8); }
    uint32_t GetTargetSize() const override { return ReadU32(m_data.data() + m_ptch + 12); }
    uint32_t GetTransformType() const override { return ReadU32(m_data.data() + m_xfrm + 8); }
    const char* GetName() const override { return "v2patch"; }
    const uint8_t* GetTransformData(uint32_t* length) const override {
        if (length != nullptr) *length = TransformLength(m_data.data() + m_xfrm, m_data.total() - m_xfrm);
        return m_data.data() + m_xfrm + kXfrmHeadSize;
    }
    // Counts everything in front of the transform data: with the chunks back to back that is 16 +
    // 40 + 12 = 68 bytes.
    uint32_t GetHeaderSize() const override { return static_cast<uint32_t>(m_xfrm + kXfrmHeadSize); }

    // Unlike the legacy Apply, this does not compare the source with its checksum; a caller that
    // needs this uses VerifySource or checks the digest itself.
    bool Apply(const uint8_t* source, uint32_t sourceSize, uint8_t* target, uint32_t targetSize) override {
        return ApplyTransform(m_data.data() + m_xfrm, m_data.total() - m_xfrm, target, targetSize, source,
                              sourceSize);
    }

    bool VerifySource(const uint8_t* source, uint32_t sourceSize, std::string* message) override {
        uint8_t actual[16];
        Hash::MD5(actual, source, sourceSize);
        // The source digest comes first in the chunk, directly after its 8-byte head.
        const uint8_t* expected = m_data.data() + m_md5 + kChunkHeadSize;
        if (std::memcmp(actual, expected, sizeof actual) == 0) return true;
        char expectedText[String::kDigestHexLength + 1];
        char actualText[String::kDigestHexLength + 1];
        if (message != nullptr && String::DigestToHex(expectedText, expected) &&
            String::DigestToHex(actualText, actual)) {
            *message = Format("(MD5 mismatch: expected 0x%s, actual 0x%s.)", expectedText, actualText);
        }
        return false;
    }

    // The data length an "XFRM" chunk declares, cut to the bytes that follow its head.
    static uint32_t TransformLength(const uint8_t* chunk, uint64_t available) {
        const uint32_t declared = ReadU32(chunk + 4);
        // The declared size includes the 12-byte head, so 112 means 100 data bytes; a size below
        // 12 counts as no data instead of wrapping around.
        const uint64_t length = declared < kXfrmHeadSize ? 0 : declared - kXfrmHeadSize;
        // Callers must pass at least 12 available bytes or this subtraction wraps. With 80
        // available, the 100 bytes above are cut to 68.
        return static_cast<uint32_t>(std::min<uint64_t>(length, available - kXfrmHeadSize));
    }

private:
    PatchData m_data;
    uint64_t m_ptch;
    uint64_t m_md5;
    uint64_t m_xfrm;
};

// Finds a chunk and makes its fixed part available.
bool FindChunk(PatchData& data, uint32_t tag, uint32_t fixedSize, uint64_t* position) {
    // A false result has two causes: the tag was not found and the position is unchanged, or it
    // was found too close to the end and the position points at it.
    PatchChunkHeader header;
    return FindPatchChunk(data.data(), data.total(), tag, position, &header) &&
           data.MakeAvailable(*position, fixedSize);
}

// Each search starts at the chunk found before, so the order "PTCH", "MD5_", "XFRM" is required,
// although other chunks may stand between them.
std::unique_ptr<Patch> LoadChunked(PatchData data, uint64_t ptch, std::string* message) {
    uint64_t md5 = ptch;
    if (!FindChunk(data, PATCH_TAG_MD5, kMd5ChunkSize, &md5)) {
        SetMessage(message, "New style patch - couldn't find MD5 chunk");
        return nullptr;
    }
    uint64_t xfrm = md5;
    if (!FindChunk(data, PATCH_TAG_XFRM, kXfrmHeadSize, &xfrm)) {
        SetMessage(message, "New style patch - couldn't find transform chunk");
        return nullptr;
    }
    return std::make_unique<V2Patch>(data, ptch, md5, xfrm);
}

std::unique_ptr<Patch> LoadLegacy(PatchData data, std::string* message) {
    // Must come first, since the checks below read the header directly.
    if (!data.MakeAvailable(0, PATCH_LEGACY_HEADER_SIZE)) {
        SetMessage(message, "Failed to read old-style header - too short?");
        return nullptr;
    }
    const uint8_t* header = data.data();
    if (ReadU16(header) != PATCH_LEGACY_HEADER_SIZE) {
        SetMessage(message, "Old style patch - header size mismatch");
        return nullptr;
    }
    if (header[2] != PATCH_LEGACY_VERSION) {
        SetMessage(message, "Old style patch - version mismatch");
        return nullptr;
    }
    if (LegacyPatch::TransformFromFlag(header[3]) == 0) {
        SetMessage(message, "Old style patch - Invalid flag for transform type");
        return nullptr;
    }
    return std::make_unique<LegacyPatch>(data);
}

// A cursor over one block of a BSDIFF40 body.
struct Block {
    // Points into the body, which has to outlive the cursor.
    const uint8_t* at;
    uint64_t left;

    bool Take(uint64_t count, const uint8_t** out) {
        // A refused request leaves the cursor where it was.
        if (count > left) return false;
        *out = at;
        at += count;
        left -= count;
        return true;
    }
};

}  // namespace

// Everything counts as available from the start, so MakeAvailable is in effect a range check.
PatchData::PatchData(const uint8_t* data, uint64_t size)
    : m_available(size), m_data(data), m_total(size), m_stream(&g_nullStream) {}

bool PatchData::MakeAvailable(uint64_t offset, uint64_t size) {
    // Written as a subtraction because offset + size could overflow. After this test the sum is at
    // most m_total.
    if (offset > m_total || size > m_total - offset) return false;
    const uint64_t end = offset + size;
    if (end <= m_available) return true;
    if (m_stream == nullptr || !m_stream->Read(m_available, nullptr, end - m_available)) return false;
    m_available = end;
    return true;
}

bool FindPatchChunk(const uint8_t* data, uint64_t dataSize, uint32_t tag, uint64_t* position,
                    PatchChunkHeader* header) {
    uint64_t at = *position;
    // The first comparison guards the unsigned subtraction: a large chunk size can carry the
    // position past the end, which then ends the search.
    while (at <= dataSize && dataSize - at >= kChunkHeadSize) {
        header->tag = ReadU32(data + at);
        // For "PTCH" this size is not the distance to the next chunk, so the walk uses a fixed 16
        // there. A patch with "PTCH" at 0 and a 40-byte "MD5_" at 16 reaches "XFRM" at 56.
        header->size = ReadU32(data + at + 4);
        if (header->tag == tag) {
            *position = at;
            return true;
        }
        // A step shorter than a chunk head would walk over bytes already read.
        const uint64_t step = header->tag == PATCH_TAG_PTCH ? kPtchChunkSize : header->size;
        if (step < kChunkHeadSize) return false;
        at += step;
    }
    return false;
}

std::unique_ptr<Patch> Patch::Load(uint32_t patchSize, const uint8_t* patchData, std::string* message) {
    // A null pointer is treated as an empty patch, which then fails in LoadLegacy as too short.
    if (patchData == nullptr) patchSize = 0;
    PatchData data(patchData, patchSize);
    uint64_t ptch = 0;
    if (FindChunk(data, PATCH_TAG_PTCH, kPtchChunkSize, &ptch)) return LoadChunked(data, ptch, message);
    PatchChunkHeader header;
    uint64_t from = 0;
    // Searches again without demanding the full 16 bytes, to tell a cut-off chunked patch from one
    // that has no "PTCH" at all.
    if (patchSize >= kChunkHeadSize && FindPatchChunk(patchData, patchSize, PATCH_TAG_PTCH, &from, &header)) {
        SetMessage(message, "Unknown patch type!");  // a "PTCH" head too short to hold its sizes
        return nullptr;
    }
    return LoadLegacy(data, message);
}

bool Patch::LoadAndApply(const uint8_t* patchData, uint32_t patchSize, const uint8_t* source,
                         uint32_t sourceSize, uint8_t* target, uint32_t targetSize) {
    const std::unique_ptr<Patch> patch = Load(patchSize, patchData);
    return patch != nullptr && patch->Apply(source, sourceSize, target, targetSize);
}

bool Patch::ApplyTransform(const uint8_t* chunk, uint64_t available, uint8_t* target, uint32_t targetSize,
                           const uint8_t* source, uint32_t sourceSize) {
    // Protects the type read and the subtraction in TransformLength.
    if (chunk == nullptr || available < kXfrmHeadSize) return false;
    const uint32_t transform = ReadU32(chunk + 8);
    const uint32_t length = V2Patch::TransformLength(chunk, available);
    const uint8_t* data = chunk + kXfrmHeadSize;
    switch (transform) {
        case PATCH_TRANSFORM_BSD0:
        case PATCH_TRANSFORM_BSDP:
            // In a chunk the BSD0 size field counts only the body, so there is no header
            // allowance. A failure in here returns false without pushing an error.
            return ApplyBinaryDifference(transform, data, length, 0, target, targetSize, source, sourceSize);
        case PATCH_TRANSFORM_COPY:
            // Here COPY means that the target equals the source, whereas the legacy COPY takes the
            // target from the patch data. Unequal sizes fall through to the error.
            if (targetSize != sourceSize) break;
            if (targetSize != 0) std::memcpy(target, source, targetSize);
            return true;
        case PATCH_TRANSFORM_COUP:
            return false;
        default:
            break;
    }
    Tessary::PushArchiveError(Tessary::ZFILE_ERROR_FILE_INVALID, "%s - apply patch error %u %u %u %u",
                              "Veltrane::Patch::ApplyTransform", transform, length, targetSize, sourceSize);
    return false;
}

bool UnpackBsd0(const uint8_t* packed, uint64_t* size, uint32_t headerAllowance, std::vector<uint8_t>* out) {
    if (packed == nullptr || *size < 4) return false;
    const uint32_t declared = ReadU32(packed);
    // Keeps the subtraction below from wrapping; a field equal to the allowance gives an empty
    // output.
    if (declared < headerAllowance) return false;
    const uint64_t outputSize = declared - headerAllowance;
    const uint8_t* in = packed + 4;
    const uint64_t inSize = *size - 4;
    // Runs this input cannot produce would only fail after a large allocation.
    if (outputSize > inSize * kBsd0MaxRunLength) return false;
    // The zero fill matters: a run with its high bit clear stands for zeros and only moves the
    // write position.
    out->assign(outputSize, 0);
    uint64_t written = 0;
    uint64_t read = 0;
    while (written < outputSize) {
        if (read >= inSize) return false;
        const uint8_t run = in[read++];
        // The low seven bits hold the count less one: 0x82 copies 3 literal bytes, 0x04 leaves 5
        // zeros. The last run is cut at the end of the output.
        const uint64_t count = std::min<uint64_t>((run & 0x7Fu) + 1u, outputSize - written);
        if ((run & 0x80u) != 0) {
            if (count > inSize - read) return false;
            std::memcpy(out->data() + written, in + read, count);
            read += count;
        }
        written += count;
    }
    *size = outputSize;
    // Input left over after the last run is ignored.
    return true;
}

// Rebuilds the target from three consecutive blocks: control triples, diff bytes and extra bytes.
// Output is written as the triples are read, so a false result can leave the target partly filled.
bool ApplyBsdiff40(uint64_t bodySize, const uint8_t* body, uint8_t* target, uint32_t targetSize,
                   const uint8_t* source, uint32_t sourceSize) {
    if (body == nullptr || bodySize < PATCH_BSDIFF_HEADER_SIZE || std::memcmp(body, "BSDIFF40", 8) != 0)
        return false;
    const int64_t controlLength = SignMagnitude(ReadU32(body + 8));
    const int64_t diffLength = SignMagnitude(ReadU32(body + 16));
    const int64_t targetLength = SignMagnitude(ReadU32(body + 24));
    // The target length must match exactly; callers cannot pass a larger buffer.
    if (controlLength < 0 || diffLength < 0 || targetLength != static_cast<int64_t>(targetSize)) return false;
    // Both lengths are below 2^31, so the 64-bit sum cannot overflow.
    const uint64_t blocks = static_cast<uint64_t>(controlLength) + static_cast<uint64_t>(diffLength);
    if (blocks > bodySize - PATCH_BSDIFF_HEADER_SIZE) return false;

    Block control{body + PATCH_BSDIFF_HEADER_SIZE, static_cast<uint64_t>(controlLength)};
    Block diff{control.at + controlLength, static_cast<uint64_t>(diffLength)};
    // The extra block has no length field and takes the rest: a 232-byte body with 24 control and
    // 100 diff bytes leaves 232 - 32 - 124 = 76.
    Block extra{diff.at + diffLength, bodySize - PATCH_BSDIFF_HEADER_SIZE - blocks};
    uint64_t n = 0;
    // The source position is signed because a step can move it before the start of the source.
    int64_t o = 0;
    while (n < targetSize) {
        const uint8_t* triple = nullptr;
        // Every pass uses up 12 control bytes, so even triples that produce nothing cannot loop
        // forever.
        if (!control.Take(12, &triple)) return false;
        const int64_t add = SignMagnitude(ReadU32(triple));
        const int64_t copy = SignMagnitude(ReadU32(triple + 4));
        const int64_t step = SignMagnitude(ReadU32(triple + 8));
        // Only the step may be negative; it moves the source position backwards.
        if (add < 0 || copy < 0) return false;
        const uint8_t* bytes = nullptr;
        if (static_cast<uint64_t>(add) > targetSize - n || !diff.Take(static_cast<uint64_t>(add), &bytes)) {
            return false;
        }
        // The diff bytes, plus the source bytes where the source has them (other positions keep the diff).
        uint8_t* out = target + n;
        if (add != 0) std::memcpy(out, bytes, static_cast<size_t>(add));
        // Limits the addition to positions inside the source. With o = -2, add = 5 and a long
        // source, source[0..2] is added to out[2..4], while out[0..1] keeps the diff bytes. Sums
        // wrap at 256.
        const int64_t from = std::max<int64_t>(o, 0);
        const int64_t to = std::min<int64_t>(o + add, static_cast<int64_t>(sourceSize));
        for (int64_t at = from; at < to; ++at) out[at - o] = static_cast<uint8_t>(out[at - o] + source[at]);
        n += static_cast<uint64_t>(add);
        if (static_cast<uint64_t>(copy) > targetSize - n ||
            !extra.Take(static_cast<uint64_t>(copy), &bytes)) {
            return false;
        }
        if (copy != 0) std::memcpy(target + n, bytes, static_cast<size_t>(copy));
        n += static_cast<uint64_t>(copy);
        // The step counts from the end of the bytes just added: o = 100, add = 50 and step = -20
        // continue at 130.
        o += add + step;
    }
    // Unused bytes in a block mean the body does not fit its header, so the result is rejected
    // although the target is full.
    return control.left == 0 && diff.left == 0 && extra.left == 0;
}

}  // namespace Veltrane
