// Archive handles, the header search and checks, the close lifecycle and the search order.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tessary/TessaryTestSupport.h"
#include "tessary/archive/ArchiveTables.h"
#include "tessary/format/ByteOrder.h"

namespace tessary_test {
namespace {

// Builds two small files, one at the root and one below "dir". Tests change the returned plan
// before building it, for instance to move the archive or add a file.
Build::ArchivePlan SmallPlan(uint16_t version = 1) {
    Build::ArchivePlan plan;
    plan.version = version;
    plan.files = {File("a.txt", Bytes("alpha")), File("dir\\b.txt", Bytes("bravo"))};
    return plan;
}

bool HasFile(ArchiveHandle handle, const char* name) {
    return FileExistsInArchive(handle, name);
}

TEST(ArchiveHandle, BitLayoutAndPriorityLimit) {
    // The second argument fills the low byte, the first fills bits 8-39 and the priority fills
    // bits 48-63. So 0x00AB, 0x12345678 and 7 can be read straight off the result, and bits 40-47
    // stay zero because the top bit of 0x12345678 is clear.
    EXPECT_EQ(MakeArchiveHandle(0x12345678, 7, 0x00AB), 0x00AB001234567807ull);
    // Bit 39 of the serial is copied into bits 40-47.
    EXPECT_EQ(MakeArchiveHandle(0x80000001u, 1, 2), 0x0002FF8000000101ull);
    // The priority has 16 bits, so 0xFFFF is the largest that fits. 0x10000 gives handle 0 instead
    // of spilling over.
    EXPECT_EQ(MakeArchiveHandle(1, 1, 0x10000), 0u);
    Veltrane::File::ClearThreadErrorState();
    EXPECT_EQ(GetArchivePtr(0, true), nullptr);
    // Looking up handle 0 returns null without adding an error, unlike a handle whose archive was
    // destroyed, which reports ZFILE_ERROR_INVALID_HANDLE.
    EXPECT_EQ(Veltrane::File::GetThreadErrorState()->chain, nullptr);
}

TEST(OpenArchive, PriorityAboveLimitIsRefusedBeforeASlotIsTaken) {
    testing_support::TempDir dir;
    const std::string path = WriteArchive(dir, "a.tsr", Build::BuildArchive(SmallPlan()));
    // Starts at 1 so that the check below can tell that a refused open resets the output to 0.
    ArchiveHandle handle = 1;
    Veltrane::File::ClearThreadErrorState();
    EXPECT_FALSE(ZFileOpenArchive(&handle, path.c_str(), 0x10000, 0));
    EXPECT_EQ(handle, 0u);
    EXPECT_TRUE(ChainHas("INVALID_PARAMETER", 87));
}

TEST(OpenArchive, HeaderSearch) {
    testing_support::TempDir dir;
    struct Case {
        const char* label;
        std::vector<uint8_t> bytes;
        uint32_t flags;
        bool opens;
        const char* expectFile;  // a file only the opened archive has
    };
    Build::ArchivePlan at3584 = SmallPlan();
    // 3584 is 7 * 512, so nothing at offset 0 identifies the archive. It opens only when the
    // search may move on from the start, which ARCHIVE_HEADER_AT_START forbids.
    at3584.baseOffset = 3584;
    Build::ArchivePlan userData = SmallPlan(3);
    userData.baseOffset = 0x200;
    userData.userDataHeader = true;
    std::vector<uint8_t> two = Build::BuildArchive(SmallPlan());
    Build::ArchivePlan second = SmallPlan(3);
    // Only the second archive has this file, so finding it proves that ARCHIVE_LAST_HEADER went
    // past the first valid header to the later one.
    second.files.push_back(File("second.txt", Bytes("2")));
    const std::vector<uint8_t> secondBytes = Build::BuildArchive(second);
    two.insert(two.end(), secondBytes.begin(), secondBytes.end());
    std::vector<uint8_t> badMd5 = Build::BuildArchive(SmallPlan(3));
    // Flips one bit without redoing the digest. Byte 0x30 lies in the 64-bit size at 0x2C, inside
    // the part of the header covered by the digest stored at 0xC0, so the two no longer agree.
    badMd5[0x30] ^= 1;
    std::vector<Case> cases = {
        {"archive at 3584, scanned", Build::BuildArchive(at3584), 0, true, "a.txt"},
        {"archive at 3584, header at start only", Build::BuildArchive(at3584), ARCHIVE_HEADER_AT_START, false,
         ""},
        {"two archives, first", two, 0, true, "a.txt"},
        {"two archives, last header", two, ARCHIVE_LAST_HEADER, true, "second.txt"},
        {"user data header", Build::BuildArchive(userData), 0, true, "a.txt"},
        {"shorter than 44 bytes", std::vector<uint8_t>(40, 0), 0, false, ""},
        {"damaged version 3 header digest", badMd5, 0, false, ""},
    };
    for (const Case& c : cases) {
        const std::string path = WriteArchive(dir, "search.tsr", c.bytes);
        // The error chain belongs to the thread and would carry over, so without this an earlier
        // row's error could satisfy the check for a later one.
        Veltrane::File::ClearThreadErrorState();
        OpenedArchive archive(path, c.flags);
        EXPECT_EQ(archive.ok(), c.opens) << c.label;
        if (c.opens) {
            EXPECT_TRUE(HasFile(archive.handle(), c.expectFile)) << c.label;
        } else {
            // Whatever the reason for the refusal, a search that finds no usable header ends in
            // this same general error.
            EXPECT_TRUE(ChainHas("OpenArchive - ZFILE_ERROR_NOT_ARCHIVE - " + path, 108)) << c.label;
        }
    }
    // The damaged digest is opened once more to check that the chain also holds the specific hash
    // message, beside the general one checked in the loop.
    const std::string path = WriteArchive(dir, "md5.tsr", badMd5);
    Veltrane::File::ClearThreadErrorState();
    OpenedArchive archive(path);
    EXPECT_TRUE(
        ChainHas("System_ZFile::s_OpenArchive - Failed to validate archive header hash - " + path, 108));
}

TEST(OpenArchive, DamagedSearchInputsEnd) {
    testing_support::TempDir dir;
    // A user-data header naming itself, and a header claiming size 0 with "last header": both must end.
    std::vector<uint8_t> selfLoop(4096, 0);
    WriteU32(selfLoop.data(), TSR_USER_DATA_MAGIC);
    // The offset at +8 says where the real header is. Zero points back to this same user-data
    // header, so following it blindly would never finish.
    WriteU32(selfLoop.data() + 8, 0);
    std::vector<uint8_t> zeroSize = Build::BuildArchive(SmallPlan(1));
    WriteU32(zeroSize.data() + 8, 0);
    // A user-data hop to an odd place near the window end must not read past the window.
    std::vector<uint8_t> odd(8192, 0);
    WriteU32(odd.data(), TSR_USER_DATA_MAGIC);
    // 4090 + 6 = 4096, so a header read there straddles the 4096 boundary, while the file itself
    // runs on to 8192 bytes.
    WriteU32(odd.data() + 8, 4090);
    for (const auto& [bytes, flags] : std::vector<std::pair<std::vector<uint8_t>, uint32_t>>{
             {selfLoop, 0}, {zeroSize, ARCHIVE_LAST_HEADER}, {odd, 0}}) {
        const std::string path = WriteArchive(dir, "loop.tsr", bytes);
        ArchiveHandle handle = 0;
        // Either result is accepted, since the point is that the call returns at all. An archive
        // that did open is closed so that it does not keep a slot.
        const bool opened = ZFileOpenArchive(&handle, path.c_str(), 0, flags);
        if (opened) {
            EXPECT_TRUE(ZFileCloseArchive(handle));
        }
    }
}

TEST(OpenArchive, HeaderChecksRejectBadOffsets) {
    testing_support::TempDir dir;
    const std::vector<uint8_t> good = Build::BuildArchive(SmallPlan(1));
    // The hash table offset is at 0x10, the block table offset at 0x14 and the hash entry count at
    // 0x18. The rows derive their bad values from these, so they stay wrong by a known amount if
    // the builder's layout changes.
    const uint32_t hash = ReadU32(good.data() + 0x10);
    const uint32_t block = ReadU32(good.data() + 0x14);
    struct Row {
        const char* label;
        size_t at;
        uint64_t value;
        int width;
    };
    // Each row damages one field of a good version 1 header. A hash entry takes 16 bytes, so with
    // the table at H and N entries it ends at H + 16 * N; the third row puts the block table 16
    // bytes beyond that end, and the second puts it 16 bytes before H.
    const Row rows[] = {
        {"hash offset 0", 0x10, 0, 4},
        {"block before hash", 0x14, hash - 16, 4},
        {"block beyond hash table", 0x14, hash + 16ull * ReadU32(good.data() + 0x18) + 16, 4},
        {"extended offset before block", 0x20, block - 1, 8},
        {"extended offset beyond the block table", 0x20, 0x7FFFFFFF00ull, 8},
        {"hash offset beyond container", 0x10, 0x7FFFFFFF, 4},
    };
    for (const Row& row : rows) {
        std::vector<uint8_t> bytes = good;
        if (row.width == 4) WriteU32(bytes.data() + row.at, static_cast<uint32_t>(row.value));
        if (row.width == 8) WriteU64(bytes.data() + row.at, row.value);
        // Only the header at offset 0 may be used, so the search cannot step past the damaged one
        // and the result depends on its checks alone.
        OpenedArchive archive(WriteArchive(dir, "checks.tsr", bytes), ARCHIVE_HEADER_AT_START);
        EXPECT_FALSE(archive.ok()) << row.label;
    }
    std::vector<uint8_t> v3 = Build::BuildArchive(SmallPlan(3));
    // The stored archive size becomes one byte more than the file holds. The digest is recomputed
    // afterwards, because otherwise the open would already fail on the hash and the size check
    // would not be tested.
    WriteU64(v3.data() + 0x2C, v3.size() + 1);
    ComputeHeaderMD5(v3.data(), v3.data() + 0xC0);
    OpenedArchive tooLarge(WriteArchive(dir, "large.tsr", v3), ARCHIVE_HEADER_AT_START);
    EXPECT_FALSE(tooLarge.ok());
}

TEST(OpenArchive, MissingPathsAndFolders) {
    testing_support::TempDir dir;
    ArchiveHandle handle = 0;
    Veltrane::File::ClearThreadErrorState();
    const std::string missing = dir / "missing.tsr";
    EXPECT_FALSE(ZFileOpenArchive(&handle, missing.c_str(), 0, 0));
    EXPECT_TRUE(ChainHas("ZFileOpenArchive - ZFILE_ERROR_FILE_NOT_FOUND - " + missing, 2));
    // A folder can be opened as an archive too, and it has a name and is closed like any other.
    ASSERT_TRUE(ZFileOpenArchive(&handle, dir.path().c_str(), 0, 0));
    char name[260];
    EXPECT_TRUE(GetArchiveName(handle, name));
    EXPECT_TRUE(ZFileCloseArchive(handle));
}

TEST(CloseArchive, StaleAndDestroyedHandles) {
    testing_support::TempDir dir;
    const std::string path = WriteArchive(dir, "a.tsr", Build::BuildArchive(SmallPlan()));
    ArchiveHandle handle = 0;
    ASSERT_TRUE(ZFileOpenArchive(&handle, path.c_str(), 0, 0));
    // This extra reference keeps the archive object alive after the close, which produces the
    // state the next checks need: closed, but not yet destroyed.
    TsrArchive* held = GetArchivePtr(handle, true);
    ASSERT_NE(held, nullptr);
    EXPECT_TRUE(ZFileCloseArchive(handle));
    Veltrane::File::ClearThreadErrorState();
    EXPECT_FALSE(ZFileCloseArchive(handle));
    // The object still exists, so the error can name its path. After the last release, further
    // down, the same call can only report an invalid handle.
    EXPECT_TRUE(ChainHas("ZFileCloseArchive - Stale Archive Handle - " + path, 6));
    // Closed but referenced: lookups skip it unless asked to include closed archives.
    EXPECT_EQ(GetFileBlockEntry(handle, "a.txt", nullptr, 0, nullptr, nullptr, nullptr, nullptr, -1),
              LOOKUP_NOT_FOUND);
    EXPECT_EQ(GetFileBlockEntry(handle, "a.txt", nullptr, ZFILE_OPEN_INCLUDE_CLOSED, nullptr, nullptr,
                                nullptr, nullptr, -1),
              LOOKUP_IN_ARCHIVE);
    // Drops the last reference, which destroys the archive. The handle then no longer resolves,
    // and a further close fails in GetArchivePtr instead of being reported as stale.
    EXPECT_TRUE(ReleaseArchive(held));
    Veltrane::File::ClearThreadErrorState();
    EXPECT_FALSE(ZFileCloseArchive(handle));
    EXPECT_TRUE(ChainHas("GetArchivePtr - ZFILE_ERROR_INVALID_HANDLE", 6));
}

TEST(ArchiveHandles, SearchOrderAndSlotExhaustion) {
    testing_support::TempDir dir;
    const std::string path = WriteArchive(dir, "a.tsr", Build::BuildArchive(SmallPlan()));
    ArchiveHandle first = 0, second = 0, high = 0;
    // One file is opened three times. Each open gets a handle of its own, so the order below
    // depends only on priority and on when each was opened.
    ASSERT_TRUE(ZFileOpenArchive(&first, path.c_str(), 5, 0));
    ASSERT_TRUE(ZFileOpenArchive(&second, path.c_str(), 5, 0));
    ASSERT_TRUE(ZFileOpenArchive(&high, path.c_str(), 9, 0));
    EXPECT_NE(first, second);
    ArchiveHandle sorted[256];
    const uint32_t count = GetSortedArchiveHandles(sorted);
    std::vector<ArchiveHandle> ours;
    // Keeps only this test's handles, as the sorted list covers every open archive.
    for (uint32_t i = 0; i < count; ++i) {
        if (sorted[i] == first || sorted[i] == second || sorted[i] == high) ours.push_back(sorted[i]);
    }
    // Higher priority comes first, and among equals the archive opened last wins: 9, then the
    // second 5, then the first 5.
    EXPECT_EQ(ours, (std::vector<ArchiveHandle>{high, second, first}));
    ArchiveHandle found = 0;
    // Handle 0 searches all open archives in sorted order, so the one with priority 9 answers
    // although all three contain the file.
    EXPECT_EQ(GetFileBlockEntry(0, "a.txt", nullptr, 0, &found, nullptr, nullptr, nullptr, -1),
              LOOKUP_IN_ARCHIVE);
    EXPECT_EQ(found, high);
    // With this flag the given archive is only the starting point and is itself skipped, so the
    // next one in the order answers.
    EXPECT_EQ(GetFileBlockEntry(high, "a.txt", nullptr, ZFILE_OPEN_AFTER_ARCHIVE, &found, nullptr, nullptr,
                                nullptr, -1),
              LOOKUP_IN_ARCHIVE);
    EXPECT_EQ(found, second);
    for (const ArchiveHandle h : {first, second, high}) EXPECT_TRUE(ZFileCloseArchive(h));

    // Tries for 300 opens, more than the 256 slots, so the loop has to end on a refused open, and
    // the error checked below comes from that last attempt.
    std::vector<ArchiveHandle> open;
    ArchiveHandle handle = 0;
    while (open.size() < 300 && ZFileOpenArchive(&handle, path.c_str(), 0, 0)) open.push_back(handle);
    EXPECT_LE(open.size(), 256u);
    EXPECT_TRUE(ChainHas("ZFileOpenArchive - Out of Archive Handles - " + path, 2201));
    for (const ArchiveHandle h : open) EXPECT_TRUE(ZFileCloseArchive(h));
    // Closing must give the slots back, so an open that failed a moment ago has to work again.
    ASSERT_TRUE(ZFileOpenArchive(&handle, path.c_str(), 0, 0));
    EXPECT_TRUE(ZFileCloseArchive(handle));
}

TEST(ArchiveHandles, ThreadsOpenLookUpAndClose) {
    testing_support::TempDir dir;
    const std::string path = WriteArchive(dir, "a.tsr", Build::BuildArchive(SmallPlan()));
    ArchiveHandle shared = 0;
    ASSERT_TRUE(ZFileOpenArchive(&shared, path.c_str(), 0, 0));
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Each thread opens and closes its own handle while all of them look up through the shared
        // one. At most 4 + 1 of this test's archives are open at once, far below the slot limit,
        // so a failed open cannot be blamed on a full table.
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                ArchiveHandle own = 0;
                if (!ZFileOpenArchive(&own, path.c_str(), 0, 0)) ++failures;
                if (!FileExistsInArchive(shared, "dir\\b.txt")) ++failures;
                // Takes and drops a reference while other threads do the same; an unbalanced count
                // would destroy the shared archive early or leave it alive after its close.
                if (TsrArchive* a = GetArchivePtr(shared, true)) (void)ReleaseArchive(a);
                if (!ZFileCloseArchive(own)) ++failures;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_TRUE(ZFileCloseArchive(shared));
}

TEST(OpenArchive, ViewsLookUpBelowTheirRoot) {
    testing_support::TempDir dir;
    const std::string path = WriteArchive(dir, "a.tsr", Build::BuildArchive(SmallPlan()));
    OpenedArchive archive(path);
    ArchiveHandle view = 0;
    // Names in the view are resolved below "dir", so "b.txt" finds dir\b.txt, while a.txt at the
    // archive root is out of reach.
    ASSERT_TRUE(ZFileOpenArchiveView(archive.handle(), "dir", 0, &view));
    EXPECT_TRUE(FileExistsInArchive(view, "b.txt"));
    EXPECT_FALSE(FileExistsInArchive(view, "a.txt"));
    ArchiveHandle nested = 0;
    // The 0x10000 limit applies to views as well as to archives.
    EXPECT_FALSE(ZFileOpenArchiveView(view, "", 0x10000, &nested));
    EXPECT_TRUE(ZFileCloseArchive(view));
}

}  // namespace
}  // namespace tessary_test
