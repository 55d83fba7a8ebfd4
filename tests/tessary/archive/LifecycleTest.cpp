// Archive destruction: the close callback may read the archive it closes, and the release log.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "tessary/TessaryTestSupport.h"
#include "tessary/api/FileApi.h"

namespace tessary_test {
namespace {

// Carries the bytes read in the callback back to the test, as the callback receives only the
// archive.
std::string g_readDuringClose;

// Runs while the archive is closing. Its handle already counts as closed by then, so an ordinary
// lookup would skip it; ZFILE_OPEN_INCLUDE_CLOSED makes the read possible.
bool ReadOnClose(TsrArchive* archive) {
    void* buffer = nullptr;
    uint64_t size = 0;
    if (!ZFileReadWholeFile(archive->handle, "a.txt", &buffer, &size, 0, ZFILE_OPEN_INCLUDE_CLOSED))
        return false;
    g_readDuringClose.assign(static_cast<char*>(buffer), size);
    return ZFileFreeWholeFile(buffer);
}

TEST(ArchiveLifecycle, CloseCallbackReadsTheClosingArchive) {
    testing_support::TempDir dir;
    Build::ArchivePlan plan;
    plan.files = {File("a.txt", Bytes("alpha"))};
    const std::string path = WriteArchive(dir, "a.tsr", Build::BuildArchive(plan));
    ArchiveHandle handle = 0;
    ASSERT_TRUE(ZFileOpenArchive(&handle, path.c_str(), 0, 0));
    {
        // The reference ends with this block. If it were still held at the close, the archive
        // would outlive that call and the callback would not have run when its result is checked.
        ScopedArchiveRef ref(handle);
        ref->closeCallback = ReadOnClose;
    }
    g_readDuringClose.clear();
    EXPECT_TRUE(ZFileCloseArchive(handle));
    EXPECT_EQ(g_readDuringClose, "alpha");
    // The read inside the callback must leave no thread state behind.
    EXPECT_EQ(GetThreadState(), 0);
    EXPECT_EQ(GetArchivePtr(handle, false), nullptr);
}

TEST(ArchiveLifecycle, ReleaseLogNamesTheArchive) {
    testing_support::TempDir dir;
    Build::ArchivePlan plan;
    plan.files = {File("a.txt", Bytes("alpha"))};
    const std::string path = WriteArchive(dir, "a.tsr", Build::BuildArchive(plan));
    const std::string log = dir / "release.log";
    // The configuration is shared by the process, so the path is cleared again once the close has
    // written the log.
    std::snprintf(GetTessaryConfig().releaseLogPath, sizeof GetTessaryConfig().releaseLogPath, "%s",
                  log.c_str());
    ArchiveHandle handle = 0;
    ASSERT_TRUE(ZFileOpenArchive(&handle, path.c_str(), 0, 0));
    EXPECT_TRUE(ZFileCloseArchive(handle));
    GetTessaryConfig().releaseLogPath[0] = '\0';
    std::ifstream in(log);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // rfind with position 0 can match only at the start, so this checks that the log begins with
    // the archive's line.
    EXPECT_EQ(text.rfind("Deleting archive '" + path + "'\n", 0), 0u);
    EXPECT_NE(text.find("--------------------------\n"), std::string::npos);
}

}  // namespace
}  // namespace tessary_test
