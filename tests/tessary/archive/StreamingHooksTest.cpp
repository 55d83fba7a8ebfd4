// Archives over streamed containers: ranges that are not local fail the open or the table load.
#include "tessary/StreamingHooks.h"

#include <gtest/gtest.h>

#include "tessary/TessaryTestSupport.h"
#include "tessary/archive/ArchiveTables.h"

namespace tessary_test {
namespace {

// Opens archives as if their containers were streamed, with installed hooks answering which bytes
// are local. The answers come from globals that the tests change between opens, so one archive on
// disk can be local, partly local or remote. The hooks are shared by the whole process, so each
// test puts the defaults back when it is done.
uint64_t g_localBelow = ~0ull;  // bytes at or beyond this offset are remote

int32_t LocalBelow(Veltrane::File::StreamRecord*, uint64_t first, uint64_t count) {
    // A range counts as local only when all of it lies below the limit. With a limit of 100, bytes
    // 0 to 99 are local, but 100 bytes from offset 1 are not.
    return first + count <= g_localBelow ? 1 : 0;
}
bool Streamed(Veltrane::File::StreamRecord*) {
    return true;
}

// The destructor restores the defaults even when a fatal assertion leaves the test early.
class HookScope {
public:
    HookScope() {
        InstallStreamingHooks(StreamingHooks{Streamed, LocalBelow, nullptr, nullptr, nullptr, nullptr});
    }
    ~HookScope() { ResetStreamingHooks(); }
};

TEST(StreamingHooks, DefaultsAnswerNotStreamedAndLocal) {
    ResetStreamingHooks();
    Veltrane::File::StreamRecord* none = nullptr;
    EXPECT_FALSE(IsStreamingFile(none));
    EXPECT_EQ(IsStreamingDataLocal(none, 0, 100), 1);
    // Starts at a value other than the expected one, so the 0 below must come from the call.
    int32_t status = 7;
    EXPECT_TRUE(RequestStreamingData(none, 0, 1, &status, 0));
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(MarkStreamingDataRemote(none, 0, 1));
}

TEST(StreamingHooks, RemoteRangesFailWithNotLocal) {
    testing_support::TempDir dir;
    Build::ArchivePlan plan;
    plan.files = {File("a.txt", Pattern(9000))};
    Build::BuildLayout layout;
    const std::string path = WriteArchive(dir, "s.tsr", Build::BuildArchive(plan, &layout));
    HookScope hooks;
    // Too little for the open itself, so it fails before the tables are reached.
    g_localBelow = 100;
    {
        Veltrane::File::ClearThreadErrorState();
        OpenedArchive archive(path, ARCHIVE_MUST_BE_LOCAL);
        EXPECT_FALSE(archive.ok());
        EXPECT_TRUE(ChainHas("OpenArchive - not local", 2100));
    }
    g_localBelow = layout.hashTableOffset;  // the header is local, the tables are not
    {
        Veltrane::File::ClearThreadErrorState();
        OpenedArchive archive(path, ARCHIVE_MUST_BE_LOCAL | ARCHIVE_LOAD_TABLES);
        EXPECT_FALSE(archive.ok());
        EXPECT_TRUE(ChainHas("InitializeTables - not local", 2100));
        EXPECT_TRUE(ChainHas("OpenArchive - INIT TABLE ERROR - " + path, 2200));
    }
    g_localBelow = ~0ull;
    OpenedArchive archive(path, ARCHIVE_MUST_BE_LOCAL | ARCHIVE_LOAD_TABLES);
    ASSERT_TRUE(archive.ok());
    ScopedArchiveRef ref(archive.handle());
    // The flag is dropped once the tables are loaded; it guards the opening only.
    EXPECT_EQ(ref->flags & ARCHIVE_MUST_BE_LOCAL, 0u);
    EXPECT_TRUE(FileExistsInArchive(archive.handle(), "a.txt"));
}

int32_t g_fileLocality = 1;
int32_t FileLocality(const HZFILERecord*) {
    return g_fileLocality;
}

// "(attributes)" of an archive that must be local is read only when its bytes are local: a chain link that
// cannot be found (-1) is not local.
TEST(StreamingHooks, AttributesAreReadOnlyWhenTheirBytesAreLocal) {
    testing_support::TempDir dir;
    Build::ArchivePlan plan;
    plan.attributesFlags = 1 | 4;
    plan.files = {File("a.txt", Pattern(900))};
    const std::string path = WriteArchive(dir, "s.tsr", Build::BuildArchive(plan));
    // Only the question about a whole file is answered by the test here; the range hook stays
    // unset.
    InstallStreamingHooks(StreamingHooks{Streamed, nullptr, nullptr, nullptr, FileLocality, nullptr});
    for (const int32_t answer : {1, 0, -1}) {
        SCOPED_TRACE(answer);
        g_fileLocality = answer;
        OpenedArchive archive(path, ARCHIVE_MUST_BE_LOCAL | ARCHIVE_LOAD_TABLES);
        // The open succeeds for all three answers. Attributes that are not local are skipped, and
        // only an answer of exactly 1 loads them; testing for nonzero would let -1 through.
        ASSERT_TRUE(archive.ok());
        ScopedArchiveRef ref(archive.handle());
        EXPECT_EQ(ref->attributesFlags != 0, answer == 1);
    }
    ResetStreamingHooks();
}

}  // namespace
}  // namespace tessary_test
