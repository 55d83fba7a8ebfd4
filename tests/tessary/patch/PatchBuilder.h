// Builds patch bytes for tests: BSDIFF40 bodies, BSD0 packing, chunked patches and delta headers.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "foundation/hash/Md5.h"
#include "tessary/format/ByteOrder.h"
#include "tessary/patch/Patch.h"

namespace tessary_test {

using Bytes8 = std::vector<uint8_t>;

inline void PutU32(Bytes8& out, uint32_t value) {
    const size_t at = out.size();
    out.resize(at + 4);
    Veltrane::Tessary::WriteU32(out.data() + at, value);
}

// The low 32 bits of an 8-byte field, as the sign-magnitude number the body stores.
inline uint32_t SignMagnitude(int64_t value) {
    return value < 0 ? 0x80000000u | static_cast<uint32_t>(-value) : static_cast<uint32_t>(value);
}

inline void PutLength(Bytes8& out, int64_t value) {
    PutU32(out, SignMagnitude(value));
    PutU32(out, 0);
}

struct Triple {
    int64_t add, copy, step;
};

inline Bytes8 Body(const std::vector<Triple>& triples, const Bytes8& diff, const Bytes8& extra,
                   int64_t targetLength, std::optional<int64_t> controlLength = std::nullopt) {
    Bytes8 out{'B', 'S', 'D', 'I', 'F', 'F', '4', '0'};
    PutLength(out, controlLength.value_or(static_cast<int64_t>(triples.size() * 12)));
    PutLength(out, static_cast<int64_t>(diff.size()));
    PutLength(out, targetLength);
    for (const Triple& t : triples) {
        PutU32(out, SignMagnitude(t.add));
        PutU32(out, SignMagnitude(t.copy));
        PutU32(out, SignMagnitude(t.step));
    }
    out.insert(out.end(), diff.begin(), diff.end());
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
}

// The body that turns `source` into `target` byte by byte (same length).
inline Bytes8 DiffBody(const Bytes8& source, const Bytes8& target) {
    Bytes8 diff(target.size());
    for (size_t i = 0; i < target.size(); ++i) diff[i] = static_cast<uint8_t>(target[i] - source[i]);
    return Body({{static_cast<int64_t>(target.size()), 0, 0}}, diff, {}, static_cast<int64_t>(target.size()));
}

// BSD0 packing with literal runs only.
inline Bytes8 PackBsd0(const Bytes8& body, uint32_t allowance) {
    Bytes8 out;
    PutU32(out, static_cast<uint32_t>(body.size()) + allowance);
    for (size_t at = 0; at < body.size(); at += 128) {
        const size_t count = std::min<size_t>(128, body.size() - at);
        out.push_back(static_cast<uint8_t>(0x80 | (count - 1)));
        out.insert(out.end(), body.begin() + static_cast<long>(at),
                   body.begin() + static_cast<long>(at + count));
    }
    return out;
}

// A chunked patch "PTCH", "MD5_" (source and target digests), "XFRM" with a BSDP body from source to target.
inline Bytes8 ChunkedDiffPatch(const Bytes8& source, const Bytes8& target) {
    const Bytes8 body = DiffBody(source, target);
    Bytes8 out;
    PutU32(out, Veltrane::PATCH_TAG_PTCH);
    PutU32(out, 0);
    PutU32(out, static_cast<uint32_t>(source.size()));
    PutU32(out, static_cast<uint32_t>(target.size()));
    PutU32(out, Veltrane::PATCH_TAG_MD5);
    PutU32(out, 40);
    uint8_t digest[16];
    Veltrane::Hash::MD5(digest, source.data(), source.size());
    out.insert(out.end(), digest, digest + 16);
    Veltrane::Hash::MD5(digest, target.data(), target.size());
    out.insert(out.end(), digest, digest + 16);
    PutU32(out, Veltrane::PATCH_TAG_XFRM);
    PutU32(out, static_cast<uint32_t>(12 + body.size()));
    PutU32(out, Veltrane::PATCH_TRANSFORM_BSDP);
    out.insert(out.end(), body.begin(), body.end());
    Veltrane::Tessary::WriteU32(out.data() + 4, static_cast<uint32_t>(out.size()));
    return out;
}

// The stored bytes of a delta file: the 28-byte header, then the patch.
inline Bytes8 DeltaFile(const Bytes8& patch, uint32_t kind = 0x80000000u, std::optional<uint32_t> size = {}) {
    Bytes8 out(28, 0);
    Veltrane::Tessary::WriteU32(out.data(), 28);
    Veltrane::Tessary::WriteU32(out.data() + 4, kind);
    Veltrane::Tessary::WriteU32(out.data() + 8, size.value_or(static_cast<uint32_t>(patch.size())));
    Veltrane::Hash::MD5(out.data() + 12, patch.data(), patch.size());
    out.insert(out.end(), patch.begin(), patch.end());
    return out;
}

}  // namespace tessary_test
