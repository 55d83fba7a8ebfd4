// Delta files read through the metadata and patch-on-read layers: chains, raw mode and damaged headers.
#include "tessary/patch/PatchOnRead.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/file/FileErrorState.h"
#include "foundation/hash/Md5.h"
#include "tessary/TessaryTestSupport.h"
#include "tessary/api/FileApi.h"
#include "tessary/archive/IOHandler.h"
#include "tessary/io/IOLayers.h"
#include "tessary/io/IOStack.h"
#include "tessary/io/LayerChain.h"
#include "tessary/io/OpenPaths.h"
#include "tessary/patch/PatchBuilder.h"

namespace tessary_test {
namespace {

// Builds small archives that hold one file whole or as a delta, then reads that file through the
// public API and compares it with the version the delta should produce. The fixture opens archives
// with priorities, so a delta finds its source in an archive of lower priority. Because the
// archive builder records the size and digest of the stored delta, the fixture corrects the loaded
// entry to describe the target. The last test goes the other way and writes a patch through the
// patch layer to check the header and entry it leaves.
const char* const kName = "data\\game.bin";
constexpr uint32_t kDeltaFlags = 0x100000;

// The contents of the file at one point in its history, with the digest a correct read must match.
struct Version {
    Bytes8 bytes;
    uint8_t md5[16];
    // The digest is taken from the member, since the parameter is empty after the move.
    explicit Version(Bytes8 data) : bytes(std::move(data)) {
        Veltrane::Hash::MD5(md5, bytes.data(), bytes.size());
    }
};

// Archives opened for a test, the newest (highest priority) first in the search order.
class DeltaChain : public ::testing::Test {
protected:
    void TearDown() override { m_archives.clear(); }

    // An archive holding the file whole.
    ArchiveHandle AddBase(const std::string& label, const Version& version, uint32_t priority) {
        Build::ArchivePlan plan;
        plan.attributesFlags = ATTRIBUTES_MD5;
        plan.files = {File(kName, version.bytes)};
        return Add(label, Build::BuildArchive(plan), priority, 0);
    }
    // An archive holding the file as a delta; its entry names the target's size and MD5 as the writer would.
    ArchiveHandle AddDelta(const std::string& label, const Bytes8& stored, const Version& target,
                           uint32_t priority, uint32_t flags = 0) {
        Build::ArchivePlan plan;
        plan.attributesFlags = ATTRIBUTES_MD5;
        // The builder sees only the stored bytes, so the entry it writes describes the delta: its
        // length and its MD5.
        plan.files = {File(kName, stored, kDeltaFlags)};
        const ArchiveHandle handle = Add(label, Build::BuildArchive(plan), priority, flags);
        HZFILERecord* probe = nullptr;  // loads the tables
        (void)ZFileOpenFile(handle, "(listfile)", 0, &probe);
        (void)ZFileCloseFile(probe);
        TsrArchive* archive = GetArchivePtr(handle, false);
        // This must wait until the open above has loaded the block entries. Only the entry with
        // the delta flag is changed; it then reports 40000 bytes, the size after patching, instead
        // of the length of the stored delta.
        for (FileBlockEntry& entry : archive->blockEntries) {
            if (entry.flags & kDeltaFlags) {
                entry.fileSize = target.bytes.size();
                std::memcpy(entry.md5, target.md5, 16);
            }
        }
        return handle;
    }
    ArchiveHandle Add(const std::string& label, const Bytes8& bytes, uint32_t priority, uint32_t flags) {
        // The label becomes the file name, so archives open at the same time need different
        // labels.
        m_archives.push_back(
            std::make_unique<OpenedArchive>(WriteArchive(m_dir, label + ".tsr", bytes), flags, priority));
        EXPECT_TRUE(m_archives.back()->ok()) << label;
        return m_archives.back()->handle();
    }
    static bool ReadFile(ArchiveHandle handle, uint64_t offset, uint32_t length, Bytes8* out) {
        HZFILERecord* file = nullptr;
        // Any other result, including a file found outside an archive, counts as a failure.
        if (ZFileOpenFile(handle, kName, 0, &file) != ZFILE_OPENED_FROM_ARCHIVE) return false;
        out->assign(length, 0);
        // Takes the wanted length in and the delivered length out. The buffer is cut to what
        // arrived, so a short read shows up as a short result.
        uint32_t got = length;
        const bool ok = (*file).Read(out->data(), static_cast<int64_t>(offset), &got);
        out->resize(got);
        (void)ZFileCloseFile(file);
        return ok;
    }

