// Locality of archived files in a streamed archive: stored bytes and their digests, ranges, patch chains.
#include "streaming/locality/Locality.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "tessary/StreamingHooks.h"
#include "tessary/TessaryTestSupport.h"
#include "tessary/api/FileApi.h"
#include "tessary/patch/PatchBuilder.h"

namespace streaming_test {
namespace {

using namespace Veltrane::Tessary;
using namespace Veltrane::Streaming;
using tessary_test::Bytes8;
using tessary_test::File;
using tessary_test::OpenedArchive;
using tessary_test::Pattern;
using tessary_test::WriteArchive;

// A pretend storage unit: the container is "streamed" and only the ranges marked here are local.
struct PretendStream {
    std::mutex lock;
    // A query must fit inside a single entry, because neighbouring entries are not joined. Bytes
    // that are asked for in one piece therefore have to be listed as one range.
    std::vector<std::pair<uint64_t, uint64_t>> local;  // [first, end)
    // Unlike local, each pair here is (first, count), exactly as the hook received it.
    std::vector<std::pair<uint64_t, uint64_t>> asked;
    // Overrides local, so every query is answered as local, though it is still recorded in asked.
    bool everything = false;
};
PretendStream g_stream;

bool IsStreamed(Veltrane::File::StreamRecord* stream) {
    return stream != nullptr;
}
int32_t IsLocal(Veltrane::File::StreamRecord*, uint64_t first, uint64_t count) {
    std::lock_guard<std::mutex> guard(g_stream.lock);
    // Recorded before the answer is worked out, so refused queries appear here too.
    g_stream.asked.emplace_back(first, count);
    if (g_stream.everything) return 1;
    for (const auto& [from, to] : g_stream.local) {
        // With the entry [1000, 1048), a query for 16 bytes at 1032 ends at 1048 and passes, while
        // one at 1040 ends at 1056 and fails.
        if (first >= from && first + count <= to) return 1;
    }
    return 0;
}

class Locality : public ::testing::Test {
protected:
    // g_stream is shared by all tests in the process, so ranges and queries left by one test must
    // be dropped before the next.
    void SetUp() override {
        g_stream.local.clear();
        g_stream.asked.clear();
        g_stream.everything = false;
    }
    // The hooks go first, so the archives are destroyed with the pretend stream no longer
    // installed.
    void TearDown() override {
        ResetStreamingHooks();
        m_archives.clear();
    }
    // Tests call this after opening their files. From then on locality depends on g_stream, which
    // starts out with nothing local.
    static void Stream() {
        StreamingHooks hooks{};
        hooks.isStreamingFile = IsStreamed;
        hooks.isStreamingDataLocal = IsLocal;
        InstallStreamingHooks(hooks);
    }
    // The returned handle belongs to the entry in m_archives and lasts only until that list is
    // cleared. A layout, if passed, receives the offsets that tests use to mark stored ranges.
    ArchiveHandle Add(const Build::ArchivePlan& plan, const std::string& label, uint32_t priority = 0,
                      Build::BuildLayout* layout = nullptr) {
        const std::string path = WriteArchive(m_dir, label + ".tsr", Build::BuildArchive(plan, layout));
        m_archives.push_back(std::make_unique<OpenedArchive>(path, 0, priority));
        EXPECT_TRUE(m_archives.back()->ok());
        return m_archives.back()->handle();
    }
    // The caller closes the file. A failed open is reported without stopping the test.
    HZFILERecord* Open(ArchiveHandle handle, const char* name) {
        HZFILERecord* file = nullptr;
        EXPECT_EQ(ZFileOpenFile(handle, name, 0, &file), ZFILE_OPENED_FROM_ARCHIVE) << name;
        return file;
    }

