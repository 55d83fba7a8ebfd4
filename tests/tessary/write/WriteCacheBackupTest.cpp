// The write-cache backup: its bytes, its restore at the next open, invalid side files, failures that must
// leave the archive readable, and a writer process killed at chosen points.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "foundation/hash/Md5.h"
#include "tessary/TessaryTestSupport.h"
#include "tessary/api/FileApi.h"
#include "tessary/format/ByteOrder.h"
#include "tessary/util/Diagnostics.h"
#include "tessary/write/ArchiveWriting.h"
#include "tessary/write/WriteTestSupport.h"

namespace tessary_test {
namespace {

namespace fs = std::filesystem;

// Drives archives through write sessions that end normally, fail or are killed, and checks which
// content the next open shows. BasePlan describes the archive before a session and MakeChanges
// edits it; ExpectOldContent and ExpectNewContent are the two states a reopened archive may be in.
// Side files are read, damaged or planted as raw bytes through ReadDisk and WriteDisk under the
// archive's path plus ".writeCacheBackup". The hooks are lambdas without captures, so they pass
// data through the globals g_printed and g_stopAt.
void WriteDisk(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The sizes and Pattern arguments here are repeated in ExpectOldContent, so change both together.
// MakeChanges leaves keep.txt alone, replaces swap.bin and removes drop.txt.
Build::ArchivePlan BasePlan(uint16_t version) {
    Build::ArchivePlan plan;
    plan.version = version;
    plan.files = {File("keep.txt", Bytes("keep")), File("swap.bin", Pattern(30000, 1), BLOCK_ZCOMP),
                  File("drop.txt", Pattern(2000, 2)), File("(signature)", Bytes("sig"))};
    return plan;
}

// A member that cannot be read comes back from ReadMember as the single byte 0xEE, so a lost file
// shows up as a mismatch. The absence of new.bin proves that the addition was undone too.
void ExpectOldContent(ArchiveHandle handle) {
    EXPECT_EQ(ReadMember(handle, "keep.txt"), Bytes("keep"));
    EXPECT_EQ(ReadMember(handle, "swap.bin"), Pattern(30000, 1));
    EXPECT_EQ(ReadMember(handle, "drop.txt"), Pattern(2000, 2));
    EXPECT_FALSE(FileExistsInArchive(handle, "new.bin"));
}

// Mirrors MakeChanges. keep.txt has the same bytes in both states, so a session that damages an
// untouched file fails under either check.
void ExpectNewContent(ArchiveHandle handle) {
    EXPECT_EQ(ReadMember(handle, "keep.txt"), Bytes("keep"));
    EXPECT_EQ(ReadMember(handle, "swap.bin"), Pattern(45000, 3));
    EXPECT_FALSE(FileExistsInArchive(handle, "drop.txt"));
    EXPECT_EQ(ReadMember(handle, "new.bin"), Pattern(70000, 4));
}

// The changes every scenario makes: one file replaced, one removed, one added.
void MakeChanges(ArchiveHandle handle) {
    // The 45000 bytes go in as five writes of 9000, while new.bin below goes in as one write of
    // 70000, so both ways of feeding a file are covered. swap.bin already exists, hence the
    // replace flag.
    EXPECT_TRUE(AddFile(handle, "swap.bin", Pattern(45000, 3), BLOCK_ZCOMP, 9000, ZFILE_CREATE_REPLACE));
    EXPECT_EQ(ZFileRemoveFile(handle, "drop.txt"), 1);
    EXPECT_TRUE(AddFile(handle, "new.bin", Pattern(70000, 4), BLOCK_ZCOMP, 70000));
}

// A single removal is enough to make the side file appear, and it is read while the archive is
// still open. Its layout is a 32-byte head, the header copy, the tables and a 16-byte MD5, so
// version 1 gives 32 + 44 + count + 16 bytes.
TEST(WriteCacheBackup, HoldsTheHeaderAndTablesFieldByField) {
    for (const uint16_t version : {uint16_t{0}, uint16_t{1}, uint16_t{3}}) {
        SCOPED_TRACE(version);
        testing_support::TempDir dir;
        const std::vector<uint8_t> original = Build::BuildArchive(BasePlan(version));
        const std::string path = WriteArchive(dir, "a.tsr", original);
        ArchiveHeader h{};
        // The parser is handed 208 bytes, the largest header size, whatever the version, so the
        // built archive must be at least that long.
        std::vector<uint8_t> head(original.begin(), original.begin() + 208);
        ASSERT_TRUE(ParseArchiveHeader(head.data(), &h));
        OpenedArchive archive(path, ARCHIVE_WRITABLE);
        ASSERT_EQ(ZFileRemoveFile(archive.handle(), "drop.txt"), 1);
        const std::vector<uint8_t> side = ReadDisk(path + ".writeCacheBackup");
        // 48 is the head plus the digest. Stopping here keeps the fixed offsets below inside the
        // vector and `side.size() - 16` from wrapping.
        ASSERT_GE(side.size(), 48u);
        const uint32_t headerSize = version == 0 ? 32 : version == 1 ? 44 : 208;
        // The head is two records of the same shape: a 64-bit position in the archive, a 32-bit
        // length and a 32-bit zero. The first describes the header at position 0, the second the
        // tables.
        EXPECT_EQ(ReadU64(side.data()), 0u);
        EXPECT_EQ(ReadU32(side.data() + 8), headerSize);
        EXPECT_EQ(ReadU32(side.data() + 12), 0u);
        const uint64_t tablesStart = ReadU64(side.data() + 16);
        const uint32_t count = ReadU32(side.data() + 24);
        EXPECT_EQ(ReadU32(side.data() + 28), 0u);
        // Everything from the first special or table to the archive's end, the tables above all.
        EXPECT_LE(tablesStart, h.HashTableOffset64());
        EXPECT_EQ(tablesStart + count, h.archiveSize);
        ASSERT_EQ(side.size(), 32u + headerSize + count + 16);
        EXPECT_EQ(0, std::memcmp(side.data() + 32, original.data(), headerSize));
        EXPECT_EQ(0, std::memcmp(side.data() + 32 + headerSize, original.data() + tablesStart, count));
        uint8_t digest[16];
        // The digest covers the head, the header copy and the tables, that is everything but its
        // own 16 bytes.
        Veltrane::Hash::MD5(digest, side.data(), side.size() - 16);
        EXPECT_EQ(0, std::memcmp(digest, side.data() + side.size() - 16, 16));
        // The archive's magic is cleared while it is being written.
        EXPECT_EQ(ReadU32(ReadDisk(path).data()), 0u);
    }
}

// A prepared archive caught mid-session (as a crash leaves it): the archive bytes and the side file.
struct Snapshot {
    std::vector<uint8_t> archive;
    // Belongs to the same moment as `archive`; the two only make sense as a pair.
    std::vector<uint8_t> side;
};

// Both files are copied inside the inner block, while the session is open. Leaving the block
// closes the archive, after which neither the cleared magic nor the side file could be relied on.
Snapshot TakeMidSession(const testing_support::TempDir& dir, const std::vector<uint8_t>& original) {
    const std::string path = WriteArchive(dir, "live.tsr", original);
    Snapshot snap;
    {
        OpenedArchive archive(path, ARCHIVE_WRITABLE);
        MakeChanges(archive.handle());
        snap.archive = ReadDisk(path);
        snap.side = ReadDisk(path + ".writeCacheBackup");
    }
    return snap;
}

TEST(WriteCacheBackup, RestoresAtTheNextOpenEvenReadOnly) {
    testing_support::TempDir dir;
    const std::vector<uint8_t> original = Build::BuildArchive(BasePlan(1));
    const Snapshot snap = TakeMidSession(dir, original);
    // The snapshot is planted under another name than the live.tsr it came from, so the restore
    // has to find the side file by the name of the archive being opened.
    const std::string path = dir / "crashed.tsr";
    WriteDisk(path, snap.archive);
    WriteDisk(path + ".writeCacheBackup", snap.side);
    ASSERT_GT(snap.archive.size(), 0u);
    // With a zero magic the archive cannot be recognised as it stands, so the successful open
    // below has to come from the restore.
    EXPECT_EQ(ReadU32(snap.archive.data()), 0u);
    {
        OpenedArchive archive(path);
        ASSERT_TRUE(archive.ok());
        ExpectOldContent(archive.handle());
    }
    EXPECT_FALSE(fs::exists(path + ".writeCacheBackup"));
    // Header and tables are back and the container ends where the archive did.
    ArchiveHeader h{};
    std::vector<uint8_t> head(original.begin(), original.begin() + 208);
    ASSERT_TRUE(ParseArchiveHeader(head.data(), &h));
    // The byte comparison covers stored data as well as tables: the interrupted session must not
    // have overwritten any old byte, and what it added past the end must be cut off.
    const std::vector<uint8_t> restored = ReadDisk(path);
    EXPECT_EQ(restored.size(), h.archiveSize);
    EXPECT_TRUE(std::equal(restored.begin(), restored.end(), original.begin()));
}

// The planted archive still has its magic cleared, so refusing the side file means that the open
// fails as well. Each row also checks that the refused side file is gone and that not one archive
// byte changed.
TEST(WriteCacheBackup, AnInvalidSideFileIsDeletedAndTheArchiveLeftAlone) {
    testing_support::TempDir dir;
    const Snapshot snap = TakeMidSession(dir, Build::BuildArchive(BasePlan(1)));
    struct Row {
        const char* what;
        std::vector<uint8_t> side;
    };
    std::vector<uint8_t> badDigest = snap.side;
    // Flips one bit in the last byte, which is part of the stored digest; the content it covers
    // stays intact.
    badDigest.back() ^= 1;
    std::vector<uint8_t> shortened(snap.side.begin(), snap.side.end() - 1);
    std::vector<uint8_t> badCount = snap.side;
    // The count now promises one byte more than the file holds, and the digest is left stale.
    WriteU32(badCount.data() + 24, ReadU32(badCount.data() + 24) + 1);
    // Fields that agree with the digest but not with the archive: the digest is recomputed after the change.
    auto resealed = [&](size_t at, uint64_t value, bool wide) {
        std::vector<uint8_t> side = snap.side;
        // `wide` selects an 8-byte field such as the tables' position at 16; otherwise 4 bytes are
        // written.
        if (wide) {
            WriteU64(side.data() + at, value);
        } else {
            WriteU32(side.data() + at, static_cast<uint32_t>(value));
        }
        // The size and the digest agree again after this, so only a check of the positions
        // themselves can turn the file down.
        Veltrane::Hash::MD5(side.data() + side.size() - 16, side.data(), side.size() - 16);
        return side;
    };
    // The 20-byte row is shorter than the 32-byte head alone. In the resealed rows, 1 << 40 lies a
    // tebibyte into a small archive, and 10 falls inside the 44-byte header of version 1.
    const Row rows[] = {{"wrong digest", badDigest},
                        {"size mismatch", shortened},
                        {"wrong count", badCount},
                        {"only a head", std::vector<uint8_t>(snap.side.begin(), snap.side.begin() + 20)},
                        {"tables far past the archive", resealed(16, 1ull << 40, true)},
                        {"tables before the header ends", resealed(16, 10, true)}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string path = dir / "crashed.tsr";
        WriteDisk(path, snap.archive);
        WriteDisk(path + ".writeCacheBackup", row.side);
        OpenedArchive archive(path);
        EXPECT_FALSE(archive.ok());
        EXPECT_FALSE(fs::exists(path + ".writeCacheBackup"));
        EXPECT_EQ(ReadDisk(path), snap.archive);
    }
}

TEST(WriteCacheBackup, NoBackupNoChange) {
    testing_support::TempDir dir;
    const std::vector<uint8_t> original = Build::BuildArchive(BasePlan(1));
    const std::string path = WriteArchive(dir, "a.tsr", original);
    // Something that is not ours holds the side file's name: the backup cannot be made.
    fs::create_directory(path + ".writeCacheBackup");
    {
        OpenedArchive archive(path, ARCHIVE_WRITABLE);
        // Opening for writing succeeds although the name is taken, because the backup is only
        // attempted at the first change.
        ASSERT_TRUE(archive.ok());
        HZFILERecord* file = nullptr;
        // Drops errors left by earlier calls, so that ChainHas sees those of the create call
        // alone.
        Veltrane::File::ClearThreadErrorState();
        EXPECT_FALSE(ZFileCreateFile("new.bin", archive.handle(), 10, 0, &file));
        EXPECT_TRUE(ChainHas("ZFileCreateFile - ZFILE_ERROR_FILE_INVALID", 1006));
        EXPECT_EQ(ZFileRemoveFile(archive.handle(), "drop.txt"), 0);
    }
    // Compared after the block has closed the archive, so neither the refused changes nor the
    // close may have written anything.
    EXPECT_EQ(ReadDisk(path), original);
    OpenedArchive archive(path);
    ASSERT_TRUE(archive.ok());
    ExpectOldContent(archive.handle());
}

// Filled by the diagnostic hook below; the test empties it before installing the hook.
std::vector<std::string> g_printed;

TEST(WriteCacheBackup, AFailedWriteBackKeepsTheBackupForTheNextOpen) {
    testing_support::TempDir dir;
    const std::vector<uint8_t> original = Build::BuildArchive(BasePlan(0));
    const std::string path = WriteArchive(dir, "a.tsr", original);
    g_printed.clear();
    SetDiagnosticHookForTesting([](const char* text) { g_printed.emplace_back(text); });
    ArchiveHandle handle = 0;
    // Opened by hand instead of through OpenedArchive, because the result of the close is what is
    // being tested.
    ASSERT_TRUE(ZFileOpenArchive(&handle, path.c_str(), 0, ARCHIVE_WRITABLE));
    MakeChanges(handle);
    {
        // A version 0 archive cannot name a place past 4 GiB.
        ScopedArchiveRef ref(handle);
        // 5 << 30 is 5368709120, which does not fit in 32 bits. It is set in memory after the
        // changes succeeded, so the failure comes only when the close writes the block table.
        ref->blockEntries.back().storedOffset = 5ull << 30;
    }
    EXPECT_FALSE(ZFileCloseArchive(handle));
    SetDiagnosticHookForTesting(nullptr);
    EXPECT_NE(std::find(g_printed.begin(), g_printed.end(),
                        "*** WriteBlockTable: archive is unable to support 64 bit offsets\n"),
              g_printed.end());
    // The failed close must keep the side file: it is the only copy of the old tables, and the
    // open below restores from it.
    EXPECT_TRUE(fs::exists(path + ".writeCacheBackup"));
    OpenedArchive archive(path);
    ASSERT_TRUE(archive.ok());
    ExpectOldContent(archive.handle());
}

TEST(WriteCacheBackup, ARemovedFilesBytesServeAFileOfTheSameSpanNextSession) {
    testing_support::TempDir dir;
    const std::string path = WriteArchive(dir, "a.tsr", Build::BuildArchive(BasePlan(1)));
    // Declared outside the block because the offset found in the first session is compared in the
    // second.
    uint64_t dropped = 0;
    {
        OpenedArchive archive(path, ARCHIVE_WRITABLE);
        TsrArchive* owner = nullptr;
        FileBlockEntry entry{};
        ArchiveHandle found = 0;
        // The lookup hands out a reference to the owning archive, which is released at once;
        // `entry` is a local copy and stays usable.
        ASSERT_TRUE(FindFileEntry(archive.handle(), "drop.txt", nullptr, 0, &found, &owner, &entry));
        (void)ReleaseArchive(owner);
        dropped = entry.storedOffset;
        ASSERT_EQ(ZFileRemoveFile(archive.handle(), "drop.txt"), 1);
        // Within the session the bytes stay: the backed-up tables still name them.
        ScopedArchiveRef ref(archive.handle());
        EXPECT_NE(AllocateSpace(ref.Get(), 2000, false, true), dropped);
    }
    OpenedArchive archive(path, ARCHIVE_WRITABLE);
    // Starts the second session's writing with a one-byte file. It must not settle in the gap, or
    // the 2000 bytes asked for next would no longer fit at `dropped`.
    ASSERT_TRUE(AddFile(archive.handle(), "tiny.txt", Bytes("t"), 0, 1));
    ScopedArchiveRef ref(archive.handle());
    EXPECT_EQ(AllocateSpace(ref.Get(), 2000, false, true), dropped);
    // The gap is used up.
    EXPECT_NE(AllocateSpace(ref.Get(), 2000, false, true), dropped);
}

// A writer process stopped at each point of its session; the archive then opens with the old content of
// every file, or the new content once the write-back is complete.
std::atomic<int32_t> g_stopAt{-1};

// Each row forks a child that runs the session and kills itself from the stage hook. SIGKILL
// cannot be caught, so no destructor or close tidies up and the parent finds the files as a crash
// leaves them.
TEST(WriteCacheBackup, AWriterKilledAtEachPointLeavesOldOrNewContent) {
    struct Row {
        const char* what;
        int32_t stage;  // -1 runs to the end
        bool expectNew;
    };
    // Deleting the side file is what commits a session. Even with the header and tables fully
    // written, a surviving side file makes the next open go back to the old content, hence false
    // in every row but the last.
    const Row rows[] = {{"after the backup", WRITE_STAGE_BACKUP_SAVED, false},
                        {"after the magic is cleared", WRITE_STAGE_MAGIC_CLEARED, false},
                        {"mid-table", WRITE_STAGE_HASH_TABLE_WRITTEN, false},
                        {"after the header", WRITE_STAGE_HEADER_WRITTEN, false},
                        {"before the backup is deleted", WRITE_STAGE_BACKUP_DELETING, false},
                        {"not killed", -1, true}};
    for (const uint16_t version : {uint16_t{1}, uint16_t{3}}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.what) + " v" + std::to_string(version));
            testing_support::TempDir dir;
            Build::ArchivePlan plan = BasePlan(version);
            plan.rawChunkSize = version == 3 ? 4096 : 0;
            const std::string path = WriteArchive(dir, "a.tsr", Build::BuildArchive(plan));
            const pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                // Set in the child only; after the fork the parent has its own copy, which stays
                // at -1.
                g_stopAt = row.stage;
                SetWriteStageHookForTesting([](WriteStage stage) {
                    if (stage == g_stopAt.load()) ::kill(::getpid(), SIGKILL);
                });
                ArchiveHandle handle = 0;
                // The child leaves through _exit on every path, since returning would run the
                // remaining tests a second time. Code 3 means that the open failed, 4 that the
                // close failed.
                if (!ZFileOpenArchive(&handle, path.c_str(), 0, ARCHIVE_WRITABLE)) ::_exit(3);
                MakeChanges(handle);
                ::_exit(ZFileCloseArchive(handle) ? 0 : 4);
            }
            int status = 0;
            // The files may only be examined once the child is gone.
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            if (row.stage < 0) {
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            } else {
                // Death by signal proves that the stage was reached. A child that ran past it
                // would exit normally and the row would have tested nothing.
                EXPECT_TRUE(WIFSIGNALED(status));
            }
            OpenedArchive archive(path, version == 3 ? ARCHIVE_HET_BET : 0u);
            ASSERT_TRUE(archive.ok());
            if (row.expectNew) {
                ExpectNewContent(archive.handle());
            } else {
                ExpectOldContent(archive.handle());
            }
            // Holds for both outcomes: a finished session deletes the side file itself, and after
            // a kill the open above has used it up.
            EXPECT_FALSE(fs::exists(path + ".writeCacheBackup"));
        }
    }
}

}  // namespace
}  // namespace tessary_test
