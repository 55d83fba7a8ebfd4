// Whole-file verification: compared once at the last byte, gaps, resume records, reports and the check flag.
#include "tessary/archive/WholeFileVerify.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/hash/Md5.h"
#include "foundation/text/Digest.h"
#include "tessary/TessaryConfig.h"
#include "tessary/TessaryTestSupport.h"
#include "tessary/api/FileApi.h"
#include "tessary/io/IOLayers.h"
#include "tessary/io/IOStack.h"
#include "tessary/io/LayerChain.h"

namespace tessary_test {
namespace {

// The size also identifies the checked file in Entry(), so the other planned file must have a
// different one; it has 5 bytes. A tenth of it, 15000, is well above 1024, which keeps the gap
// cases further down distinct.
constexpr uint32_t kSize = 150000;
const char* const kName = "data\\checked.bin";

// Global because the callback is a plain function pointer with no context argument. SetUp empties
// it, so a test sees just its own reports.
std::vector<std::string> g_reports;

void RecordReport(const char* fileName, const char* report) {
    g_reports.push_back(std::string(fileName) + "|" + report);
}

class WholeFileVerify : public ::testing::Test {
protected:
    void SetUp() override {
        g_reports.clear();
        // The configuration is shared by the whole process, so TearDown has to put the mode and
        // the callback back, or later tests would run with verification on.
        GetTessaryConfig().verificationMode = 1;
        GetTessaryConfig().verificationFailureCallback = &RecordReport;
        Build::ArchivePlan plan;
        plan.version = 1;
        plan.attributesFlags = ATTRIBUTES_MD5 | ATTRIBUTES_CRC32;
        plan.files = {File(kName, m_data), File("data\\other.txt", Bytes("other"))};
        m_path = WriteArchive(m_dir, "checked.tsr", Build::BuildArchive(plan));
        m_archive = std::make_unique<OpenedArchive>(m_path);
        ASSERT_TRUE(m_archive->ok());
        ASSERT_TRUE(ZFileCloseFile(Open()));  // the tables are loaded by the first lookup
    }
    void TearDown() override {
        // The archive goes first, while the mode and the callback it was opened under are still in
        // place.
        m_archive.reset();
        GetTessaryConfig().verificationMode = 0;
        GetTessaryConfig().verificationFailureCallback = nullptr;
    }

    // The archive's entry of the checked file.
    FileBlockEntry& Entry() {
        // The result refers to the archive's own table, not a copy, so a change made through it is
        // what the next open of the file sees.
        TsrArchive* archive = GetArchivePtr(m_archive->handle(), false);
        for (FileBlockEntry& entry : archive->blockEntries) {
            if (entry.fileSize == kSize) return entry;
        }
        // ADD_FAILURE does not leave the function, so a reference must still be returned. front()
        // is valid because SetUp has already had the tables loaded.
        ADD_FAILURE() << "no entry";
        return archive->blockEntries.front();
    }
    void MarkForCheck(bool wrongDigest) {
        // Call this before Open(): the flag is looked at when the file is opened, and a handle
        // opened with the flag at 0 has no verifyState.
        Entry().checkFlag = 1;
        // Flipping all bits of one byte is certain to change the digest, and doing it again
        // restores it.
        if (wrongDigest) Entry().md5[0] ^= 0xFF;
    }
    HZFILERecord* Open() {
        HZFILERecord* file = nullptr;
        EXPECT_EQ(ZFileOpenFile(m_archive->handle(), kName, 0, &file), ZFILE_OPENED_FROM_ARCHIVE);
        return file;
    }
    static bool ReadAt(HZFILERecord* file, uint64_t offset, uint32_t length) {
        std::vector<uint8_t> out(length);
        // The count goes in as the wanted length and comes back as the length read, so a short
        // read counts as a failure here too.
        uint32_t got = length;
        return file->Read(out.data(), static_cast<int64_t>(offset), &got) && got == length;
    }