    // Declared before the archives and so destroyed after them: the files stay on disk until their
    // handles are closed.
    testing_support::TempDir m_dir;
    std::vector<std::unique_ptr<OpenedArchive>> m_archives;
    const Version m_v0{Pattern(40000, 1)};
    const Version m_v1{Pattern(40000, 2)};
    const Version m_v2{Pattern(40000, 3)};
};

TEST_F(DeltaChain, OneLevelReadsWholeAndInPieces) {
    AddBase("base", m_v0, 100);
    // The delta's source digest is that of v0, which the base archive holds at a lower priority.
    const ArchiveHandle delta =
        AddDelta("delta", DeltaFile(ChunkedDiffPatch(m_v0.bytes, m_v1.bytes)), m_v1, 200);
    Bytes8 out;
    ASSERT_TRUE(ReadFile(delta, 0, 40000, &out));
    EXPECT_EQ(out, m_v1.bytes);
    ASSERT_TRUE(ReadFile(delta, 12345, 1000, &out));
    EXPECT_EQ(out, Bytes8(m_v1.bytes.begin() + 12345, m_v1.bytes.begin() + 13345));
    // A read that starts exactly at the end succeeds with no bytes.
    ASSERT_TRUE(ReadFile(delta, 40000, 10, &out));
    EXPECT_TRUE(out.empty());
    HZFILERecord* file = nullptr;
    // The helper opens the file anew on each call. Here one open serves two reads, and length
    // still holds 100 for the second because the first was filled completely.
    ASSERT_EQ(ZFileOpenFile(delta, kName, 0, &file), ZFILE_OPENED_FROM_ARCHIVE);
    Bytes8 first(100), second(100);
    uint32_t length = 100;
    ASSERT_TRUE((*file).Read(first.data(), 0, &length));
    ASSERT_TRUE((*file).Read(second.data(), 39900, &length));  // a second read from the applied buffer
    EXPECT_EQ(second, Bytes8(m_v1.bytes.end() - 100, m_v1.bytes.end()));
    EXPECT_EQ((*file).GetSize(), 40000u);
    (void)ZFileCloseFile(file);
}

TEST_F(DeltaChain, TwoLevelsApplyTheOlderPatchThenTheNewer) {
    AddBase("base", m_v0, 100);
    AddDelta("delta1", DeltaFile(ChunkedDiffPatch(m_v0.bytes, m_v1.bytes)), m_v1, 200);
    // The second delta names v1 as its source, and no archive holds v1 whole. It exists only once
    // delta1 has been applied to v0, so the order is v0, v1, v2.
    const ArchiveHandle newest =
        AddDelta("delta2", DeltaFile(ChunkedDiffPatch(m_v1.bytes, m_v2.bytes)), m_v2, 300);
    Bytes8 out;
    ASSERT_TRUE(ReadFile(newest, 0, 40000, &out));
    EXPECT_EQ(out, m_v2.bytes);
}

TEST_F(DeltaChain, RawArchivesHandOutThePatchBytesAndTheirSize) {
    AddBase("base", m_v0, 100);
    const Bytes8 patch = ChunkedDiffPatch(m_v0.bytes, m_v1.bytes);
    const ArchiveHandle raw = AddDelta("raw", DeltaFile(patch), m_v1, 200, System_Tessary::kArchiveRawDeltas);
    HZFILERecord* file = nullptr;
    ASSERT_EQ(ZFileOpenFile(raw, kName, 0, &file), ZFILE_OPENED_FROM_ARCHIVE);
    // The size is that of the patch alone: neither the 40000 bytes of the target nor the stored
    // length, which is 28 bytes more for the header.
    EXPECT_EQ((*file).GetSize(), patch.size());
    Bytes8 out(patch.size());
    uint32_t length = static_cast<uint32_t>(patch.size());
    ASSERT_TRUE((*file).Read(out.data(), 0, &length));
    EXPECT_EQ(out, patch);
    (void)ZFileCloseFile(file);
}

TEST_F(DeltaChain, BadHeadersAndChainsFailTheReadWithTheirCodes) {
    const Bytes8 patch = ChunkedDiffPatch(m_v0.bytes, m_v1.bytes);
    Bytes8 wrongByte = DeltaFile(patch);
    // The header starts with 28 as a little-endian number, so this changes its third byte from 0
    // to 1 and leaves the two low bytes at 28.
    wrongByte[2] = 1;
    Bytes8 tamperedBase = m_v0.bytes;
    struct Case {
        const char* what;
        Bytes8 stored;
        bool baseTampered;
        int32_t code;
        const char* text;
    } cases[] = {
        {"kind 0", DeltaFile(patch, 0), false, 131,
         "System_Tessary::ReadAndInitializeMetadata - meta corrupted 0 0"},
        {"third byte set", wrongByte, false, 131, "meta corrupted 1"},
        {"short header", Bytes8(patch.begin(), patch.begin() + 12), false, 104, "read incomplete 12"},
        {"delta size 0", DeltaFile(patch, 0x80000000u, 0), false, 87, "m_deltaSize is 0"},
        {"source equals target", DeltaFile(ChunkedDiffPatch(m_v0.bytes, m_v0.bytes)), false, 131,
         "error and close"},
        {"tampered base", DeltaFile(patch), true, 104, "Read source error"},
    };
    for (const Case& c : cases) {
        // Closes the last case's archives before their files are written again under the same
        // labels, and keeps them out of this case's search.
        m_archives.clear();
        if (c.baseTampered) {
            Build::ArchivePlan plan;
            plan.attributesFlags = ATTRIBUTES_MD5;
            plan.files = {File(kName, m_v0.bytes)};
            Bytes8 bytes = Build::BuildArchive(plan);
            // Finds the file's data inside the archive by its first 64 bytes, which works because
            // the content is stored as it is. The byte changed below is number 100 of the file,
            // well inside its 40000.
            const auto at =
                std::search(bytes.begin(), bytes.end(), m_v0.bytes.begin(), m_v0.bytes.begin() + 64);
            ASSERT_NE(at, bytes.end());
            at[100] ^= 1;  // the stored bytes change, the recorded MD5 does not
            Add("base", bytes, 100, 0);
        } else {
            AddBase("base", m_v0, 100);
        }
        const ArchiveHandle delta = AddDelta("delta", c.stored, m_v1, 200);
        // Cleared after the setup, so that the codes checked below come from this open and read.
        Veltrane::File::ClearThreadErrorState();
        Bytes8 out;
        EXPECT_FALSE(ReadFile(delta, 0, 40000, &out)) << c.what;
        EXPECT_TRUE(ChainHas(c.text, c.code)) << c.what;
    }
}

TEST_F(DeltaChain, AMissingSourceFailsTheOpenedFileForGood) {
    const ArchiveHandle delta =
        AddDelta("delta", DeltaFile(ChunkedDiffPatch(m_v0.bytes, m_v1.bytes)), m_v1, 200);
    HZFILERecord* file = nullptr;
    // The open succeeds although no base exists. The source is looked for only at the first read,
    // which then fails with 1006.
    ASSERT_EQ(ZFileOpenFile(delta, kName, 0, &file), ZFILE_OPENED_FROM_ARCHIVE);
    Veltrane::File::ClearThreadErrorState();
    Bytes8 out(10);
    uint32_t length = 10;
    EXPECT_FALSE((*file).Read(out.data(), 0, &length));
    EXPECT_TRUE(ChainHas("System_Tessary::DeltaData::OpenSrcFile - fail to open", 1006));
    EXPECT_EQ((*file)->patchChainComplete, 0);
    // Reset because the failed read may have changed it.
    length = 10;
    EXPECT_FALSE((*file).Read(out.data(), 0, &length));  // the empty stack fails every later call
    (void)ZFileCloseFile(file);
}

}  // namespace
}  // namespace tessary_test

