// Extension-point groups installed while other threads read them.
#include "tessary/ExtensionPoints.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tessary_test {
namespace {

using namespace Veltrane::Tessary;
using Veltrane::File::StreamRecord;

// Lets one thread swap two complete hook tables while the test thread takes snapshots, and counts
// the snapshots that mix entries of both. Each value of N gives its own set of functions, so a
// pointer tells which table it came from. TableOf uses this to sort a snapshot, and the test
// expects no mixed one.
template <int N>
struct Table {
    static bool IsStreaming(StreamRecord*) { return N != 0; }
    static int32_t IsLocal(StreamRecord*, uint64_t, uint64_t) { return N; }
    static bool Request(StreamRecord*, uint64_t, uint64_t, int32_t*, int32_t) { return N != 0; }
    static bool MarkRemote(StreamRecord*, uint64_t, uint64_t) { return N != 0; }
    static int32_t FileLocal(const HZFILERecord*) { return N; }
    static bool Writable(StreamRecord*) { return N != 0; }
    static StreamingHooks Hooks() {
        return StreamingHooks{&IsStreaming, &IsLocal, &Request, &MarkRemote, &FileLocal, &Writable};
    }
};

// Which table every entry of a snapshot comes from: 0 or 1, or -1 when the entries are mixed.
int TableOf(const StreamingHooks& hooks) {
    const StreamingHooks tables[] = {Table<0>::Hooks(), Table<1>::Hooks()};
    for (int i = 0; i < 2; ++i) {
        const StreamingHooks& t = tables[i];
        // One entry from Table<1> among five from Table<0> matches neither table, which gives -1.
        if (hooks.isStreamingFile == t.isStreamingFile &&
            hooks.isStreamingDataLocal == t.isStreamingDataLocal &&
            hooks.requestStreamingData == t.requestStreamingData &&
            hooks.markStreamingDataRemote == t.markStreamingDataRemote &&
            hooks.isArchivedFileLocal == t.isArchivedFileLocal &&
            hooks.isStreamingStorageWritable == t.isStreamingStorageWritable) {
            return i;
        }
    }
    return -1;
}

TEST(ExtensionPoints, AReaderSeesOneWholeGroupWhileAnotherIsInstalled) {
    // Goes in before the thread starts: a first snapshot of hooks from neither table would count
    // as mixed.
    InstallStreamingHooks(Table<0>::Hooks());
    std::atomic<bool> stop{false};
    std::thread installer([&stop] {
        for (int i = 0; !stop.load(std::memory_order_relaxed); ++i) {
            // Starts with table 1, because table 0 is already installed.
            InstallStreamingHooks(i % 2 == 0 ? Table<1>::Hooks() : Table<0>::Hooks());
        }
    });
    int mixed = 0;
    for (int i = 0; i < 200000; ++i) {
        if (TableOf(GetStreamingHooks()) < 0) ++mixed;
    }
    stop.store(true);
    // Joined before the reset, or the installer could put a table back and the null checks below
    // would fail.
    installer.join();
    ResetStreamingHooks();
    EXPECT_EQ(mixed, 0);
    const StreamingHooks none = GetStreamingHooks();
    EXPECT_EQ(none.isStreamingFile, nullptr);
    EXPECT_EQ(none.isStreamingStorageWritable, nullptr);
}

}  // namespace
}  // namespace tessary_test
