// Per-chunk MD5 checks of archived files: read shapes, damaged chunks, refused and granted repairs.
#include "tessary/archive/MD5VerifyData.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/file/FileErrorState.h"
#include "foundation/hash/Md5.h"
#include "tessary/ExtensionPoints.h"
#include "tessary/TessaryConfig.h"
#include "tessary/TessaryTestSupport.h"
#include "tessary/api/FileApi.h"
#include "tessary/archive/ErrorHandler.h"
#include "tessary/archive/IOHandler.h"
#include "tessary/io/OpenPaths.h"

namespace tessary_test {
namespace {

// Exercises chunk digests from both sides: reads through an opened archive whose stored bytes may
// be damaged, and writes through a verifier over a memory file. The read tests build an archive in
// memory, flip chosen bytes, write it to a temporary directory and read through the open file's
// own handler. A bad chunk then shows as a failed read plus texts in the thread's error chain.
// Whether a repair may be tried is a global setting, so tests that depend on it save it, set it
// and put it back.
constexpr uint32_t kChunk = 65536;
// The third chunk holds 150000 - 2 * 65536 = 18928 bytes, so the digest table has three entries,
// 48 bytes.
constexpr uint32_t kFileSize = 150000;  // two whole chunks and a short third one

// The members are used in the order they stand: data is filled before the constructor body plans
// the archive from it, and the directory is declared first so that it is destroyed last, after the
// path into it.
struct ChunkedArchive {
    testing_support::TempDir dir;
    std::vector<uint8_t> data = Pattern(kFileSize, 11);
    std::vector<uint8_t> bytes;
    Build::BuildLayout layout;
    std::string path;

