// Enumerators over archive files, views and folders: order, flags, deletion, buffers and listfiles.
#include "tessary/api/Enumerator.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tessary/TessaryTestSupport.h"
#include "tessary/archive/ArchiveTables.h"

namespace tessary_test {
namespace {

using Steps = std::vector<std::pair<int32_t, std::string>>;

// Walks an enumerator to its end and compares the list of steps, each a step number with a name,
// against the exact expected order. Walk does the opening, stepping and closing for the tests, and
// Plan supplies the small archive most of them use. Flag values differ between calls by single
// bits, so a pair of walks shows what one bit changes. The last test runs the same walk over
// folders on disk.
Steps Walk(ArchiveHandle handle, const char* root, uint32_t flags, int32_t* last = nullptr,
           uint32_t size = 260) {
    Enumerator* e = nullptr;
    Steps steps;
    // The -1 is a marker of this helper, not a step of the enumerator. `last` keeps its old value
    // on this path.
    if (!ZFileOpenArchiveEnumerator(handle, root, flags, &e)) return {{-1, "not opened"}};
    char buffer[1100];
    int32_t step;
    // Steps below 2 end the walk. A step for a too small buffer is above 2 and so needs its own
    // test; it is recorded below with an empty name, as the buffer isn't read then. `size` must
    // stay within the 1100 bytes of `buffer`.
    while ((step = e->Next(buffer, size)) >= 2 && step != ENUM_STEP_BUFFER_TOO_SMALL)
        steps.emplace_back(step, buffer);
    if (step == ENUM_STEP_BUFFER_TOO_SMALL) steps.emplace_back(step, "");
    if (last != nullptr) *last = step;
    EXPECT_TRUE(ZFileCloseEnumerator(e));
    return steps;
}

Build::ArchivePlan Plan() {
    Build::ArchivePlan plan;
    // x.txt stands ahead of B\y.txt on purpose: a walk by name gives B first, a walk in block
    // order gives x.txt first, so the two can be told apart.
    plan.files = {File("A\\x.txt", Bytes("x")), File("A\\B\\y.txt", Bytes("y")), File("z.txt", Bytes("z")),
                  File("A\\gone.txt", Bytes("g"), BLOCK_DELETED)};
    return plan;
}

TEST(Enumerator, RecursiveAndFlatWalksBelowARoot) {
    ArchiveOnDisk f(Plan());
    OpenedArchive archive(f.path);
    // Names come back relative to the root. Dropping bit 0x1 in the next call keeps folder B but
    // no longer goes down into it.
    EXPECT_EQ(Walk(archive.handle(), "A", 0x7), (Steps{{3, "B"}, {2, "B\\y.txt"}, {2, "x.txt"}}));
    EXPECT_EQ(Walk(archive.handle(), "A", 0x6), (Steps{{3, "B"}, {2, "x.txt"}}));
    // A trailing slash on the root changes nothing. Bit 0x8 adds the deleted file, marked by step
    // 4 instead of 2.
    EXPECT_EQ(Walk(archive.handle(), "A/", 0xF),
              (Steps{{3, "B"}, {2, "B\\y.txt"}, {4, "gone.txt"}, {2, "x.txt"}}));
    // Without bit 0x4 folder B isn't reported, yet the file inside it still is.
    EXPECT_EQ(Walk(archive.handle(), "A", 0x3), (Steps{{2, "B\\y.txt"}, {2, "x.txt"}}));
    // An empty root reports its folders too.
    EXPECT_EQ(Walk(archive.handle(), nullptr, 0x7),
              (Steps{{3, "A"}, {3, "A\\B"}, {2, "A\\B\\y.txt"}, {2, "A\\x.txt"}, {2, "z.txt"}}));
}

TEST(Enumerator, SmallBuffersFlagsViewsAndBlockOrder) {
    ArchiveOnDisk f(Plan());
    OpenedArchive archive(f.path);
    int32_t last = 0;
    // "x.txt" needs six bytes with its terminator and only four are offered, so the first step
    // already reports the short buffer.
    EXPECT_EQ(Walk(archive.handle(), "A", 0x2, &last, 4), (Steps{{6, ""}}));
    Veltrane::File::ClearThreadErrorState();
    Enumerator* e = nullptr;
    // Bit 0x1 alone asks for recursion but for neither files nor folders, and is refused.
    EXPECT_FALSE(ZFileOpenArchiveEnumerator(archive.handle(), "A", 0x1, &e));
    EXPECT_TRUE(ChainHas("ZFileOpenArchiveEnumerator- ZFILE_ERROR_INVALID_PARAMETER", 87));
    ArchiveHandle view = 0;
    ASSERT_TRUE(ZFileOpenArchiveView(archive.handle(), "A", 0, &view));
    // A view of A walked from its own root must equal the archive walked below A.
    EXPECT_EQ(Walk(view, "", 0x7), Walk(archive.handle(), "A", 0x7));
    EXPECT_TRUE(ZFileCloseArchive(view));
    // Bit 0x10 switches to block order, so the files come as Plan lists them.
    EXPECT_EQ(Walk(archive.handle(), "", 0x13), (Steps{{2, "A\\x.txt"}, {2, "A\\B\\y.txt"}, {2, "z.txt"}}));
    EXPECT_EQ(Walk(archive.handle(), "", 0x12), (Steps{{2, "z.txt"}}));
}

TEST(Enumerator, IncompleteListfiles) {
    Build::ArchivePlan plan = Plan();
    // Leaves z.txt out of the listfile. It lies outside A, yet the plain walk below A is refused
    // all the same.
    plan.files[2].listed = false;
    ArchiveOnDisk f(plan);
    OpenedArchive archive(f.path);
    EXPECT_EQ(Walk(archive.handle(), "A", 0x7), (Steps{{-1, "not opened"}}));
    int32_t last = 0;
    // In block order the walk opens, gives the names it knows and tells of the gap only through
    // its last step.
    EXPECT_EQ(Walk(archive.handle(), "A", 0x13, &last), (Steps{{2, "x.txt"}, {2, "B\\y.txt"}}));
    EXPECT_EQ(last, ENUM_STEP_END_INCOMPLETE);
    // Stored HET tables take the listfile as complete: the listed names are walked and the walk ends plainly.
    Build::ArchivePlan het = plan;
    het.version = 3;
    het.hetBet = true;
    ArchiveOnDisk h(het);
    OpenedArchive opened(h.path, ARCHIVE_HET_BET);
    ASSERT_TRUE(opened.ok());
    {
        ScopedArchiveRef ref(opened.handle());
        ASSERT_TRUE(InitializeTables(ref.Get()));
        // Makes sure the HET table was really loaded; otherwise the walk below wouldn't exercise
        // that case.
        ASSERT_NE(ref->het, nullptr);
    }
    EXPECT_EQ(Walk(opened.handle(), "A", 0x7, &last), (Steps{{3, "B"}, {2, "B\\y.txt"}, {2, "x.txt"}}));
    EXPECT_EQ(last, ENUM_STEP_END);
}

TEST(Enumerator, FoldersOnDisk) {
    testing_support::TempDir dir;
    std::filesystem::create_directories(dir.path() / "root" / "sub" / "deep");
    std::filesystem::create_directories(dir.path() / "root" / "Also");
    std::filesystem::create_directories(dir.path() / "empty");
    for (const char* name : {"root/b.txt", "root/A.txt", "root/sub/c.txt", "root/sub/deep/d.txt"}) {
        ASSERT_TRUE(Build::WriteFileBytes(dir / name, Bytes("1")));
    }
    OpenedArchive folder(dir.path().string());
    ASSERT_TRUE(folder.ok());
    // At each level the files come before the folders, and a folder is followed by its own
    // contents before the walk goes on. Names use backslashes on disk too.
    EXPECT_EQ(Walk(folder.handle(), "root", 0x7), (Steps{{2, "A.txt"},
                                                         {2, "b.txt"},
                                                         {3, "Also"},
                                                         {3, "sub"},
                                                         {2, "sub\\c.txt"},
                                                         {3, "sub\\deep"},
                                                         {2, "sub\\deep\\d.txt"}}));
    EXPECT_EQ(Walk(folder.handle(), "root", 0x6),
              (Steps{{2, "A.txt"}, {2, "b.txt"}, {3, "Also"}, {3, "sub"}}));
    // Starts at 9 so that the 0 checked below must have come from the walk. An empty folder opens
    // and ends at once, whereas a missing one doesn't open.
    int32_t last = 9;
    EXPECT_EQ(Walk(folder.handle(), "empty", 0x7, &last), Steps{});
    EXPECT_EQ(last, 0);
    EXPECT_EQ(Walk(folder.handle(), "missing", 0x7), (Steps{{-1, "not opened"}}));
}

}  // namespace
}  // namespace tessary_test
