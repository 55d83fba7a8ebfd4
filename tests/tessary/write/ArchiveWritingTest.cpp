// Writing archives: files added, replaced and removed through the file calls, written back and read again
// through the readers; the stored layout the writers produce; the data-area arithmetic.
#include "tessary/write/ArchiveWriting.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "foundation/hash/Md5.h"
#include "tessary/TessaryTestSupport.h"
#include "tessary/api/FileApi.h"
#include "tessary/archive/TableLookup.h"
#include "tessary/format/ByteOrder.h"
#include "tessary/patch/PatchBuilder.h"
#include "tessary/util/Diagnostics.h"
#include "tessary/write/WriteTestSupport.h"

namespace tessary_test {
namespace {

// Each data chunk, full or partial, has one 16-byte digest behind the data. For chunk 4096, a size
// of 4097 needs two digests, so the span is 4097 + 32 = 4129. Only one whole chunk lies before
// offset 4097, so digestsBefore is 16.
TEST(StoredSpan, Arithmetic) {
    struct Row {
        uint32_t chunk;
        uint64_t size;
        uint64_t span;
        uint64_t digestsBefore;  // GetMD5BlockTableOffset of `size` as an offset
    };
    // A chunk size of 0 turns digests off, so the span equals the size. An empty file also has no
    // digest, which keeps a span of 0 valid.
    const Row rows[] = {{0, 1000, 1000, 0},     {4096, 0, 0, 0},        {4096, 4096, 4112, 16},
                        {4096, 8192, 8224, 32}, {4096, 4097, 4129, 16}, {4096, 1, 17, 0}};
    for (const Row& r : rows) {
        EXPECT_EQ(GetStoredSpan(r.chunk, r.size), r.span) << r.chunk << " " << r.size;
        EXPECT_EQ(GetMD5BlockTableSize(r.chunk, r.size), r.span - r.size);
        EXPECT_EQ(GetMD5BlockTableOffset(r.chunk, r.size), r.digestsBefore);
        uint64_t data = 0, digests = 0;
        // SplitStoredSpan has to undo GetStoredSpan: a span of 4129 with chunk 4096 must come back
        // as 4097 data bytes and 32 digest bytes.
        EXPECT_TRUE(SplitStoredSpan(r.chunk, r.span, &data, &digests));
        EXPECT_EQ(data, r.size);
        EXPECT_EQ(digests, r.span - r.size);
    }
    // Spans no data size has: one to sixteen bytes past a whole chunk and its digest.
    for (const uint64_t span : {uint64_t{4113}, uint64_t{4128}, uint64_t{8}, uint64_t{16}}) {
        // Any data beyond whole chunks brings its own 16-byte digest, so at least 17 bytes are
        // added. After 4112 the next valid span is 4129, and after 0 it is 17, which rules out 8
        // and 16. The digest output may be null.
        uint64_t data = 0;
        EXPECT_FALSE(SplitStoredSpan(4096, span, &data, nullptr)) << span;
    }
}

// In each row the size is a power of two above the block count, and at least 4. The step up comes
// before the table would be full: 0x7FFF blocks would fit in 0x8000 slots with one left over, yet
// get 0x10000.
TEST(HashTableSize, FollowsTheBlockCount) {
    const std::pair<uint32_t, uint32_t> rows[] = {{0, 4},
                                                  {1, 4},
                                                  {3, 4},
                                                  {20000, 32768},
                                                  {0x7FFF, 0x10000},
                                                  {0x8000, 0x10000},
                                                  {40000, 0x10000},
                                                  {0x10000, 0x20000}};
    for (const auto& [blocks, size] : rows) EXPECT_EQ(HashTableSizeFor(blocks), size) << blocks;
}

// One row of the round trip: an archive shape, a method list, the block flags and how the file is written.
struct TripRow {
    const char* label;
    uint16_t version;
    uint32_t rawChunkSize;
    bool compressTables;
    std::vector<System_ZComp::MethodEntry> methods;
    uint32_t flags;
    size_t size;
    // Pieces that don't divide the sector size make the writer carry part of a sector from one
    // call to the next. With 4096-byte sectors, pieces of 4097 move the boundary by one byte per
    // call.
    size_t piece;  // bytes per write call
};

// Each row builds a fresh archive, adds one file through the file calls and closes the archive so
// that it is written back. It then reopens the result twice, to check the new file, the old file
// and the generated members.
TEST(RoundTrip, WrittenFilesReadBackThroughTheReaders) {
    const uint32_t z = BLOCK_ZCOMP;
    // The sizes pick the layout as much as the flags do. 20000 bytes leave a partial last sector,
    // 4096 * 3 leaves none, and 100 bytes stay below one sector, where the writer falls back to a
    // single unit.
    const TripRow rows[] = {
        {"plain", 1, 0, false, {}, 0, 10000, 3000},
        {"plain empty", 1, 0, false, {}, 0, 0, 1},
        {"zlib sectors", 1, 0, false, {{0x02, 0}}, z, 20000, 20000},
        {"zlib sectors crc small pieces", 1, 0, false, {{0x02, 0}}, z | BLOCK_SECTOR_CRC, 9000, 700},
        {"zlib exact sectors", 1, 0, false, {{0x02, 0}}, z, 4096 * 3, 4096},
        {"bzip2", 1, 0, false, {{0x10, 0}}, z, 15000, 5000},
        {"lzma", 1, 0, false, {{0x12, 0}}, z, 15000, 15000},
        {"sparse", 1, 0, false, {{0x20, 0}}, z, 15000, 1000},
        {"sparse zlib", 1, 0, false, {{0x22, 0}}, z, 15000, 15000},
        {"sparse bzip2", 1, 0, false, {{0x30, 0}}, z, 15000, 4097},
        {"best of zlib and lzma", 1, 0, false, {{0x02, 1}, {0x12, 0}}, z, 12000, 12000},
        {"single unit", 1, 0, false, {{0x02, 0}}, z | BLOCK_SINGLE_UNIT, 20000, 6000},
        {"small becomes single unit", 1, 0, false, {{0x02, 0}}, z, 100, 100},
        {"enciphered", 1, 0, false, {{0x02, 0}}, z | 0x10000, 20000, 20000},
        {"enciphered adjusted key", 1, 0, false, {{0x02, 0}}, z | 0x10000 | BLOCK_KEY_ADJUST, 9000, 9000},
        {"version 0", 0, 0, false, {{0x02, 0}}, z, 20000, 20000},
        {"version 3 compressed tables", 3, 0, true, {{0x02, 0}}, z, 20000, 20000},
        {"version 3 chunk digests plain", 3, 4096, false, {}, 0, 10000, 2500},
        {"version 3 chunk digests sectors", 3, 4096, false, {{0x02, 0}}, z, 20000, 3000},
    };
    for (const TripRow& row : rows) {
        SCOPED_TRACE(row.label);
        testing_support::TempDir dir;
        Build::ArchivePlan plan;
        plan.version = row.version;
        plan.rawChunkSize = row.rawChunkSize;
        plan.compressTables = row.compressTables;
        // old.txt shows whether existing content survives the write-back. The signature member is
        // there only so that its removal can be checked afterwards.
        plan.files = {File("old.txt", Pattern(5000, 3), BLOCK_ZCOMP), File("(signature)", Bytes("signed"))};
        const std::string path = WriteArchive(dir, "a.tsr", Build::BuildArchive(plan));
        const std::vector<uint8_t> data = Pattern(row.size, 11);
        {
            // The enclosing braces matter: the archive has to be closed before the checks below
            // look at the file on disk and open it again.
            OpenedArchive archive(path, ARCHIVE_WRITABLE);
            ASSERT_TRUE(archive.ok());
            {
                // The method list is set on the open archive before the file is added, so the
                // writer picks it up. The reference lives in its own block and is given up before
                // AddFile runs.
                ScopedArchiveRef ref(archive.handle());
                ref->methods = row.methods;
            }
            ASSERT_TRUE(AddFile(archive.handle(), "dir\\new.bin", data, row.flags, row.piece));
        }
        // A finished write-back leaves no backup file next to the archive.
        EXPECT_FALSE(std::filesystem::exists(path + ".writeCacheBackup"));
        // The same file is read once with default flags and once with ARCHIVE_HET_BET, so both
        // ways of opening it must lead to the same content.
        for (const uint32_t flags : {0u, static_cast<uint32_t>(ARCHIVE_HET_BET)}) {
            OpenedArchive archive(path, flags);
            ASSERT_TRUE(archive.ok());
            EXPECT_EQ(ReadMember(archive.handle(), "dir\\new.bin"), data);
            EXPECT_EQ(ReadMember(archive.handle(), "old.txt"), Pattern(5000, 3));
            // The listfile is rebuilt on write-back: names in sorted order, each ended by CR LF,
            // with the parenthesised members left out.
            EXPECT_EQ(ReadMember(archive.handle(), "(listfile)"), Bytes("dir\\new.bin\r\nold.txt\r\n"));
            EXPECT_TRUE(FileExistsInArchive(archive.handle(), "(attributes)"));
            // The old signature must not survive, because the archive's contents have changed
            // since it was put there.
            EXPECT_FALSE(FileExistsInArchive(archive.handle(), "(signature)"));
        }
        ExpectTablesWithinArchive(path);
    }
}

// Adds one file to a version 3 archive, then parses the raw bytes on disk and checks header
// fields, table positions and digests against them, before going through the reader at the end.
TEST(WriteBack, AVersion3HeaderNamesEveryTableItWrote) {
    testing_support::TempDir dir;
    Build::ArchivePlan plan;
    plan.version = 3;
    plan.hetBet = true;
    plan.rawChunkSize = 1024;
    plan.files = {File("a.txt", Pattern(3000, 1)), File("b.bin", Pattern(9000, 2), BLOCK_ZCOMP)};
    const std::string path = WriteArchive(dir, "a.tsr", Build::BuildArchive(plan));
    {
        OpenedArchive archive(path, ARCHIVE_WRITABLE);
        ASSERT_TRUE(AddFile(archive.handle(), "c.bin", Pattern(7000, 3), BLOCK_ZCOMP, 7000));
    }
    // Read only after the block above has closed the archive, since the tables and header checked
    // here are those of the write-back.
    const std::vector<uint8_t> bytes = ReadDisk(path);
    ArchiveHeader h{};
    ASSERT_TRUE(ParseArchiveHeader(bytes.data(), &h));
    uint8_t digest[16];
    // The header digest is computed again from the bytes on disk and compared with the 16 bytes
    // stored at TSR_HEADER_MD5_OFFSET. A header field changed after the digest was taken would
    // show up here.
    ComputeHeaderMD5(bytes.data(), digest);
    EXPECT_EQ(0, std::memcmp(digest, bytes.data() + TSR_HEADER_MD5_OFFSET, 16));
    // HET, BET, hash and block tables in that order at the end, each digest over its stored bytes.
    ASSERT_NE(h.hetTableOffset, 0u);
    // Both offsets are checked for zero first, because a HET offset of 0 would satisfy the order
    // check that follows without any table being there.
    ASSERT_NE(h.betTableOffset, 0u);
    EXPECT_LT(h.hetTableOffset, h.betTableOffset);
    EXPECT_LT(h.betTableOffset, h.HashTableOffset64());
    // The hash and block tables must touch, and the block table must end the archive. The HET and
    // BET checks above only ask for order, so bytes may lie between those tables.
    EXPECT_EQ(h.HashTableOffset64() + h.hashTableStoredSize, h.BlockTableOffset64());
    EXPECT_EQ(h.BlockTableOffset64() + h.blockTableStoredSize, h.archiveSize);
    // The archive starts at the beginning of the file, so its recorded size must equal the file
    // length, with nothing left behind the last table.
    EXPECT_EQ(h.archiveSize, bytes.size());
    const struct {
        uint64_t offset, size;
        const uint8_t* md5;
    } tables[] = {{h.hetTableOffset, h.hetTableStoredSize, h.hetTableMD5},
                  {h.betTableOffset, h.betTableStoredSize, h.betTableMD5},
                  {h.HashTableOffset64(), h.hashTableStoredSize, h.hashTableMD5},
                  {h.BlockTableOffset64(), h.blockTableStoredSize, h.blockTableMD5}};
    for (const auto& t : tables) {
        // This has to be fatal: a wrong offset or size would make the MD5 call below read past the
        // end of the buffer.
        ASSERT_LE(t.offset + t.size, bytes.size());
        Veltrane::Hash::MD5(digest, bytes.data() + t.offset, t.size);
        EXPECT_EQ(0, std::memcmp(digest, t.md5, 16)) << t.offset;
    }
    // Opening with ARCHIVE_HET_BET asks the reader to use the tables just checked, for the added
    // file as well as for one that was there before.
    OpenedArchive archive(path, ARCHIVE_HET_BET);
    ASSERT_TRUE(archive.ok());
    EXPECT_EQ(ReadMember(archive.handle(), "c.bin"), Pattern(7000, 3));
    EXPECT_EQ(ReadMember(archive.handle(), "b.bin"), Pattern(9000, 2));
}

// Three sessions on one file: the first removes, replaces and adds, the second starts from what
// the first wrote and changes it again, and the third only reads.
TEST(RoundTrip, ReplaceRemoveAndAddAcrossSessions) {
    testing_support::TempDir dir;
    Build::ArchivePlan plan;
    plan.files = {File("keep.txt", Bytes("keep")), File("swap.txt", Pattern(9000, 1), BLOCK_ZCOMP),
                  File("drop.txt", Pattern(3000, 2))};
    const std::string path = WriteArchive(dir, "a.tsr", Build::BuildArchive(plan));
    {
        OpenedArchive archive(path, ARCHIVE_WRITABLE);
        ASSERT_TRUE(archive.ok());
        // The removal is visible at once through the same handle, before anything is written back.
        EXPECT_EQ(ZFileRemoveFile(archive.handle(), "drop.txt"), 1);
        EXPECT_FALSE(FileExistsInArchive(archive.handle(), "drop.txt"));
        // The replacement is larger than the file it replaces, 12000 bytes against 9000, and
        // arrives in writes of 5000, 5000 and 2000 bytes.
        ASSERT_TRUE(AddFile(archive.handle(), "swap.txt", Pattern(12000, 5), BLOCK_ZCOMP, 5000,
                            ZFILE_CREATE_REPLACE));
        // Without the replace flag an existing name is refused.
        HZFILERecord* file = nullptr;
        EXPECT_FALSE(ZFileCreateFile("keep.txt", archive.handle(), 3, 0, &file));
        // The refused create just before must not disturb the session: another file can still be
        // added, and keep.txt is read back unchanged at the end.
        ASSERT_TRUE(AddFile(archive.handle(), "added.txt", Bytes("added"), 0, 5));
    }
    {
        OpenedArchive archive(path, ARCHIVE_WRITABLE);
        ASSERT_TRUE(archive.ok());
        EXPECT_EQ(ReadMember(archive.handle(), "swap.txt"), Pattern(12000, 5));
        EXPECT_FALSE(FileExistsInArchive(archive.handle(), "drop.txt"));
        // swap.txt is listed once although it was replaced, and drop.txt is gone.
        EXPECT_EQ(ReadMember(archive.handle(), "(listfile)"), Bytes("added.txt\r\nkeep.txt\r\nswap.txt\r\n"));
        // Removes a file that an earlier session wrote, so this entry comes from the tables on
        // disk and not from the state of the session that added it.
        EXPECT_EQ(ZFileRemoveFile(archive.handle(), "added.txt"), 1);
        ASSERT_TRUE(AddFile(archive.handle(), "second.bin", Pattern(40000, 9), BLOCK_ZCOMP, 40000));
    }
    OpenedArchive archive(path);
    ASSERT_TRUE(archive.ok());
    EXPECT_EQ(ReadMember(archive.handle(), "keep.txt"), Bytes("keep"));
    EXPECT_EQ(ReadMember(archive.handle(), "swap.txt"), Pattern(12000, 5));
    EXPECT_EQ(ReadMember(archive.handle(), "second.bin"), Pattern(40000, 9));
    EXPECT_FALSE(FileExistsInArchive(archive.handle(), "added.txt"));
    ExpectTablesWithinArchive(path);
}

TEST(RoundTrip, WholeFileDigestsOfWrittenFilesReachTheAttributes) {
    testing_support::TempDir dir;
    Build::ArchivePlan plan;
    plan.attributesFlags = ATTRIBUTES_CRC32 | ATTRIBUTES_MD5;
    plan.files = {File("old.txt", Bytes("old"))};
    const std::string path = WriteArchive(dir, "a.tsr", Build::BuildArchive(plan));
    const std::vector<uint8_t> data = Pattern(30000, 4);
    {
        OpenedArchive archive(path, ARCHIVE_WRITABLE);
        ASSERT_TRUE(archive.ok());
        // The data arrives in five writes, four of 7000 bytes and one of 2000, so the whole-file
        // digest has to be carried across calls.
        ASSERT_TRUE(AddFile(archive.handle(), "new.bin", data, BLOCK_ZCOMP, 7000));
    }
    OpenedArchive archive(path, ARCHIVE_KEEP_MD5);
    ASSERT_TRUE(archive.ok());
    TsrArchive* owner = nullptr;
    FileBlockEntry entry{};
    ArchiveHandle found = 0;
    // FindFileEntry also hands out a reference on the owning archive, which must be released. The
    // entry is a local copy and stays usable after that.
    ASSERT_TRUE(FindFileEntry(archive.handle(), "new.bin", nullptr, 0, &found, &owner, &entry));
    (void)ReleaseArchive(owner);
    uint8_t md5[16];
    Veltrane::Hash::MD5(md5, data.data(), data.size());
    // The digest covers the file's plain content, not the compressed bytes stored for it. Of the
    // CRC only its presence is checked.
    EXPECT_EQ(0, std::memcmp(entry.md5, md5, 16));
    EXPECT_NE(entry.crc32, 0u);
}

// The base archive holds v0 and the second archive holds only a delta from v0 to v1. Reading the
// name through the second archive must give the patched content, not the stored delta.
TEST(RoundTrip, ADeltaWrittenIntoAnArchiveIsReadPatched) {
    testing_support::TempDir dir;
    const char* name = "data\\game.bin";
    const std::vector<uint8_t> v0 = Pattern(40000, 1), v1 = Pattern(40000, 2);
    Build::ArchivePlan base;
    base.attributesFlags = ATTRIBUTES_MD5;
    base.files = {File(name, v0)};
    Build::ArchivePlan patches;
    patches.files = {File("readme.txt", Bytes("patches"))};
    const std::string basePath = WriteArchive(dir, "base.tsr", Build::BuildArchive(base));
    const std::string deltaPath = WriteArchive(dir, "delta.tsr", Build::BuildArchive(patches));
    const std::vector<uint8_t> patch = ChunkedDiffPatch(v0, v1);
    {
        OpenedArchive archive(deltaPath, ARCHIVE_WRITABLE);
        // The flag 0x100000 marks the stored bytes as a patch. The writer takes them as they are,
        // in pieces of 1000 bytes.
        ASSERT_TRUE(AddFile(archive.handle(), name, patch, 0x100000, 1000));
    }
    // Both archives must be open at the same time, because v1 can only be formed from the base's
    // v0 together with the delta.
    OpenedArchive older(basePath, 0, 100);
    OpenedArchive newer(deltaPath, 0, 200);
    ASSERT_TRUE(older.ok());
    ASSERT_TRUE(newer.ok());
    EXPECT_EQ(ReadMember(newer.handle(), name), v1);
    // An ordinary file in the same archive is returned as stored, so patching applies to the
    // marked entry alone.
    EXPECT_EQ(ReadMember(newer.handle(), "readme.txt"), Bytes("patches"));
    ExpectTablesWithinArchive(deltaPath);
}

}  // namespace
}  // namespace tessary_test
