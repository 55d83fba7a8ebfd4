// Program lookup and a plain start and wait, directly on the platform layer.
#include "platform/process/Proc.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace {

TEST(PlatformProc, ProgramsAreFoundInPathOnlyByName) {
    const auto shell = platform::proc::FindProgram("sh");
    ASSERT_TRUE(shell.has_value());
    EXPECT_EQ(shell->front(), '/');
    EXPECT_EQ(shell->substr(shell->rfind('/') + 1), "sh");
    EXPECT_EQ(platform::proc::FindProgram(*shell), shell);            // an absolute path is used as given
    EXPECT_FALSE(platform::proc::FindProgram("bin/sh").has_value());  // never relative to the current folder
    EXPECT_FALSE(platform::proc::FindProgram("veltrane-no-such-program").has_value());
    EXPECT_FALSE(platform::proc::FindProgram("").has_value());
}

TEST(PlatformProc, AStartedProgramIsWaitedForWithItsExitCode) {
    const auto shell = platform::proc::FindProgram("sh");
    ASSERT_TRUE(shell.has_value());
    platform::proc::SpawnRequest request;
    request.path = *shell;
    request.arguments = {"-c", "exit 3"};
    int32_t pid = 0;
    ASSERT_EQ(platform::proc::Spawn(request, &pid), 0u);
    int code = -1;
    ASSERT_TRUE(platform::proc::WaitForExit(pid, 30000, &code));
    EXPECT_EQ(code, 3);
    EXPECT_FALSE(platform::proc::WaitForExit(pid, 0, &code));  // collected already
}

bool IsZombie(int32_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    const size_t close = text.rfind(')');
    return close != std::string::npos && text.compare(close, 3, ") Z") == 0;
}

// A child that heeds the request to end, one that ignores it (killed after the grace), and one that ended
// by itself (nothing to end); none is left behind.
TEST(PlatformProc, EndChildEndsARunningChildAndOnlyThat) {
    const auto shell = platform::proc::FindProgram("sh");
    ASSERT_TRUE(shell.has_value());
    const struct {
        const char* script;
        bool running;
    } cases[] = {{"exec sleep 30", true}, {"trap '' TERM; while :; do :; done", true}, {"exit 0", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        platform::proc::SpawnRequest request;
        request.path = *shell;
        request.arguments = {"-c", c.script};
        int32_t pid = 0;
        ASSERT_EQ(platform::proc::Spawn(request, &pid), 0u);
        // The one that exits is left uncollected until EndChild looks at it.
        for (int i = 0; !c.running && i < 500 && !IsZombie(pid); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(c.running, platform::proc::EndChild(pid, 300));
        EXPECT_FALSE(platform::proc::EndChild(pid, 300));  // ended and collected: no longer ours to end
    }
    EXPECT_FALSE(platform::proc::EndChild(1, 0));  // not a child of ours
}

}  // namespace
