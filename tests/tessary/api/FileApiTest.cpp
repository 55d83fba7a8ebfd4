// The file calls: open results, reads at the end, whole-file reads, creation on disk, removal, retries.
#include "tessary/api/FileApi.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "tessary/ExtensionPoints.h"
#include "tessary/TessaryTestSupport.h"
#include "tessary/api/Enumerator.h"

namespace tessary_test {
namespace {

// Drives the file calls against real archives in temporary folders and checks results, byte
// counts, last errors and the thread's error chain. Package builds two archives: one with a plain,
// an empty, a deleted and a compressed file, and one with a single plain file for the size check.
// Tests declare it before the OpenedArchive, so the archive closes before its folder is deleted.
// Several tests change loaded tables or process-wide hooks to reach failures, and those hooks must
// be put back for the tests that follow.
struct Package {
    testing_support::TempDir dir;
    std::string path;
    Package() {
        Build::ArchivePlan plan;
        plan.attributesFlags = ATTRIBUTES_MD5;
        plan.files = {File("a.txt", Bytes("alpha")), File("empty.txt", {}),
                      File("gone.txt", Bytes("x"), BLOCK_DELETED),
                      File("packed.bin", Pattern(20000), BLOCK_ZCOMP | BLOCK_SECTOR_CRC)};
        Build::BuildLayout layout;
        std::vector<uint8_t> bytes = Build::BuildArchive(plan, &layout);
        path = WriteArchive(dir, "p.tsr", bytes);
        // A copy whose plain entry claims a stored size other than its file size.
        Build::ArchivePlan odd = plan;
        odd.files = {File("odd.txt", Bytes("odd"))};
        std::vector<uint8_t> oddBytes = Build::BuildArchive(odd, &layout);
        oddPath = WriteArchive(dir, "odd.tsr", oddBytes);
    }
    std::string oddPath;
};

// Result 1 means the file came from the archive, 2 that it was opened on disk, 0 that the open
// failed.
TEST(ZFileOpenFileEx, Results) {
    Package p;
    OpenedArchive archive(p.path);
    ASSERT_TRUE(archive.ok());
    ASSERT_TRUE(Build::WriteFileBytes(p.dir / "disk.txt", Bytes("disk")));
    const std::string disk = p.dir / "disk.txt";
    uint8_t md5[16] = {};
    struct Case {
        std::string name;
        uint32_t flags;
        const uint8_t* md5;
        int32_t result;
        int32_t code;  // pushed with "ZFileOpenFileEx - <name>", -1 none
    };
    // A digest that doesn't match a.txt; the open then fails with code 2, the same as for a
    // missing name.
    uint8_t wrong[16] = {9};
    // The deleted file is reported just as a missing one. The empty name fails too, but pushes
    // nothing on the error chain, hence its -1 and the separate check below.
    const Case cases[] = {
        {"a.txt", 0, nullptr, 1, -1},   {disk, 9, nullptr, 2, -1}, {"missing.txt", 0, nullptr, 0, 2},
        {"gone.txt", 0, nullptr, 0, 2}, {"a.txt", 0, wrong, 0, 2}, {"a.txt", 0, md5, 1, -1},
        {"", 0, nullptr, 0, -1}};
    for (const Case& c : cases) {
        // Cleared in each round, or an entry left by the case before could satisfy ChainHas or
        // spoil the empty-chain check.
        Veltrane::File::ClearThreadErrorState();
        HZFILERecord* file = nullptr;
        EXPECT_EQ(ZFileOpenFileEx(archive.handle(), c.name.c_str(), c.md5, c.flags, &file, nullptr, -1),
                  c.result)
            << c.name;
        // A failed open must leave a null record, which is why the close at the end of the round
        // can run for failed cases as well.
        EXPECT_EQ(file != nullptr, c.result != 0);
        if (c.code >= 0) {
            EXPECT_TRUE(ChainHas("ZFileOpenFileEx - " + c.name, c.code)) << c.name;
        }
        if (c.name.empty()) {
            EXPECT_EQ(Veltrane::File::GetThreadErrorState()->chain, nullptr);
        }
        EXPECT_TRUE(ZFileCloseFile(file));
    }
}

TEST(ZFileOpenFileEx, UncompressedEntryWithOtherStoredSizeIsInvalid) {
    Package p;
    std::vector<uint8_t> bytes;
    {
        std::ifstream in(p.oddPath, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    OpenedArchive archive(p.oddPath);
    ScopedArchiveRef ref(archive.handle());
    // Loads the block table first, so that there is an entry to change.
    ASSERT_TRUE(InitializeTables(ref.Get()));
    // Alters the loaded entry, not the file on disk: 2 stored bytes against the 3 of "odd". For an
    // entry without compression the two sizes must agree, so the open is refused with 1006.
    ref->blockEntries[0].storedSize = 2;
    Veltrane::File::ClearThreadErrorState();
    HZFILERecord* file = nullptr;
    EXPECT_EQ(ZFileOpenFile(archive.handle(), "odd.txt", 0, &file), 0);
    EXPECT_TRUE(ChainHas("ZFileOpenFileEx - odd.txt", 1006));
}

TEST(ZFileReadFile, EndOfFileAndEmptyFiles) {
    Package p;
    OpenedArchive archive(p.path);
    // Both files go through the same checks at the end of the data: a.txt gets there by being read
    // out, empty.txt is there from the start.
    for (const char* name : {"a.txt", "empty.txt"}) {
        HZFILERecord* file = nullptr;
        ASSERT_EQ(ZFileOpenFile(archive.handle(), name, 0, &file), 1);
        char buffer[16];
        uint32_t done = 99;
        if (std::string(name) == "a.txt") {
            // Asking for 16 bytes of a 5-byte file succeeds with 5, and the last error tells that
            // the end was met. A caller must therefore go by the count, not by the return value
            // alone.
            ASSERT_TRUE(ZFileReadFile(file, buffer, 16, &done));
            EXPECT_EQ(done, 5u);
            EXPECT_EQ(ZFileGetLastError(), ZFILE_ERROR_END_OF_FILE);
        }
        // A read that starts at the end still returns true, now with a count of 0.
        EXPECT_TRUE(ZFileReadFile(file, buffer, 16, &done));
        EXPECT_EQ(done, 0u);
        EXPECT_EQ(ZFileGetLastError(), ZFILE_ERROR_END_OF_FILE);
        // Without a place for the count, the same read at the end answers false.
        EXPECT_FALSE(ZFileReadFile(file, buffer, 16, nullptr));
        // A position before the start is clamped to 0 instead of failing, and the record can be
        // read again afterwards.
        EXPECT_EQ(ZFileSetPosition(file, -5), 0u);
        EXPECT_TRUE(ZFileReadFile(file, buffer, 2, &done));
        EXPECT_TRUE(ZFileCloseFile(file));
    }
    EXPECT_TRUE(ZFileCloseFile(nullptr));
}

TEST(ZFileReadWholeFile, SizeAndZeroedExtraBytes) {
    Package p;
    OpenedArchive archive(p.path);
    void* buffer = nullptr;
    uint64_t size = 0;
    // Asks for 7 bytes beyond the file. They must be zero, and `size` doesn't include them: it
    // stays 20000.
    ASSERT_TRUE(ZFileReadWholeFile(archive.handle(), "packed.bin", &buffer, &size, 7, 0));
    // Takes over the buffer, so it lives until the end of the test although `buffer` itself is
    // overwritten by the failing call below.
    ZFileSharedBuffer owner = MakeSharedWholeFile(buffer);
    ASSERT_EQ(size, 20000u);
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + size), Pattern(20000));
    for (uint64_t i = 0; i < 7; ++i) EXPECT_EQ(bytes[size + i], 0);
    EXPECT_FALSE(ZFileReadWholeFile(archive.handle(), "missing", &buffer, &size, 0, 0));
    EXPECT_EQ(buffer, nullptr);
}

// Reads a file to its end in pieces of `piece` bytes, as a caller streaming it out would.
std::vector<uint8_t> ReadInPieces(HZFILERecord* file, uint32_t piece, bool* ok) {
    std::vector<uint8_t> out;
    std::vector<uint8_t> buffer(piece);
    *ok = true;
    // Bounds the loop, so that a read that never reports the end can't hang the test. The smallest
    // piece used here, 100 bytes, needs about 200 rounds for the largest file of 20000.
    for (int guard = 0; guard < 100000; ++guard) {
        uint32_t done = 0;
        if (!ZFileReadFile(file, buffer.data(), piece, &done)) {
            *ok = false;
            break;
        }
        // Only a count of 0 ends the loop; a short piece is kept and reading goes on.
        if (done == 0) break;
        out.insert(out.end(), buffer.begin(), buffer.begin() + done);
    }
    return out;
}

TEST(ZFileReadFile, SequentialPiecesGiveBackTheBytesPutInThroughEveryOpenPath) {
    testing_support::TempDir dir;
    Build::ArchivePlan plan;
    plan.sectorShift = 3;  // 4096-byte sectors
    // The sizes exercise the sector arithmetic: 300 bytes fit in one sector, 20000 take four full
    // ones and 3616 bytes, and 9000 as a single unit exceed two sectors yet form one block. Each
    // file has its own seed, so bytes served from the wrong file can't compare equal.
    const std::vector<Build::FilePlan> files = {
        File("small.txt", Pattern(300, 2)), File("plain.bin", Pattern(20000, 3)),
        File("sectors.bin", Pattern(20000, 4), BLOCK_ZCOMP | BLOCK_SECTOR_CRC),
        File("single.bin", Pattern(9000, 5), BLOCK_ZCOMP | BLOCK_SINGLE_UNIT),
        File("sealed.bin", Pattern(13000, 6), BLOCK_ZCOMP | 0x10000 | BLOCK_KEY_ADJUST)};
    plan.files = files;
    const std::string path = WriteArchive(dir, "r.tsr", Build::BuildArchive(plan));
    OpenedArchive archive(path);
    ASSERT_TRUE(archive.ok());
    std::vector<std::string> enumerated;
    {
        Enumerator* e = nullptr;
        ASSERT_TRUE(ZFileOpenArchiveEnumerator(archive.handle(), nullptr, ENUM_FILES | ENUM_RECURSIVE, &e));
        char name[260];
        while (e->Next(name, sizeof name) == ENUM_STEP_FILE) enumerated.emplace_back(name);
        EXPECT_TRUE(ZFileCloseEnumerator(e));
    }
    // Without this check, a walk that lost names would let the loops below pass over fewer files.
    ASSERT_EQ(enumerated.size(), files.size());
    struct Path {
        const char* label;
        ArchiveHandle handle;
        uint32_t flags;
    };
    // Handle 0 names no archive, so the open has to find the file among those open; `archive` must
    // stay open for that.
    const Path paths[] = {{"by archive handle", archive.handle(), 0},
                          {"across open archives", 0, 0},
                          {"with its own lock", archive.handle(), ZFILE_OPEN_OWN_LOCK}};
    for (const std::string& name : enumerated) {
        const auto spec_file =
            std::find_if(files.begin(), files.end(), [&](auto& f) { return f.name == name; });
        ASSERT_NE(spec_file, files.end()) << name;
        for (const Path& openPath : paths) {
            // Pieces of 4093 bytes drift against the 4096-byte sectors: the second runs from 4093
            // to 8186 and crosses a boundary. Pieces of 100 read many times within one sector, and
            // 65536 is more than any of the files, so one call has to deliver the whole file.
            for (uint32_t piece : {4093u, 100u, 65536u}) {
                HZFILERecord* file = nullptr;
                ASSERT_NE(ZFileOpenFile(openPath.handle, name.c_str(), openPath.flags, &file), 0)
                    << name << " " << openPath.label;
                bool ok = false;
                EXPECT_EQ(ReadInPieces(file, piece, &ok), spec_file->data)
                    << name << " " << openPath.label << " in pieces of " << piece;
                EXPECT_TRUE(ok);
                // Reaching the end must leave the position exactly at the file size, not rounded
                // up to a sector or a piece.
                EXPECT_EQ((*file)->position, spec_file->data.size()) << name << " " << openPath.label;
                // After a rewind the same record reads the same bytes again.
                EXPECT_EQ(ZFileSetPosition(file, 0), 0u);
                EXPECT_EQ(ReadInPieces(file, piece, &ok), spec_file->data) << name << " after a rewind";
                EXPECT_TRUE(ZFileCloseFile(file));
            }
        }
    }
}

// A stored file longer than one whole-file read piece: the container is made sparse around it.
TEST(ZFileReadWholeFile, MemberAboveTheOneGibibytePiece) {
    testing_support::TempDir dir;
    Build::ArchivePlan plan;
    plan.files = {File("huge.bin", Pattern(4096, 7))};
    Build::BuildLayout layout;
    const std::string path = WriteArchive(dir, "h.tsr", Build::BuildArchive(plan, &layout));
    // 1073741824 + 5000 = 1073746824 bytes, so a second piece of 5000 bytes is needed.
    const uint64_t size = (1ull << 30) + 5000;
    const uint64_t at = layout.fileOffsets[0];
    // Tail bytes past the first piece, put where the grown entry will find them.
    const std::vector<uint8_t> tail = Pattern(5000, 8);
    {
        std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
        // Seeks far past the end of the small container. The write leaves the tables on disk as
        // they are, and the gap before it reads as zeros. The stream closes with this block, so
        // the bytes are written out before the archive is opened.
        out.seekp(static_cast<std::streamoff>(at + (1ull << 30)));
        out.write(reinterpret_cast<const char*>(tail.data()), static_cast<std::streamsize>(tail.size()));
        ASSERT_TRUE(out.good());
    }
    OpenedArchive archive(path);
    ASSERT_TRUE(archive.ok());
    {
        ScopedArchiveRef ref(archive.handle());
        ASSERT_TRUE(InitializeTables(ref.Get()));
        // Both sizes grow together, because a plain entry whose sizes differ is refused when
        // opened.
        ref->blockEntries[0].fileSize = size;
        ref->blockEntries[0].storedSize = size;
    }
    void* buffer = nullptr;
    uint64_t got = 0;
    ASSERT_TRUE(ZFileReadWholeFile(archive.handle(), "huge.bin", &buffer, &got, 0, 0));
    ZFileSharedBuffer owner = MakeSharedWholeFile(buffer);
    ASSERT_EQ(got, size);
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    const std::vector<uint8_t> head = Pattern(4096, 7);
    // The first 4096 bytes are the real file and the last 5000 the planted tail. A second piece
    // put at a wrong offset would spoil the tail; the bytes between aren't compared.
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + head.size()), head);
    EXPECT_EQ(std::vector<uint8_t>(bytes + (1ull << 30), bytes + size), tail);
}

