// Table loading and checks, hash and HET lookups, the listfile, and lookups across archives and disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "tessary/TessaryTestSupport.h"
#include "tessary/api/FileApi.h"
#include "tessary/archive/ArchiveTables.h"
#include "tessary/format/ByteOrder.h"
#include "tessary/format/Crypt.h"
#include "tessary/util/Diagnostics.h"

namespace tessary_test {
namespace {

// Loads archive tables in their various forms and looks names up in them, in healthy, damaged and
// hand-edited states. Most tests build an archive on disk, open it, and take a scoped reference to
// inspect or change the tables in memory. Tables are loaded either at the open, when the flag asks
// for it, or by the first lookup, and a damaged table fails at that point. Messages that go to the
// diagnostic output and not to the error chain are caught by Printed, whose list this lock guards.
std::mutex g_printLock;
std::vector<std::string> g_printed;

// Catches diagnostic lines from its construction to its end. The lines go to one shared list that
// each new instance clears, so use one at a time and create it before the call whose output
// matters.
class Printed {
public:
    Printed() {
        std::lock_guard<std::mutex> guard(g_printLock);
        g_printed.clear();
        SetDiagnosticHookForTesting([](const char* text) {
            std::lock_guard<std::mutex> inner(g_printLock);
            g_printed.emplace_back(text);
        });
    }
    ~Printed() { SetDiagnosticHookForTesting(nullptr); }
    bool Has(const std::string& text) const {
        std::lock_guard<std::mutex> guard(g_printLock);
        for (const std::string& line : g_printed) {
            // The whole line must match, so an expected text has to include its closing newline.
            if (line == text) return true;
        }
        return false;
    }
};

TEST(FindHashEntry, LocalesDeletedEntriesAndFullTables) {
    Build::ArchivePlan plan;
    plan.hashTableCount = 16;
    Build::FilePlan german = File("both.txt", Bytes("de"));
    german.locale = 1031;
    Build::FilePlan onlyGerman = File("german.txt", Bytes("de only"));
    onlyGerman.locale = 1031;
    // The order is deliberate: the German entry is placed first and takes the home slot, so the
    // neutral one of the same name lies further along the walk.
    plan.files = {german, File("both.txt", Bytes("neutral")), onlyGerman};
    ArchiveOnDisk f(plan);
    OpenedArchive archive(f.path);
    ASSERT_TRUE(archive.ok());
    ScopedArchiveRef ref(archive.handle());
    const int64_t both = FindHashEntry(ref.Get(), "both.txt", true);
    ASSERT_GE(both, 0);
    // The neutral entry wins although the walk meets the German one first. The name that exists
    // only in German is not found at all, whatever the last argument is.
    EXPECT_EQ(ref->hashEntries[static_cast<size_t>(both)].locale, 0);
    EXPECT_EQ(FindHashEntry(ref.Get(), "german.txt", false), -1);
    EXPECT_EQ(FindHashEntry(ref.Get(), "german.txt", true), -1);
    // A deleted entry in front of the real one does not stop the walk.
    const uint32_t home = HashString("both.txt", HASH_TABLE_OFFSET) & 15;
    ASSERT_EQ(ref->hashEntries[home].locale, 1031);
    // Changes the loaded table only, not the archive on disk. A deleted slot has to be stepped
    // over, since entries placed after it would be lost if it ended the walk.
    ref->hashEntries[home].blockIndex = HASH_ENTRY_DELETED;
    EXPECT_EQ(FindHashEntry(ref.Get(), "both.txt", true), both);
    EXPECT_EQ(FindHashEntry(ref.Get(), "missing.txt", true), -1);
}

TEST(FindHashEntry, FullTableEndsAndEmptyHomeSlot) {
    Build::ArchivePlan plan;
    // Four files fill four slots, and leaving out the listfile keeps it from needing a fifth. No
    // empty slot is left to end a search, so the search for an absent name must stop by itself
    // after one round.
    plan.hashTableCount = 4;
    plan.writeListfile = false;
    plan.files = {File("1", Bytes("1")), File("2", Bytes("2")), File("3", Bytes("3")), File("4", Bytes("4"))};
    ArchiveOnDisk f(plan);
    OpenedArchive archive(f.path);
    ScopedArchiveRef ref(archive.handle());
    for (const char* name : {"1", "2", "3", "4"}) EXPECT_GE(FindHashEntry(ref.Get(), name, true), 0);
    EXPECT_EQ(FindHashEntry(ref.Get(), "absent", true), -1);
}

TEST(InitializeTables, CompressedTablesAndDamagedBlockIndexes) {
    Build::ArchivePlan plan;
    plan.compressTables = true;
    plan.hashTableCount = 64;
    plan.files = {File("a.txt", Bytes("alpha"))};
    ArchiveOnDisk f(plan);
    {
        OpenedArchive archive(f.path, ARCHIVE_LOAD_TABLES);
        ASSERT_TRUE(archive.ok());
        ScopedArchiveRef ref(archive.handle());
        EXPECT_TRUE(ref->tablesCompressed);
        EXPECT_TRUE(FileExistsInArchive(archive.handle(), "a.txt"));
    }
    // A stored hash entry naming a block that does not exist fails the table.
    Build::ArchivePlan plain;
    // Four entries of 16 bytes make the 64-byte table that is deciphered below.
    plain.hashTableCount = 4;
    plain.writeListfile = false;
    plain.files = {File("a.txt", Bytes("alpha"))};
    Build::BuildLayout layout;
    std::vector<uint8_t> bytes = Build::BuildArchive(plain, &layout);
    // The archive has a single block, so 7 is out of range; the deleted mark is refused as well
    // when it comes from a stored table, though a table in memory may hold it.
    for (const uint32_t bad : {HASH_ENTRY_DELETED, 7u}) {
        std::vector<uint8_t> damaged = bytes;
        std::vector<uint8_t> table(
            damaged.begin() + static_cast<std::ptrdiff_t>(layout.hashTableOffset),
            damaged.begin() + static_cast<std::ptrdiff_t>(layout.hashTableOffset + 64));
        // The table is enciphered in the archive, so it is deciphered, patched and enciphered
        // again with the same key. Patching the stored bytes directly would give an arbitrary
        // index.
        DecryptBlock(table.data(), 64, GetHashTableKey());
        const uint32_t home = HashString("a.txt", HASH_TABLE_OFFSET) & 3;
        // The only file sits in its home slot, and the block index is the last 4 of the entry's 16
        // bytes.
        WriteU32(table.data() + home * 16 + 12, bad);
        EncryptBlock(table.data(), 64, GetHashTableKey());
        std::copy(table.begin(), table.end(),
                  damaged.begin() + static_cast<std::ptrdiff_t>(layout.hashTableOffset));
        testing_support::TempDir dir;
        const std::string path = WriteArchive(dir, "bad.tsr", damaged);
        Printed printed;
        {
            // Without the load flag the open does not touch the tables, so the damage comes out at
            // the first lookup.
            OpenedArchive lazy(path);
            ASSERT_TRUE(lazy.ok());
            EXPECT_FALSE(FileExistsInArchive(lazy.handle(), "a.txt"));
            ScopedArchiveRef ref(lazy.handle());
            // After the failed load a table of one empty entry is left, so later lookups end at
            // once with nothing found.
            EXPECT_EQ(ref->hashEntries.size(), 1u);
            EXPECT_EQ(ref->hashEntries[0].blockIndex, HASH_ENTRY_EMPTY);
        }
        EXPECT_TRUE(printed.Has("Unable to read archive hash table: \"" + path + "\"\n"));
        Veltrane::File::ClearThreadErrorState();
        // The same damage fails the open itself when the tables are loaded there.
        OpenedArchive eager(path, ARCHIVE_LOAD_TABLES);
        EXPECT_FALSE(eager.ok());
        EXPECT_TRUE(ChainHas("OpenArchive - INIT TABLE ERROR - " + path, 2200));
    }
}

TEST(InitializeTables, TableDigestMismatchFailsTheLoad) {
    Build::ArchivePlan plan;
    plan.version = 3;
    plan.rawChunkSize = 4096;
    plan.files = {File("a.txt", Bytes("alpha"))};
    Build::BuildLayout layout;
    std::vector<uint8_t> bytes = Build::BuildArchive(plan, &layout);
    testing_support::TempDir dir;
    {
        // The unchanged bytes are opened first, so the failure below can come only from the
        // flipped bit.
        OpenedArchive archive(WriteArchive(dir, "good.tsr", bytes), ARCHIVE_LOAD_TABLES);
        EXPECT_TRUE(archive.ok());
    }
    // The flip hits the block table itself. A version 3 archive carries digests of its tables, and
    // the mismatch refuses the load.
    bytes[layout.blockTableOffset + 3] ^= 0x40;
    OpenedArchive archive(WriteArchive(dir, "bad.tsr", bytes), ARCHIVE_LOAD_TABLES);
    EXPECT_FALSE(archive.ok());
}

TEST(HetBet, LookupsMatchClassicLookups) {
    Build::ArchivePlan plan;
    plan.version = 1;
    for (int i = 0; i < 40; ++i)
        plan.files.push_back(File("dir\\file" + std::to_string(i) + ".bin",
                                  Pattern(100 + static_cast<size_t>(i), static_cast<uint32_t>(i))));
    ArchiveOnDisk classic(plan);
    // The same files are written a second time, now with HET and BET tables stored in the archive.
    plan.version = 3;
    plan.hetBet = true;
    plan.compressTables = true;
    ArchiveOnDisk stored(plan);
    OpenedArchive plain(classic.path);
    // This is the classic archive again, so its HET and BET tables have to be built from the
    // classic ones at load time.
    OpenedArchive built(classic.path, ARCHIVE_HET_BET);
    OpenedArchive fromDisk(stored.path, ARCHIVE_HET_BET);
    ASSERT_TRUE(plain.ok() && built.ok() && fromDisk.ok());
    // This lookup loads the tables; the checks below would otherwise look at an archive that has
    // none yet.
    ASSERT_TRUE(FileExistsInArchive(built.handle(), "dir\\file0.bin"));
    ScopedArchiveRef b(built.handle());
    ScopedArchiveRef d(fromDisk.handle());
    ASSERT_NE(b->het, nullptr);
    // Once the new tables are built, the classic hash entries are dropped.
    EXPECT_TRUE(b->hashEntries.empty());
    for (int i = 0; i < 40; ++i) {
        const std::string name = "dir\\file" + std::to_string(i) + ".bin";
        FileBlockEntry entries[3];
        ArchiveHandle handles[3] = {plain.handle(), built.handle(), fromDisk.handle()};
        for (int k = 0; k < 3; ++k) {
            int64_t index = -1;
            ASSERT_EQ(GetFileBlockEntry(handles[k], name.c_str(), nullptr, 0, nullptr, nullptr, &index,
                                        nullptr, -1),
                      LOOKUP_IN_ARCHIVE)
                << name << " " << k;
            ScopedArchiveRef ref(handles[k]);
            entries[k] = GetBlockEntry(ref.Get(), static_cast<uint32_t>(index));
        }
        // Offsets are compared only between the two handles on the same archive. The third one is
        // laid out differently, so just its sizes and flags must agree.
        EXPECT_EQ(entries[0].storedOffset, entries[1].storedOffset);
        EXPECT_EQ(entries[0].fileSize, entries[2].fileSize);
        EXPECT_EQ(entries[0].flags, entries[2].flags);
    }
    // The width is in bits: two of them can tell up to four sets of flags apart.
    EXPECT_EQ(d->bet->widths[BET_FLAG_INDEX], 2u);
}

TEST(HetBet, WithoutAListfileTheClassicTablesStay) {
    Build::ArchivePlan plan;
    plan.writeListfile = false;
    plan.files = {File("a.txt", Bytes("alpha"))};
    ArchiveOnDisk f(plan);
    OpenedArchive archive(f.path, ARCHIVE_HET_BET);
    // The lookup loads the tables. It succeeds through the classic ones, because without a list of
    // names the HET table is not built, even though it was asked for.
    EXPECT_TRUE(FileExistsInArchive(archive.handle(), "a.txt"));
    ScopedArchiveRef ref(archive.handle());
    EXPECT_EQ(ref->het, nullptr);
}

TEST(Listfile, LineEndsAndUnknownOrMissingNames) {
    struct Case {
        std::string text;
        std::vector<std::string> names;
    };
    // A line ends at CR LF, at LF or at a lone CR. Empty lines are kept as empty names, and a last
    // line without an end still counts, but the end of the text does not add another name: "\n"
    // gives one empty name and an empty text gives none.
    const Case cases[] = {
        {"a\r\nb\nc\rd", {"a", "b", "c", "d"}}, {"a\r\n\r\nb\r\n", {"a", "", "b"}}, {"\n", {""}}, {"", {}}};
    for (const Case& c : cases) {
        TsrArchive archive;
        LoadListfileNames(&archive, c.text.data(), c.text.size());
        std::vector<std::string> names(archive.listfileNames.begin(), archive.listfileNames.end());
        EXPECT_EQ(names, c.names) << c.text;
    }
    Build::ArchivePlan plan;
    plan.files = {File("listed.txt", Bytes("1")), File("unlisted.txt", Bytes("2"))};
    // The list errs in both directions: ghost.txt is named but not stored, and unlisted.txt is
    // stored but not named. Each gives its own message.
    plan.listfileText = "listed.txt\r\nghost.txt\r\n";
    ArchiveOnDisk f(plan);
    OpenedArchive archive(f.path);
    Printed printed;
    ScopedArchiveRef ref(archive.handle());
    // False means incomplete, not unusable: the list must still be released, which empties the
    // sorted names.
    EXPECT_FALSE(AcquireListfile(ref.Get()));
    EXPECT_TRUE(printed.Has("Listfile references unknown file \"ghost.txt\"!\n"));
    EXPECT_TRUE(printed.Has("Archive \"" + f.path + "\" has an incomplete listfile!\n"));
    ReleaseListfile(ref.Get());
    EXPECT_TRUE(ref->sortedNames.empty());
}

TEST(GetFileBlockEntry, ResultsAcrossArchivesFoldersAndDisk) {
    testing_support::TempDir dir;
    Build::ArchivePlan plan;
    // Stored MD5 values are needed for the check with a wrong digest further down.
    plan.attributesFlags = ATTRIBUTES_MD5;
    plan.files = {File("a.txt", Bytes("alpha")), File("gone.txt", Bytes("x"), BLOCK_DELETED)};
    const std::string path = WriteArchive(dir, "t.tsr", Build::BuildArchive(plan));
    const std::string folder = dir / "folder";
    ASSERT_TRUE(Veltrane::File::CreateDirectory(folder.c_str(), false));
    ASSERT_TRUE(Build::WriteFileBytes(folder + "/disk.txt", Bytes("disk")));
    OpenedArchive archive(path);
    OpenedArchive folderArchive(folder);
    ASSERT_TRUE(archive.ok() && folderArchive.ok());
    EXPECT_EQ(
        GetFileBlockEntry(archive.handle(), "a.txt", nullptr, 0, nullptr, nullptr, nullptr, nullptr, -1),
        LOOKUP_IN_ARCHIVE);
    EXPECT_EQ(
        GetFileBlockEntry(archive.handle(), "gone.txt", nullptr, 0, nullptr, nullptr, nullptr, nullptr, -1),
        LOOKUP_DELETED);
    std::string diskPath;
    EXPECT_EQ(GetFileBlockEntry(folderArchive.handle(), "disk.txt", nullptr, 0, nullptr, nullptr, nullptr,
                                &diskPath, -1),
              LOOKUP_IN_FOLDER_ARCHIVE);
    // Names that climb out of the folder are not found there, for opening or for removal.
    ASSERT_TRUE(Build::WriteFileBytes(dir / "outside.txt", Bytes("outside")));
    // The folder must exist so that the climbing paths would really reach a file on disk. The
    // refusal then comes from the name and not from a missing file.
    ASSERT_TRUE(Veltrane::File::CreateDirectory((folder + "/sub").c_str(), false));
    for (const char* climbing :
         {"../outside.txt", "..\\outside.txt", "sub/../../outside.txt", "sub\\..\\disk.txt"}) {
        // The last path ends up inside the folder again and is refused too, so a ".." part is
        // enough by itself. Both kinds of slash separate parts.
        EXPECT_EQ(GetFileBlockEntry(folderArchive.handle(), climbing, nullptr, 0, nullptr, nullptr, nullptr,
                                    &diskPath, -1),
                  LOOKUP_NOT_FOUND)
            << climbing;
        EXPECT_EQ(ZFileRemoveFile(folderArchive.handle(), climbing), 0) << climbing;
    }
    // Both files must survive, which shows that the removals did nothing and did not merely report
    // 0.
    EXPECT_TRUE(std::filesystem::exists(dir / "outside.txt"));
    EXPECT_TRUE(std::filesystem::exists(folder + "/disk.txt"));
    ASSERT_TRUE(Build::WriteFileBytes(folder + "/..dots.txt", Bytes("dots")));
    EXPECT_EQ(GetFileBlockEntry(folderArchive.handle(), "..dots.txt", nullptr, 0, nullptr, nullptr, nullptr,
                                &diskPath, -1),
              LOOKUP_IN_FOLDER_ARCHIVE);  // a name merely starting with dots is looked for as it is
    // With no archive given, the flag makes the name a path on disk, which comes back unchanged.
    EXPECT_EQ(GetFileBlockEntry(0, (folder + "/disk.txt").c_str(), nullptr, ZFILE_OPEN_DISK_PATH, nullptr,
                                nullptr, nullptr, &diskPath, -1),
              LOOKUP_ON_DISK);
    EXPECT_EQ(diskPath, folder + "/disk.txt");
    // The digest sets only its first byte; a name that matches but whose stored digest differs
    // counts as not found.
    uint8_t wrong[16] = {1};
    EXPECT_EQ(GetFileBlockEntry(archive.handle(), "a.txt", wrong, 0, nullptr, nullptr, nullptr, nullptr, -1),
              LOOKUP_NOT_FOUND);
    // The last argument is the expected file size, with -1 for any. "alpha" has 5 bytes, so 4
    // misses and 5 finds it.
    EXPECT_EQ(GetFileBlockEntry(archive.handle(), "a.txt", nullptr, 0, nullptr, nullptr, nullptr, nullptr, 4),
              LOOKUP_NOT_FOUND);
    EXPECT_EQ(GetFileBlockEntry(archive.handle(), "a.txt", nullptr, 0, nullptr, nullptr, nullptr, nullptr, 5),
              LOOKUP_IN_ARCHIVE);
    EXPECT_EQ(GetFileBlockEntry(archive.handle(), "a.txt", nullptr, ZFILE_OPEN_SKIP_ARCHIVES, nullptr,
                                nullptr, nullptr, nullptr, -1),
              LOOKUP_NOT_FOUND);
    Veltrane::File::ClearThreadErrorState();
    // A made-up handle that no open returned: the lookup reports it and does not crash.
    EXPECT_EQ(GetFileBlockEntry(0x1234500, "a.txt", nullptr, 0, nullptr, nullptr, nullptr, nullptr, -1),
              LOOKUP_NOT_FOUND);
    EXPECT_TRUE(ChainHas("GetFileBlockEntry - Null archive handle", 0));
}

TEST(GetFileBlockEntry, BlockIndexesUpToTheLastEntryAndNotOnePast) {
    // Hash entries naming the last block and the one past it: the table's exact end.
    Build::ArchivePlan plan;
    plan.writeListfile = false;
    plan.files = {File("a.txt", Bytes("alpha")), File("b.txt", Bytes("beta")), File("c.txt", Bytes("gamma"))};
    ArchiveOnDisk f(plan);
    OpenedArchive archive(f.path);
    ASSERT_TRUE(archive.ok());
    ScopedArchiveRef ref(archive.handle());
    // Loaded by hand, because the edits below need the hash entries to be there already.
    ASSERT_TRUE(InitializeTables(ref.Get()));
    const auto count = static_cast<uint32_t>(ref->blockEntries.size());
    ASSERT_EQ(count, 3u);
    const int64_t slot = FindHashEntry(ref.Get(), "a.txt", false);
    ASSERT_GE(slot, 0);
    // Three blocks make 2 the last valid index and 3 the first bad one. The last value is near the
    // top of the range: taken as a signed 32-bit number it is -3, so a signed comparison with the
    // count would let it through.
    struct Case {
        uint32_t blockIndex;
        int32_t result;
    } cases[] = {{count - 1, LOOKUP_IN_ARCHIVE},
                 {count, LOOKUP_NOT_FOUND},
                 {count + 1, LOOKUP_NOT_FOUND},
                 {0xFFFFFFFDu, LOOKUP_NOT_FOUND}};
    for (const Case& c : cases) {
        // Redirects the slot of a.txt in memory, so one name is tried against each index.
        ref->hashEntries[static_cast<size_t>(slot)].blockIndex = c.blockIndex;
        // A value that no lookup gives, so the index checked below must have been written by the
        // call.
        int64_t index = -7;
        EXPECT_EQ(
            GetFileBlockEntry(archive.handle(), "a.txt", nullptr, 0, nullptr, nullptr, &index, nullptr, -1),
            c.result)
            << c.blockIndex;
        if (c.result == LOOKUP_IN_ARCHIVE) {
            // The name a.txt now gives the block of c.txt: the lookup follows the index and does
            // not check that the block belongs to the name.
            EXPECT_EQ(index, static_cast<int64_t>(count - 1));
        }
        // Opening the name never reads past the table either.
        HZFILERecord* file = nullptr;
        EXPECT_EQ(ZFileOpenFile(archive.handle(), "a.txt", 0, &file) != 0, c.result == LOOKUP_IN_ARCHIVE)
            << c.blockIndex;
        // Runs after failed opens too, and closing must succeed then as well.
        EXPECT_TRUE(ZFileCloseFile(file));
    }
    EXPECT_EQ(GetBlockEntry(ref.Get(), count).flags, 0u);  // one past the end reads as no entry
    EXPECT_NE(GetBlockEntry(ref.Get(), count - 1).flags & BLOCK_EXISTS, 0u);
}

TEST(Attributes, MissingDamagedAndLoaded) {
    Build::ArchivePlan plan;
    plan.attributesFlags = ATTRIBUTES_CRC32 | ATTRIBUTES_MD5 | ATTRIBUTES_FILE_TIME;
    Build::FilePlan timed = File("a.txt", Bytes("alpha"));
    timed.fileTime = UnixToFileTime(1700000000, 0);
    plan.files = {timed};
    ArchiveOnDisk f(plan);
    {
        OpenedArchive archive(f.path, ARCHIVE_LOAD_TABLES);
        ScopedArchiveRef ref(archive.handle());
        // Blocks stand in the order of the plan, so entry 0 is a.txt. Its time and checksum come
        // from the attributes.
        EXPECT_EQ(ref->blockEntries[0].fileTime, timed.fileTime);
        EXPECT_NE(ref->blockEntries[0].crc32, 0u);
    }
    Build::ArchivePlan damaged = plan;
    // A two-byte file takes the place of the real attributes, and the flags are cleared so that
    // the builder does not write its own.
    damaged.files.push_back(File("(attributes)", Bytes("xx")));
    damaged.attributesFlags = 0;
    ArchiveOnDisk g(damaged);
    // Must exist before the open, since loading the tables there prints the message.
    Printed printed;
    OpenedArchive archive(g.path, ARCHIVE_LOAD_TABLES);
    // Broken attributes cost only the extra fields; the archive still opens and its files are
    // still found.
    EXPECT_TRUE(archive.ok());
    EXPECT_TRUE(printed.Has("Unable to read extra attributes: \"" + g.path + "\"\n"));
    EXPECT_TRUE(FileExistsInArchive(archive.handle(), "a.txt"));
}

}  // namespace
}  // namespace tessary_test

