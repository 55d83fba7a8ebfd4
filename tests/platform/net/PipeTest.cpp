// Socket paths of pipe names: one per name whatever its case or separators, always short enough.
#include "platform/net/Pipe.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/TempDir.h"

namespace {

// Places the socket root in a folder of the test's own, with access for the owner only.
class PlatformPipePaths : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::permissions(m_dir.path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace);
        platform::pipe::SetRootForTesting(m_dir.path().c_str());
    }
    void TearDown() override { platform::pipe::SetRootForTesting(nullptr); }

    // A failed lookup marks the test as failed but does not stop it; the caller then gets whatever
    // the path holds.
    std::string PathOf(const std::string& name) {
        std::string path;
        EXPECT_EQ(platform::pipe::SocketPathForName(name, path), 0u) << name;
        return path;
    }

    testing_support::TempDir m_dir;
};

TEST_F(PlatformPipePaths, CaseAndSeparatorKindDoNotMakeAnotherPipe) {
    const std::string path = PathOf("\\\\.\\pipe\\Veltrane\\Agent");
    EXPECT_EQ(PathOf("\\\\.\\PIPE\\veltrane\\agent"), path);
    EXPECT_EQ(PathOf("//./pipe/Veltrane/Agent"), path);
    // Guards the other direction: folding case and separators must not merge names that really
    // differ.
    EXPECT_NE(PathOf("\\\\.\\pipe\\Veltrane\\Agent2"), path);
    EXPECT_EQ(path.rfind(m_dir.path().string() + "/", 0), 0u) << path;
}

TEST_F(PlatformPipePaths, LongNamesStayWithinTheSocketLimitAndStayDistinct) {
    // The two names differ only in their last character, so simply cutting them to length would
    // make them collide.
    const std::string base = "\\\\.\\pipe\\" + std::string(200, 'x');
    const std::string a = PathOf(base + "a");
    const std::string b = PathOf(base + "b");
    // A Linux socket address has 108 bytes for the path, which leaves 107 and a terminator.
    EXPECT_LE(a.size(), 107u);
    EXPECT_LE(b.size(), 107u);
    EXPECT_NE(a, b);
}

TEST_F(PlatformPipePaths, AnEmptyNameHasNoPath) {
    std::string path;
    // The empty name is refused with an error code instead of being given a path.
    EXPECT_EQ(platform::pipe::SocketPathForName("", path), 123u);
}

}  // namespace