TEST(ZFileCreateFile, NamesFoldersAndReplacement) {
    testing_support::TempDir dir;
    // Line breaks in a name are refused, and so are paths that climb with "..", with either kind
    // of slash.
    for (const char* bad : {"a\rb", "a\nb", "..\\..\\escape.txt", "x/../../escape.txt"}) {
        HZFILERecord* file = nullptr;
        EXPECT_FALSE(ZFileCreateFile((dir / bad).c_str(), 0, 1, ZFILE_CREATE_ON_DISK, &file)) << bad;
    }
    // Neither "one" nor "two" exists yet; the call has to make the folders on the way.
    const std::string nested = dir / "one/two/three.txt";
    HZFILERecord* file = nullptr;
    ASSERT_TRUE(ZFileCreateFile(nested.c_str(), 0, 3, ZFILE_CREATE_ON_DISK, &file));
    ZFileShared owner = MakeSharedFile(file);
    EXPECT_TRUE(ZFileWriteFile(file, "abc", 3));
    // Closes the file, so that the size read from disk next includes the three bytes.
    owner.reset();
    EXPECT_EQ(std::filesystem::file_size(nested), 3u);
    HZFILERecord* again = nullptr;
    // An existing file is refused unless ZFILE_CREATE_REPLACE is given; with it, the file is cut
    // to 0 bytes, as checked below.
    EXPECT_FALSE(ZFileCreateFile(nested.c_str(), 0, 3, ZFILE_CREATE_ON_DISK, &again));
    ASSERT_TRUE(ZFileCreateFile(nested.c_str(), 0, 1, ZFILE_CREATE_ON_DISK | ZFILE_CREATE_REPLACE, &again));
    EXPECT_TRUE(ZFileCloseFile(again));
    EXPECT_EQ(std::filesystem::file_size(nested), 0u);
    // Into a folder archive: below its root.
    OpenedArchive folder(dir.path().string());
    // The backslash in the name becomes a folder on disk, made below the archive's root.
    ASSERT_TRUE(ZFileCreateFile("made\\here.txt", folder.handle(), 0, 0, &again));
    EXPECT_TRUE(ZFileCloseFile(again));
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "made" / "here.txt"));
    // An archive opened without write access: creation fails and leaves the tables as they were.
    Package p;
    OpenedArchive archive(p.path);
    Veltrane::File::ClearThreadErrorState();
    EXPECT_FALSE(ZFileCreateFile("new.txt", archive.handle(), 10, BLOCK_ZCOMP, &again));
    EXPECT_TRUE(ChainHas("ZFileCreateFile - ZFILE_ERROR_FILE_INVALID", 1006));
    EXPECT_FALSE(FileExistsInArchive(archive.handle(), "new.txt"));
}

