// The helpers built on the public file functions.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "FileTestSupport.h"
#include "foundation/file/FileLayer.h"
#include "support/TempDir.h"

namespace {

namespace File = Veltrane::File;
namespace stdfs = std::filesystem;
using file_test::Code;
using file_test::Kind;
using file_test::ReadFile;
using file_test::WriteFile;

// Runs the file helpers against real files in a temporary folder and checks both what they return
// and what is left on disk. Paths under that folder come from Path, so one test's files don't meet
// another's. The error state belongs to the thread and outlives a call, so it is cleared around
// every test, and tests that check a kind or code also zero it just before the call under test.
// Streams that Open hands out are closed by the test, and buffers from ReadAll go back through
// FreeBuffer.
class FileWrappersTest : public ::testing::Test {
protected:
    void SetUp() override { File::ClearThreadErrorState(); }
    void TearDown() override { File::ClearThreadErrorState(); }
    std::string Path(const std::string& name) const { return m_dir / name; }
    testing_support::TempDir m_dir;
};

TEST_F(FileWrappersTest, ReadAllGivesTheBytesAndATerminator) {
    // The explicit length carries the string past its embedded null: 4 characters, the null, then
    // 8 more make 13. Without it the constructor would stop after "line" and the test would lose
    // its point.
    const std::string content("line\0with nul", 13);
    WriteFile(Path("all"), content);
    File::StreamRecord* stream = nullptr;
    ASSERT_TRUE(File::Open(Path("all").c_str(), File::OPEN_READ | File::OPEN_SHARE_READ | File::OPEN_EXISTING,
                           &stream));
    char* buffer = nullptr;
    uint64_t size = 0;
    ASSERT_TRUE(File::ReadAll(stream, &buffer, &size));
    EXPECT_EQ(size, content.size());
    EXPECT_EQ(std::string(buffer, size), content);
    // The terminator sits one past the reported size and isn't counted in it, so callers may treat
    // the buffer as text or as counted bytes.
    EXPECT_EQ(buffer[size], '\0');
    File::FreeBuffer(buffer);
    EXPECT_TRUE(File::Close(stream));

    // An empty file is an empty text, not a failure.
    WriteFile(Path("empty"), "");
    ASSERT_TRUE(File::Open(Path("empty").c_str(),
                           File::OPEN_READ | File::OPEN_SHARE_READ | File::OPEN_EXISTING, &stream));
    // Back to null, so that the check below proves this call supplied a buffer and not that the
    // freed pointer is still around.
    buffer = nullptr;
    ASSERT_TRUE(File::ReadAll(stream, &buffer, &size));
    EXPECT_EQ(size, 0u);
    ASSERT_NE(buffer, nullptr);
    EXPECT_STREQ(buffer, "");
    File::FreeBuffer(buffer);
    EXPECT_TRUE(File::Close(stream));

    // A record with no open file behind it. The failed read must leave the buffer null, so the
    // caller has nothing to free.
    File::StreamRecord dead{};
    dead.handle = File::StreamRecord::kInvalidHandle;
    buffer = nullptr;
    EXPECT_FALSE(File::ReadAll(&dead, &buffer, &size));
    EXPECT_EQ(buffer, nullptr);
}

TEST_F(FileWrappersTest, ReadAllFailsCleanlyWhenTheReadFails) {
    WriteFile(Path("shrinks"), "0123456789");
    File::StreamRecord* stream = nullptr;
    ASSERT_TRUE(File::Open(Path("shrinks").c_str(),
                           File::OPEN_READ | File::OPEN_WRITE | File::OPEN_SHARE_READ |
                               File::OPEN_SHARE_WRITE | File::OPEN_EXISTING,
                           &stream));
    // The cached size says 10; the file loses bytes before the read.
    ASSERT_TRUE(File::GetStreamInfo(stream)->size == 10u);
    // The file shrinks through its path, behind the stream's back, so the stream still expects 10
    // bytes while 4 are left.
    stdfs::resize_file(Path("shrinks"), 4);
    // The cached info is marked usable and the flags lose both write bits, which together make
    // ReadAll believe the old size.
    stream->infoValid = 1;
    stream->openFlags = File::OPEN_READ | File::OPEN_SHARE_READ | File::OPEN_EXISTING;  // keep the stale size
    char* buffer = nullptr;
    uint64_t size = 0;
    EXPECT_FALSE(File::ReadAll(stream, &buffer, &size));
    // A short read gives no partly filled buffer, and the kind tells the end of the file apart
    // from other failures.
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(Kind(), File::ERROR_KIND_END_OF_FILE);
    EXPECT_TRUE(File::Close(stream));
}

TEST_F(FileWrappersTest, DeleteDirectoryContentsNeverFollowsLinks) {
    // The kept folder lies beside the tree, and the tree holds one link to a folder and one to a
    // file in it. Both kinds must be removed as plain entries.
    stdfs::create_directories(Path("outside/keep"));
    WriteFile(Path("outside/keep/precious"), "p");
    stdfs::create_directories(Path("tree/a/b"));
    WriteFile(Path("tree/a/b/f1"), "1");
    WriteFile(Path("tree/f2"), "2");
    stdfs::create_directory_symlink(Path("outside"), Path("tree/a/link-to-folder"));
    stdfs::create_symlink(Path("outside/keep/precious"), Path("tree/link-to-file"));

    EXPECT_TRUE(File::DeleteDirectoryContents(Path("tree").c_str()));
    // An empty tree shows that the links themselves went; the content check after it shows that
    // their targets didn't.
    EXPECT_TRUE(stdfs::is_empty(Path("tree")));
    EXPECT_EQ(ReadFile(Path("outside/keep/precious")), "p");

    // Unlike DeleteDirectoryContents, which leaves the emptied folder standing, this removes the
    // named folder as well.
    EXPECT_TRUE(File::RemoveDirectoryTree(Path("outside").c_str()));
    EXPECT_FALSE(stdfs::exists(Path("outside")));
    // Neither a missing folder nor a plain file counts as an already empty folder: both are
    // failures.
    EXPECT_FALSE(File::DeleteDirectoryContents(Path("tree/missing").c_str()));
    WriteFile(Path("plain"), "x");
    EXPECT_FALSE(File::DeleteDirectoryContents(Path("plain").c_str()));
}

TEST_F(FileWrappersTest, DeleteDirectoryContentsGoesOnAfterAFailure) {
    stdfs::create_directories(Path("tree/sub"));
    WriteFile(Path("tree/sub/stuck"), "s");
    WriteFile(Path("tree/sub/other"), "o");
    WriteFile(Path("tree/a"), "a");
    WriteFile(Path("tree/z"), "z");
    // A file open in this process cannot be deleted (32); everything else still goes.
    File::StreamRecord* held = nullptr;
    ASSERT_TRUE(File::Open(Path("tree/sub/stuck").c_str(), 0x1005, &held));
    // Zeroed after the open, so the code 32 checked below can only come from the deletion.
    File::SetError(0, 0);
    // The stuck file is one level down with a sibling, and more files lie above it. So the test
    // covers going on both inside the folder that failed and in its parent, while the first
    // failure still turns the result false.
    EXPECT_FALSE(File::DeleteDirectoryContents(Path("tree").c_str()));
    EXPECT_EQ(Code(), 32u);
    EXPECT_TRUE(stdfs::exists(Path("tree/sub/stuck")));
    EXPECT_FALSE(stdfs::exists(Path("tree/sub/other")));
    EXPECT_FALSE(stdfs::exists(Path("tree/a")));
    EXPECT_FALSE(stdfs::exists(Path("tree/z")));
    EXPECT_FALSE(File::RemoveDirectoryTree(Path("tree").c_str()));
    EXPECT_TRUE(stdfs::exists(Path("tree/sub/stuck")));
    EXPECT_TRUE(File::Close(held));
    // The same call that failed now succeeds, so the open stream was the only obstacle and the
    // failed attempts left nothing behind that blocks a retry.
    EXPECT_TRUE(File::RemoveDirectoryTree(Path("tree").c_str()));
    EXPECT_FALSE(stdfs::exists(Path("tree")));
}

// A second process renames a sub-folder away once its first file is gone and puts a link to a folder
// outside the tree in its place: the walk must not reach through it.
TEST_F(FileWrappersTest, EmptyingAFolderNeverReachesThroughAFolderSwappedForALink) {
    // Checked before use because building a std::string from a null pointer is undefined.
    const char* bin = std::getenv("VELTRANE_TEST_BINARY_DIR");
    ASSERT_NE(bin, nullptr);
    const std::string swapper = std::string(bin) + "/tests/foundation/file/folder_swapper/folder_swapper";
    constexpr int kFiles = 4000;
    stdfs::create_directories(Path("tree/sub"));
    stdfs::create_directories(Path("victim"));
    // Both folders get the same file names. A walk that went on by path through the link would
    // find its next name in the victim folder and delete it, which the count at the end would
    // show. The large number of files gives the child time to swap while the walk is still
    // running.
    for (int i = 0; i < kFiles; ++i) {
        const std::string name = "f" + std::to_string(i);
        WriteFile(Path("tree/sub/" + name), "t");
        WriteFile(Path("victim/" + name), "v");
    }
    // With exec the swapper takes the shell's place, and the single quotes keep paths with spaces
    // in one piece.
    const std::string command =
        "exec '" + swapper + "' '" + Path("tree/sub") + "' '" + Path("moved") + "' '" + Path("victim") + "'";
    FILE* child = ::popen(command.c_str(), "r");
    ASSERT_NE(child, nullptr);
    char line[64] = {};
    // Waiting for this line makes sure that the child is already watching before the first file
    // goes. A deletion before that would raise no event for it.
    ASSERT_NE(std::fgets(line, sizeof line, child), nullptr);
    ASSERT_STREQ(line, "READY\n");

    // The result is dropped because the swap may or may not make the walk fail. What counts is
    // which files remain.
    static_cast<void>(File::DeleteDirectoryContents(Path("tree").c_str()));
    // The child gives up after 20 s when no deletion ever came, so this read is bounded.
    const bool swapped =
        std::fgets(line, sizeof line, child) != nullptr && std::strcmp(line, "SWAPPED\n") == 0;
    // Waits for the child to end. It exits with 3 when it can't watch, 4 when no deletion came in
    // time and 5 when the rename or the link failed.
    EXPECT_EQ(::pclose(child), 0);
    // Without a swap the count below would pass without proving anything, so the test stops here.
    ASSERT_TRUE(swapped) << "the folder was not swapped during the walk";

    int victimLeft = 0;
    for (const auto& entry : stdfs::directory_iterator(Path("victim"))) {
        static_cast<void>(entry);
        ++victimLeft;
    }
    EXPECT_EQ(victimLeft, kFiles) << "files outside the tree were deleted";
    // The walk may leave the new link in place or remove it as an entry; a real folder at this
    // path would be wrong.
    EXPECT_TRUE(stdfs::is_symlink(Path("tree/sub")) || !stdfs::exists(Path("tree/sub")));
}

TEST_F(FileWrappersTest, ForEachEntryGivesFilesFirstThenFolders) {
    stdfs::create_directories(Path("walk/d1"));
    stdfs::create_directories(Path("walk/d2"));
    WriteFile(Path("walk/f1"), "");
    WriteFile(Path("walk/f2"), "");
    std::vector<std::pair<std::string, bool>> seen;
    const std::string walk = Path("walk");
    EXPECT_TRUE(File::ForEachEntry(
        [&](const File::DirectoryEntry& entry) {
            // The name is copied into a string, so the checks after the walk don't depend on the
            // entry's own pointer.
            seen.emplace_back(entry.name, entry.isDirectory != 0);
            EXPECT_STREQ(entry.directory, walk.c_str());
            return true;
        },
        walk.c_str()));
    ASSERT_EQ(seen.size(), 4u);
    // Only the kind is checked by position, since the order among the files or among the folders
    // depends on the file system.
    EXPECT_FALSE(seen[0].second);
    EXPECT_FALSE(seen[1].second);
    EXPECT_TRUE(seen[2].second);
    EXPECT_TRUE(seen[3].second);

    int calls = 0;
    // The callback returns true, true, then false, so the walk stops at the third of four entries
    // and reports false. A caller can't tell that from a folder that couldn't be read, which gives
    // false too.
    EXPECT_FALSE(File::ForEachEntry([&](const File::DirectoryEntry&) { return ++calls < 3; }, walk.c_str()));
    EXPECT_EQ(calls, 3);
    EXPECT_FALSE(File::ForEachEntry([](const File::DirectoryEntry&) { return true; }, Path("none").c_str()));
}

TEST_F(FileWrappersTest, MatchWildcardTable) {
    struct Case {
        const char* text;
        const char* pattern;
        bool match;
    };
    // Letter case is ignored, "?" needs exactly one character and "*" takes any number, including
    // none. A backslash makes the next "*", "?" or backslash literal, and a lone one at the end
    // stands for itself. In "m*iss*ppi" the first star takes nothing and the second takes "issi".
    // The long row of "a" can't match, and a matcher that retried every star would need an
    // enormous number of steps to find that out.
    const Case cases[] = {
        {"setup.exe", "*.exe", true},
        {"SETUP.EXE", "*.exe", true},
        {"setup.exe", "*.EXE", true},
        {"xa", "*A", true},  // no exact-case step after "*"
        {"setup.exe", "*.dll", false},
        {"abc", "a?c", true},
        {"ac", "a?c", false},
        {"abc", "*", true},
        {"", "*", true},
        {"", "", true},
        {"a", "", false},
        {"", "?", false},
        {"abc", "abc*", true},
        {"abcd", "a*d", true},
        {"abcd", "a*c", false},
        {"a*c", "a\\*c", true},
        {"abc", "a\\*c", false},
        {"a?c", "a\\?c", true},
        {"aXc", "a\\?c", false},
        {"mississippi", "m*iss*ppi", true},
        {"mississippi", "m*iss*ppx", false},
        {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab", "*a*a*a*a*a*a*a*a*a*a*a*a*c", false},
        {"Agent.exe", "agent.???", true},
        {"back\\slash", "back\\\\slash", true},
        {"trail\\", "trail\\", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(File::MatchWildcard(c.text, c.pattern), c.match) << c.text << " ~ " << c.pattern;
    }
    // Null is not the same as empty: "*" matches an empty text but not a null one.
    EXPECT_FALSE(File::MatchWildcard(nullptr, "*"));
    EXPECT_FALSE(File::MatchWildcard("x", nullptr));
}

TEST_F(FileWrappersTest, CreateParentDirectory) {
    // A name without a folder part has nothing to create, which is a success.
    EXPECT_TRUE(File::CreateParentDirectory("no-folder-part"));
    // Three missing levels are made in one call. The last part is taken as the file's name and
    // isn't created.
    EXPECT_TRUE(File::CreateParentDirectory(Path("one/two/three/file.txt").c_str()));
    EXPECT_TRUE(stdfs::is_directory(Path("one/two/three")));
    EXPECT_FALSE(stdfs::exists(Path("one/two/three/file.txt")));
    EXPECT_TRUE(File::CreateParentDirectory(Path("one/two/three/other").c_str()));
    EXPECT_TRUE(File::CreateParentDirectory("/file-in-root"));
    // Something other than a folder at the parent path still counts as there.
    WriteFile(Path("blocker"), "b");
    EXPECT_TRUE(File::CreateParentDirectory(Path("blocker/file").c_str()));
    EXPECT_EQ(ReadFile(Path("blocker")), "b");
    File::SetError(0, 0);
    // Here the plain file stands in the middle of the path, so "sub" can't be made below it. In
    // the case above it was the parent itself and merely had to exist.
    EXPECT_FALSE(File::CreateParentDirectory(Path("blocker/sub/file").c_str()));
    EXPECT_EQ(Kind(), File::ERROR_KIND_GENERAL);
    EXPECT_FALSE(File::CreateParentDirectory(nullptr));
}

TEST_F(FileWrappersTest, WritesMustCompleteAndCountsComeBack) {
    File::StreamRecord* stream = nullptr;
    // No OPEN_EXISTING here: the file isn't there yet, and this open has to create it.
    ASSERT_TRUE(File::Open(Path("w").c_str(), File::OPEN_READ | File::OPEN_WRITE, &stream));
    EXPECT_TRUE(File::Write(stream, "hello", 5));
    int32_t count = 3;
    // Writing three bytes at offset 1 turns "hello" into "hXYZo". The block write then puts two
    // bytes at offset 5, giving "hXYZo!!". WriteAt takes its count by pointer and reports through
    // it, while WriteBlockAt takes it by value.
    EXPECT_TRUE(File::WriteAt(&count, stream, "XYZ", 1));
    EXPECT_EQ(count, 3);
    EXPECT_TRUE(File::WriteBlockAt(2, stream, "!!", 5));
    // A write of no bytes succeeds and leaves the content as it is.
    EXPECT_TRUE(File::Write(stream, "", 0));
    EXPECT_TRUE(File::Flush(stream));
    EXPECT_TRUE(File::Close(stream));
    EXPECT_EQ(ReadFile(Path("w")), "hXYZo!!");

    File::StreamRecord dead{};
    dead.handle = File::StreamRecord::kInvalidHandle;
    File::SetError(0, 0);
    EXPECT_FALSE(File::Write(&dead, "x", 1));
    EXPECT_EQ(Kind(), File::ERROR_KIND_GENERAL);
    EXPECT_FALSE(File::Flush(&dead));
    count = 5;
    char buffer[5];
    // On failure the count drops from the 5 asked for to 0, so the caller can't take the request
    // for bytes that were read.
    EXPECT_FALSE(File::ReadAt(&count, &dead, buffer, 0));
    EXPECT_EQ(count, 0);
    EXPECT_FALSE(File::Close(nullptr));
}

TEST_F(FileWrappersTest, TypeQueries) {
    WriteFile(Path("f"), "");
    EXPECT_EQ(File::GetFileType(Path("f").c_str()), File::FILE_TYPE_FILE);
    EXPECT_EQ(File::GetFileType(m_dir.path().c_str()), File::FILE_TYPE_DIRECTORY);
    // A missing path and a null one both have a type of their own instead of an error.
    EXPECT_EQ(File::GetFileType(Path("none").c_str()), File::FILE_TYPE_NONE);
    EXPECT_EQ(File::GetFileType(nullptr), File::FILE_TYPE_NONE);
    EXPECT_TRUE(File::IsRegularFile(Path("f").c_str()));
    EXPECT_FALSE(File::IsDirectory(Path("f").c_str()));
    EXPECT_TRUE(File::IsDirectory(m_dir.path().c_str()));
}

}  // namespace
