// The disk layer at the bottom of the default file stack, through the public file functions.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "FileTestSupport.h"
#include "foundation/file/FileLayer.h"
#include "foundation/memory/Memory.h"
#include "support/TempDir.h"

namespace {

namespace File = Veltrane::File;
namespace stdfs = std::filesystem;
using file_test::Code;
using file_test::Kind;
using file_test::LastText;
using file_test::ReadFile;
using file_test::WriteFile;

// Runs the public file functions, and raw requests sent through DispatchOp, against real files and
// checks the outcome on disk through the standard library. Each test works in the folder held by
// m_dir and starts with a cleared thread error state, which Kind(), Code() and LastText() then
// read back after a failing call. Because that state stays until something replaces it, tests call
// SetError(0, 0) in places where an earlier failure could pass for a new one. Codes and message
// texts are compared literally in Windows terms although the disk underneath is a Linux one, so
// changing a text or an error mapping breaks these tests.
class DiskLayerTest : public ::testing::Test {
protected:
    // The error state belongs to the thread, not to the fixture, so it would carry over from one
    // test to the next without clearing at both ends.
    void SetUp() override { File::ClearThreadErrorState(); }
    void TearDown() override { File::ClearThreadErrorState(); }

    std::string Path(const std::string& name) const { return m_dir / name; }

