// Patches: recognising both containers, the chunk walk, BSDIFF40 bodies, BSD0 runs and whole copies.
#include "tessary/patch/Patch.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <optional>
#include <string>
#include <vector>

#include "foundation/file/FileErrorState.h"
#include "foundation/hash/Md5.h"
#include "tessary/TessaryTestSupport.h"
#include "tessary/format/ByteOrder.h"
#include "tessary/patch/PatchBuilder.h"
#include "tessary/util/Diagnostics.h"

namespace tessary_test {
namespace {

using Veltrane::Patch;

// Checks that patches in the chunked and the legacy container are recognised, unpacked, applied
// and verified, and that damaged ones are refused with the right message or code. Two builders
// make the containers, with switches to drop a chunk or falsify a header field, around bodies from
// the shared patch builder. The lower steps (chunk walk, body and run unpacking) are tested
// directly from tables of small inputs. The later tests run whole patches from a fixed 300-byte
// source to a fixed 300-byte target.
struct ChunkedParts {
    bool ptch = true, md5 = true, xfrm = true;
};

// Builds a chunked patch around transform data. Leaving out a part drops the whole chunk and
// changes nothing else, so a failure can be tied to that chunk.
Bytes8 Chunked(uint32_t transform, const Bytes8& data, const Bytes8& source, uint32_t targetSize,
               ChunkedParts parts = {}) {
    Bytes8 out;
    if (parts.ptch) {
        PutU32(out, Veltrane::PATCH_TAG_PTCH);
        PutU32(out, 0);  // the whole patch's size, filled below
        PutU32(out, static_cast<uint32_t>(source.size()));
        PutU32(out, targetSize);
    }
    if (parts.md5) {
        PutU32(out, Veltrane::PATCH_TAG_MD5);
        // The size covers the chunk's own head: 8 bytes of tag and size plus two digests of 16.
        // The source digest is real, while the target's is left as zeros.
        PutU32(out, 40);
        uint8_t digest[16];
        Veltrane::Hash::MD5(digest, source.data(), source.size());
        out.insert(out.end(), digest, digest + 16);
        out.resize(out.size() + 16, 0);
    }
    if (parts.xfrm) {
        PutU32(out, Veltrane::PATCH_TAG_XFRM);
        // The 12 bytes are the tag, the size and the transform type; the data follows them.
        PutU32(out, static_cast<uint32_t>(12 + data.size()));
        PutU32(out, transform);
        out.insert(out.end(), data.begin(), data.end());
    }
    // The total is known only now. Without the PTCH chunk, offset 4 would be the size field of
    // another chunk, so nothing is filled in.
    if (parts.ptch) WriteU32(out.data() + 4, static_cast<uint32_t>(out.size()));
    return out;
}

// Builds a legacy patch: a 24-byte header with its size, version, transform flag, source CRC-32
// and both sizes, then the data. The headerSize argument changes just the field; the header itself
// stays 24 bytes long.
Bytes8 Legacy(uint8_t flag, const Bytes8& data, const Bytes8& source, uint32_t targetSize,
              uint16_t headerSize = 24, uint8_t version = 4) {
    Bytes8 out(24, 0);
    WriteU16(out.data(), headerSize);
    out[2] = version;
    out[3] = flag;
    WriteU32(out.data() + 4,
             static_cast<uint32_t>(crc32(0, source.data(), static_cast<uInt>(source.size()))));
    WriteU32(out.data() + 8, static_cast<uint32_t>(source.size()));
    WriteU32(out.data() + 12, targetSize);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

const Bytes8 kSource = Pattern(300, 3);
const Bytes8 kTarget = Pattern(300, 4);

// An empty name stands for a patch that did not load, so one comparison covers both the outcome
// and the container type.
std::string LoadMessage(const Bytes8& bytes, std::string* name) {
    std::string message;
    const std::unique_ptr<Patch> patch =
        Patch::Load(static_cast<uint32_t>(bytes.size()), bytes.data(), &message);
    *name = patch == nullptr ? "" : patch->GetName();
    return message;
}

TEST(PatchLoad, RecognisesEachContainerAndSaysWhyOthersFail) {
    const Bytes8 body = DiffBody(kSource, kTarget);
    // Version 3 where the legacy container needs 4; the rest of the patch is valid.
    Bytes8 wrongVersion = Legacy(2, body, kSource, 300, 24, 3);
    // Eight bytes with the right tag but without the two sizes that must follow. The tag keeps it
    // from being tried as a legacy patch, so the message is the general one and not the one about
    // a short old-style header.
    Bytes8 shortPtch{'P', 'T', 'C', 'H', 16, 0, 0, 0};
    struct Case {
        const char* what;
        Bytes8 bytes;
        const char* name;
        const char* message;
    } cases[] = {
        {"chunked", Chunked(Veltrane::PATCH_TRANSFORM_BSDP, body, kSource, 300), "v2patch", ""},
        {"chunked without MD5_",
         Chunked(Veltrane::PATCH_TRANSFORM_BSDP, body, kSource, 300, {true, false, true}), "",
         "New style patch - couldn't find MD5 chunk"},
        {"chunked without XFRM",
         Chunked(Veltrane::PATCH_TRANSFORM_BSDP, body, kSource, 300, {true, true, false}), "",
         "New style patch - couldn't find transform chunk"},
        {"legacy", Legacy(2, body, kSource, 300), "legacy", ""},
        {"legacy too short", Bytes8(23, 0), "", "Failed to read old-style header - too short?"},
        {"legacy header size", Legacy(2, body, kSource, 300, 25), "",
         "Old style patch - header size mismatch"},
        {"legacy version", wrongVersion, "", "Old style patch - version mismatch"},
        {"legacy flag 8", Legacy(8, body, kSource, 300), "",
         "Old style patch - Invalid flag for transform type"},
        {"PTCH head without its sizes", shortPtch, "", "Unknown patch type!"},
    };
    for (const Case& c : cases) {
        std::string name;
        EXPECT_EQ(LoadMessage(c.bytes, &name), c.message) << c.what;
        EXPECT_EQ(name, c.name) << c.what;
    }
}

TEST(PatchLoad, ReportsSizesTransformAndHeader) {
    const Bytes8 body = DiffBody(kSource, kTarget);
    const Bytes8 chunked = Chunked(Veltrane::PATCH_TRANSFORM_BSDP, body, kSource, 300);
    const auto v2 = Patch::Load(static_cast<uint32_t>(chunked.size()), chunked.data());
    ASSERT_NE(v2, nullptr);
    EXPECT_EQ(v2->GetSourceSize(), 300u);
    EXPECT_EQ(v2->GetTargetSize(), 300u);
    EXPECT_EQ(v2->GetTransformType(), Veltrane::PATCH_TRANSFORM_BSDP);
    // The header covers everything before the transform data: PTCH, MD5_ and the 12-byte head of
    // XFRM, 68 bytes in total.
    EXPECT_EQ(v2->GetHeaderSize(), 16u + 40u + 12u);
    uint32_t length = 0;
    // The pointer leads into the caller's buffer, not to a copy, so the buffer must outlive the
    // patch object.
    EXPECT_EQ(v2->GetTransformData(&length), chunked.data() + 68);
    EXPECT_EQ(length, body.size());

    // Flag 4 announces packed data, but the body is passed unpacked. Loading still succeeds,
    // because the data is not examined until the patch is applied.
    const Bytes8 legacy = Legacy(4, body, kSource, 300);
    const auto old = Patch::Load(static_cast<uint32_t>(legacy.size()), legacy.data());
    ASSERT_NE(old, nullptr);
    EXPECT_EQ(old->GetTransformType(), Veltrane::PATCH_TRANSFORM_BSD0);
    EXPECT_EQ(old->GetHeaderSize(), 24u);
}

TEST(PatchChunks, WalkStepsOverPtchBySixteenAndStopsOnShortSizes) {
    struct Case {
        const char* what;
        uint32_t ptchSize;
        uint32_t middleSize;
        bool found;
    } cases[] = {
        {"PTCH size ignored", 9999, 8, true},
        {"size 0 ends the walk", 16, 0, false},
        {"size below a chunk head ends the walk", 16, 3, false},
        {"size past the end ends the walk", 16, 0xFFFFFFF8u, false},
    };
    for (const Case& c : cases) {
        Bytes8 data;
        PutU32(data, Veltrane::PATCH_TAG_PTCH);
        PutU32(data, c.ptchSize);
        PutU32(data, 0);
        PutU32(data, 0);
        PutU32(data, Veltrane::PatchTag("ABCD"));
        PutU32(data, c.middleSize);
        PutU32(data, Veltrane::PATCH_TAG_XFRM);  // would be read again by a short step
        PutU32(data, 12);
        PutU32(data, Veltrane::PATCH_TAG_XFRM);
        PutU32(data, 12);
        PutU32(data, 0);
        // The walk starts here and leaves the position of the chunk it found.
        uint64_t position = 0;
        Veltrane::PatchChunkHeader header;
        const bool found =
            Veltrane::FindPatchChunk(data.data(), data.size(), Veltrane::PATCH_TAG_XFRM, &position, &header);
        EXPECT_EQ(found, c.found) << c.what;
        if (found) {
            EXPECT_EQ(position, 24u) << c.what;
            EXPECT_EQ(header.size, 12u) << c.what;
        }
    }
}

TEST(PatchBsdiff, BodiesApplyOrFailAsTheirBlocksSay) {
    // Five short values, so that the sums in the table can be checked by hand.
    const Bytes8 source{10, 20, 30, 40, 50};
    // A triple adds diff bytes to the source, copies extra bytes, then moves the source position
    // by step. In the rewind case the position goes 0, 2, then 5 after the step of 3. Two bytes
    // outside the source follow, and 7 - 5 = 2 gives source byte 30. The failing cases show that
    // the control, diff and extra blocks must be used up exactly and that no length may be
    // negative or reach past its block.
    struct Case {
        const char* what;
        Bytes8 body;
        uint32_t targetSize;
        std::optional<Bytes8> target;  // none: the apply fails
    } cases[] = {
        {"add with source, then extra", Body({{3, 2, 0}}, {1, 1, 1}, {7, 8}, 5), 5, Bytes8{11, 21, 31, 7, 8}},
        {"step of -5 rewinds the source", Body({{2, 0, 3}, {2, 0, -5}, {1, 0, 0}}, {0, 0, 0, 0, 0}, {}, 5), 5,
         Bytes8{10, 20, 0, 0, 30}},
        {"positions outside the source keep the diff byte",
         Body({{2, 0, 4}, {3, 0, 0}}, {1, 1, 2, 2, 2}, {}, 5), 5, Bytes8{11, 21, 2, 2, 2}},
        {"unread diff bytes", Body({{2, 3, 0}}, {0, 0, 0}, {1, 2, 3}, 5), 5, std::nullopt},
        {"unread extra bytes", Body({{5, 0, 0}}, {0, 0, 0, 0, 0}, {9}, 5), 5, std::nullopt},
        {"unread control triple", Body({{5, 0, 0}, {0, 0, 0}}, {0, 0, 0, 0, 0}, {}, 5), 5, std::nullopt},
        {"target length differs", Body({{5, 0, 0}}, {0, 0, 0, 0, 0}, {}, 4), 5, std::nullopt},
        {"negative control length", Body({{5, 0, 0}}, {0, 0, 0, 0, 0}, {}, 5, -12), 5, std::nullopt},
        {"control length past the body", Body({{5, 0, 0}}, {0, 0, 0, 0, 0}, {}, 5, 4000), 5, std::nullopt},
        {"negative add", Body({{-1, 0, 0}}, {}, {}, 5), 5, std::nullopt},
        {"add past the target", Body({{6, 0, 0}}, {0, 0, 0, 0, 0, 0}, {}, 5), 5, std::nullopt},
        {"copy past the extra block", Body({{2, 3, 0}}, {0, 0}, {1}, 5), 5, std::nullopt},
        {"no magic", Bytes8(40, 0), 0, std::nullopt},
    };
    for (const Case& c : cases) {
        // Filled with a value that no expected target contains, so a byte the apply left unwritten
        // would show.
        Bytes8 target(c.targetSize, 0xEE);
        const bool ok = Veltrane::ApplyBsdiff40(c.body.size(), c.body.data(), target.data(), c.targetSize,
                                                source.data(), static_cast<uint32_t>(source.size()));
        // For a refused body only the result counts; the target's contents are not checked.
        EXPECT_EQ(ok, c.target.has_value()) << c.what;
        if (ok && c.target) {
            EXPECT_EQ(target, *c.target) << c.what;
        }
    }
}

TEST(PatchBsd0, RunsUnpackAndClipToTheOutput) {
    struct Case {
        const char* what;
        // A little-endian size comes first, then runs. A control byte with the high bit set is
        // followed by its low seven bits plus one literals; without it, it stands for its value
        // plus one zeros.
        Bytes8 packed;
        uint32_t allowance;
        std::optional<Bytes8> out;
    } cases[] = {
        {"0x02 is three zeros", {3, 0, 0, 0, 0x02}, 0, Bytes8{0, 0, 0}},
        {"0x82 is three literals", {3, 0, 0, 0, 0x82, 7, 8, 9}, 0, Bytes8{7, 8, 9}},
        {"runs clip to what is left", {4, 0, 0, 0, 0x82, 7, 8, 9, 0x05}, 0, Bytes8{7, 8, 9, 0}},
        {"legacy allowance of 24", {24 + 2, 0, 0, 0, 0x81, 5, 6}, 24, Bytes8{5, 6}},
        {"input ends inside a literal run", {3, 0, 0, 0, 0x82, 7, 8}, 0, std::nullopt},
        {"input ends before the output", {9, 0, 0, 0, 0x02}, 0, std::nullopt},
        {"legacy size below its allowance", {10, 0, 0, 0, 0x02}, 24, std::nullopt},
        {"a size no input could reach", {0xFF, 0xFF, 0xFF, 0xF0, 0x7F}, 0, std::nullopt},
        {"shorter than its size field", {1, 0}, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        // Goes in as the packed length and comes back as the unpacked one.
        uint64_t size = c.packed.size();
        Bytes8 out;
        const bool ok = Veltrane::UnpackBsd0(c.packed.data(), &size, c.allowance, &out);
        EXPECT_EQ(ok, c.out.has_value()) << c.what;
        if (ok && c.out) {
            EXPECT_EQ(out, *c.out) << c.what;
            EXPECT_EQ(size, c.out->size()) << c.what;
        }
    }
}

TEST(PatchApply, BothContainersTurnTheSourceIntoTheTarget) {
    const Bytes8 body = DiffBody(kSource, kTarget);
    // The same body in four wrappings. It is 344 bytes long: 32 of header, 12 of control and 300
    // of diff. Packed for the legacy container, its size field therefore reads 344 + 24 = 368,
    // while the chunked one reads 344.
    const Bytes8 patches[] = {
        Chunked(Veltrane::PATCH_TRANSFORM_BSDP, body, kSource, 300),
        Chunked(Veltrane::PATCH_TRANSFORM_BSD0, PackBsd0(body, 0), kSource, 300),
        Legacy(2, body, kSource, 300),
        Legacy(4, PackBsd0(body, 24), kSource, 300),
    };
    for (const Bytes8& patch : patches) {
        Bytes8 target(300, 0);
        EXPECT_TRUE(Patch::LoadAndApply(patch.data(), static_cast<uint32_t>(patch.size()), kSource.data(),
                                        300, target.data(), 300));
        EXPECT_EQ(target, kTarget);
    }
}

TEST(PatchApply, WholeCopiesFollowTheirContainer) {
    // Differs from the source in length and pattern, so a result shows whether the bytes came from
    // the patch or from the source.
    const Bytes8 other = Pattern(200, 9);
    struct Case {
        const char* what;
        Bytes8 patch;
        uint32_t targetSize;
        std::optional<Bytes8> target;
        bool error1006;
    } cases[] = {
        {"v2 COPY of equal sizes copies the source",
         Chunked(Veltrane::PATCH_TRANSFORM_COPY, other, kSource, 300), 300, kSource, false},
        {"v2 COPY of other sizes", Chunked(Veltrane::PATCH_TRANSFORM_COPY, other, kSource, 200), 200,
         std::nullopt, true},
        {"v2 CPOG", Chunked(Veltrane::PATCH_TRANSFORM_CPOG, other, kSource, 200), 200, std::nullopt, true},
        {"v2 COUP", Chunked(Veltrane::PATCH_TRANSFORM_COUP, other, kSource, 300), 300, std::nullopt, false},
        {"legacy COPY copies its data", Legacy(1, other, kSource, 200), 200, other, false},
        {"legacy CPOG copies its data", Legacy(16, other, kSource, 200), 200, other, false},
        {"legacy COUP", Legacy(32, other, kSource, 200), 200, std::nullopt, false},
        {"legacy COPY shorter than its target", Legacy(1, other, kSource, 250), 250, std::nullopt, false},
    };
    for (const Case& c : cases) {
        // Cleared for each case, or the 1006 of an earlier one would still be found.
        Veltrane::File::ClearThreadErrorState();
        Bytes8 target(c.targetSize, 0);
        const bool ok = Patch::LoadAndApply(c.patch.data(), static_cast<uint32_t>(c.patch.size()),
                                            kSource.data(), 300, target.data(), c.targetSize);
        EXPECT_EQ(ok, c.target.has_value()) << c.what;
        if (ok && c.target) {
            EXPECT_EQ(target, *c.target) << c.what;
        }
        // Checked in both directions: a refusal that is not meant to report 1006 must not leave it
        // in the chain.
        EXPECT_EQ(ChainHas("Veltrane::Patch::ApplyTransform - apply patch error", 1006), c.error1006)
            << c.what;
    }
}

TEST(PatchApply, ApplyErrorNamesTagLengthAndSizes) {
    // Seven data bytes against sizes of 300, so the length stands out in the message.
    const Bytes8 patch = Chunked(Veltrane::PATCH_TRANSFORM_CPOG, Bytes8(7, 1), kSource, 300);
    Veltrane::File::ClearThreadErrorState();
    Bytes8 target(300, 0);
    EXPECT_FALSE(Patch::LoadAndApply(patch.data(), static_cast<uint32_t>(patch.size()), kSource.data(), 300,
                                     target.data(), 300));
    // The tag is printed as a decimal number, followed by the data length, the source size and the
    // target size.
    const std::string expected = "Veltrane::Patch::ApplyTransform - apply patch error " +
                                 std::to_string(Veltrane::PATCH_TRANSFORM_CPOG) + " 7 300 300";
    EXPECT_TRUE(ChainHas(expected, 1006));
}

TEST(PatchApply, LegacyRefusesTheWrongSourceOrASmallTarget) {
    const Bytes8 patch = Legacy(2, DiffBody(kSource, kTarget), kSource, 300);
    Bytes8 changed = kSource;
    // One changed byte keeps the size right, so only the checksum can catch it.
    changed[17] ^= 1;
    Bytes8 target(300, 0);
    EXPECT_FALSE(Patch::LoadAndApply(patch.data(), static_cast<uint32_t>(patch.size()), changed.data(), 300,
                                     target.data(), 300));
    // The source is one byte short here and the target one byte short in the next call, with the
    // other arguments correct, so each size is shown to be checked separately.
    EXPECT_FALSE(Patch::LoadAndApply(patch.data(), static_cast<uint32_t>(patch.size()), kSource.data(), 299,
                                     target.data(), 300));
    EXPECT_FALSE(Patch::LoadAndApply(patch.data(), static_cast<uint32_t>(patch.size()), kSource.data(), 300,
                                     target.data(), 299));
}

TEST(PatchVerify, MismatchTextsNameBothChecksums) {
    Bytes8 changed = kSource;
    // Changes one byte and not the length, so the mismatch comes from the checksum alone.
    changed[0] ^= 0xFF;
    const Bytes8 legacyBytes = Legacy(2, DiffBody(kSource, kTarget), kSource, 300);
    const auto legacy = Patch::Load(static_cast<uint32_t>(legacyBytes.size()), legacyBytes.data());
    ASSERT_NE(legacy, nullptr);
    std::string message;
    EXPECT_TRUE(legacy->VerifySource(kSource.data(), 300, &message));
    EXPECT_FALSE(legacy->VerifySource(changed.data(), 300, &message));
    // The expected value belongs to the source the patch was made for, the actual one to the bytes
    // passed in.
    const std::string crcText = Format("(CRC mismatch: expected 0x%08x, actual 0x%08x.)",
                                       static_cast<uint32_t>(crc32(0, kSource.data(), 300)),
                                       static_cast<uint32_t>(crc32(0, changed.data(), 300)));
    EXPECT_EQ(message, crcText);

    const Bytes8 v2Bytes = Chunked(Veltrane::PATCH_TRANSFORM_BSDP, DiffBody(kSource, kTarget), kSource, 300);
    const auto v2 = Patch::Load(static_cast<uint32_t>(v2Bytes.size()), v2Bytes.data());
    ASSERT_NE(v2, nullptr);
    EXPECT_TRUE(v2->VerifySource(kSource.data(), 300, &message));
    EXPECT_FALSE(v2->VerifySource(changed.data(), 300, &message));
    // A search from position 0 backwards matches only at the start, so this tests the prefix.
    EXPECT_EQ(message.rfind("(MD5 mismatch: expected 0x", 0), 0u) << message;
    // The text without digests plus two MD5 values of 32 hex digits. This checks that both are
    // present, not what they are.
    EXPECT_EQ(message.size(), std::string("(MD5 mismatch: expected 0x, actual 0x.)").size() + 64);
}

}  // namespace
}  // namespace tessary_test