    // `damage`: absolute stored-byte offsets to flip before writing the archive out.
    explicit ChunkedArchive(const std::vector<uint64_t>& damage = {}, bool zeroDigests = false) {
        Build::ArchivePlan plan;
        plan.version = 3;
        plan.rawChunkSize = kChunk;
        plan.files = {File("data\\chunked.bin", data), File("data\\small.txt", Bytes("Veltrane chunk\n"))};
        bytes = Build::BuildArchive(plan, &layout);
        const uint64_t stored = layout.fileOffsets[0];
        // Each offset counts from the file's first stored byte. The file is stored at its full
        // size, so the same offset also names a byte of data. Flipping one bit is enough to change
        // the digest of the whole chunk.
        for (const uint64_t at : damage) bytes[stored + at] ^= 0x40;
        // The digests follow the data directly, so this wipes the 48 bytes of three digests and
        // leaves the data intact.
        if (zeroDigests) std::memset(bytes.data() + stored + kFileSize, 0, 3 * 16);
        path = WriteArchive(dir, "chunked.tsr", bytes);
    }
};

// A read through the open file's stack, without the file calls' retries.
bool ReadAt(HZFILERecord* file, uint64_t offset, uint32_t length, std::vector<uint8_t>* out) {
    // The buffer gets its full size first, because Read writes through a bare pointer.
    out->assign(length, 0);
    uint32_t got = length;
    const bool ok = file->Read(out->data(), static_cast<int64_t>(offset), &got);
    // Read takes the wanted length in got and leaves the count there. Cutting the buffer to it
    // keeps a short read from comparing equal to the full range.
    out->resize(got);
    return ok;
}

// Keeps the error handler from being asked to mend a chunk, so a damaged one fails its read. The
// setting is global, and TearDown puts it back even when a test body ends early on a fatal
// assertion.
class RepairDisabled : public ::testing::Test {
protected:
    void SetUp() override {
        m_saved = GetTessaryConfig().repairDisabled;
        GetTessaryConfig().repairDisabled = 1;
    }
    void TearDown() override { GetTessaryConfig().repairDisabled = m_saved; }

private:
    uint8_t m_saved = 0;
};

using ChunkRead = RepairDisabled;

TEST_F(ChunkRead, DigestsSitRightAfterTheStoredBytes) {
    ChunkedArchive archive;
    const uint64_t stored = archive.layout.fileOffsets[0];
    EXPECT_EQ(archive.layout.storedSizes[0], kFileSize);
    // The second file starts 150000 + 48 = 150048 bytes after the first, with no padding between.
    EXPECT_EQ(archive.layout.fileOffsets[1], stored + kFileSize + 3 * 16);
}

TEST_F(ChunkRead, EveryReadShapeReturnsTheBytesPutIn) {
    ChunkedArchive archive;
    OpenedArchive opened(archive.path);
    ASSERT_TRUE(opened.ok());
    HZFILERecord* file = nullptr;
    ASSERT_EQ(ZFileOpenFile(opened.handle(), "data\\chunked.bin", 0, &file), ZFILE_OPENED_FROM_ARCHIVE);
    // The shapes vary where a read begins and ends within a chunk. "partial head" starts at 65530
    // and takes six bytes of chunk 0, then all of chunk 1; "both partial" takes six bytes of chunk
    // 0 and ten of chunk 1. The last one starts at 131077 and runs 18923 bytes to the exact end,
    // 150000.
    struct Case {
        const char* what;
        uint64_t offset;
        uint32_t length;
    } cases[] = {
        {"whole", 0, kFileSize},
        {"inside one chunk", 100, 1000},
        {"a whole chunk", kChunk, kChunk},
        {"partial head", kChunk - 6, 6 + kChunk},
        {"partial tail", 0, kChunk + 10},
        {"both partial", kChunk - 6, 16},
        {"into the short last chunk", 2 * kChunk - 100, 200},
        {"to the end", 2 * kChunk + 5, kFileSize - 2 * kChunk - 5},
    };
    // One open file serves all the shapes in turn, so state left behind by one read would show in
    // the next.
    for (const Case& c : cases) {
        std::vector<uint8_t> out;
        ASSERT_TRUE(ReadAt(file, c.offset, c.length, &out)) << c.what;
        EXPECT_EQ(out, std::vector<uint8_t>(archive.data.begin() + static_cast<long>(c.offset),
                                            archive.data.begin() + static_cast<long>(c.offset + c.length)))
            << c.what;
    }
    EXPECT_TRUE(ZFileCloseFile(file));
}

TEST_F(ChunkRead, ADamagedChunkFailsEveryReadThatTouchesItAndNoOther) {
    // Byte 65836 lies in chunk 1, which spans 65536 to 131071.
    ChunkedArchive archive({kChunk + 300});
    OpenedArchive opened(archive.path);
    ASSERT_TRUE(opened.ok());
    HZFILERecord* file = nullptr;
    ASSERT_EQ(ZFileOpenFile(opened.handle(), "data\\chunked.bin", 0, &file), ZFILE_OPENED_FROM_ARCHIVE);
    // A digest covers its whole chunk, so one byte at 125536 fails although the damage is far
    // away, while chunks 0 and 2 still read. The last case shows that failures do not spoil the
    // open file for good chunks.
    struct Case {
        const char* what;
        uint64_t offset;
        uint32_t length;
        bool ok;
    } cases[] = {
        {"chunk 0 only", 10, 1000, true},
        {"chunk 2 only", 2 * kChunk + 1, 100, true},
        {"six before the end of chunk 0 to ten into chunk 1", kChunk - 6, 16, false},
        {"a byte of chunk 1 far from the damage", kChunk + 60000, 1, false},
        {"whole", 0, kFileSize, false},
        {"chunk 0 again after failures", 0, kChunk, true},
    };
    for (const Case& c : cases) {
        // The chain is kept per thread and gathers entries, so without this the counts below would
        // include those of earlier cases.
        Veltrane::File::ClearThreadErrorState();
        std::vector<uint8_t> out;
        EXPECT_EQ(ReadAt(file, c.offset, c.length, &out), c.ok) << c.what;
        if (!c.ok) {
            // With repairs disabled the text ends in 0; the granted repair further down ends the
            // same text in 1. One such entry is expected for each failed read, however many chunks
            // it covers.
            EXPECT_EQ(
                CountInChain("System_Tessary::MD5VerifyData::ValidateBlock - ValidateBlock fail 1 65536 1 0"),
                1)
                << c.what;
            EXPECT_EQ(CountInChain("ValidateBlock fail 1 65536 2"), 0) << c.what;
            EXPECT_TRUE(
                ChainHas("System_Tessary::MD5VerifyData::ValidateRead - InitializeMD5Buffer fail", 1006))
                << c.what;
        }
    }
    EXPECT_TRUE(ZFileCloseFile(file));
    // Another file of the same archive is not affected.
    void* buffer = nullptr;
    uint64_t size = 0;
    ASSERT_TRUE(ZFileReadWholeFile(opened.handle(), "data\\small.txt", &buffer, &size, 0, 0));
    // The string is built from the returned size, so it does not rely on a terminating null in the
    // buffer.
    EXPECT_EQ(std::string(static_cast<char*>(buffer), size), "Veltrane chunk\n");
    (void)ZFileFreeWholeFile(buffer);
}

TEST_F(ChunkRead, AllZeroDigestsFailAFileOpenedForReading) {
    ChunkedArchive archive({}, true);
    OpenedArchive opened(archive.path);
    ASSERT_TRUE(opened.ok());
    HZFILERecord* file = nullptr;
    ASSERT_EQ(ZFileOpenFile(opened.handle(), "data\\chunked.bin", 0, &file), ZFILE_OPENED_FROM_ARCHIVE);
    std::vector<uint8_t> out;
    // The data is intact here, so the failure shows that a digest of zeros is compared like any
    // other and not taken as "no digest".
    EXPECT_FALSE(ReadAt(file, 0, 100, &out));
    EXPECT_TRUE(ZFileCloseFile(file));
}

// Repairs the damaged chunk by putting the right bytes back, counting the questions.
class FixingHandler : public TsrErrorHandler {
public:
    // Static because the hook creates the handler itself and the test never holds the instance.
    // The pointer does not own the bytes: they must outlive every read that may ask for a repair.
    static inline const std::vector<uint8_t>* s_good = nullptr;
    static inline int s_asked = 0;
    bool HandleMD5BlockError(System_Tessary::IOFileObject*, void* chunk, uint64_t, uint32_t index,
                             uint32_t chunkSize, uint32_t* length, uint8_t*) override {
        ++s_asked;
        // The index is widened before the multiplication so that the offset is computed in 64
        // bits. The length copied is the one passed in, not the chunk size, since a last chunk can
        // be shorter.
        std::memcpy(chunk, s_good->data() + uint64_t{index} * chunkSize, *length);
        return true;
    }
};

TEST(ChunkRepair, AGrantedRepairIsCheckedAgainAndItsBytesReachTheCaller) {
    const uint8_t saved = GetTessaryConfig().repairDisabled;
    GetTessaryConfig().repairDisabled = 0;
    // Starts from the installed hooks so that only the handler factory changes.
    RepairHooks repair = GetRepairHooks();
    repair.makeErrorHandler = []() -> std::unique_ptr<TsrErrorHandler> {
        return std::make_unique<FixingHandler>();
    };
    InstallRepairHooks(repair);
    ChunkedArchive archive({kChunk + 300});
    // Set before the archive is opened, so the handler finds them whenever it is created.
    FixingHandler::s_good = &archive.data;
    FixingHandler::s_asked = 0;
    {
        // The inner scope closes the archive before the factory is removed and the good bytes go
        // away.
        OpenedArchive opened(archive.path);
        ASSERT_TRUE(opened.ok());
        HZFILERecord* file = nullptr;
        ASSERT_EQ(ZFileOpenFile(opened.handle(), "data\\chunked.bin", 0, &file), ZFILE_OPENED_FROM_ARCHIVE);
        Veltrane::File::ClearThreadErrorState();
        std::vector<uint8_t> out;
        // Partial head in chunk 0, damaged partial tail in chunk 1: the repaired bytes are copied again.
        ASSERT_TRUE(ReadAt(file, kChunk - 6, 400, &out));
        // The read covers 65530 to 65929: six bytes of chunk 0 and 394 of chunk 1. The damaged
        // byte 65836 lands at index 306, so it is part of what the caller receives.
        EXPECT_EQ(out, std::vector<uint8_t>(archive.data.begin() + kChunk - 6,
                                            archive.data.begin() + kChunk + 394));
        // One question is enough: after the repair the chunk passes its second check.
        EXPECT_EQ(FixingHandler::s_asked, 1);
        EXPECT_EQ(CountInChain("ValidateBlock fail 1 65536 1 1"), 1);
        EXPECT_TRUE(ZFileCloseFile(file));
    }
    repair.makeErrorHandler = nullptr;
    InstallRepairHooks(repair);
    GetTessaryConfig().repairDisabled = saved;
}

}  // namespace
}  // namespace tessary_test

