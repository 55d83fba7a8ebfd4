// The crash path's file and folder services: only new private files, only folders nobody else controls.
#include "platform/crash/CrashServices.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/crash/Signals.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;

TEST(PlatformCrashServices, NewFilesArePrivateAndNeverReplaceOrFollowWhatIsThere) {
    testing_support::TempDir dir;
    const std::string path = dir / "report.txt";
    // Starts as the opposite of the expected answer, so the check below proves that the call sets
    // it.
    bool exists = true;
    const int fd = platform::crash::CreateNewFile(path.c_str(), &exists);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(exists);
    platform::crash::CloseFile(fd);
    // Exactly 0600: the owner may read and write, and group and others get nothing.
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // A negative result alone does not tell why the call failed; the flag marks the case where the
    // name is already taken.
    EXPECT_LT(platform::crash::CreateNewFile(path.c_str(), &exists), 0);
    EXPECT_TRUE(exists);
    // The link points at a file that does not exist. A call that followed it would create
    // elsewhere.txt, which the last check rules out.
    const std::string target = dir / "elsewhere.txt";
    fs::create_symlink(target, dir / "link.txt");
    EXPECT_LT(platform::crash::CreateNewFile((dir / "link.txt").c_str(), &exists), 0);
    EXPECT_FALSE(fs::exists(target));
}

TEST(PlatformCrashServices, PrivateFoldersAreOursAndWritableByNobodyElse) {
    testing_support::TempDir dir;
    const fs::path open = dir.path() / "open";
    fs::create_directory(open);
    // Set explicitly because the mode from create_directory depends on the umask. At 0777 anyone
    // could write here, so the folder is refused.
    fs::permissions(open, fs::perms::all, fs::perm_options::replace);
    EXPECT_FALSE(platform::crash::IsPrivateFolder(open.c_str()));
    // At 0750 the group may list and enter the folder but not write to it, which is still
    // accepted.
    fs::permissions(open, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
                    fs::perm_options::replace);
    EXPECT_TRUE(platform::crash::IsPrivateFolder(open.c_str()));
    std::ofstream(dir.path() / "file") << "x";
    EXPECT_FALSE(platform::crash::IsPrivateFolder((dir.path() / "file").c_str()));
    EXPECT_FALSE(platform::crash::IsPrivateFolder((dir.path() / "missing").c_str()));
}

TEST(PlatformCrashServices, EnsurePrivateFolderMakesOrTightensOursAndRefusesLinksAndFiles) {
    testing_support::TempDir dir;
    const fs::path made = dir.path() / "Errors";
    // The first call creates the folder with mode 0700. The second meets it opened up to 0777 and
    // must bring it back to 0700 rather than only accept or refuse it.
    ASSERT_TRUE(platform::crash::EnsurePrivateFolder(made.c_str()));
    EXPECT_EQ(fs::status(made).permissions() & fs::perms::all, fs::perms::owner_all);
    fs::permissions(made, fs::perms::all, fs::perm_options::replace);
    ASSERT_TRUE(platform::crash::EnsurePrivateFolder(made.c_str()));
    EXPECT_EQ(fs::status(made).permissions() & fs::perms::all, fs::perms::owner_all);
    // The link leads to a folder that would pass on its own, so the refusal is due to the link
    // itself.
    fs::create_directory_symlink(made, dir.path() / "linked");
    EXPECT_FALSE(platform::crash::EnsurePrivateFolder((dir.path() / "linked").c_str()));
    std::ofstream(dir.path() / "plain") << "x";
    EXPECT_FALSE(platform::crash::EnsurePrivateFolder((dir.path() / "plain").c_str()));
}

TEST(PlatformCrashServices, TheWallClockIsTheSystemClock) {
    // The reading is bracketed by two readings of the system clock, with 50 ms of slack on either
    // side.
    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const int64_t wall = platform::crash::WallClockMillis();
    const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    EXPECT_GE(wall, before - 50);
    EXPECT_LE(wall, after + 50);
}

// volatile keeps the compiler from dropping the write to the null address, which is there to raise
// a fault.
void Fault(void*) {
    *static_cast<volatile int*>(nullptr) = 1;
}
void Fine(void* flag) {
    *static_cast<bool*>(flag) = true;
}

TEST(PlatformSignals, GuardedCallsAndReadsSurviveFaults) {
#if defined(VELTRANE_ASAN) || defined(VELTRANE_TSAN)
    GTEST_SKIP() << "the sanitizers take over fault signals";
#endif
    // The guard works through the fault handlers.
    ASSERT_TRUE(platform::crash::InstallFaultHandlers([](const platform::crash::FaultInfo&) {}));
    // Has to come before the guarded calls. The callback does nothing, since the test needs only
    // the handlers.
    bool ran = false;
    EXPECT_TRUE(platform::crash::TryCall(&Fine, &ran));
    EXPECT_TRUE(ran);
    // Reaching the next line is part of the test: the fault ends the call with false, not the
    // process.
    EXPECT_FALSE(platform::crash::TryCall(&Fault, nullptr));
    int value = 7;
    int copy = 0;
    EXPECT_TRUE(platform::crash::ReadMemory(reinterpret_cast<uint64_t>(&value), &copy, sizeof(copy)));
    EXPECT_EQ(copy, 7);
    // Address 16 lies in the first page, which Linux normally leaves unmapped, so the read faults
    // and must come back as false.
    EXPECT_FALSE(platform::crash::ReadMemory(16, &copy, sizeof(copy)));
}

}  // namespace
