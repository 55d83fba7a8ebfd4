// "--crashdelay": the "Debug Crash Thread" ends the program through the crash path, with its report.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/process/ChildRun.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;

// Copies the child program into a temporary folder, runs that copy to its end, then checks how it
// ended and how many report files it left beside itself.
TEST(LaunchCrashDelay, TheDebugCrashThreadReachesTheCrashPath) {
#if defined(VELTRANE_ASAN) || defined(VELTRANE_TSAN)
    GTEST_SKIP()
        << "the sanitizers take over fault signals, so deliberate crashes are tested in the plain build";
#endif
    testing_support::TempDir dir;
    fs::permissions(dir.path(), fs::perms::owner_all, fs::perm_options::replace);
    const fs::path child = dir.path() / "Krennoth Saga Setup";
    fs::copy_file(VELTRANE_CRASH_DELAY_CHILD, child);
    const std::string path = child.string();
    const char* argv[] = {path.c_str(), nullptr};
    platform::crash::ChildEnd end{};
    std::string output;
    ASSERT_TRUE(platform::crash::RunToEnd(path.c_str(), argv, dir.path().c_str(), &end, &output));
    EXPECT_TRUE(end.exited) << "signal " << end.signal << "\n" << output;
    // The child returns 2 when its own setup fails and 3 when its thirty-second sleep runs out, so
    // a 1 is told apart from both.
    EXPECT_EQ(end.code, 1) << "3: the crash never came\n" << output;

    int reports = 0;
    // Iterating a missing folder would throw; with this check the count stays 0 and the
    // expectation below fails with the child's output.
    if (fs::is_directory(dir.path() / "Errors")) {
        for (const auto& entry : fs::directory_iterator(dir.path() / "Errors")) {
            if (entry.path().filename().string().ends_with(" Crash.txt")) ++reports;
        }
    }
    EXPECT_EQ(reports, 1) << output;
}

}  // namespace