TEST(ZFileCreateFile, HashInsertionGrowsOnce) {
    TsrArchive archive;
    // Four slots, none marked HASH_ENTRY_EMPTY, so an insertion finds no room and gives -1 as long
    // as the installed hooks don't enlarge the table.
    archive.hashEntries.assign(4, HashEntry{0, 0, 0, 0, 0, 1});
    EXPECT_EQ(InsertHashEntry(&archive, "x", 5), -1);
    // Static because the hook is a plain function pointer: its lambda can't capture, but it can
    // reach a static.
    static uint32_t grownTo = 0;
    // Kept to restore the process-wide hooks at the end. The changed copy replaces one entry and
    // keeps the others.
    const WritingHooks installed = GetWritingHooks();
    WritingHooks growing = installed;
    growing.resizeHashTable = [](TsrArchive* a, uint32_t count) {
        grownTo = count;
        // Keeps the four used entries and appends empty ones, which gives the second try a slot to
        // take.
        a->hashEntries.resize(count, HashEntry{0, 0, 0, 0, 0, HASH_ENTRY_EMPTY});
        return true;
    };
    InstallWritingHooks(growing);
    EXPECT_GE(InsertHashEntry(&archive, "x", 5), 0);
    // The table is asked to grow from 4 entries to 65536, not merely by one.
    EXPECT_EQ(grownTo, 0x10000u);
    InstallWritingHooks(installed);
}