    testing_support::TempDir m_dir;
    // Member initializers run before SetUp, so the data is ready when the archive is built from
    // it.
    std::vector<uint8_t> m_data = Pattern(kSize, 21);
    std::string m_path;
    std::unique_ptr<OpenedArchive> m_archive;
};

// Each half is 75000 bytes. The second one ends at byte 150000, where the digest is compared; the
// match clears checkFlag in the table, and the second open therefore sets up no verification.
TEST_F(WholeFileVerify, TwoHalvesCompareOnceAndAMatchEndsTheChecks) {
    MarkForCheck(false);
    HZFILERecord* file = Open();
    ASSERT_NE(file->Get()->verifyState, nullptr);
    EXPECT_TRUE(ReadAt(file, 0, kSize / 2));
    EXPECT_TRUE(ReadAt(file, kSize / 2, kSize / 2));
    EXPECT_TRUE(ZFileCloseFile(file));
    EXPECT_TRUE(g_reports.empty());
    EXPECT_EQ(Entry().checkFlag, 0);
    HZFILERecord* again = Open();
    EXPECT_EQ(again->Get()->verifyState, nullptr);  // no layer once the file has matched
    EXPECT_TRUE(ZFileCloseFile(again));
}

// The second pass shows that a mismatch leaves checkFlag set, so reopening verifies from the start
// and reports again. That is why two reports are expected.
TEST_F(WholeFileVerify, AMismatchIsReportedFailsTheReadAndKeepsTheFileChecked) {
    MarkForCheck(true);
    for (int open = 0; open < 2; ++open) {
        HZFILERecord* file = Open();
        ASSERT_NE(file->Get()->verifyState, nullptr) << open;
        // The stored digest is already wrong, but nothing is compared before the last byte, so the
        // first half still reads normally.
        EXPECT_TRUE(ReadAt(file, 0, kSize / 2));
        EXPECT_FALSE(ReadAt(file, kSize / 2, kSize / 2));
        EXPECT_TRUE(ZFileCloseFile(file));
    }
    ASSERT_EQ(g_reports.size(), 2u);
    uint8_t digest[16];
    // The report carries the digest of the bytes actually read, not the stored one that
    // MarkForCheck altered, so it is computed from the data here.
    Veltrane::Hash::MD5(digest, m_data.data(), m_data.size());
    // 32 hex digits and the terminating zero.
    char hex[33];
    ASSERT_TRUE(Veltrane::String::DigestToHex(hex, digest));
    EXPECT_EQ(g_reports[0], std::string(kName) + "|" + hex + " 150000 0\n" + m_path + "\n");
    EXPECT_EQ(Entry().checkFlag, 1);
}

// One read covers the whole file, so the caller could still repair and read again. The first
// mismatch therefore just fails the read; once repairAttempted is set, the same read reports. The
// second read starts at offset 0 and is compared again, which needs the hash state to have been
// reset.
TEST_F(WholeFileVerify, AWholeReadThatMismatchesIsResetForTheRetryWithoutAReport) {
    MarkForCheck(true);
    HZFILERecord* file = Open();
    EXPECT_FALSE(ReadAt(file, 0, kSize));
    EXPECT_TRUE(g_reports.empty());
    file->Get()->repairAttempted = 1;  // as after the file calls' repair
    EXPECT_FALSE(ReadAt(file, 0, kSize));
    EXPECT_EQ(g_reports.size(), 1u);
    EXPECT_TRUE(ZFileCloseFile(file));
}

TEST_F(WholeFileVerify, SmallGapsAreCaughtUpAndLargeOnesLeaveTheFileUnverified) {
    // After the first 100 bytes the reads continue at 1124, 15100 and 15101. The last two are gaps
    // of 15000 and 15001 bytes, which places the limit for this file at exactly a tenth of its
    // size.
    struct Case {
        const char* what;
        uint64_t skipTo;
        bool compared;
    } cases[] = {
        {"a gap of 1024 bytes", 100 + 1024, true},
        {"a gap of a tenth", 100 + kSize / 10, true},
        {"a gap beyond both", 100 + kSize / 10 + 1, false},
    };
    for (const Case& c : cases) {
        g_reports.clear();
        MarkForCheck(false);
        // A correct digest would match silently, and a compare could not be told from none at all.
        Entry().md5[0] ^= 0xFF;  // any compare reports
        HZFILERecord* file = Open();
        EXPECT_TRUE(ReadAt(file, 0, 100)) << c.what;
        const bool ok = ReadAt(file, c.skipTo, static_cast<uint32_t>(kSize - c.skipTo));
        // Without a compare the read succeeds although the stored digest is wrong.
        EXPECT_EQ(ok, !c.compared) << c.what;
        EXPECT_EQ(g_reports.size(), c.compared ? 1u : 0u) << c.what;
        EXPECT_TRUE(ZFileCloseFile(file));
        // Undo the flip. Otherwise the next pass would flip the byte back to its correct value,
        // and its compare would match without a report.
        Entry().md5[0] ^= 0xFF;
    }
}

// The first handle stops at 100000 of 150000 bytes, and closing it leaves a resume record that the
// next open consumes. Without the record the second handle would begin at 0 and see a gap of
// 100000, far over the 15000 allowed, and checkFlag would stay at 1.
TEST_F(WholeFileVerify, APartlyVerifiedFileResumesAtTheNextOpen) {
    MarkForCheck(false);
    HZFILERecord* first = Open();
    EXPECT_TRUE(ReadAt(first, 0, 100000));
    EXPECT_TRUE(ZFileCloseFile(first));
    TsrArchive* archive = GetArchivePtr(m_archive->handle(), false);
    ASSERT_EQ(archive->resumeRecords.size(), 1u);
    EXPECT_EQ(archive->resumeRecords[0].verifiedPosition, 100000u);
    HZFILERecord* second = Open();
    EXPECT_TRUE(archive->resumeRecords.empty());
    EXPECT_TRUE(ReadAt(second, 100000, kSize - 100000));  // no gap: the record put the position back
    EXPECT_TRUE(ZFileCloseFile(second));
    EXPECT_TRUE(g_reports.empty());
    // The digest matched over both parts, so the hash state of the first handle was carried over
    // along with the position.
    EXPECT_EQ(Entry().checkFlag, 0);
}

}  // namespace
}  // namespace tessary_test