namespace tessary_test {
namespace {

// A verifier over a memory file, as the writers use it: digests kept while writing, the table at Close.
struct MemoryVerifier {
    // Declared before the object whose handler is built on it, so it is destroyed after that
    // object.
    HZFILERecord memory;
    System_Tessary::IOFileObject object;
    explicit MemoryVerifier() {
        EXPECT_TRUE(OpenMemoryFile("chunks", nullptr, &memory));
        // Starting empty makes the final size exactly what the verifier wrote.
        EXPECT_TRUE(memory.SetSize(0));
        // The handler is given the address of this member, so an instance should stay where it was
        // built and not be copied or moved.
        object.handler = System_Tessary::Own<System_Tessary::IOHandler>(
            std::make_unique<System_Tessary::IOHandler>(&object, memory, 0));
    }
    std::vector<uint8_t> Bytes() {
        std::vector<uint8_t> out(memory.GetSize());
        uint32_t length = static_cast<uint32_t>(out.size());
        EXPECT_TRUE(memory.Read(out.data(), 0, &length));
        return out;
    }
};

TEST(ChunkWrite, WrittenChunksGetDigestsGapsAreZerosAndTheTableFollowsTheData) {
    // The finished file has 170 data bytes: chunks of 64, 64 and 42. The table starts at 170 and
    // the total is 170 + 48 = 218.
    constexpr uint32_t kSmallChunk = 64;
    MemoryVerifier file;
    System_Tessary::MD5VerifyData writer(&file.object, kSmallChunk, 0, true);
    const std::vector<uint8_t> head = Pattern(100, 4);
    const std::vector<uint8_t> tail = Pattern(20, 5);
    ASSERT_TRUE(writer.Write(0, head.data(), 100));
    // The gap crosses the chunk boundary at 128, so its zeros count in the digests of chunks 1 and
    // 2.
    ASSERT_TRUE(writer.Write(150, tail.data(), 20));  // 100..150 becomes zeros
    // Bytes 60 to 67 put four bytes in each of the first two chunks. Both digests must follow the
    // rewrite, or the comparison below fails.
    ASSERT_TRUE(writer.Write(60, tail.data(), 8));    // rewrites inside chunk 0 and chunk 1
    ASSERT_TRUE(writer.FinishWriting());
    // The expected data repeats the writes in the same order; the rewrite has to come last because
    // it overlaps the head.
    std::vector<uint8_t> data = head;
    data.resize(150, 0);
    data.insert(data.end(), tail.begin(), tail.end());
    std::copy(tail.begin(), tail.begin() + 8, data.begin() + 60);
    const std::vector<uint8_t> stored = file.Bytes();
    ASSERT_EQ(stored.size(), 170u + 3 * 16);
    EXPECT_EQ(std::vector<uint8_t>(stored.begin(), stored.begin() + 170), data);
    for (uint32_t chunk = 0; chunk < 3; ++chunk) {
        uint8_t digest[16];
        // The last chunk is hashed over its 42 real bytes and is not padded to 64.
        const uint32_t length = std::min<uint32_t>(kSmallChunk, 170 - chunk * kSmallChunk);
        Veltrane::Hash::MD5(digest, data.data() + chunk * kSmallChunk, length);
        EXPECT_EQ(0, std::memcmp(digest, stored.data() + 170 + chunk * 16, 16)) << chunk;
    }
    // Read back by a reader of the stored bytes, in a shape that spans chunks.
    System_Tessary::MD5VerifyData reader(&file.object, kSmallChunk, 170, false);
    std::vector<uint8_t> out(100);
    // This takes the last 34 bytes of chunk 0, all 64 of chunk 1 and the first 2 of chunk 2.
    ASSERT_TRUE(reader.ValidateRead(30, out.data(), 100));
    EXPECT_EQ(out, std::vector<uint8_t>(data.begin() + 30, data.begin() + 130));
}

}  // namespace
}  // namespace tessary_test
