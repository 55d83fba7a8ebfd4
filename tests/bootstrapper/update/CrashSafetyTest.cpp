// A child killed at chosen points of an extraction: after the next run's recovery the root holds the old
// tree or the new one, complete, and names the package does not hold are untouched.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>

#include "bootstrapper/update/Extractor.h"
#include "bootstrapper/update/UpdateTestSupport.h"
#include "support/TempDir.h"
#include "tessary/archive/Archive.h"

// Passed to posix_spawn so that the child runs with this process's environment.
extern char** environ;

namespace update_test {
namespace {

namespace fs = std::filesystem;

// 3 * 2^20 = 3,145,728 bytes, so one member is far larger than the rest and a file cut short by
// the kill would show up in the tree comparison.
const std::string kBig(3u << 20, 'B');

// Starts the child program and waits for its end. An exit code is returned as it is, a fatal
// signal as 1000 plus its number, so the two cannot be confused: SIGKILL gives 1009. A failed
// start or wait gives -1.
int RunChild(const std::vector<std::string>& arguments) {
    std::vector<std::string> words = {VELTRANE_EXTRACT_CHILD};
    words.insert(words.end(), arguments.begin(), arguments.end());
    // These pointers lead into the strings of "words", which must not change from here on. The
    // closing null marks the end of the list for posix_spawn.
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFSIGNALED(status) ? 1000 + WTERMSIG(status) : WEXITSTATUS(status);
}

TEST(ExtractionCrashSafety, AKilledExtractionRecoversToOneCompleteTree) {
    testing_support::TempDir dir;
    const std::string package = dir / "package.tsr";
    WriteBytes(package,
               BuildPackage(
                   {{"a.txt", "new a"}, {"big.bin", kBig}, {"d\\b.txt", "new b"}, {"d\\e\\c.txt", "new c"}}));
    // The names at the first level of the package. Recovery gets these and no package, so
    // "keep.temp" must survive although it ends like a temporary name.
    const std::vector<std::string> topNames = {"a.txt", "big.bin", "d"};
    // The content "/" marks a folder. The map is sorted, so "d" is created before the files in it.
    const std::map<std::string, std::string> oldTree = {
        {"a.txt", "old a"},   {"big.bin", "old big"},    {"d", "/"},
        {"d/b.txt", "old b"}, {"d/old-only.txt", "old"}, {"keep.temp", "not ours"}};
    // "d/old-only.txt" is absent because the folder "d" is replaced as a whole, not merged.
    const std::map<std::string, std::string> newTree = {
        {"a.txt", "new a"},     {"big.bin", kBig},        {"d", "/"}, {"d/b.txt", "new b"}, {"d/e", "/"},
        {"d/e/c.txt", "new c"}, {"keep.temp", "not ours"}};
    struct Case {
        std::string what;
        std::string point;
        int count;
        // The first rename is the turning point. Killed before it, the old tree is still in place
        // and stays; once one name has been moved aside, recovery has to go forward to the new
        // tree.
        bool expectNew;
    };
    // Renames 1-3 move the old names aside, 4-6 move the new ones into place.
    const Case cases[] = {
        {"mid-file", "write", 2, false},
        {"before the first rename aside", "rename", 1, false},
        {"between renames aside", "rename", 2, true},
        {"between aside and into place", "rename", 4, true},
        {"between renames into place", "rename", 5, true},
        {"mid-delete of the old tree", "remove", 3, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path root = dir.path() / "root";
        fs::remove_all(root);
        for (const auto& [name, content] : oldTree) {
            if (content == "/") {
                fs::create_directories(root / name);
            } else {
                WriteBytes(root / name, content);
            }
        }
        // The child must have died by the signal. If it had run to its end, the chosen point was
        // not reached and the case would prove nothing.
        ASSERT_EQ(RunChild({root.string(), package, c.point, std::to_string(c.count)}), 1000 + SIGKILL);
        Bootstrapper::RecoverInterruptedExtraction(root.string(), topNames);
        EXPECT_EQ(Snapshot(root), c.expectNew ? newTree : oldTree);
        // The next extraction ends with the new tree.
        Veltrane::Tessary::ArchiveHandle archive = 0;
        ASSERT_TRUE(Veltrane::Tessary::ZFileOpenArchive(&archive, package.c_str(), 0, 0));
        Bootstrapper::ExtractionRecord record;
        record.root = root.string();
        record.archive = archive;
        RecordingReports reports;
        EXPECT_TRUE(Bootstrapper::ExtractArchive(record, "", reports));
        (void)Veltrane::Tessary::ZFileCloseArchive(archive);
        EXPECT_EQ(Snapshot(root), newTree);
    }
}

}  // namespace
}  // namespace update_test
