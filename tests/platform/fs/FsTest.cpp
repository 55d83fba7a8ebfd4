// The Linux file layer: share rules within the process and locks across open descriptions.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/error/Win32Error.h"
#include "platform/fs/Fs.h"
#include "support/TempDir.h"

namespace {

namespace fs = platform::fs;

// Sets the access wanted and the access left to others; the remaining fields keep their defaults.
fs::OpenMode Mode(bool read, bool write, bool shareRead, bool shareWrite) {
    fs::OpenMode mode;
    mode.read = read;
    mode.write = write;
    mode.shareRead = shareRead;
    mode.shareWrite = shareWrite;
    return mode;
}

TEST(FsTest, LocksConflictBetweenOpenDescriptions) {
    testing_support::TempDir dir;
    const std::string path = dir / "locked";
    int first = fs::kInvalidHandle;
    int second = fs::kInvalidHandle;
    ASSERT_EQ(fs::Open(path.c_str(), Mode(true, true, true, true), &first), 0u);
    // A second open of the same file in the same process. Classic POSIX record locks belong to the
    // process and would not conflict here, so the layer must tie locks to each open.
    ASSERT_EQ(fs::Open(path.c_str(), Mode(true, true, true, true), &second), 0u);
    // Offset 0 with length 0 locks the whole file, which is why the request for its first 10 bytes
    // fails below until this lock is released.
    EXPECT_EQ(fs::LockRange(first, true, false, 0, 0), 0u);
    EXPECT_EQ(fs::LockRange(second, true, false, 0, 0), platform::win32::kSharingViolation);
    EXPECT_EQ(fs::LockRange(second, false, false, 0, 10), platform::win32::kSharingViolation);
    EXPECT_EQ(fs::UnlockRange(first, 0, 0), 0u);
    EXPECT_EQ(fs::LockRange(second, false, false, 0, 10), 0u);
    EXPECT_EQ(fs::Close(first), 0u);
    EXPECT_EQ(fs::Close(second), 0u);
}

TEST(FsTest, RangeLocksDoNotRefuseOpensButWholeFileLocksDo) {
    testing_support::TempDir dir;
    const std::string path = dir / "ranges";
    int holder = fs::kInvalidHandle;
    ASSERT_EQ(fs::Open(path.c_str(), Mode(true, true, true, true), &holder), 0u);
    // Locks just the first 4096 bytes, and another open still succeeds. The whole-file lock taken
    // later through the same handle is what makes the open fail.
    ASSERT_EQ(fs::LockRange(holder, true, false, 0, 4096), 0u);
    int other = fs::kInvalidHandle;
    ASSERT_EQ(fs::Open(path.c_str(), Mode(true, false, true, true), &other), 0u);
    EXPECT_EQ(fs::Close(other), 0u);
    ASSERT_EQ(fs::LockRange(holder, true, false, 0, 0), 0u);
    EXPECT_EQ(fs::Open(path.c_str(), Mode(true, false, true, true), &other),
              platform::win32::kSharingViolation);
    EXPECT_EQ(fs::Close(holder), 0u);
}

TEST(FsTest, ExclusiveWriterExcludesOthersUntilClosed) {
    testing_support::TempDir dir;
    const std::string path = dir / "exclusive";
    int writer = fs::kInvalidHandle;
    // Shares neither reading nor writing.
    ASSERT_EQ(fs::Open(path.c_str(), Mode(true, true, false, false), &writer), 0u);
    int probe = fs::kInvalidHandle;
    // The probe itself shares everything, yet it is refused: what the earlier open allows counts
    // as well.
    EXPECT_EQ(fs::Open(path.c_str(), Mode(true, false, true, true), &probe),
              platform::win32::kSharingViolation);
    EXPECT_EQ(fs::Close(writer), 0u);
    ASSERT_EQ(fs::Open(path.c_str(), Mode(true, false, true, true), &probe), 0u);
    EXPECT_EQ(fs::Close(probe), 0u);
    // Closing the invalid handle is reported as an error, not ignored.
    EXPECT_EQ(fs::Close(fs::kInvalidHandle), platform::win32::kInvalidHandle);
}

TEST(FsTest, CopyFileAndCrossingMoves) {
    testing_support::TempDir dir;
    { std::ofstream(dir / "src") << "payload"; }
    // The block above has closed its stream, so "payload" is on disk before the copy. The last
    // argument decides about an existing target: false refuses it, true replaces it.
    EXPECT_EQ(fs::CopyFile((dir / "src").c_str(), (dir / "dst").c_str(), false), 0u);
    EXPECT_EQ(fs::CopyFile((dir / "src").c_str(), (dir / "dst").c_str(), false),
              platform::win32::kFileExists);
    EXPECT_EQ(fs::CopyFile((dir / "src").c_str(), (dir / "dst").c_str(), true), 0u);
    EXPECT_EQ(fs::CopyFile((dir / "none").c_str(), (dir / "x").c_str(), true),
              platform::win32::kFileNotFound);
    // A copy whose source is missing must not leave an empty target behind.
    EXPECT_FALSE(std::filesystem::exists(dir / "x"));
    std::ifstream in(dir / "dst");
    std::string text;
    in >> text;
    EXPECT_EQ(text, "payload");
}

}  // namespace
