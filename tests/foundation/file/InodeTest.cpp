// Inode numbers of path texts.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "foundation/file/File.h"
#include "foundation/file/Inode.h"
#include "support/TempDir.h"

namespace {

namespace Inode = Veltrane::Inode;

// Checks how path texts map to numbers: GetInode turns a text into a full path, and texts with the
// same full path share a number. The numbers come from a counter that the whole process shares, so
// tests compare them with each other and not with fixed values. Zero means that there is no
// number.
TEST(InodeTest, EverySpellingOfOnePathSharesANumber) {
    testing_support::TempDir dir;
    const std::string base = dir.path().string();
    // Nothing is created at this path, so the number belongs to the text and needs no file.
    const uint32_t number = Inode::GetInode((base + "/folder/file").c_str());
    ASSERT_NE(number, 0u);
    std::string backslashed = base + "\\folder\\file";
    EXPECT_EQ(Inode::GetInode(backslashed.c_str()), number);
    EXPECT_EQ(Inode::GetInode((base + "/folder/file/").c_str()), number);
    EXPECT_EQ(Inode::GetInode((base + "//folder/./x/../file").c_str()), number);

    // Linux names are case-sensitive: another letter case is another file.
    const uint32_t upper = Inode::GetInode((base + "/folder/FILE").c_str());
    EXPECT_NE(upper, number);
    // The next number in line shows that the other spellings above used none up. This holds only
    // while no other thread asks for numbers.
    EXPECT_EQ(upper, number + 1);
}

TEST(InodeTest, RelativePathsFollowTheWorkingFolder) {
    testing_support::TempDir one;
    testing_support::TempDir two;
    char saved[4096];
    // The working folder belongs to the process, so it is saved here and put back at the end for
    // later tests.
    ASSERT_TRUE(Veltrane::File::GetWorkingDirectory(saved, sizeof saved));
    ASSERT_TRUE(Veltrane::File::SetWorkingDirectory(one.path().c_str()));
    const uint32_t first = Inode::GetInode("relative");
    EXPECT_EQ(Inode::GetInode((one / "relative").c_str()), first);
    ASSERT_TRUE(Veltrane::File::SetWorkingDirectory(two.path().c_str()));
    const uint32_t second = Inode::GetInode("relative");
    EXPECT_NE(second, first);
    EXPECT_EQ(Inode::GetInode((two / "relative").c_str()), second);
    ASSERT_TRUE(Veltrane::File::SetWorkingDirectory(saved));
}

TEST(InodeTest, ClearForgetsPathsButKeepsCounting) {
    const uint32_t before = Inode::GetInode("/inode-test/clear");
    Inode::Clear();
    const uint32_t after = Inode::GetInode("/inode-test/clear");
    // Clear and Shutdown don't restart the counter, so a number kept from before can't turn up
    // again for another path.
    EXPECT_GT(after, before);
    Inode::Shutdown();
    EXPECT_GT(Inode::GetInode("/inode-test/clear"), after);
}

TEST(InodeTest, NoNumberWithoutAFullPath) {
    EXPECT_EQ(Inode::GetInode(nullptr), 0u);
    EXPECT_EQ(Inode::GetInode(""), 0u);
    // A name of 5000 characters is too long for a full path and gives 0, just like null and empty
    // texts.
    EXPECT_EQ(Inode::GetInode(("/" + std::string(5000, 'n')).c_str()), 0u);
}

TEST(InodeTest, ThreadsAgreeOnNumbers) {
    std::vector<std::thread> threads;
    // Sized before the threads start. Each thread appends only to its own inner vector, so no lock
    // is needed, and the comparison waits until all are joined.
    std::vector<std::vector<uint32_t>> seen(4);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &seen] {
            for (int i = 0; i < 200; ++i) {
                seen[t].push_back(Inode::GetInode(("/inode-test/threads/" + std::to_string(i)).c_str()));
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 1; t < 4; ++t) EXPECT_EQ(seen[t], seen[0]);
}

}  // namespace
