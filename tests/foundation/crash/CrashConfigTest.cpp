// The report configuration: its defaults and the search for the error reporter.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/crash/Debug.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
namespace Debug = Veltrane::Debug;

namespace {

// Checks how a crash report configuration is filled and how the error reporter is searched for.
// The first test looks at the defaults, the parameterized one makes a folder with chosen files and
// permissions and compares the path found, and the last passes arguments that cannot lead to a
// result. The file system cases depend on POSIX permission bits.
TEST(CrashConfig, InitFillsTheProjectTheIdsAndTheExecutablesFolder) {
    Debug::ReportConfig config;
    // Filled with a non-zero pattern, so a field that initialization forgets to write cannot pass
    // as empty or 0.
    std::memset(&config, 0x5A, sizeof(config));
    Debug::InitReportConfig(&config, 19150001, 2368);
    EXPECT_STREQ(config.projectName, "Bootstrapper");
    EXPECT_STREQ(config.secondTitle, "");
    EXPECT_EQ(config.projectId, 19150001);
    EXPECT_EQ(config.buildNumber, 2368);
    EXPECT_EQ(config.inspectorProjectId, 0);
    EXPECT_STREQ(config.application, "");
    const std::string folder = config.folder;
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(folder.back(), '/');
    // Finding the test program itself in the folder proves that it is the executable's folder and
    // not, say, the current directory.
    EXPECT_TRUE(fs::exists(folder + "foundation_tests"));
    EXPECT_STREQ(config.reporterPath, "") << "no reporter beside the test program";
}

// One row of the table: which files exist, how they and their folder are protected, and which name
// should be found.
struct ReporterCase {
    const char* name;
    bool first;             // a file of the first name
    bool second;            // a file of the second name
    fs::perms filePerms;    // of the reporter files
    fs::perms folderPerms;  // of their folder
    const char* expected;   // name found, "" for none
};

class FindReporter : public ::testing::TestWithParam<ReporterCase> {};

TEST_P(FindReporter, TakesTheFirstStartableNameOnly) {
    const ReporterCase& c = GetParam();
    testing_support::TempDir dir;
    const fs::path folder = dir.path() / "agent";
    fs::create_directory(folder);
    auto make = [&](const char* name) {
        std::ofstream(folder / name) << "#!/bin/sh\n";
        // Sets the exact bits, independent of the umask that was in force when the file was
        // created.
        fs::permissions(folder / name, c.filePerms, fs::perm_options::replace);
    };
    if (c.first) make(Debug::kErrorReporterNames[0]);
    if (c.second) make(Debug::kErrorReporterNames[1]);
    // Done last, after the files have been created inside the folder.
    fs::permissions(folder, c.folderPerms, fs::perm_options::replace);

    Debug::ReportConfig config{};
    // Leftover text that a failed search has to erase, since the expected path is then empty.
    std::strcpy(config.reporterPath, "stale");
    const std::string withSeparator = folder.string() + "/";
    const bool found = Debug::FindErrorReporter(&config, Debug::kErrorReporterNames, withSeparator.c_str());
    const std::string expected = c.expected[0] ? (folder / c.expected).string() : "";
    EXPECT_EQ(found, !expected.empty());
    EXPECT_EQ(std::string(config.reporterPath), expected);

    // The folder without its trailing separator gives the same path.
    Debug::ReportConfig again{};
    (void)Debug::FindErrorReporter(&again, Debug::kErrorReporterNames, folder.c_str());
    EXPECT_EQ(std::string(again.reporterPath), expected);
    // Gives the owner full access again, so the temporary folder can be removed.
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
}

// Equals mode 0755: everything for the owner, reading and executing for the others, and writing
// for nobody else.
constexpr auto kExec = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                       fs::perms::others_read | fs::perms::others_exec;
constexpr auto kFolder = kExec;
// Mode 0777. Used on the file in one case and on the folder in another, to show that either is
// enough to reject the reporter.
constexpr auto kOpen = fs::perms::all;

// The "first" case has both files, so it checks the precedence of the names; "second" has only the
// later one. The lambda turns each row's name into the test's suffix, so names must be unique and
// made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, FindReporter,
    ::testing::Values(ReporterCase{"none", false, false, kExec, kFolder, ""},
                      ReporterCase{"first", true, true, kExec, kFolder, "VeltraneError.exe"},
                      ReporterCase{"second", false, true, kExec, kFolder, "VeltraneError"},
                      ReporterCase{"not_executable", true, false,
                                   fs::perms::owner_read | fs::perms::owner_write, kFolder, ""},
                      ReporterCase{"file_others_can_write", true, false, kOpen, kFolder, ""},
                      ReporterCase{"folder_others_can_write", true, true, kExec, kOpen, ""}),
    [](const ::testing::TestParamInfo<ReporterCase>& test) { return std::string(test.param.name); });

TEST(CrashConfig, BadArgumentsFindNothing) {
    Debug::ReportConfig config{};
    EXPECT_FALSE(Debug::FindErrorReporter(&config, Debug::kErrorReporterNames, ""));
    EXPECT_FALSE(Debug::FindErrorReporter(&config, nullptr, "/"));
    EXPECT_FALSE(Debug::FindErrorReporter(nullptr, Debug::kErrorReporterNames, "/"));
    const std::string tooLong(300, 'a');
    EXPECT_FALSE(Debug::FindErrorReporter(&config, Debug::kErrorReporterNames, tooLong.c_str()));
    // The configuration began zeroed, so this shows that none of the refused calls left a partial
    // path behind.
    EXPECT_STREQ(config.reporterPath, "");
}

}  // namespace