namespace tessary_test {
namespace {

TEST(InitializeTables, EveryVersionAndTableFormReadsTheSameFiles) {
    // Each row is one mix of version and table form; a header size of 0 leaves the builder's own
    // size in place.
    struct Form {
        uint16_t version;
        bool extended;
        bool compressed;
        uint32_t headerSize;
        bool hetBet;
    };
    const Form forms[] = {{0, false, false, 0, false}, {1, false, false, 0, false},
                          {1, true, true, 0, false},   {2, false, false, 0, false},
                          {3, false, true, 0, false},  {3, true, false, 300, false},
                          {3, false, true, 0, true}};
    for (const Form& form : forms) {
        Build::ArchivePlan plan;
        plan.version = form.version;
        plan.extendedBlockTable = form.extended;
        plan.compressTables = form.compressed;
        plan.headerSizeOverride = form.headerSize;
        plan.hetBet = form.hetBet;
        plan.files = {File("one.txt", Bytes("one")), File("dir\\two.bin", Pattern(3000), BLOCK_ZCOMP)};
        ArchiveOnDisk f(plan);
        // HET tables are asked for only where the archive stores them, so the other rows keep
        // their classic tables.
        OpenedArchive archive(f.path, ARCHIVE_LOAD_TABLES | (form.hetBet ? ARCHIVE_HET_BET : 0u));
        ASSERT_TRUE(archive.ok()) << form.version << " " << form.extended << " " << form.compressed;
        EXPECT_TRUE(FileExistsInArchive(archive.handle(), "one.txt"));
        // The stored name is lower case with a backslash, so lookups ignore case and treat both
        // slashes alike.
        EXPECT_TRUE(FileExistsInArchive(archive.handle(), "DIR/TWO.BIN"));
        ScopedArchiveRef ref(archive.handle());
        // Version 2 is read as version 1; the others keep their number.
        EXPECT_EQ(ref->header.version, form.version == 2 ? 1 : form.version);
        EXPECT_EQ(ref->tablesCompressed, form.compressed);
        EXPECT_EQ(ref->het != nullptr, form.hetBet);
    }
}

}  // namespace
}  // namespace tessary_test
