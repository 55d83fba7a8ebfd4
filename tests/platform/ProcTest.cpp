// Program lookup and a plain start and wait, directly on the platform layer.
#include "platform/Proc.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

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

}  // namespace
