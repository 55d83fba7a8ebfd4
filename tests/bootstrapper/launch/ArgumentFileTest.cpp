// The argument file: its name beside the executable, and which files are read and how.
#include "bootstrapper/launch/ArgumentFile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/fs/TrustedFile.h"
#include "platform/process/Proc.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;

// The extension starts at the last dot of the file name, so archive.tar.gz loses just .gz and dots
// in folder names do not count. A leading dot belongs to the name, so .setup gets the suffix
// appended, while the trailing dot of "setup." is an empty extension and is replaced.
TEST(ArgumentFilePath, ReplacesOnlyTheFileNamesExtension) {
    struct Case {
        const char* executable;
        const char* file;
    };
    const Case cases[] = {
        {"/opt/games/Krennoth Saga Setup.exe", "/opt/games/Krennoth Saga Setup.DEBUG"},
        {"/opt/a.b/setup", "/opt/a.b/setup.DEBUG"},
        {"/home/u/.local/bin/setup", "/home/u/.local/bin/setup.DEBUG"},
        {"/x/archive.tar.gz", "/x/archive.tar.DEBUG"},
        {"/x/.setup", "/x/.setup.DEBUG"},
        {"/x/setup.", "/x/setup.DEBUG"},
        {"C:\\Games.x\\Setup.exe", "C:\\Games.x\\Setup.DEBUG"},
        {"setup", "setup.DEBUG"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Bootstrapper::GetArgumentFilePath(c.executable), c.file) << c.executable;
}

class ArgumentFileRead : public testing::Test {
protected:
    // The reader refuses folders that others may write, so the mode is fixed at owner-only instead
    // of depending on the umask. Each test then loosens one thing at a time.
    void SetUp() override { fs::permissions(m_dir.path(), fs::perms::owner_all, fs::perm_options::replace); }

    std::string Write(const std::string& bytes) {
        const std::string path = m_dir / "setup.DEBUG";
        // Binary mode keeps the bytes as given. The stream is a temporary that closes at the end
        // of this statement, so the content is on file before the mode is set and the path is
        // returned.
        std::ofstream(path, std::ios::binary) << bytes;
        fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
        return path;
    }

    testing_support::TempDir m_dir;
};

TEST_F(ArgumentFileRead, SignatureIsRemoved) {
    std::string text;
    // A hex escape takes as many hex digits as follow it. It ends correctly here because t is not
    // one; text starting with a digit or a letter from a to f would need a separate string
    // literal.
    ASSERT_TRUE(Bootstrapper::ReadArgumentFileText(Write("\xEF\xBB\xBFtransport=1\r\n"), text));
    EXPECT_EQ(text, "transport=1\r\n");
    // A file with nothing but the signature is read successfully as empty text, whereas a file of
    // zero bytes is refused in the next test.
    ASSERT_TRUE(Bootstrapper::ReadArgumentFileText(Write("\xEF\xBB\xBF"), text));
    EXPECT_EQ(text, "");
    // Two of the three signature bytes are not a signature, so they stay in the text.
    ASSERT_TRUE(Bootstrapper::ReadArgumentFileText(Write("\xEF\xBBmode=setup"), text));
    EXPECT_EQ(text, "\xEF\xBBmode=setup");
}

TEST_F(ArgumentFileRead, MissingEmptyOrHugeFilesGiveNoText) {
    // Starts non-empty to show that a failed read clears the output and leaves no old arguments
    // behind.
    std::string text = "left over";
    EXPECT_FALSE(Bootstrapper::ReadArgumentFileText(m_dir / "absent.DEBUG", text));
    EXPECT_EQ(text, "");
    EXPECT_FALSE(Bootstrapper::ReadArgumentFileText(Write(""), text));
    // One byte over the limit is enough for a refusal; the file is not cut to size.
    EXPECT_FALSE(Bootstrapper::ReadArgumentFileText(
        Write(std::string(static_cast<size_t>(Bootstrapper::ARGUMENT_FILE_MAX_SIZE) + 1, 'a')), text));
    EXPECT_EQ(text, "");
    fs::create_directory(m_dir / "folder.DEBUG");
    EXPECT_FALSE(Bootstrapper::ReadArgumentFileText(m_dir / "folder.DEBUG", text));
}

TEST_F(ArgumentFileRead, FilesOthersCanChangeAreNotRead) {
    const std::string path = Write("agentdir=/tmp/elsewhere\n");
    std::string text;
    // Establishes that the file is readable as written, so the refusals below are due to the one
    // permission bit added each time. Each bit is removed again before the next is tried.
    ASSERT_TRUE(Bootstrapper::ReadArgumentFileText(path, text));

    fs::permissions(path, fs::perms::group_write, fs::perm_options::add);
    EXPECT_FALSE(Bootstrapper::ReadArgumentFileText(path, text));
    EXPECT_EQ(text, "");
    fs::permissions(path, fs::perms::group_write, fs::perm_options::remove);
    fs::permissions(path, fs::perms::others_write, fs::perm_options::add);
    EXPECT_FALSE(Bootstrapper::ReadArgumentFileText(path, text));
    fs::permissions(path, fs::perms::others_write, fs::perm_options::remove);

    // A folder others may write lets them swap the file, sticky bit or not.
    fs::permissions(m_dir.path(), fs::perms::others_all | fs::perms::sticky_bit, fs::perm_options::add);
    EXPECT_FALSE(Bootstrapper::ReadArgumentFileText(path, text));
    // Restoring the folder makes the unchanged file readable again, which ties the refusal above
    // to the folder's mode.
    fs::permissions(m_dir.path(), fs::perms::owner_all, fs::perm_options::replace);
    EXPECT_TRUE(Bootstrapper::ReadArgumentFileText(path, text));
}

TEST_F(ArgumentFileRead, AFolderAboveOthersMayWriteIsRefusedUnlessSticky) {
    fs::create_directories(m_dir.path() / "outer" / "inner");
    // The inner folder and the file are private, leaving the outer folder's mode as the one thing
    // under test.
    fs::permissions(m_dir.path() / "outer" / "inner", fs::perms::owner_all, fs::perm_options::replace);
    const std::string path = (m_dir.path() / "outer" / "inner" / "setup.DEBUG").string();
    std::ofstream(path) << "transport=1\n";
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    std::string text;

    fs::permissions(m_dir.path() / "outer", fs::perms::all, fs::perm_options::replace);
    EXPECT_FALSE(Bootstrapper::ReadArgumentFileText(path, text));
    // Mode 1777, as /tmp commonly has. With the sticky bit, users cannot rename or remove entries
    // they do not own, so the private inner folder cannot be swapped. The file's own folder gets
    // no such exception.
    fs::permissions(m_dir.path() / "outer", fs::perms::all | fs::perms::sticky_bit,
                    fs::perm_options::replace);
    EXPECT_TRUE(Bootstrapper::ReadArgumentFileText(path, text));
    EXPECT_EQ(text, "transport=1\n");
}

TEST_F(ArgumentFileRead, FilesOfAnotherOwnerAreNotRead) {
    if (!platform::proc::IsRoot()) GTEST_SKIP() << "needs root to give a file to another user";
    const std::string path = Write("transport=1\n");
    std::string text;
    // The id 4242 just has to differ from root, which runs this test. The file is given away first
    // and the folder after the file is back, so each owner is judged alone.
    ASSERT_EQ(platform::fs::SetOwner(path.c_str(), 4242, 4242), 0u);
    EXPECT_FALSE(Bootstrapper::ReadArgumentFileText(path, text));
    ASSERT_EQ(platform::fs::SetOwner(path.c_str(), 0, 0), 0u);
    ASSERT_EQ(platform::fs::SetOwner(m_dir.path().c_str(), 4242, 4242), 0u);
    EXPECT_FALSE(Bootstrapper::ReadArgumentFileText(path, text));
    ASSERT_EQ(platform::fs::SetOwner(m_dir.path().c_str(), 0, 0), 0u);
    // With both owners restored the read succeeds again, so ownership alone caused the two
    // refusals.
    EXPECT_TRUE(Bootstrapper::ReadArgumentFileText(path, text));
}

TEST_F(ArgumentFileRead, ALinkIsJudgedByWhereItLeads) {
    const std::string target = Write("mode=setup\n");
    fs::create_directory(m_dir.path() / "open");
    fs::permissions(m_dir.path() / "open", fs::perms::all, fs::perm_options::replace);
    const std::string exposed = (m_dir.path() / "open" / "exposed.DEBUG").string();
    std::ofstream(exposed) << "mode=launcher\n";
    // The exposed file itself is private; what makes it unacceptable is its folder, which has mode
    // 0777 without the sticky bit.
    fs::permissions(exposed, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);

    // Both links lie in the same private folder, so the different results can only come from where
    // their targets are.
    fs::create_symlink(target, m_dir.path() / "good.DEBUG");
    fs::create_symlink(exposed, m_dir.path() / "bad.DEBUG");
    std::string text;
    EXPECT_TRUE(Bootstrapper::ReadArgumentFileText(m_dir / "good.DEBUG", text));
    EXPECT_EQ(text, "mode=setup\n");
    EXPECT_FALSE(Bootstrapper::ReadArgumentFileText(m_dir / "bad.DEBUG", text));
}

}  // namespace
