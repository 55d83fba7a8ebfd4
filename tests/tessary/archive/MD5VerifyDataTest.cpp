// Per-chunk MD5 checks of archived files: read shapes, damaged chunks, refused and granted repairs.
#include "tessary/archive/MD5VerifyData.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/file/FileErrorState.h"
#include "tessary/TessaryConfig.h"
#include "tessary/TessaryTestSupport.h"
#include "tessary/api/FileApi.h"
#include "tessary/archive/ErrorHandler.h"

namespace tessary_test {
namespace {

constexpr uint32_t kChunk = 65536;
constexpr uint32_t kFileSize = 150000;  // two whole chunks and a short third one

struct ChunkedArchive {
    testing_support::TempDir dir;
    std::vector<uint8_t> data = Pattern(kFileSize, 11);
    std::vector<uint8_t> bytes;
    Build::BuildLayout layout;
    std::string path;

    // `damage`: absolute stored-byte offsets to flip before writing the archive out.
    explicit ChunkedArchive(const std::vector<uint64_t>& damage = {}, bool zeroDigests = false) {
        Build::ArchiveSpec spec;
        spec.version = 3;
        spec.rawChunkSize = kChunk;
        spec.files = {File("data\\chunked.bin", data), File("data\\small.txt", Bytes("Veltrane chunk\n"))};
        bytes = Build::BuildArchive(spec, &layout);
        const uint64_t stored = layout.fileOffsets[0];
        for (const uint64_t at : damage) bytes[stored + at] ^= 0x40;
        if (zeroDigests) std::memset(bytes.data() + stored + kFileSize, 0, 3 * 16);
        path = WriteArchive(dir, "chunked.tsr", bytes);
    }
};

// A read through the open file's stack, without the file calls' retries.
bool ReadAt(HZFILERecord* file, uint64_t offset, uint32_t length, std::vector<uint8_t>* out) {
    out->assign(length, 0);
    uint32_t got = length;
    const bool ok = file->Read(out->data(), static_cast<int64_t>(offset), &got);
    out->resize(got);
    return ok;
}

int CountChain(const std::string& needle) {
    int count = 0;
    for (auto* e = Veltrane::File::GetThreadErrorState()->chain; e != nullptr; e = e->next) {
        if (e->text != nullptr && std::string(e->text).find(needle) != std::string::npos) ++count;
    }
    return count;
}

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
    EXPECT_EQ(archive.layout.fileOffsets[1], stored + kFileSize + 3 * 16);
}

TEST_F(ChunkRead, EveryReadShapeReturnsTheBytesPutIn) {
    ChunkedArchive archive;
    OpenedArchive opened(archive.path);
    ASSERT_TRUE(opened.ok());
    HZFILERecord* file = nullptr;
    ASSERT_EQ(ZFileOpenFile(opened.handle(), "data\\chunked.bin", 0, &file), ZFILE_OPENED_FROM_ARCHIVE);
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
    ChunkedArchive archive({kChunk + 300});
    OpenedArchive opened(archive.path);
    ASSERT_TRUE(opened.ok());
    HZFILERecord* file = nullptr;
    ASSERT_EQ(ZFileOpenFile(opened.handle(), "data\\chunked.bin", 0, &file), ZFILE_OPENED_FROM_ARCHIVE);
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
        Veltrane::File::ClearThreadErrorState();
        std::vector<uint8_t> out;
        EXPECT_EQ(ReadAt(file, c.offset, c.length, &out), c.ok) << c.what;
        if (!c.ok) {
            EXPECT_EQ(
                CountChain("System_Tessary::MD5VerifyData::ValidateBlock - ValidateBlock fail 1 65536 1 0"),
                1)
                << c.what;
            EXPECT_EQ(CountChain("ValidateBlock fail 1 65536 2"), 0) << c.what;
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
    EXPECT_FALSE(ReadAt(file, 0, 100, &out));
    EXPECT_TRUE(ZFileCloseFile(file));
}

// Repairs the damaged chunk by putting the right bytes back, counting the questions.
class FixingHandler : public TsrErrorHandler {
public:
    static inline const std::vector<uint8_t>* s_good = nullptr;
    static inline int s_asked = 0;
    bool HandleMD5BlockError(System_Tessary::IOFileObject*, void* chunk, uint64_t, uint32_t index,
                             uint32_t chunkSize, uint32_t* length, uint8_t*) override {
        ++s_asked;
        std::memcpy(chunk, s_good->data() + uint64_t{index} * chunkSize, *length);
        return true;
    }
};

TEST(ChunkRepair, AGrantedRepairIsCheckedAgainAndItsBytesReachTheCaller) {
    const uint8_t saved = GetTessaryConfig().repairDisabled;
    GetTessaryConfig().repairDisabled = 0;
    SetRepairOnDemandFactory(
        []() -> std::unique_ptr<TsrErrorHandler> { return std::make_unique<FixingHandler>(); });
    ChunkedArchive archive({kChunk + 300});
    FixingHandler::s_good = &archive.data;
    FixingHandler::s_asked = 0;
    {
        OpenedArchive opened(archive.path);
        ASSERT_TRUE(opened.ok());
        HZFILERecord* file = nullptr;
        ASSERT_EQ(ZFileOpenFile(opened.handle(), "data\\chunked.bin", 0, &file), ZFILE_OPENED_FROM_ARCHIVE);
        Veltrane::File::ClearThreadErrorState();
        std::vector<uint8_t> out;
        // Partial head in chunk 0, damaged partial tail in chunk 1: the repaired bytes are copied again.
        ASSERT_TRUE(ReadAt(file, kChunk - 6, 400, &out));
        EXPECT_EQ(out, std::vector<uint8_t>(archive.data.begin() + kChunk - 6,
                                            archive.data.begin() + kChunk + 394));
        EXPECT_EQ(FixingHandler::s_asked, 1);
        EXPECT_EQ(CountChain("ValidateBlock fail 1 65536 1 1"), 1);
        EXPECT_TRUE(ZFileCloseFile(file));
    }
    SetRepairOnDemandFactory(nullptr);
    GetTessaryConfig().repairDisabled = saved;
}

}  // namespace
}  // namespace tessary_test
