// The file writers: the stored layout of sectored files, sequential writes, short files, in-place rewrites
// and writers of one archive on several threads.
#include "tessary/write/FileWriters.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <thread>

#include "tessary/TessaryTestSupport.h"
#include "tessary/api/FileApi.h"
#include "tessary/codec/ZComp.h"
#include "tessary/format/ByteOrder.h"
#include "tessary/write/ArchiveWriting.h"
#include "tessary/write/WriteTestSupport.h"

namespace tessary_test {
namespace {

constexpr uint32_t kSector = 4096;  // the builder's default sector size

// Gives the tests one short plain file and one compressed file of several sectors. The in-place
// test rewrites both, so it depends on their sizes: 3 and 20000 bytes.
std::string BaseArchive(const testing_support::TempDir& dir) {
    Build::ArchivePlan plan;
    plan.files = {File("old.txt", Bytes("old")), File("packed.bin", Pattern(20000, 8), BLOCK_ZCOMP)};
    return WriteArchive(dir, "a.tsr", Build::BuildArchive(plan));
}

// Returns a copy of the entry and releases the archive reference that came with the lookup. If the
// name is missing, the failure is recorded, the test goes on, and the entry returned is the zeroed
// one.
FileBlockEntry EntryOf(ArchiveHandle handle, const char* name) {
    TsrArchive* owner = nullptr;
    FileBlockEntry entry{};
    ArchiveHandle found = 0;
    EXPECT_TRUE(FindFileEntry(handle, name, nullptr, 0, &found, &owner, &entry)) << name;
    if (owner != nullptr) (void)ReleaseArchive(owner);
    return entry;
}

// Reads from disk, so the archive must have been written back first. The stored offset serves
// directly as a file offset because these archives start at byte 0. A range past the end of the
// file gives an empty vector, which callers must expect.
std::vector<uint8_t> StoredBytes(const std::string& path, const FileBlockEntry& e) {
    const std::vector<uint8_t> disk = ReadDisk(path);
    if (e.storedOffset + e.storedSize > disk.size()) return {};
    return std::vector<uint8_t>(disk.begin() + static_cast<std::ptrdiff_t>(e.storedOffset),
                                disk.begin() + static_cast<std::ptrdiff_t>(e.storedOffset + e.storedSize));
}

// Takes the stored bytes apart by hand. The file is 3 * 4096 - 100 = 12188 bytes, so there are two
// full sectors and a last one of 3996 bytes.
TEST(SectorWriter, ThreeSectorsInOneCall) {
    testing_support::TempDir dir;
    const std::string path = BaseArchive(dir);
    const std::vector<uint8_t> data = Pattern(3 * kSector - 100, 2);
    {
        OpenedArchive archive(path, ARCHIVE_WRITABLE);
        ASSERT_TRUE(AddFile(archive.handle(), "three.bin", data, BLOCK_ZCOMP, data.size()));
    }
    OpenedArchive archive(path);
    const FileBlockEntry e = EntryOf(archive.handle(), "three.bin");
    EXPECT_EQ(e.flags & (BLOCK_EXISTS | BLOCK_SINGLE_UNIT), BLOCK_EXISTS);
    const std::vector<uint8_t> stored = StoredBytes(path, e);
    // Five 4-byte offsets take 20 bytes, and they must be present before the loop below reads
    // them.
    ASSERT_GE(stored.size(), 20u);
    uint32_t table[5];
    for (int i = 0; i < 5; ++i) table[i] = ReadU32(stored.data() + 4 * i);
    // Offsets count from the start of the stored file, so the first sector begins right after the
    // table, at 20. Entries 0 to 2 start the sectors, entry 3 starts the checksum block and entry
    // 4 is its end. The checksum block is there although the caller passed only BLOCK_ZCOMP.
    EXPECT_EQ(table[0], 20u);
    EXPECT_EQ(table[4], e.storedSize);
    // Each sector inflates to its bytes; the checksums are the Adler-32 of the stored sectors.
    uint32_t expected[3];
    for (uint32_t s = 0; s < 3; ++s) {
        // Ascending offsets also keep the unsigned lengths computed below from wrapping around.
        ASSERT_LT(table[s], table[s + 1]);
        // For s = 2 the rest is 12188 - 8192 = 3996, which is less than a sector and so becomes
        // the length.
        const uint32_t length = std::min<uint32_t>(kSector, static_cast<uint32_t>(data.size()) - s * kSector);
        std::vector<uint8_t> out(length);
        // Goes in as the room in the output buffer. Decompress takes it by pointer, so it is set
        // again for each sector.
        uint32_t size = length;
        ASSERT_TRUE(
            System_ZComp::Decompress(out.data(), &size, stored.data() + table[s], table[s + 1] - table[s]));
        EXPECT_EQ(0, std::memcmp(out.data(), data.data() + s * kSector, length));
        // The sum starts from 0, not from the usual Adler-32 start value of 1, and runs over the
        // sector as stored. Starting from 1 or summing the plain data would give other values.
        expected[s] = static_cast<uint32_t>(adler32(0, stored.data() + table[s], table[s + 1] - table[s]));
    }
    ASSERT_GT(table[4], table[3]);
    // Three sectors with a 4-byte checksum each give 12 bytes once unpacked.
    std::vector<uint8_t> sums(12);
    uint32_t size = 12;
    const uint32_t packedLength = table[4] - table[3];
    // Sparse-coded (method byte 0x20) unless coding gained nothing, when the plain 12 bytes are stored.
    if (packedLength != 12) {
        EXPECT_EQ(stored[table[3]], 0x20);
    }
    // The same call serves both forms: for a block of 12 stored bytes the input is as long as the
    // output and must come back as it is.
    ASSERT_TRUE(System_ZComp::Decompress(sums.data(), &size, stored.data() + table[3], packedLength));
    for (uint32_t s = 0; s < 3; ++s) EXPECT_EQ(ReadU32(sums.data() + 4 * s), expected[s]);
    EXPECT_EQ(ReadMember(archive.handle(), "three.bin"), data);
}

// Covers files that end up smaller than a sector or smaller than declared. The layout is settled
// by the bytes really written, not by the size given at creation.
TEST(SectorWriter, SmallAndShortFiles) {
    testing_support::TempDir dir;
    const std::string path = BaseArchive(dir);
    const std::vector<uint8_t> small = Pattern(100, 1);
    {
        OpenedArchive archive(path, ARCHIVE_WRITABLE);
        // Asks for sector checksums, but a file of 100 bytes becomes a single unit without a
        // sector table, so the flag is dropped, as checked below.
        ASSERT_TRUE(AddFile(archive.handle(), "small.bin", small, BLOCK_ZCOMP | BLOCK_SECTOR_CRC, 100));
        // Declared three sectors, closed after one and a half: the file is what was written.
        HZFILERecord* file = nullptr;
        ASSERT_TRUE(ZFileCreateFile("short.bin", archive.handle(), 3 * kSector, BLOCK_ZCOMP, &file));
        // 6000 bytes fill one sector of 4096 and leave 1904 in a second, so closing has to finish
        // a partial sector and do without the third.
        ASSERT_TRUE(ZFileWriteFile(file, Pattern(6000, 3).data(), 6000));
        EXPECT_TRUE(ZFileCloseFile(file));
        // Declared two sectors, closed after 100 bytes that never left the buffer: a single unit.
        ASSERT_TRUE(ZFileCreateFile("shorter.bin", archive.handle(), 2 * kSector, BLOCK_ZCOMP, &file));
        ASSERT_TRUE(ZFileWriteFile(file, small.data(), 100));
        EXPECT_TRUE(ZFileCloseFile(file));
        // Nothing written: an empty file that owns no bytes.
        ASSERT_TRUE(ZFileCreateFile("nothing.bin", archive.handle(), 5000, BLOCK_ZCOMP, &file));
        EXPECT_TRUE(ZFileCloseFile(file));
    }
    OpenedArchive archive(path);
    const FileBlockEntry e = EntryOf(archive.handle(), "small.bin");
    // The single unit flag is set by the writer itself: the caller never passed it.
    EXPECT_NE(e.flags & BLOCK_SINGLE_UNIT, 0u);
    EXPECT_EQ(e.flags & BLOCK_SECTOR_CRC, 0u);
    // No table: the stored bytes are the compressed unit itself.
    std::vector<uint8_t> out(100);
    uint32_t size = 100;
    const std::vector<uint8_t> stored = StoredBytes(path, e);
    ASSERT_TRUE(
        System_ZComp::Decompress(out.data(), &size, stored.data(), static_cast<uint32_t>(stored.size())));
    EXPECT_EQ(out, small);
    EXPECT_EQ(ReadMember(archive.handle(), "small.bin"), small);
    EXPECT_EQ(ReadMember(archive.handle(), "short.bin"), Pattern(6000, 3));
    // The entry must record the 6000 bytes written, not the 12288 declared.
    EXPECT_EQ(EntryOf(archive.handle(), "short.bin").fileSize, 6000u);
    EXPECT_NE(EntryOf(archive.handle(), "shorter.bin").flags & BLOCK_SINGLE_UNIT, 0u);
    EXPECT_EQ(ReadMember(archive.handle(), "shorter.bin"), small);
    const FileBlockEntry nothing = EntryOf(archive.handle(), "nothing.bin");
    // An offset of 0 shows that no space was taken, although 5000 bytes were declared.
    EXPECT_EQ(nothing.storedOffset, 0u);
    EXPECT_EQ(nothing.fileSize, 0u);
    EXPECT_EQ(ReadMember(archive.handle(), "nothing.bin"), std::vector<uint8_t>{});
}

// Writes must continue where the last one ended and stay within the declared size. A refused write
// must leave the file usable, so each pass still completes the file and reads it back.
TEST(Writers, WritesAreSequentialAndWithinTheDeclaredSize) {
    testing_support::TempDir dir;
    const std::string path = BaseArchive(dir);
    for (const uint32_t flags : {0u, static_cast<uint32_t>(BLOCK_ZCOMP)}) {
        SCOPED_TRACE(flags);
        OpenedArchive archive(path, ARCHIVE_WRITABLE);
        const std::vector<uint8_t> data = Pattern(10000, 4);
        HZFILERecord* file = nullptr;
        // The replace flag is needed because the second pass creates the same name again, after
        // the first pass has left its file in the archive.
        ASSERT_TRUE(
            ZFileCreateFile("seq.bin", archive.handle(), data.size(), flags | ZFILE_CREATE_REPLACE, &file));
        ASSERT_TRUE(ZFileWriteFile(file, data.data(), 1000));
        (void)ZFileSetPosition(file, 2000);
        // Writing at 2000 would leave bytes 1000 to 1999 undefined, so it is refused. The position
        // is then set back to 1000, where the last good write ended.
        EXPECT_FALSE(ZFileWriteFile(file, data.data() + 2000, 1000));
        (void)ZFileSetPosition(file, 1000);
        // The sector table was sized at the first write: the file cannot grow now.
        EXPECT_FALSE(file->SetSize(20000) && flags != 0);
        // The growth check above lets a plain file accept 20000, so the size is set back to 10000
        // for both kinds. Otherwise the write past the end further down might succeed.
        ASSERT_TRUE(file->SetSize(10000));
        // 1000 + 9000 reaches the declared 10000 exactly, so even one more byte has to fail.
        ASSERT_TRUE(ZFileWriteFile(file, data.data() + 1000, 9000));
        EXPECT_FALSE(ZFileWriteFile(file, data.data(), 1));
        EXPECT_TRUE(ZFileCloseFile(file));
        // Read through the handle that is still writable: a closed file is readable before the
        // archive is written back.
        EXPECT_EQ(ReadMember(archive.handle(), "seq.bin"), data);
    }
    // Before the first byte the declared size may still grow.
    {
        OpenedArchive archive(path, ARCHIVE_WRITABLE);
        HZFILERecord* file = nullptr;
        ASSERT_TRUE(ZFileCreateFile("grown.bin", archive.handle(), 100, BLOCK_ZCOMP, &file));
        // The declared 100 bytes would have made this a single unit. Growing to three sectors
        // before the first write must also change the layout chosen.
        ASSERT_TRUE(file->SetSize(3 * kSector));
        ASSERT_TRUE(ZFileWriteFile(file, Pattern(3 * kSector, 6).data(), 3 * kSector));
        EXPECT_TRUE(ZFileCloseFile(file));
    }
    OpenedArchive archive(path);
    // This is the content of the second, compressed pass, which replaced the plain file of the
    // first.
    EXPECT_EQ(ReadMember(archive.handle(), "seq.bin"), Pattern(10000, 4));
    EXPECT_EQ(ReadMember(archive.handle(), "grown.bin"), Pattern(3 * kSector, 6));
}

// The file declares 5000 bytes and writes 1000. Closing must give the other 4000 back, which shows
// in where the next file is placed.
TEST(PlainWriter, AShortFileGivesItsRestBack) {
    testing_support::TempDir dir;
    const std::string path = BaseArchive(dir);
    {
        OpenedArchive archive(path, ARCHIVE_WRITABLE);
        HZFILERecord* file = nullptr;
        ASSERT_TRUE(ZFileCreateFile("short.txt", archive.handle(), 5000, 0, &file));
        ASSERT_TRUE(ZFileWriteFile(file, Pattern(1000, 1).data(), 1000));
        EXPECT_TRUE(ZFileCloseFile(file));
        // Must come after the close, since the unused space is only given back then.
        ASSERT_TRUE(AddFile(archive.handle(), "next.txt", Bytes("next"), 0, 4));
    }
    OpenedArchive archive(path);
    const FileBlockEntry first = EntryOf(archive.handle(), "short.txt");
    EXPECT_EQ(first.fileSize, 1000u);
    // Plain data is stored byte for byte, so both sizes shrink to the 1000 bytes written.
    EXPECT_EQ(first.storedSize, 1000u);
    // Without the return of the rest, next.txt would start 5000 bytes after short.txt instead of
    // 1000.
    EXPECT_EQ(EntryOf(archive.handle(), "next.txt").storedOffset, first.storedOffset + 1000);
    EXPECT_EQ(ReadMember(archive.handle(), "short.txt"), Pattern(1000, 1));
    EXPECT_EQ(ReadMember(archive.handle(), "next.txt"), Bytes("next"));
}

// Opens an existing file for writing over its own stored bytes. The result is a code to compare
// with ZFILE_OPENED_FROM_ARCHIVE, not a plain true or false.
int32_t OpenInPlace(ArchiveHandle handle, const char* name, HZFILERecord** file) {
    return ZFileOpenFileEx(handle, name, nullptr, ZFILE_OPEN_IN_PLACE, file, nullptr, -1);
}

// An in-place rewrite may use only the space the file already has. The first session tries two
// rewrites that don't fit, and the second confirms that nothing changed and then makes two that do
// fit.
TEST(InPlaceWriters, RewriteWithinTheOldBytesOrFailLeavingThem) {
    testing_support::TempDir dir;
    const std::string path = BaseArchive(dir);
    std::vector<uint8_t> noise(20000);
    uint32_t x = 7;
    // A linear congruential generator with a fixed seed, so each run gets the same bytes. The top
    // 8 bits are used because the low bits of such a generator repeat quickly.
    for (uint8_t& b : noise) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 24);
    const std::vector<uint8_t> zeros(20000, 0);
    // Declared outside the sessions because it is compared after the last rewrite has been written
    // back.
    FileBlockEntry before{};
    {
        OpenedArchive archive(path, ARCHIVE_WRITABLE);
        before = EntryOf(archive.handle(), "packed.bin");
        HZFILERecord* file = nullptr;
        ASSERT_EQ(OpenInPlace(archive.handle(), "packed.bin", &file), ZFILE_OPENED_FROM_ARCHIVE);
        // Noise does not compress: it would pass the old stored size.
        EXPECT_FALSE(ZFileWriteFile(file, noise.data(), static_cast<uint32_t>(noise.size())));
        // Closing still succeeds after the refused write, and the old content is intact.
        EXPECT_TRUE(ZFileCloseFile(file));
        EXPECT_EQ(ReadMember(archive.handle(), "packed.bin"), Pattern(20000, 8));
        ASSERT_EQ(OpenInPlace(archive.handle(), "old.txt", &file), ZFILE_OPENED_FROM_ARCHIVE);
        // Six bytes can't replace the three of "old".
        EXPECT_FALSE(ZFileWriteFile(file, "longer", 6));
        EXPECT_TRUE(ZFileCloseFile(file));
    }
    {
        OpenedArchive archive(path, ARCHIVE_WRITABLE);
        // The first session has been closed by now, so this also shows that the refused write left
        // the old data whole on disk.
        EXPECT_EQ(ReadMember(archive.handle(), "packed.bin"), Pattern(20000, 8));
        HZFILERecord* file = nullptr;
        ASSERT_EQ(OpenInPlace(archive.handle(), "packed.bin", &file), ZFILE_OPENED_FROM_ARCHIVE);
        // Zeros compress to far less than the old data, so the same 20000 bytes now fit in the old
        // space.
        EXPECT_TRUE(ZFileWriteFile(file, zeros.data(), static_cast<uint32_t>(zeros.size())));
        EXPECT_TRUE(ZFileCloseFile(file));
        ASSERT_EQ(OpenInPlace(archive.handle(), "old.txt", &file), ZFILE_OPENED_FROM_ARCHIVE);
        // A shorter rewrite is allowed and shortens the file: reading gives "OL" and no leftover
        // third byte.
        EXPECT_TRUE(ZFileWriteFile(file, "OL", 2));
        EXPECT_TRUE(ZFileCloseFile(file));
    }
    OpenedArchive archive(path);
    EXPECT_EQ(ReadMember(archive.handle(), "packed.bin"), zeros);
    // An unchanged offset proves that the data was rewritten where it was and not moved to new
    // space.
    EXPECT_EQ(EntryOf(archive.handle(), "packed.bin").storedOffset, before.storedOffset);
    EXPECT_EQ(ReadMember(archive.handle(), "old.txt"), Bytes("OL"));
}

// Two files of one archive are written at the same time, one per thread. Both must succeed, their
// stored ranges must not overlap, and each must read back as its own data.
TEST(SectorWriter, WritersOnTwoThreadsTakeSeparateRanges) {
    testing_support::TempDir dir;
    const std::string path = BaseArchive(dir);
    const size_t size = 50 * kSector + 123;
    {
        OpenedArchive archive(path, ARCHIVE_WRITABLE);
        HZFILERecord* files[2] = {};
        for (int i = 0; i < 2; ++i) {
            const std::string name = "t" + std::to_string(i) + ".bin";
            // Both files are created here, before a thread starts, so the threads only write and
            // close.
            ASSERT_TRUE(ZFileCreateFile(name.c_str(), archive.handle(), size, BLOCK_ZCOMP, &files[i]));
        }
        std::vector<std::thread> threads;
        // Each thread sets its own element, and the values are read only after both threads have
        // been joined, so no lock is needed.
        bool ok[2] = {false, false};
        for (int i = 0; i < 2; ++i) {
            // The index is captured by value because the loop changes it while the thread runs.
            // The other captures are references, which hold because the threads are joined within
            // this block.
            threads.emplace_back([&, i] {
                const std::vector<uint8_t> data = Pattern(size, static_cast<uint32_t>(20 + i));
                bool good = true;
                // Pieces of 3000 bytes don't line up with 4096-byte sectors, so sectors are put
                // together from several writes. The last piece is 204923 - 68 * 3000 = 923 bytes.
                for (size_t at = 0; good && at < size; at += 3000)
                    good = ZFileWriteFile(files[i], data.data() + at,
                                          static_cast<uint32_t>(std::min<size_t>(3000, size - at)));
                // The close stands first so that it runs even when a write has failed. With the
                // operands swapped, a failed writer would stay open.
                ok[i] = ZFileCloseFile(files[i]) && good;
            });
        }
        // Has to happen before the block ends, since the threads use the archive and local
        // variables of this block.
        for (std::thread& t : threads) t.join();
        EXPECT_TRUE(ok[0]);
        EXPECT_TRUE(ok[1]);
    }
    OpenedArchive archive(path);
    const FileBlockEntry a = EntryOf(archive.handle(), "t0.bin");
    const FileBlockEntry b = EntryOf(archive.handle(), "t1.bin");
    // Either file may come first on disk, as that depends on how the threads run, so both orders
    // are accepted.
    EXPECT_TRUE(a.storedOffset + a.storedSize <= b.storedOffset ||
                b.storedOffset + b.storedSize <= a.storedOffset);
    EXPECT_EQ(ReadMember(archive.handle(), "t0.bin"), Pattern(size, 20));
    EXPECT_EQ(ReadMember(archive.handle(), "t1.bin"), Pattern(size, 21));
}

// While one file is partly written, a second writer on the same thread must fail at once. If it
// waited, the thread could never go back to finish the first file, and both would hang.
TEST(SectorWriter, ASecondWriterOnTheSameThreadIsRefusedNotStuck) {
    testing_support::TempDir dir;
    const std::string path = BaseArchive(dir);
    const std::vector<uint8_t> a = Pattern(4 * kSector, 1), b = Pattern(4 * kSector, 2);
    {
        OpenedArchive archive(path, ARCHIVE_WRITABLE);
        HZFILERecord *first = nullptr, *second = nullptr;
        ASSERT_TRUE(ZFileCreateFile("a.bin", archive.handle(), a.size(), BLOCK_ZCOMP, &first));
        // Creating the second file is allowed while the first is open: the conflict only arises
        // when its data is written.
        ASSERT_TRUE(ZFileCreateFile("b.bin", archive.handle(), b.size(), BLOCK_ZCOMP, &second));
        ASSERT_TRUE(ZFileWriteFile(first, a.data(), 2 * kSector));
        EXPECT_FALSE(ZFileWriteFile(second, b.data(), 2 * kSector));
        // The refusal must not affect the first writer, which goes on at its third sector.
        ASSERT_TRUE(ZFileWriteFile(first, a.data() + 2 * kSector, 2 * kSector));
        // The close is what lets the second writer in: all of the first file's bytes had been
        // written before it.
        EXPECT_TRUE(ZFileCloseFile(first));
        // Once the first is finished the second goes ahead.
        ASSERT_TRUE(ZFileWriteFile(second, b.data(), static_cast<uint32_t>(b.size())));
        // The refused write did not move the second file's position, so the full write above began
        // at byte 0 and filled the declared size.
        EXPECT_TRUE(ZFileCloseFile(second));
    }
    OpenedArchive archive(path);
    EXPECT_EQ(ReadMember(archive.handle(), "a.bin"), a);
    EXPECT_EQ(ReadMember(archive.handle(), "b.bin"), b);
}

}  // namespace
}  // namespace tessary_test