    testing_support::TempDir m_dir;
    std::vector<std::unique_ptr<OpenedArchive>> m_archives;
};

// With 4096-byte chunks, plain.bin splits into 4096, 4096 and 1808 bytes, so it has three digests.
// The order of files matters, since tests index fileOffsets by it.
Build::ArchivePlan ChunkedPlan() {
    Build::ArchivePlan plan;
    plan.version = 3;
    plan.rawChunkSize = 4096;
    plan.files = {File("data\\plain.bin", Pattern(10000, 1)),
                  File("data\\packed.bin", Pattern(30000, 2), BLOCK_ZCOMP)};
    return plan;
}

TEST_F(Locality, FilesOfAnArchiveThatIsNotStreamedAreLocal) {
    const ArchiveHandle handle = Add(ChunkedPlan(), "plain");
    HZFILERecord* file = Open(handle, "data\\plain.bin");
    EXPECT_EQ(IsArchivedFileLocal(file), LOCALITY_LOCAL);
    EXPECT_TRUE(IsLogicalLocal(file, 100, 200));
    EXPECT_EQ(IsArchivedFileLocal(nullptr), LOCALITY_LOCAL);
    (void)ZFileCloseFile(file);
}

TEST_F(Locality, AStreamedFileIsLocalOnlyWithItsDigests) {
    Build::BuildLayout layout;
    const ArchiveHandle handle = Add(ChunkedPlan(), "streamed", 0, &layout);
    HZFILERecord* file = Open(handle, "data\\plain.bin");  // opened while the container still reads locally
    Stream();
    const uint64_t stored = layout.fileOffsets[0];
    // plain.bin is stored uncompressed, so its digests start right after its 10000 data bytes.
    // Each takes 16 bytes, and chunk i has its digest at digests + 16 * i.
    const uint64_t digests = stored + 10000;
    struct Case {
        const char* what;
        std::vector<std::pair<uint64_t, uint64_t>> local;
        int32_t whole;
        bool firstChunk;  // bytes 100..300
    } cases[] = {
        {"nothing", {}, 0, false},
        {"data without digests", {{stored, stored + 10000}}, 0, false},
        {"data and digests", {{stored, digests + 3 * 16}}, 1, true},
        {"first chunk and its digest", {{stored, stored + 4096}, {digests, digests + 16}}, 0, true},
        {"first chunk without its digest", {{stored, stored + 4096}, {digests + 16, digests + 48}}, 0, false},
    };
    for (const Case& c : cases) {
        // The same open file is used for every case, so each answer has to follow the current
        // ranges rather than an earlier result.
        g_stream.local = c.local;
        EXPECT_EQ(IsArchivedFileLocal(file), c.whole) << c.what;
        EXPECT_EQ(IsLogicalLocal(file, 100, 200), c.firstChunk) << c.what;
    }
    (void)ZFileCloseFile(file);
}

TEST_F(Locality, ARangeFromTheEndIsLocalWithoutAskingAndAnUnmappableOneIsNot) {
    Build::BuildLayout layout;
    Build::ArchivePlan plan = ChunkedPlan();
    const ArchiveHandle handle = Add(plan, "ends", 0, &layout);
    HZFILERecord* plain = Open(handle, "data\\plain.bin");
    Stream();
    g_stream.asked.clear();
    // The file is 10000 bytes long, so this range starts exactly at its end and covers no stored
    // bytes.
    EXPECT_TRUE(IsLogicalLocal(plain, 10000, 50));
    EXPECT_TRUE(g_stream.asked.empty());
    (void)ZFileCloseFile(plain);

    // A compressed file whose sector table is damaged cannot be mapped to stored bytes.
    ResetStreamingHooks();
    Bytes8 bytes = Build::BuildArchive(plan, &layout);
    std::memset(bytes.data() + layout.fileOffsets[1], 0xFF, 16);
    // Closes the intact archive; its handle must not be used after this.
    m_archives.clear();
    m_archives.push_back(std::make_unique<OpenedArchive>(WriteArchive(m_dir, "damaged.tsr", bytes)));
    HZFILERecord* packed = Open(m_archives.back()->handle(), "data\\packed.bin");
    Stream();
    // With every query answered as local, a false result can only come from the failed mapping.
    g_stream.everything = true;
    EXPECT_FALSE(IsLogicalLocal(packed, 20000, 100));
    (void)ZFileCloseFile(packed);
}

TEST_F(Locality, APatchedFileIsLocalWhenItsChainIsAndUnknownWithoutItsBase) {
    const Bytes8 v0 = Pattern(20000, 5);
    const Bytes8 v1 = Pattern(20000, 6);
    Build::ArchivePlan delta;
    delta.attributesFlags = ATTRIBUTES_MD5 | ATTRIBUTES_DELTA;
    delta.files = {
        File("data\\game.bin", tessary_test::DeltaFile(tessary_test::ChunkedDiffPatch(v0, v1)), 0x100000)};
    const ArchiveHandle newest = Add(delta, "delta", 200);
    // The delta alone cannot be resolved, which gives a result distinct from not local.
    EXPECT_EQ(IsPatchChainLocal(newest, "data\\game.bin"), LOCALITY_NOT_FOUND);

    Build::ArchivePlan base;
    base.attributesFlags = ATTRIBUTES_MD5;
    base.files = {File("data\\game.bin", v0)};
    // Added after the delta but with lower priority, 100 against 200. The same newest handle now
    // finds its base, so the chain is looked up on each call.
    Add(base, "base", 100);
    EXPECT_EQ(IsPatchChainLocal(newest, "data\\game.bin"), LOCALITY_LOCAL);
    Stream();
    // No range has been marked since SetUp, so the stream refuses every query.
    EXPECT_EQ(IsPatchChainLocal(newest, "data\\game.bin"), LOCALITY_NOT_LOCAL);
    g_stream.everything = true;
    EXPECT_EQ(IsPatchChainLocal(newest, "data\\game.bin"), LOCALITY_LOCAL);
    EXPECT_GE(g_stream.asked.size(), 2u);  // both links were asked
}

}  // namespace
}  // namespace streaming_test