    // GoogleTest builds a new fixture object for each test, so names such as "shared", "big" or
    // "streamed" can be used in several tests without meeting each other's files.
    testing_support::TempDir m_dir;
};

// Dispatches a request the public functions do not issue (Copy, Reopen, ZeroRange, ...).
bool DispatchOp(File::Request* request) {
    // The pointer leads into the request itself, so it is set here, at the request's final
    // address. Values a test puts into inlineInfo, such as the attributes of a set-info request,
    // reach the layers this way.
    request->info = &request->inlineInfo;
    // Dispatch enters at the current stack, so a layer a test has added sees the request before
    // the disk does; the broken-copy test relies on this.
    return File::Dispatch(File::GetCurrentStack(), request);
}

// One row of the open table. For a row that opens, a null afterWrite means the stream has no write
// access and a write has to fail.
struct OpenCase {
    const char* name;
    uint32_t flags;
    // True when a file holding "old" is put in place before the open.
    bool exists;
    bool opens;
    uint32_t code;           // on failure
    const char* afterWrite;  // content after writing "X" at the position the open left
};

// Each row opens a file and, where it can, writes one "X". With "old" as the earlier content the
// result tells both facts at once: "Xld" means kept and positioned at 0, "X" means emptied or new,
// and "oldX" means kept and positioned at the end.
TEST_F(DiskLayerTest, OpenFlagsDecideCreationEmptyingAndPosition) {
    // Where flags compete, create-new wins: an existing file gives code 80 even next to
    // create-always or truncate. Without existing-only or create-new, a missing file is created,
    // also for read-only access.
    const OpenCase cases[] = {
        {"existing only, present", File::OPEN_READ | File::OPEN_WRITE | File::OPEN_EXISTING, true, true, 0,
         "Xld"},
        {"existing only, missing", File::OPEN_READ | File::OPEN_WRITE | File::OPEN_EXISTING, false, false, 2,
         nullptr},
        {"new only, present",
         File::OPEN_READ | File::OPEN_WRITE | File::OPEN_TRUNCATE | File::OPEN_CREATE_NEW, true, false, 80,
         nullptr},
        {"new only wins over create always",
         File::OPEN_READ | File::OPEN_WRITE | File::OPEN_CREATE_ALWAYS | File::OPEN_CREATE_NEW, true, false,
         80, nullptr},
        {"new only, missing",
         File::OPEN_READ | File::OPEN_WRITE | File::OPEN_TRUNCATE | File::OPEN_CREATE_NEW, false, true, 0,
         "X"},
        {"create always empties", File::OPEN_READ | File::OPEN_WRITE | File::OPEN_CREATE_ALWAYS, true, true,
         0, "X"},
        {"truncate empties", File::OPEN_READ | File::OPEN_WRITE | File::OPEN_TRUNCATE, true, true, 0, "X"},
        {"open always keeps", File::OPEN_READ | File::OPEN_WRITE, true, true, 0, "Xld"},
        {"open always creates", File::OPEN_READ | File::OPEN_WRITE, false, true, 0, "X"},
        {"append positions at the end",
         File::OPEN_READ | File::OPEN_WRITE | File::OPEN_APPEND | File::OPEN_EXISTING, true, true, 0, "oldX"},
        {"append on a new file", File::OPEN_READ | File::OPEN_WRITE | File::OPEN_APPEND, false, true, 0, "X"},
        {"write-through", File::OPEN_READ | File::OPEN_WRITE | File::OPEN_WRITE_THROUGH | File::OPEN_EXISTING,
         true, true, 0, "Xld"},
        {"temporary", File::OPEN_READ | File::OPEN_WRITE | File::OPEN_TEMPORARY, false, true, 0, "X"},
        {"read only access creates when missing", File::OPEN_READ | File::OPEN_SHARE_READ, false, true, 0,
         nullptr},
    };
    // The counter gives each row a file name of its own, so what one row leaves behind cannot
    // decide the next.
    int index = 0;
    for (const OpenCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Path("case" + std::to_string(index++));
        if (c.exists) WriteFile(path, "old");
        File::StreamRecord* stream = nullptr;
        ASSERT_EQ(File::Open(path.c_str(), c.flags, &stream), c.opens);
        if (!c.opens) {
            // A failed open leaves the caller's pointer as it was, here null.
            EXPECT_EQ(stream, nullptr);
            EXPECT_EQ(Kind(), File::ERROR_KIND_OPEN);
            EXPECT_EQ(Code(), c.code);
            EXPECT_EQ(LastText(), "Win32 Open (" + std::to_string(c.code) + ") - '" + path + "'");
            // A refused open must have no side effect: a missing file is not created, and an
            // existing one keeps its content.
            EXPECT_EQ(stdfs::exists(path), c.exists);
            if (c.exists) {
                EXPECT_EQ(ReadFile(path), "old");
            }
            continue;
        }
        ASSERT_NE(stream, nullptr);
        // The record keeps the flags exactly as the caller passed them; reopening later builds on
        // this stored value.
        EXPECT_EQ(stream->openFlags, c.flags);
        EXPECT_STREQ(stream->path, path.c_str());
        // This is the read-only row. The write has to fail, yet the file must exist afterwards,
        // because the open created it in spite of asking for no write access.
        if (c.afterWrite == nullptr) {
            EXPECT_FALSE(File::Write(stream, "X", 1));  // no write access
            EXPECT_EQ(Kind(), File::ERROR_KIND_WRITE);
            EXPECT_TRUE(File::Close(stream));
            EXPECT_TRUE(stdfs::exists(path));
            continue;
        }
        EXPECT_TRUE(File::Write(stream, "X", 1));
        EXPECT_TRUE(File::Close(stream));
        // The content is read after Close, so the check sees what ended up in the file and not a
        // state held by the stream.
        EXPECT_EQ(ReadFile(path), c.afterWrite);
    }
}

// Three ways a path can be unusable, told apart by code: 3 for a missing parent folder, 5 for a
// path that is itself a folder, and 206 for one that is too long.
TEST_F(DiskLayerTest, OpenReportsMissingFolderFolderAndOverlongPath) {
    File::StreamRecord* stream = nullptr;
    const std::string missingParent = Path("no/such/file");
    EXPECT_FALSE(File::Open(missingParent.c_str(), File::OPEN_READ | File::OPEN_WRITE, &stream));
    EXPECT_EQ(Kind(), File::ERROR_KIND_OPEN);
    EXPECT_EQ(Code(), 3u);

    EXPECT_FALSE(File::Open(m_dir.path().c_str(), File::OPEN_READ | File::OPEN_EXISTING, &stream));
    EXPECT_EQ(Code(), 5u);

    // Too long for any path buffer: refused, never cut down to a path that names something else.
    const std::string overlong = Path(std::string(5000, 'a'));
    EXPECT_FALSE(File::Open(overlong.c_str(), File::OPEN_READ | File::OPEN_WRITE, &stream));
    EXPECT_EQ(Kind(), File::ERROR_KIND_OPEN);
    EXPECT_EQ(Code(), 206u);
    // An empty folder proves two things: no file was made under a shortened name, and the first
    // open did not create the missing parent "no".
    EXPECT_TRUE(stdfs::is_empty(m_dir.path()));
    // The same pointer went through all three failed opens, so this covers each of them.
    EXPECT_EQ(stream, nullptr);
}

TEST_F(DiskLayerTest, BackslashesBecomeSlashes) {
    // On Linux a backslash is an ordinary character in a file name. Without the conversion this
    // open would create one file named "sub\file" next to the folder instead of "file" inside it.
    std::string path = Path("sub\\file");
    stdfs::create_directory(Path("sub"));
    File::StreamRecord* stream = nullptr;
    ASSERT_TRUE(File::Open(path.c_str(), File::OPEN_READ | File::OPEN_WRITE, &stream));
    EXPECT_STREQ(stream->path, Path("sub/file").c_str());
    EXPECT_TRUE(File::Close(stream));
    EXPECT_TRUE(stdfs::exists(Path("sub/file")));
}

// The count goes in as the bytes wanted and comes out as the bytes read. For a three-byte file,
// offset 1 gives a short success, offset 3 a success with zero bytes and the end-of-file kind, and
// offset 10 a failure.
TEST_F(DiskLayerTest, PositionalReadsAtAndBeyondTheEnd) {
    const std::string path = Path("abc");
    WriteFile(path, "abc");
    File::StreamRecord* stream = nullptr;
    ASSERT_TRUE(
        File::Open(path.c_str(), File::OPEN_READ | File::OPEN_SHARE_READ | File::OPEN_EXISTING, &stream));
    char buffer[16] = {};

    // Ten bytes are wanted, but from offset 1 of "abc" just two are there. A short read still
    // returns true.
    int32_t count = 10;
    EXPECT_TRUE(File::ReadAt(&count, stream, buffer, 1));
    EXPECT_EQ(count, 2);
    EXPECT_EQ(std::string(buffer, 2), "bc");

    // The previous call has overwritten count, so it must be set again before each read.
    count = 4;
    // The next read returns true, so the error kind is the sole sign of the end. It is cleared
    // first to show that this very call sets it.
    File::SetError(0, 0);
    EXPECT_TRUE(File::ReadAt(&count, stream, buffer, 3));
    EXPECT_EQ(count, 0);
    EXPECT_EQ(Kind(), File::ERROR_KIND_END_OF_FILE);
    EXPECT_EQ(LastText(), "Win32 Read - End of File - " + path);

    count = 4;
    // Starting past the end is an error, unlike starting exactly at it: the kind is now a read
    // error and the text carries code 38.
    EXPECT_FALSE(File::ReadAt(&count, stream, buffer, 10));
    EXPECT_EQ(count, 0);
    EXPECT_EQ(Kind(), File::ERROR_KIND_READ);
    EXPECT_EQ(LastText(), "Win32 Read (38) - " + path + " 4 0");

    // Wanting zero bytes succeeds wherever the offset lies. Offset 100 is far past the end, and
    // still no error is recorded.
    count = 0;
    File::SetError(0, 0);
    EXPECT_TRUE(File::ReadAt(&count, stream, buffer, 100));
    EXPECT_EQ(Kind(), 0u);

    // The exact variant has no count to report a short read with, so it fails instead: three bytes
    // fit, while four of three end in failure with the end-of-file kind.
    EXPECT_TRUE(File::ReadAtExact(stream, buffer, 3, 0));
    EXPECT_FALSE(File::ReadAtExact(stream, buffer, 4, 0));
    EXPECT_EQ(Kind(), File::ERROR_KIND_END_OF_FILE);
    EXPECT_TRUE(File::Close(stream));
}

// Sequential reads go on from the stream's own position. Of "hello" the first read takes "hel",
// which leaves the second with two of its three bytes.
TEST_F(DiskLayerTest, SequentialReadIsExactAndFailsShortAtTheEnd) {
    const std::string path = Path("seq");
    WriteFile(path, "hello");
    File::StreamRecord* stream = nullptr;
    ASSERT_TRUE(
        File::Open(path.c_str(), File::OPEN_READ | File::OPEN_SHARE_READ | File::OPEN_EXISTING, &stream));
    char buffer[8] = {};
    EXPECT_TRUE(File::Read(3, stream, buffer));
    EXPECT_EQ(std::string(buffer, 3), "hel");
    EXPECT_FALSE(File::Read(3, stream, buffer));  // two bytes left
    EXPECT_EQ(Kind(), File::ERROR_KIND_END_OF_FILE);
    // A failed short read has still put the bytes it found into the buffer, so a caller must not
    // take the buffer as unchanged after a failure.
    EXPECT_EQ(std::string(buffer, 2), "lo");
    EXPECT_TRUE(File::Close(stream));
}

// On Linux /dev/full accepts an open but answers writes with "no space left", which gives a full
// disk without filling one.
TEST_F(DiskLayerTest, DiskFullIsKindElevenWithCode112) {
    if (!stdfs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    File::StreamRecord* stream = nullptr;
    ASSERT_TRUE(File::Open("/dev/full", File::OPEN_WRITE | File::OPEN_EXISTING, &stream));
    EXPECT_FALSE(File::Write(stream, "data", 4));
    EXPECT_EQ(Kind(), File::ERROR_KIND_DISK_FULL);
    EXPECT_EQ(Code(), 112u);
    EXPECT_EQ(LastText(), "Win32 Write (112) - /dev/full");

    File::SetError(0, 0);
    // WriteAt reports the bytes written through count. It goes in as 4 and must come back as 0, so
    // a caller cannot take the wanted length for the written one.
    int32_t count = 4;
    EXPECT_FALSE(File::WriteAt(&count, stream, "data", 0));
    EXPECT_EQ(Kind(), File::ERROR_KIND_DISK_FULL);
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(File::Close(stream));
}

// Under an inherited file-size limit a write past it fails like one to a full disk; the process lives on.
TEST_F(DiskLayerTest, WritePastTheFileSizeLimitIsDiskFull) {
    // In this style the child process starts the test binary again and runs this test up to the
    // EXPECT_EXIT line, instead of going on from a bare fork. Code above that line therefore runs
    // in both processes.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string path = Path("limited");
    WriteFile(path, "");
    // Runs in the child alone, since the limit holds for a whole process and would hit later tests
    // too. The exit code tells which step went wrong: 2 for setting the limit, 3 for the open, 4
    // for a wrong result of the write.
    auto writePastLimit = [&path] {
        struct rlimit limit = {4096, 4096};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) std::_Exit(2);
        File::StreamRecord* stream = nullptr;
        if (!File::Open(path.c_str(), 0x1002, &stream)) std::_Exit(3);
        // The block is twice the limit of 4096 bytes: the first half fits, and the rest has to
        // cross it.
        const std::vector<char> block(8192, 'x');
        const bool wrote = File::Write(stream, block.data(), static_cast<int32_t>(block.size()));
        const bool diskFull = !wrote && Kind() == File::ERROR_KIND_DISK_FULL && Code() == 112u;
        static_cast<void>(File::Close(stream));
        // _Exit ends the child at once with this code and runs no destructors or exit handlers
        // that could change the outcome.
        std::_Exit(diskFull ? 0 : 4);
    };
    // Linux raises SIGXFSZ when a write starts at the file-size limit, and its default action
    // kills the process. ExitedWithCode does not accept a death by signal, so the test also fails
    // if that signal gets through.
    EXPECT_EXIT(writePastLimit(), ::testing::ExitedWithCode(0), "");
}

TEST_F(DiskLayerTest, CreateDirectoryMakesOnlyWhatIsMissing) {
    stdfs::create_directories(Path("a/b"));
    WriteFile(Path("a/b/keep"), "k");
    // Two levels are missing here, "c" and "d", and one call makes both. The existing "a/b" and
    // the file in it must stay as they are.
    EXPECT_TRUE(File::CreateDirectory(Path("a/b/c/d").c_str(), false));
    EXPECT_TRUE(stdfs::is_directory(Path("a/b/c/d")));
    EXPECT_EQ(ReadFile(Path("a/b/keep")), "k");
    // A folder that exists already counts as success, also when the path ends in a slash and the
    // second argument differs from the first call.
    EXPECT_TRUE(File::CreateDirectory(Path("a/b/c/d/").c_str(), true));  // already there
    EXPECT_TRUE(File::CreateDirectory(Path("x\\y").c_str(), true));
    EXPECT_TRUE(stdfs::is_directory(Path("x/y")));
    // Shared folders are never writable by everybody.
    EXPECT_EQ(stdfs::status(Path("x/y")).permissions() & stdfs::perms::others_write, stdfs::perms::none);
}

TEST_F(DiskLayerTest, CreatedFoldersAreNeverWritableByOthersWhateverTheUmask) {
    // A umask of 0 takes no permission away, so the modes seen below are the ones the function
    // itself chose. With a usual umask a mode that is too open could go unnoticed.
    const mode_t saved = ::umask(0);
    const bool privateMade = File::CreateDirectory(Path("private/deeper").c_str(), false);
    const bool sharedMade = File::CreateDirectory(Path("shared/deeper").c_str(), true);
    ::umask(saved);
    // These assertions come after the umask is put back, because a failing ASSERT leaves the test
    // at once and the process would keep the mask of 0.
    ASSERT_TRUE(privateMade);
    ASSERT_TRUE(sharedMade);
    constexpr auto kWritableByOthers = stdfs::perms::others_write | stdfs::perms::group_write;
    // The parents made along the way are checked as well as the last folder, since both come out
    // of the same call.
    for (const char* folder : {"private", "private/deeper", "shared", "shared/deeper"}) {
        const stdfs::perms perms = stdfs::status(Path(folder)).permissions();
        EXPECT_EQ(perms & kWritableByOthers, stdfs::perms::none) << folder;
        // The owner must keep write access; without this check a folder with no permissions at all
        // would pass the line above.
        EXPECT_NE(perms & stdfs::perms::owner_write, stdfs::perms::none) << folder;
    }
}

TEST_F(DiskLayerTest, CreateDirectoryRefusesFilesInTheWay) {
    WriteFile(Path("file"), "f");
    File::SetError(0, 0);
    // The file stands in the middle of the path, where a folder is needed. The call must fail and
    // leave the file a file.
    EXPECT_FALSE(File::CreateDirectory(Path("file/sub/deeper").c_str(), false));
    EXPECT_EQ(Kind(), File::ERROR_KIND_GENERAL);
    EXPECT_FALSE(stdfs::is_directory(Path("file")));

    // A file of the folder's own name is not "a folder that already exists".
    File::SetError(0, 0);
    EXPECT_FALSE(File::CreateDirectory(Path("file").c_str(), false));
    EXPECT_EQ(Kind(), File::ERROR_KIND_GENERAL);
    EXPECT_EQ(Code(), 183u);

    // The last failure left code 183, so finding 206 here proves that this call recorded its own
    // error for the overlong name.
    EXPECT_FALSE(File::CreateDirectory(Path(std::string(4100, 'd')).c_str(), false));
    EXPECT_EQ(Code(), 206u);
}

// A plain POSIX rename silently replaces an existing target file. The layer has to refuse that
// with code 183 and leave both files as they were.
TEST_F(DiskLayerTest, MoveNeverReplaces) {
    WriteFile(Path("from"), "source");
    WriteFile(Path("to"), "target");
    EXPECT_FALSE(File::Move(Path("from").c_str(), Path("to").c_str()));
    EXPECT_EQ(Kind(), File::ERROR_KIND_GENERAL);
    EXPECT_EQ(Code(), 183u);
    EXPECT_EQ(ReadFile(Path("from")), "source");
    EXPECT_EQ(ReadFile(Path("to")), "target");

    EXPECT_TRUE(File::Move(Path("from").c_str(), Path("moved").c_str()));
    EXPECT_EQ(ReadFile(Path("moved")), "source");
    EXPECT_FALSE(stdfs::exists(Path("from")));

    // The file has just moved away from this name, so the source is missing and the code is 2.
    EXPECT_FALSE(File::Move(Path("from").c_str(), Path("again").c_str()));
    EXPECT_EQ(Code(), 2u);
}

// Sends a copy request straight to the stack. The request holds bare pointers into both strings,
// which is enough because the dispatch is over before the function returns.
bool Copy(const std::string& from, const std::string& to, bool overwrite) {
    File::Request request{};
    request.operation = File::OP_COPY;
    request.path = from.c_str();
    request.secondPath = to.c_str();
    request.overwrite = overwrite ? 1 : 0;
    return DispatchOp(&request);
}

// Covers an empty file, a file of several blocks, a target that may or may not be replaced, and a
// missing source. An empty source must still produce a target file.
TEST_F(DiskLayerTest, CopyCases) {
    WriteFile(Path("empty"), "");
    EXPECT_TRUE(Copy(Path("empty"), Path("empty-copy"), false));
    EXPECT_TRUE(stdfs::exists(Path("empty-copy")));
    EXPECT_EQ(stdfs::file_size(Path("empty-copy")), 0u);

    // More than one 10 MiB block.
    std::string big(0xA00000 * 2 + 12345, '\0');
    // The value i * 7 alone would repeat every 256 bytes. The second term shifts it from one
    // 4096-byte page to the next: byte 0 is 0, while byte 4096 is 1.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
    WriteFile(Path("big"), big);
    EXPECT_TRUE(Copy(Path("big"), Path("big-copy"), false));
    // The comparison sits inside EXPECT_TRUE so that a mismatch does not print two strings of
    // about 20 MB each.
    EXPECT_TRUE(ReadFile(Path("big-copy")) == big);

    WriteFile(Path("target"), "keep me");
    // Without overwrite an existing target makes the copy fail as an open error, and the target's
    // content survives.
    EXPECT_FALSE(Copy(Path("empty"), Path("target"), false));
    EXPECT_EQ(Kind(), File::ERROR_KIND_OPEN);
    EXPECT_EQ(ReadFile(Path("target")), "keep me");

    EXPECT_TRUE(Copy(Path("big"), Path("target"), true));
    EXPECT_TRUE(ReadFile(Path("target")) == big);

    // Overwrite is allowed here, and still no target may appear: a missing source has to be
    // noticed before the target is created, and it has an error kind of its own.
    EXPECT_FALSE(Copy(Path("missing"), Path("never"), true));
    EXPECT_EQ(Kind(), File::ERROR_KIND_COPY_SOURCE);
    EXPECT_FALSE(stdfs::exists(Path("never")));
}

// A layer that fails every positional write after the first block: a copy that breaks in the middle.
int g_writesLeft = 0;
// Passes writes down to the next layer while g_writesLeft is above zero and then fails. Starting
// from 1, the first call sees 1 and goes through, and the second sees 0 and reports a full disk.
bool FailLaterWrites(File::StackNode* node, File::Request* request) {
    if (g_writesLeft-- > 0) return File::DispatchLower(node, request);
    // A failed write must report no bytes written, as the disk layer does in the /dev/full test.
    request->byteCount = 0;
    File::SetError(File::ERROR_KIND_DISK_FULL, 112);
    return false;
}

TEST_F(DiskLayerTest, CopyThatFailsMidwayRemovesTheTarget) {
    // Ten bytes more than one block make the copy write twice: the full block goes through, and
    // the ten-byte rest fails when the target already has data in it.
    WriteFile(Path("big"), std::string(0xA00000 + 10, 'b'));
    // The layer guard is given the table's address, so the table has to exist for as long as the
    // guard does.
    static File::LayerTable table = file_test::EmptyTable("FailLaterWrites");
    // The slot number is the operation's value divided by 4. Only this slot is filled, so the
    // layer steps in for positional writes.
    table.slots[File::OP_WRITE_AT / 4] = &FailLaterWrites;
    file_test::ScopedLayer layer(&table);
    g_writesLeft = 1;
    EXPECT_FALSE(Copy(Path("big"), Path("half"), true));
    EXPECT_EQ(Kind(), File::ERROR_KIND_DISK_FULL);
    // A copy that breaks off may not leave half a file that looks complete; the source must still
    // be there.
    EXPECT_FALSE(stdfs::exists(Path("half")));
    EXPECT_TRUE(stdfs::exists(Path("big")));
}

// Follows one file through seeks and size changes. "0123456789" is cut to 6 bytes, "E" goes to 6 -
// 1 = 5, "C" goes to 0 + 2 = 2, and growing to 8 adds two zero bytes, which gives "01C34E" and two
// zeros.
TEST_F(DiskLayerTest, SizeAndPosition) {
    const std::string path = Path("sized");
    WriteFile(path, "0123456789");
    File::StreamRecord* stream = nullptr;
    ASSERT_TRUE(File::Open(path.c_str(), File::OPEN_READ | File::OPEN_WRITE | File::OPEN_EXISTING, &stream));
    ASSERT_TRUE(File::SetPosition(stream, 4, File::WHENCE_BEGIN));
    EXPECT_TRUE(File::SetSize(stream, 6));
    // The size asked through the stream must follow SetSize at once, without closing and opening
    // again.
    EXPECT_EQ(File::GetStreamInfo(stream)->size, 6u);

    File::Request request{};
    request.operation = File::OP_GET_POSITION;
    request.stream = stream;
    ASSERT_TRUE(DispatchOp(&request));
    EXPECT_EQ(request.offset, 4);  // the size change left the position alone

    EXPECT_TRUE(File::SetPosition(stream, -1, File::WHENCE_END));
    EXPECT_TRUE(File::Write(stream, "E", 1));
    EXPECT_TRUE(File::SetPosition(stream, 0, File::WHENCE_BEGIN));
    EXPECT_TRUE(File::SetPosition(stream, 2, File::WHENCE_CURRENT));
    EXPECT_TRUE(File::Write(stream, "C", 1));
    EXPECT_TRUE(File::SetSize(stream, 8));
    EXPECT_TRUE(File::Close(stream));
    // The length 8 is given because the text ends in two zero bytes, which a string built from the
    // literal alone would drop.
    EXPECT_EQ(ReadFile(path), std::string("01C34E\0\0", 8));

    ASSERT_TRUE(File::Open(path.c_str(), File::OPEN_READ | File::OPEN_WRITE | File::OPEN_EXISTING, &stream));
    File::SetError(0, 0);
    // Negative positions and sizes are refused with the general kind. A negative offset is fine
    // only when the result is not negative, as in the seek from the end above.
    EXPECT_FALSE(File::SetPosition(stream, -100, File::WHENCE_BEGIN));
    EXPECT_EQ(Kind(), File::ERROR_KIND_GENERAL);
    EXPECT_FALSE(File::SetSize(stream, -1));
    EXPECT_EQ(Kind(), File::ERROR_KIND_GENERAL);
    EXPECT_TRUE(File::Close(stream));
}

TEST_F(DiskLayerTest, InformationByPathAndByStream) {
    const std::string path = Path("info");
    WriteFile(path, "12345");
    File::FileInfo info{};
    // A wrong value is put in first, so that finding 5 later proves the call filled the field.
    info.size = 99;
    ASSERT_TRUE(File::GetFileInfo(path.c_str(), &info));
    EXPECT_EQ(info.name, nullptr);
    EXPECT_EQ(info.size, 5u);
    EXPECT_EQ(info.type, File::FILE_TYPE_FILE);
    EXPECT_EQ(info.attributes, File::ATTRIBUTE_REGULAR);
    EXPECT_EQ(info.regularFile, 1);
    EXPECT_NE(info.lastWriteTime, 0);

    // A failed query must leave the caller's structure alone; the 77 is there to show it.
    File::FileInfo untouched{};
    untouched.size = 77;
    EXPECT_FALSE(File::GetFileInfo(Path("missing").c_str(), &untouched));
    EXPECT_EQ(untouched.size, 77u);
    EXPECT_EQ(Kind(), File::ERROR_KIND_GENERAL);
    EXPECT_EQ(Code(), 2u);

    ASSERT_TRUE(File::GetFileInfo(m_dir.path().c_str(), &info));
    EXPECT_EQ(info.type, File::FILE_TYPE_DIRECTORY);
    EXPECT_EQ(info.attributes, File::ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(info.regularFile, 0);

    File::StreamRecord* stream = nullptr;
    ASSERT_TRUE(
        File::Open(path.c_str(), File::OPEN_READ | File::OPEN_SHARE_READ | File::OPEN_EXISTING, &stream));
    const File::FileInfo* cached = File::GetStreamInfo(stream);
    // The answer is a pointer to the info inside the stream record and not a copy, so it must not
    // be used after the stream is closed.
    EXPECT_EQ(cached, &stream->info);
    EXPECT_STREQ(cached->name, path.c_str());
    EXPECT_EQ(cached->size, 5u);
    EXPECT_TRUE(File::Close(stream));

    // A record without a usable handle answers the empty record.
    File::StreamRecord dead{};
    // The handle must be set explicitly, because a zeroed one would be 0, which is a valid
    // descriptor on Linux.
    dead.handle = File::StreamRecord::kInvalidHandle;
    // The result is not null even for a record that is not open, so callers can read it without a
    // check. The copying variant says the same by returning false.
    const File::FileInfo* empty = File::GetStreamInfo(&dead);
    EXPECT_EQ(empty->size, 0u);
    EXPECT_EQ(empty->type, 0u);
    EXPECT_FALSE(File::GetStreamInfoCopy(&dead, &info));
}

// Three streams are open on one path, which works because each of them shares both reading and
// writing.
TEST_F(DiskLayerTest, ShareWriteStreamsSeeOtherWriters) {
    const std::string path = Path("shared");
    WriteFile(path, "ab");
    File::StreamRecord* cached = nullptr;
    File::StreamRecord* live = nullptr;
    File::StreamRecord* writer = nullptr;
    ASSERT_TRUE(File::Open(path.c_str(),
                           File::OPEN_READ | File::OPEN_WRITE | File::OPEN_SHARE_READ |
                               File::OPEN_SHARE_WRITE | File::OPEN_EXISTING,
                           &cached));
    ASSERT_TRUE(File::Open(path.c_str(),
                           File::OPEN_READ | File::OPEN_WRITE | File::OPEN_SHARE_READ |
                               File::OPEN_SHARE_WRITE | File::OPEN_EXISTING,
                           &live));
    ASSERT_TRUE(File::Open(path.c_str(),
                           File::OPEN_READ | File::OPEN_WRITE | File::OPEN_SHARE_READ |
                               File::OPEN_SHARE_WRITE | File::OPEN_EXISTING,
                           &writer));
    // Writes four bytes at offset 2, directly behind "ab", so the file grows from 2 to 6 bytes
    // through this stream.
    EXPECT_TRUE(File::WriteBlockAt(4, writer, "wxyz", 2));
    // This stream was opened when the file had 2 bytes and has written nothing itself. Answering 6
    // means the size is looked up again rather than taken from the time of the open.
    EXPECT_EQ(File::GetStreamInfo(live)->size, 6u);
    EXPECT_TRUE(File::Close(cached));
    EXPECT_TRUE(File::Close(live));
    EXPECT_TRUE(File::Close(writer));
}

TEST_F(DiskLayerTest, AttributesAndWriteTime) {
    const std::string path = Path("attrs");
    WriteFile(path, "x");
    File::Request request{};
    request.operation = File::OP_SET_INFO;
    request.path = path.c_str();
    // The flags choose which fields of inlineInfo are applied. A change that has been made clears
    // its flag, so 0 afterwards means that nothing is left to do.
    request.changeFlags = File::CHANGE_ATTRIBUTES;
    request.inlineInfo.attributes = File::ATTRIBUTE_READ_ONLY | File::ATTRIBUTE_REGULAR;
    ASSERT_TRUE(DispatchOp(&request));
    EXPECT_EQ(request.changeFlags, 0u);

    File::Request readOnly{};
    readOnly.operation = File::OP_IS_READ_ONLY;
    readOnly.path = path.c_str();
    EXPECT_TRUE(DispatchOp(&readOnly));
    File::FileInfo info{};
    ASSERT_TRUE(File::GetFileInfo(path.c_str(), &info));
    EXPECT_EQ(info.attributes, File::ATTRIBUTE_READ_ONLY | File::ATTRIBUTE_REGULAR);

    EXPECT_TRUE(File::ClearAttributes(path.c_str()));
    // The same request is used again after the attribute is cleared. False is simply the answer
    // "not read-only" here and not a failure.
    EXPECT_FALSE(DispatchOp(&readOnly));
    ASSERT_TRUE(File::GetFileInfo(path.c_str(), &info));
    EXPECT_EQ(info.attributes, File::ATTRIBUTE_REGULAR);
    // Taking read-only away must give write access back without opening the file to everybody.
    EXPECT_EQ(stdfs::status(path).permissions() & stdfs::perms::others_write, stdfs::perms::none);

    EXPECT_FALSE(File::ClearAttributes(Path("missing").c_str()));
    EXPECT_EQ(Kind(), File::ERROR_KIND_GENERAL);

    File::StreamRecord* stream = nullptr;
    ASSERT_TRUE(File::Open(path.c_str(), File::OPEN_READ | File::OPEN_WRITE | File::OPEN_EXISTING, &stream));
    const Veltrane::Time::Timestamp when = 123456789012345678LL;  // in 2003
    EXPECT_TRUE(File::SetWriteTime(stream, when));
    // The record's own copy changes with the call, while the query by path after Close shows that
    // the file carries exactly the same value.
    EXPECT_EQ(stream->info.lastWriteTime, when);
    EXPECT_TRUE(File::Close(stream));
    ASSERT_TRUE(File::GetFileInfo(path.c_str(), &info));
    EXPECT_EQ(info.lastWriteTime, when);

    // A change that cannot be made leaves its flag, and the answer is false.
    File::Request noStream{};
    noStream.operation = File::OP_SET_INFO;
    noStream.changeFlags = File::CHANGE_WRITE_TIME;
    EXPECT_FALSE(DispatchOp(&noStream));
    EXPECT_EQ(noStream.changeFlags, static_cast<uint32_t>(File::CHANGE_WRITE_TIME));
}

TEST_F(DiskLayerTest, FreeSpaceOfNearestExistingFolder) {
    const uint64_t here = File::GetFreeSpace(m_dir.path().c_str());
    EXPECT_GT(here, 0u);
    // None of these folders exist, so the answer has to come from the nearest one that does, the
    // test folder. It is compared with the first answer by taking the smaller from the larger,
    // since an unsigned difference the wrong way round would wrap to a huge number.
    const uint64_t later = File::GetFreeSpace(Path("not/yet/made").c_str());
    EXPECT_GT(later, 0u);
    // The same volume, give or take what other programs wrote meanwhile.
    EXPECT_LT(later > here ? later - here : here - later, uint64_t{1} << 30);
    File::SetError(0, 0);
    // An empty or null path has no folder to start from. The result is 0, and for the empty path
    // the error kind tells this apart from a volume that is really full.
    EXPECT_EQ(File::GetFreeSpace(""), 0u);
    EXPECT_EQ(Kind(), File::ERROR_KIND_GENERAL);
    EXPECT_EQ(File::GetFreeSpace(nullptr), 0u);
}

TEST_F(DiskLayerTest, FullPathsAndWorkingDirectory) {
    // The working directory belongs to the whole process, so it is kept here and put back in the
    // last line for the tests that follow.
    char saved[4096];
    ASSERT_TRUE(File::GetWorkingDirectory(saved, sizeof saved));
    ASSERT_TRUE(File::SetWorkingDirectory(m_dir.path().c_str()));
    char buffer[File::kPathBufferSize];
    char big[4096];
    // A relative path is joined to the working directory, and a trailing slash is kept.
    ASSERT_TRUE(File::GetFullPath("rel/dir/", big, sizeof big));
    EXPECT_EQ(std::string(big), m_dir.path().string() + "/rel/dir/");
    // Backslashes count as separators. In "a\.\b\..\c" the "." disappears and ".." takes "b" away,
    // which leaves "a/c".
    ASSERT_TRUE(File::GetFullPath("a\\.\\b\\..\\c", big, sizeof big));
    EXPECT_EQ(std::string(big), m_dir.path().string() + "/a/c");
    // A doubled slash counts as one. The first two ".." remove "y" and "x", and the third one has
    // nothing left to remove and stays at the root.
    ASSERT_TRUE(File::GetFullPath("/x//y/../../..", buffer));
    EXPECT_STREQ(buffer, "/");
    EXPECT_EQ(File::GetFullPathNative("/q/./r"), "/q/r");

    // A buffer too small is an error, never a cut path.
    char tiny[4] = "old";
    EXPECT_FALSE(File::GetFullPath("/abcdef", tiny, sizeof tiny));
    EXPECT_STREQ(tiny, "");
    EXPECT_EQ(Code(), 206u);
    EXPECT_FALSE(File::GetWorkingDirectory(tiny, sizeof tiny));
    EXPECT_STREQ(tiny, "");
    EXPECT_FALSE(File::GetFullPath(nullptr, buffer));
    EXPECT_EQ(File::GetFullPathNative(""), "");

    ASSERT_TRUE(File::GetWorkingDirectory(big, sizeof big));
    EXPECT_EQ(std::string(big), m_dir.path().string());
    EXPECT_FALSE(File::SetWorkingDirectory(Path("missing").c_str()));
    EXPECT_EQ(Kind(), File::ERROR_KIND_GENERAL);
    EXPECT_TRUE(File::SetWorkingDirectory(saved));
}

// A path is absolute exactly when it starts with a slash or a backslash, and its root is then one
// character long. "C:/x" is an ordinary relative name here, and a null path is not absolute.
TEST_F(DiskLayerTest, RootsAreLinuxRoots) {
    struct RootCase {
        const char* path;
        bool absolute;
        uint64_t root;
    };
    const RootCase cases[] = {
        {"/", true, 1},     {"/usr/lib", true, 1}, {"\\usr", true, 1}, {"rel/x", false, 0},
        {"C:/x", false, 0}, {"", false, 0},        {"x", false, 0},
    };
    for (const RootCase& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(File::IsAbsolutePath(c.path), c.absolute);
        EXPECT_EQ(File::GetRootLength(c.path), c.root);
    }
    EXPECT_FALSE(File::IsAbsolutePath(nullptr));
}

// One pair of opens of the same file, made in this order while the first stream is still open.
struct ShareCase {
    const char* name;
    uint32_t first;
    uint32_t second;
    bool allowed;
};

// Linux itself has no share modes, so the layer must compare the open streams of the process. Both
// sides have to share what the other one does: a writer that shares everything still blocks a
// reader that shares reading alone, because that reader does not accept a writer.
TEST_F(DiskLayerTest, ShareRulesAreEnforcedWithinTheProcess) {
    const ShareCase cases[] = {
        {"readers sharing read", File::OPEN_READ | File::OPEN_SHARE_READ | File::OPEN_EXISTING,
         File::OPEN_READ | File::OPEN_SHARE_READ | File::OPEN_EXISTING, true},
        {"reader without sharing", File::OPEN_READ | File::OPEN_EXISTING,
         File::OPEN_READ | File::OPEN_SHARE_READ | File::OPEN_EXISTING, false},
        {"second reader without sharing", File::OPEN_READ | File::OPEN_SHARE_READ | File::OPEN_EXISTING,
         File::OPEN_READ | File::OPEN_EXISTING, false},
        {"writer sharing all, reader sharing read only",
         File::OPEN_WRITE | File::OPEN_SHARE_READ | File::OPEN_SHARE_WRITE | File::OPEN_EXISTING,
         File::OPEN_READ | File::OPEN_SHARE_READ | File::OPEN_EXISTING, false},
        {"writer sharing all, reader sharing all",
         File::OPEN_WRITE | File::OPEN_SHARE_READ | File::OPEN_SHARE_WRITE | File::OPEN_EXISTING,
         File::OPEN_READ | File::OPEN_SHARE_READ | File::OPEN_SHARE_WRITE | File::OPEN_EXISTING, true},
        {"reader sharing read, writer", File::OPEN_READ | File::OPEN_SHARE_READ | File::OPEN_EXISTING,
         File::OPEN_WRITE | File::OPEN_SHARE_READ | File::OPEN_SHARE_WRITE | File::OPEN_EXISTING, false},
        {"two partial-file opens",
         File::OPEN_READ | File::OPEN_WRITE | File::OPEN_SHARE_READ | File::OPEN_SHARE_WRITE |
             File::OPEN_APPEND,
         File::OPEN_READ | File::OPEN_WRITE | File::OPEN_SHARE_READ | File::OPEN_SHARE_WRITE |
             File::OPEN_APPEND,
         true},
    };
    // All rows use one file, so each must close what it opened; a stream left open would make
    // later rows fail with code 32.
    const std::string path = Path("shared");
    WriteFile(path, "content");
    for (const ShareCase& c : cases) {
        SCOPED_TRACE(c.name);
        File::StreamRecord* first = nullptr;
        File::StreamRecord* second = nullptr;
        ASSERT_TRUE(File::Open(path.c_str(), c.first, &first));
        EXPECT_EQ(File::Open(path.c_str(), c.second, &second), c.allowed);
        if (c.allowed) {
            EXPECT_TRUE(File::Close(second));
        } else {
            EXPECT_EQ(Kind(), File::ERROR_KIND_OPEN);
            EXPECT_EQ(Code(), 32u);
        }
        EXPECT_TRUE(File::Close(first));
    }
    // A refused "create always" empties nothing.
    File::StreamRecord* reader = nullptr;
    File::StreamRecord* writer = nullptr;
    ASSERT_TRUE(
        File::Open(path.c_str(), File::OPEN_READ | File::OPEN_SHARE_READ | File::OPEN_EXISTING, &reader));
    // The share check has to come before the file is emptied. A Linux open with truncation would
    // wipe the content at once, and refusing afterwards would be too late.
    EXPECT_FALSE(File::Open(path.c_str(), File::OPEN_WRITE | File::OPEN_TRUNCATE, &writer));
    EXPECT_EQ(ReadFile(path), "content");
    // Deleting or moving an open file is refused too.
    EXPECT_FALSE(File::Delete(path.c_str()));
    EXPECT_EQ(Code(), 32u);
    EXPECT_FALSE(File::Move(path.c_str(), Path("elsewhere").c_str()));
    EXPECT_EQ(Code(), 32u);
    EXPECT_TRUE(File::Close(reader));
    // The same delete was refused while the reader was open. That it works now shows that Close
    // also gives up the stream's claim on the file.
    EXPECT_TRUE(File::Delete(path.c_str()));
    EXPECT_FALSE(stdfs::exists(path));
}

TEST_F(DiskLayerTest, DeleteAndRemoveDirectory) {
    WriteFile(Path("file"), "x");
    stdfs::create_directories(Path("full/inner"));
    // Delete is for files: a folder is refused with code 5. RemoveDirectory in turn refuses a
    // folder with something in it, with code 145.
    EXPECT_FALSE(File::Delete(Path("full").c_str()));
    EXPECT_EQ(Code(), 5u);
    EXPECT_FALSE(File::RemoveDirectory(Path("full").c_str()));
    EXPECT_EQ(Kind(), File::ERROR_KIND_GENERAL);
    EXPECT_EQ(Code(), 145u);
    EXPECT_TRUE(File::RemoveDirectory(Path("full/inner").c_str()));
    EXPECT_TRUE(File::Delete(Path("file").c_str()));
    EXPECT_FALSE(File::Delete(Path("file").c_str()));
    EXPECT_EQ(Code(), 2u);

    stdfs::create_directories(Path("tree/a/b"));
    WriteFile(Path("tree/a/b/f"), "f");
    File::Request request{};
    request.operation = File::OP_REMOVE_DIRECTORY;
    const std::string tree = Path("tree");
    request.path = tree.c_str();
    // With this field set to 1 the request removes the folder together with everything below it,
    // where RemoveDirectory above refuses a folder that is not empty.
    request.parents = 1;
    EXPECT_TRUE(DispatchOp(&request));
    EXPECT_FALSE(stdfs::exists(tree));
}

TEST_F(DiskLayerTest, EnumerationListsEntriesWithoutFollowingLinks) {
    stdfs::create_directories(Path("list/sub"));
    WriteFile(Path("list/file"), "x");
    // The link leads back to the folder that contains the list, so following it would report a
    // folder, and a walk into it would never end.
    stdfs::create_directory_symlink(m_dir.path(), Path("list/link"));
    // The callback is a lambda without captures, so what it collects has to travel through the
    // userData pointer.
    struct Seen {
        std::vector<std::string> names;
        std::vector<bool> folders;
        std::string directory;
    } seen;
    const auto collect = [](const File::DirectoryEntry* entry) {
        auto* s = static_cast<Seen*>(entry->userData);
        s->names.push_back(entry->name);
        s->folders.push_back(entry->isDirectory != 0);
        s->directory = entry->directory;
        return true;
    };
    const std::string list = Path("list");
    ASSERT_TRUE(File::EnumerateDirectory(list.c_str(), &seen, collect, 0));
    // Exactly three entries also means that "." and ".." are not reported.
    ASSERT_EQ(seen.names.size(), 3u);
    EXPECT_EQ(seen.directory, list);
    for (size_t i = 0; i < seen.names.size(); ++i) {
        // The order of directory entries is not fixed, so the flag is checked by name: "sub" is
        // the one folder, and the link counts as no folder although it leads to one.
        EXPECT_EQ(seen.folders[i], seen.names[i] == "sub") << seen.names[i];
    }

    // A callback that returns false ends the listing and makes the whole call return false. A
    // missing folder returns false as well, but it records an error.
    const auto stop = [](const File::DirectoryEntry*) { return false; };
    EXPECT_FALSE(File::EnumerateDirectory(list.c_str(), nullptr, stop, 0));
    EXPECT_FALSE(File::EnumerateDirectory(Path("missing").c_str(), nullptr, stop, 0));
    EXPECT_EQ(Kind(), File::ERROR_KIND_GENERAL);
}

// The flag given at the open decides which way Preallocate works, and status tells afterwards
// which way was taken and how it ended.
TEST_F(DiskLayerTest, PreallocateFastAndSlow) {
    const std::string path = Path("pre");
    File::StreamRecord* stream = nullptr;
    ASSERT_TRUE(
        File::Open(path.c_str(), File::OPEN_READ | File::OPEN_WRITE | File::OPEN_PREALLOCATE_FAST, &stream));
    File::PreallocateOptions options;
    EXPECT_EQ(options.status, 1u);
    EXPECT_EQ(options.blockSize, 1000000u);
    options.targetSize = 3000000;
    EXPECT_TRUE(File::Preallocate(&options, stream));
    EXPECT_EQ(options.status, File::PREALLOCATE_DONE_FAST);
    EXPECT_EQ(File::GetStreamInfo(stream)->size, 3000000u);
    EXPECT_TRUE(File::Close(stream));

    // Slow: zeros block by block with progress; the block size is held to at least 1000000.
    ASSERT_TRUE(File::Open(Path("slow").c_str(),
                           File::OPEN_READ | File::OPEN_WRITE | File::OPEN_PREALLOCATE_ZEROS, &stream));
    File::PreallocateOptions slow;
    slow.targetSize = 2500000;
    // Ten is far below the minimum and is raised to 1000000. For 2500000 bytes this gives two full
    // blocks and a last one of 500000.
    slow.blockSize = 10;
    std::vector<uint64_t> steps;
    slow.userData = &steps;
    // The callback gets the total reached so far and not the size of the step; returning true lets
    // the work go on.
    slow.progress = [](uint64_t reached, void* user) {
        static_cast<std::vector<uint64_t>*>(user)->push_back(reached);
        return true;
    };
    EXPECT_TRUE(File::Preallocate(&slow, stream));
    EXPECT_EQ(slow.status, File::PREALLOCATE_DONE_SLOW);
    EXPECT_EQ(steps, (std::vector<uint64_t>{1000000, 2000000, 2500000}));
    EXPECT_EQ(File::GetStreamInfo(stream)->size, 2500000u);

    // Larger than the target: cut down to it.
    File::PreallocateOptions shrink;
    shrink.targetSize = 100;
    // Called directly, without going through the flags. The stream holds 2500000 bytes at this
    // point, so reaching the target means cutting and not writing zeros.
    EXPECT_TRUE(File::PreallocateSlow(&shrink, stream));
    EXPECT_EQ(shrink.status, File::PREALLOCATE_DONE_SLOW);
    EXPECT_EQ(File::GetStreamInfo(stream)->size, 100u);

    File::PreallocateOptions cancel;
    cancel.targetSize = 5000000;
    // Refuses at the first report. The call then returns false with a status and a text of its
    // own, so a caller can tell a cancelled run from a failed write.
    cancel.progress = [](uint64_t, void*) { return false; };
    EXPECT_FALSE(File::PreallocateSlow(&cancel, stream));
    EXPECT_EQ(cancel.status, File::PREALLOCATE_CANCELLED);
    EXPECT_EQ(Kind(), File::ERROR_KIND_NOT_SUPPORTED);
    EXPECT_EQ(LastText(), "PreallocateSlow - canceled - " + Path("slow"));
    EXPECT_TRUE(File::Close(stream));

    // Neither preallocation flag: nothing to do.
    ASSERT_TRUE(File::Open(Path("plain").c_str(), File::OPEN_READ | File::OPEN_WRITE, &stream));
    // This stream was opened without a preallocation flag, so there is no way to choose from and
    // the answer is false.
    EXPECT_FALSE(File::Preallocate(&options, stream));
    EXPECT_TRUE(File::Close(stream));
}

TEST_F(DiskLayerTest, PreallocateFailuresKeepTheirTexts) {
    if (!stdfs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    File::StreamRecord* stream = nullptr;
    ASSERT_TRUE(File::Open(
        "/dev/full",
        File::OPEN_WRITE | File::OPEN_EXISTING | File::OPEN_PREALLOCATE_FAST | File::OPEN_PREALLOCATE_ZEROS,
        &stream));
    File::PreallocateOptions options;
    options.targetSize = 10;
    // The device can neither be enlarged nor written to, so both ways fail. They are called
    // directly because both flags are set and each needs its own check.
    EXPECT_FALSE(File::PreallocateFast(&options, stream));
    EXPECT_EQ(options.status, File::PREALLOCATE_FAST_FAILED);
    EXPECT_EQ(Kind(), File::ERROR_KIND_END_OF_FILE);
    // Just the start and the path of the text are checked, so the part between them may differ
    // from system to system.
    EXPECT_EQ(LastText().rfind("PreallocateFast/Win - ", 0), 0u) << LastText();
    EXPECT_NE(LastText().find(" - /dev/full"), std::string::npos);

    File::PreallocateOptions slow;
    slow.targetSize = 10;
    EXPECT_FALSE(File::PreallocateSlow(&slow, stream));
    EXPECT_EQ(Kind(), File::ERROR_KIND_NOT_SUPPORTED);
    EXPECT_EQ(LastText(), "PreallocateSlow - filewrite - /dev/full");
    EXPECT_TRUE(File::Close(stream));
}

TEST_F(DiskLayerTest, SparseFilesAndZeroedRanges) {
    const std::string path = Path("sparse");
    WriteFile(path, std::string(300000, 'z'));
    File::StreamRecord* stream = nullptr;
    ASSERT_TRUE(File::Open(path.c_str(), File::OPEN_READ | File::OPEN_WRITE | File::OPEN_EXISTING, &stream));
    File::Request zero{};
    zero.operation = File::OP_ZERO_RANGE;
    zero.stream = stream;
    // The range covers bytes 100000 up to, but not including, 200000. Neither end is a multiple of
    // 4096, so the zeros must begin and stop inside a disk block without touching its other bytes.
    zero.offset = 100000;
    zero.rangeLength = 100000;
    EXPECT_FALSE(DispatchOp(&zero));  // not marked sparse yet
    EXPECT_EQ(Kind(), File::ERROR_KIND_NOT_SUPPORTED);

    // With false the file is merely marked and keeps its content, after which the request refused
    // above succeeds unchanged. With true, further down, the whole content turns to zeros at the
    // same length.
    ASSERT_TRUE(File::MakeSparse(stream, false));
    EXPECT_TRUE(DispatchOp(&zero));
    EXPECT_TRUE(File::Close(stream));
    std::string expected(300000, 'z');
    std::fill(expected.begin() + 100000, expected.begin() + 200000, '\0');
    EXPECT_TRUE(ReadFile(path) == expected);
    EXPECT_EQ(stdfs::file_size(path), 300000u);

    ASSERT_TRUE(File::Open(path.c_str(), File::OPEN_READ | File::OPEN_WRITE | File::OPEN_EXISTING, &stream));
    EXPECT_TRUE(File::MakeSparse(stream, true));
    EXPECT_TRUE(File::Close(stream));
    EXPECT_TRUE(ReadFile(path) == std::string(300000, '\0'));

    EXPECT_FALSE(File::SupportsSparseFiles(Path("missing").c_str()));
    EXPECT_EQ(Kind(), File::ERROR_KIND_GENERAL);
}

// A reopen gives up the old handle before it tries the new open, so a failure leaves a record
// without a handle that still has to be closed.
TEST_F(DiskLayerTest, ReopenFailureLeavesTheStreamClosed) {
    const std::string path = Path("reopen");
    WriteFile(path, "data");
    File::StreamRecord* stream = nullptr;
    ASSERT_TRUE(
        File::Open(path.c_str(), File::OPEN_READ | File::OPEN_WRITE_THROUGH | File::OPEN_EXISTING, &stream));
    File::Request reopen{};
    reopen.operation = File::OP_REOPEN;
    reopen.stream = stream;
    reopen.openFlags = File::OPEN_WRITE;
    ASSERT_TRUE(DispatchOp(&reopen));
    EXPECT_EQ(
        stream->openFlags,
        static_cast<uint32_t>(File::OPEN_READ | File::OPEN_WRITE |
                              File::OPEN_EXISTING));  // old flags without write-through, plus the new ones
    // The stream was opened for reading only, so this write proves that the reopened handle really
    // has the added access, beyond the changed flags.
    EXPECT_TRUE(File::WriteBlockAt(1, stream, "D", 0));

    reopen.openFlags = File::OPEN_CREATE_NEW;  // the file exists: create-new must fail
    EXPECT_FALSE(DispatchOp(&reopen));
    EXPECT_EQ(Kind(), File::ERROR_KIND_OPEN);
    EXPECT_EQ(LastText(), "Win32 Close (80)");
    char buffer[4];
    // After the failed reopen the record is still there but has no handle. Operations on it fail
    // with the general kind and name the path, and Close still succeeds.
    EXPECT_FALSE(File::ReadAtExact(stream, buffer, 4, 0));
    EXPECT_EQ(Kind(), File::ERROR_KIND_GENERAL);
    EXPECT_EQ(LastText(), "Win32 Execute - " + path);
    EXPECT_TRUE(File::Close(stream));
    EXPECT_EQ(ReadFile(path), "Data");
}

TEST_F(DiskLayerTest, UnassignedOperationIsNotSupported) {
    File::Request request{};
    // An operation that has no meaning must come back as "not supported" and not end as a silent
    // success.
    request.operation = File::OP_UNASSIGNED;
    EXPECT_FALSE(DispatchOp(&request));
    EXPECT_EQ(Kind(), File::ERROR_KIND_NOT_SUPPORTED);
}

TEST_F(DiskLayerTest, ShutdownReportsOpenStreams) {
    const std::string path = Path("leaked");
    File::StreamRecord* stream = nullptr;
    ASSERT_TRUE(File::Open(path.c_str(), File::OPEN_READ | File::OPEN_WRITE, &stream));
    ::testing::internal::CaptureStderr();
    // The stream is left open on purpose. Shutdown then returns false and writes a line with the
    // type and the path to standard error.
    EXPECT_FALSE(File::Shutdown());
    const std::string report = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(report.rfind("Leaked Veltrane::File::StreamRecord ", 0), 0u) << report;
    EXPECT_NE(report.find(" {\"" + path + "\"}\n"), std::string::npos) << report;

    // The stack is built again on the next call, and the record can still be closed.
    EXPECT_TRUE(File::Close(stream));
    ::testing::internal::CaptureStderr();
    // With the record closed, a second shutdown succeeds and prints nothing.
    EXPECT_TRUE(File::Shutdown());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// A record as a streaming layer brings it: its own binding with storage and the whole file's cached size.
File::StreamRecord* StreamedRecord(const std::string& path, File::StreamBinding* binding, uint64_t size) {
    void* block = nullptr;
    // One block holds the record and, right behind it, the path text with its terminator. Zero
    // filling leaves the fields not set below at 0 or null.
    if (!Veltrane::Memory::Allocate(sizeof(File::StreamRecord) + path.size() + 1,
                                    Veltrane::Memory::FLAG_ZERO_FILL, &block) ||
        block == nullptr) {
        return nullptr;
    }
    auto* record = static_cast<File::StreamRecord*>(block);
    std::memcpy(record + 1, path.c_str(), path.size() + 1);
    record->path = reinterpret_cast<char*>(record + 1);
    // Zero filling has made this handle 0, a valid descriptor on Linux. It must be marked as
    // invalid so that the record counts as not open yet.
    record->handle = File::StreamRecord::kInvalidHandle;
    record->binding = binding;
    record->info.size = size;
    return record;
}

// Opens a record the caller has built, by placing it in the request, where File::Open hands back a
// record of its own through the pointer.
bool OpenRecord(const std::string& path, File::StreamRecord* record, uint32_t flags) {
    File::Request request{};
    request.operation = File::OP_OPEN;
    request.path = path.c_str();
    request.stream = record;
    request.openFlags = flags;
    return DispatchOp(&request);
}

TEST_F(DiskLayerTest, OpenAtEndOfAStreamedRecordUsesItsCachedSize) {
    const std::string path = Path("streamed");
    WriteFile(path, "local part");
    // The first member points to the binding itself. The record keeps a pointer to this local
    // variable, so the record has to be closed before the test returns.
    File::StreamBinding binding{&binding};
    // The cached size of 1000 differs from the 10 bytes of "local part" on disk, which shows which
    // of the two the open uses.
    File::StreamRecord* record = StreamedRecord(path, &binding, 1000);
    ASSERT_NE(record, nullptr);
    ASSERT_TRUE(OpenRecord(path, record,
                           File::OPEN_READ | File::OPEN_WRITE | File::OPEN_EXISTING | File::OPEN_APPEND));
    File::Request position{};
    position.operation = File::OP_GET_POSITION;
    position.stream = record;
    ASSERT_TRUE(DispatchOp(&position));
    // An append open of such a record goes to the cached end at 1000 and not to the end of the 10
    // local bytes.
    EXPECT_EQ(position.offset, 1000);
    EXPECT_TRUE(File::Close(record));
}

TEST_F(DiskLayerTest, AFailedMoveToTheEndLeavesTheCallersRecordClosed) {
    const std::string path = Path("streamed");
    WriteFile(path, "local part");
    File::StreamBinding binding{&binding};
    // A cached size no position can reach.
    File::StreamRecord* record = StreamedRecord(path, &binding, UINT64_MAX);
    ASSERT_NE(record, nullptr);
    // The file itself exists and can be opened; it is the following move to the end that fails,
    // since this size is beyond any signed file position. The handle opened on the way must be
    // closed again.
    EXPECT_FALSE(OpenRecord(path, record,
                            File::OPEN_READ | File::OPEN_WRITE | File::OPEN_EXISTING | File::OPEN_APPEND));
    EXPECT_EQ(record->handle, File::StreamRecord::kInvalidHandle);
    EXPECT_EQ(record->diskOpen, 0);
    // After a failed open the record still belongs to the caller, who has to close it as usual.
    EXPECT_TRUE(File::Close(record));
}

}  // namespace