namespace tessary_test {
namespace {

TEST(WholeFileStore, AFileWrittenInPiecesGetsItsChecksumsInItsEntryAndTheArchive) {
    const std::vector<uint8_t> data = Pattern(5000, 8);
    TsrArchive archive;
    archive.attributesFlags = ATTRIBUTES_CRC32 | ATTRIBUTES_MD5;
    archive.blockEntries.resize(2);
    LayerChain chain({&GetMemoryFileLayer(),
                      System_Tessary::GetLayerTemplate(System_Tessary::IO_LAYER_WHOLE_FILE_VERIFY)});
    System_Tessary::IOFileObject file;
    file.archive = &archive;
    // The second of two entries is used so that a write to the wrong index would show up in entry
    // 0.
    file.blockIndex = 1;
    // The size must be known before the writes, since the sums are due when the last byte, here
    // number 5000, has been written.
    file.entry.fileSize = data.size();
    ASSERT_TRUE(RunLayerOperation(chain.Top(), &file, System_Tessary::IO_OPEN));
    // Two writes in order, 3000 bytes at 0 and 2000 bytes at 3000.
    for (const uint64_t at : {uint64_t{0}, uint64_t{3000}}) {
        file.position = at;
        const auto length = static_cast<uint32_t>(at == 0 ? 3000 : data.size() - 3000);
        ASSERT_TRUE(RunLayerOperation(chain.Top(), &file, System_Tessary::IO_WRITE, data.data() + at,
                                      static_cast<int64_t>(at), length));
    }
    uint8_t md5[16];
    Veltrane::Hash::MD5(md5, data.data(), data.size());
    // One pass over all the data, to compare with the sum the layer built up over two writes.
    const auto crc = static_cast<uint32_t>(crc32(0, data.data(), static_cast<uInt>(data.size())));
    // Checked before IO_CLOSE: the last write has to store the sums, both in the file object and
    // in the archive's table.
    EXPECT_EQ(file.entry.crc32, crc);
    EXPECT_EQ(0, std::memcmp(file.entry.md5, md5, 16));
    EXPECT_EQ(archive.blockEntries[1].crc32, crc);
    EXPECT_EQ(0, std::memcmp(archive.blockEntries[1].md5, md5, 16));
    EXPECT_EQ(archive.blockEntries[0].crc32, 0u);
    EXPECT_TRUE(RunLayerOperation(chain.Top(), &file, System_Tessary::IO_CLOSE));
    file.archive = nullptr;
}

}  // namespace
}  // namespace tessary_test