namespace tessary_test {
namespace {

TEST(DeltaWriter, ThePatchWrittenGetsItsHeaderAndTheEntryNamesTheTarget) {
    const Bytes8 source = Pattern(3000, 1);
    const Bytes8 target = Pattern(3000, 2);
    const Bytes8 patch = ChunkedDiffPatch(source, target);
    // The container is separate from the chain's own memory file: the header goes to the
    // container, the patch bytes through the chain.
    HZFILERecord container;  // where the header goes: the handler's lower file
    ASSERT_TRUE(OpenMemoryFile("container", nullptr, &container));
    LayerChain chain(
        {&GetMemoryFileLayer(), System_Tessary::GetLayerTemplate(System_Tessary::IO_LAYER_PATCH)});
    // The refused write comes first. Both rounds use a new file object and handler over the same
    // container.
    for (const bool patchFirst : {false, true}) {
        System_Tessary::IOFileObject file;
        file.stack = chain.Top();
        // Leaves room for the header in front of the patch: 128 - 28 = 100, where it is read back
        // below.
        file.entry.storedOffset = 128;
        file.handler = System_Tessary::Own<System_Tessary::IOHandler>(
            std::make_unique<System_Tessary::IOHandler>(&file, container, 0));
        ASSERT_TRUE(RunLayerOperation(chain.Top(), &file, System_Tessary::IO_OPEN));
        if (!patchFirst) {
            // The first bytes written must be the patch's "PTCH" and "MD5_" chunks.
            EXPECT_FALSE(
                RunLayerOperation(chain.Top(), &file, System_Tessary::IO_WRITE, source.data(), 0, 100));
            // A refused write must not make the close fail.
            EXPECT_TRUE(RunLayerOperation(chain.Top(), &file, System_Tessary::IO_CLOSE));
            continue;
        }
        // 60 bytes cover both leading chunks, 16 for PTCH and 40 for MD5_, plus the tag of the
        // third. The second write carries on at offset 60, so the patch digest has to span both
        // writes.
        ASSERT_TRUE(RunLayerOperation(chain.Top(), &file, System_Tessary::IO_WRITE, patch.data(), 0, 60));
        ASSERT_TRUE(RunLayerOperation(chain.Top(), &file, System_Tessary::IO_WRITE, patch.data() + 60, 60,
                                      static_cast<uint32_t>(patch.size() - 60)));
        ASSERT_TRUE(RunLayerOperation(chain.Top(), &file, System_Tessary::IO_CLOSE));
        Bytes8 header(28);
        uint32_t length = 28;
        // The memory file is larger than this from the start, so the read would succeed without
        // any header. The comparison is what proves it was written.
        ASSERT_TRUE(container.Read(header.data(), 100, &length));
        const Bytes8 expected = DeltaFile(patch);
        EXPECT_EQ(header, Bytes8(expected.begin(), expected.begin() + 28));
        // The entry now starts at the header, and its stored size counts the header's 28 bytes
        // alone. The file size and MD5 name the target, taken from the patch's leading chunks and
        // not from the bytes written.
        EXPECT_EQ(file.entry.storedOffset, 100u);
        EXPECT_EQ(file.entry.storedSize, 28u);
        EXPECT_EQ(file.entry.fileSize, target.size());
        uint8_t md5[16];
        Veltrane::Hash::MD5(md5, target.data(), target.size());
        EXPECT_EQ(0, std::memcmp(file.entry.md5, md5, 16));
        EXPECT_EQ(file.entry.deltaFlag, 1);
    }
}

}  // namespace
}  // namespace tessary_test