TEST(ZFileRemoveFile, Results) {
    Package p;
    OpenedArchive archive(p.path);
    OpenedArchive folder(p.dir.path().string());
    ASSERT_TRUE(Build::WriteFileBytes(p.dir / "delete.me", Bytes("1")));
    EXPECT_EQ(ZFileRemoveFile(0, "a.txt"), 0);
    EXPECT_EQ(ZFileGetLastError(), ZFILE_ERROR_INVALID_PARAMETER);
    // The folder opened as an archive answers 2, and the file is gone from disk at once.
    EXPECT_EQ(ZFileRemoveFile(folder.handle(), "delete.me"), 2);
    EXPECT_FALSE(std::filesystem::exists(p.dir / "delete.me"));
    EXPECT_EQ(ZFileRemoveFile(archive.handle(), "missing"), 0);
    EXPECT_EQ(ZFileGetLastError(), ZFILE_ERROR_FILE_NOT_FOUND);
    // The file exists, but the archive was opened without write access. The last error sets this
    // apart from the missing name above, though both calls return 0.
    EXPECT_EQ(ZFileRemoveFile(archive.handle(), "a.txt"), 0);
    EXPECT_EQ(ZFileGetLastError(), ZFILE_ERROR_CANNOT_OPEN);
}

TEST(ZFileReadFile, RetriesOnlyWhileTheFileCanBeRepaired) {
    Package p;
    std::vector<uint8_t> bytes;
    {
        std::ifstream in(p.path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    OpenedArchive archive(p.path);
    HZFILERecord* file = nullptr;
    ASSERT_EQ(ZFileOpenFile(archive.handle(), "packed.bin", 0, &file), 1);
    // Damage the loaded sector table's first entry so that every read fails.
    (*file)->entry.storedSize = 3;
    // Static, like the counter below, so that the lambdas without captures can reach them.
    static std::vector<uint32_t> pauses;
    static int repairs = 0;
    pauses.clear();
    // Records each pause instead of sleeping, which spares the test the 2800 ms they add up to.
    SetReadRetrySleepForTesting([](uint32_t ms) { pauses.push_back(ms); });
    RepairHooks repair = GetRepairHooks();
    // Says yes five times and no on the sixth call, which ends the retries.
    repair.repairOpenFile = [](HZFILERecord*) { return ++repairs <= 5; };
    InstallRepairHooks(repair);
    char buffer[16];
    uint32_t done = 0;
    Veltrane::File::ClearThreadErrorState();
    EXPECT_FALSE(ZFileReadFile(file, buffer, 16, &done));
    // One pause for each yes: the waits climb to 1000 ms and stay there, and the final no adds
    // none.
    EXPECT_EQ(pauses, (std::vector<uint32_t>{100, 200, 500, 1000, 1000}));
    EXPECT_TRUE(ChainHas("ZFileReadFile - packed.bin - " + p.path, 0));
    // Without a repair hook, a failing read gives up at once, also with streaming enabled: no
    // pause is recorded.
    repair.repairOpenFile = nullptr;
    InstallRepairHooks(repair);
    pauses.clear();
    GetTessaryConfig().streamingEnabled = 1;
    EXPECT_FALSE(ZFileReadFile(file, buffer, 16, &done));
    EXPECT_TRUE(pauses.empty());
    // The configuration and the sleep function are shared by the whole process, so both are set
    // back for later tests.
    GetTessaryConfig().streamingEnabled = 0;
    SetReadRetrySleepForTesting(nullptr);
    EXPECT_TRUE(ZFileCloseFile(file));
}

}  // namespace
}  // namespace tessary_test
