// The operating system as the worker sees it.
#include "bootstrapper/worker/adapters/SystemEnvironment.h"

#include <gtest/gtest.h>

#include "support/TempDir.h"

namespace Bootstrapper {
namespace {

TEST(SystemEnvironmentTest, FreeSpaceOfAFolderAndOfOneNotMadeYet) {
    testing_support::TempDir dir;
    SystemEnvironment environment;
    const std::optional<uint64_t> here = environment.GetFreeSpace(dir.path().string());
    ASSERT_TRUE(here.has_value());
    EXPECT_GT(*here, 0u);
    // A base folder that does not exist yet is judged by its nearest existing parent, not taken for a full
    // disk.
    const std::optional<uint64_t> below = environment.GetFreeSpace(dir / "Quillmarch/Setup/Logs");
    ASSERT_TRUE(below.has_value());
    EXPECT_GT(*below, 0u);
}

TEST(SystemEnvironmentTest, InstancesOfAProgramThatDoesNotRun) {
    SystemEnvironment environment;
    EXPECT_EQ(environment.CountOtherInstances("veltrane-no-such-program"), std::optional<int32_t>(0));
}

TEST(SystemEnvironmentTest, ClockNeverGoesBack) {
    SystemEnvironment environment;
    const int64_t first = environment.GetMonotonicMilliseconds();
    EXPECT_GE(environment.GetMonotonicMilliseconds(), first);
}

}  // namespace
}  // namespace Bootstrapper
