// Manifest syntax, items, time slots, server choice, linking, nesting and indirect reads.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "foundation/file/File.h"
#include "foundation/file/FileErrorState.h"
#include "foundation/file/Inode.h"
#include "foundation/hash/Md5.h"
#include "foundation/text/Digest.h"
#include "peers/file_server/FilePeer.h"
#include "streaming/manifest/ManifestInfo.h"
#include "support/Gate.h"
#include "support/TempDir.h"

namespace {

using Veltrane::Streaming::ManifestInfo;
using namespace Veltrane::Streaming::Manifests;
namespace File = Veltrane::File;

// Timestamps in these tests count nanoseconds. Building them from kNanosecondsPerMinute keeps the
// slot tables readable as hours and minutes.
constexpr Veltrane::Time::Timestamp kMinute = kNanosecondsPerMinute;
// Gives a time of day as its distance from midnight, so At(6, 0) is 360 minutes and At(22, 0) is
// 1320. Nothing checks the range: an hour of 24 would give a value past the end of the day.
Veltrane::Time::Timestamp At(int hour, int minute) {
    return (hour * 60 + minute) * kMinute;
}

// Texts of this thread's error chain, newest first, with their flag words.
std::vector<std::pair<std::string, uint32_t>> ErrorTexts() {
    // The texts are copied out of the chain, so a result stays usable after the thread's error
    // state is cleared or gains more entries.
    std::vector<std::pair<std::string, uint32_t>> out;
    for (auto* e = File::GetThreadErrorState()->chain; e != nullptr; e = e->next)
        out.emplace_back(e->text, e->flags);
    return out;
}

// Looks for an exact text with an exact flag word anywhere in the chain. Position does not matter,
// so a test still passes when outer calls have put further errors on top of the one it looks for.
bool HasError(const std::string& text, uint32_t flags) {
    for (const auto& [t, f] : ErrorTexts()) {
        if (t == text && f == flags) return true;
    }
    return false;
}

class ManifestTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The error state belongs to the thread, and tests share that thread. Without the clear,
        // HasError could match a text left by an earlier test, and checks for an empty chain could
        // fail.
        File::ClearThreadErrorState();
        // The base folder is set in its full form because the tests compare m_localPath with this
        // string plus a slash and the file name. A relative or differently spelled folder would
        // break those comparisons.
        m_manifest.m_baseFolder = File::GetFullPathNative(m_temp.path().c_str());
    }
    // Reads the text from memory and stops there. Names of paths, transports and time slots stay
    // unresolved until the test calls Link itself, which lets a test tell a failed read from a
    // failed link.
    bool Parse(const std::string& text) {
        return m_manifest.ReadDirectFileFromBuffer(text.data(), text.size());
    }
    // The stream is a temporary that closes at the end of the statement, so the whole text is on
    // disk before the next line can read it.
    void WriteFile(const std::string& name, const std::string& text) { std::ofstream(m_temp / name) << text; }

    testing_support::TempDir m_temp;
    ManifestInfo m_manifest;
};

TEST(ManifestSyntax, GetItemTagSplitsLines) {
    // In these rows the tag ends at the first '=' and the value starts after the last, so "a=b=c"
    // gives "a" and "c". Blanks around both are dropped. A blank line succeeds without a tag,
    // while a line with text but no '=' fails, as does an empty input.
    struct Case {
        std::string text;
        bool ok;
        bool hasTag;
        std::string tag, value;
        // Counts the bytes to skip to reach the next item, including the blank line ends that
        // follow. For "file=x\n\r\n\nb=1" that is 6 for the text, 1 for its line end, then 2 and 1
        // for the empty lines: 10.
        size_t consumed;
    } cases[] = {
        {"a=b=c", true, true, "a", "c", 5},
        {" size = 42 \r\nnext", true, true, "size", "42", 13},
        {"file=x\n\r\n\nb=1", true, true, "file", "x", 10},
        {"   \r\n", true, false, "", "", 5},
        {"novalue\n", false, false, "", "novalue", 8},
        {"=orphan", true, true, "", "orphan", 7},
        {"tag=", true, true, "tag", "", 4},
        {"", false, false, "", "", 0},
    };
    for (const Case& c : cases) {
        ItemTag tag;
        EXPECT_EQ(GetItemTag(c.text, &tag), c.ok) << c.text;
        EXPECT_EQ(tag.hasTag, c.hasTag) << c.text;
        // Tag, value and length are compared on success only. The failing rows fill in those
        // fields too, but nothing checks them.
        if (c.ok) {
            EXPECT_EQ(tag.tag, c.tag) << c.text;
            EXPECT_EQ(tag.value, c.value) << c.text;
            EXPECT_EQ(tag.consumed, c.consumed) << c.text;
        }
    }
}

// A value too large for 64 bits must stick at the limit. Were it to wrap, an oversized file size
// would turn into a small, plausible one. The negative side stops at -kMax, one above the lowest
// int64_t, so its sign can be flipped without overflow.
TEST(ManifestSyntax, NumbersSaturateInsteadOfWrapping) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    const std::pair<const char*, int64_t> cases[] = {
        {"42", 42},
        {"9223372036854775807", kMax},
        {"9223372036854775808", kMax},
        {"18446744073709551620", kMax},  // 2^64 + 4: wraps to 4 when checked after the step
        {"184467440737095516200", kMax},
        {"99999999999999999999999999", kMax},
        {"-18446744073709551620", -kMax},
    };
    for (const auto& [text, value] : cases) EXPECT_EQ(ParseInteger(text), value) << text;
    ManifestInfo manifest;
    manifest.m_baseFolder = "/tmp";
    // The length is given by hand: 7 bytes for "file=a\n", 6 for "\tsize=", 20 digits and the
    // final line end make 34. Change it together with the text, or the read will cover the wrong
    // number of bytes.
    ASSERT_TRUE(manifest.ReadDirectFileFromBuffer("file=a\n\tsize=18446744073709551620\n", 34));
    ASSERT_EQ(manifest.m_files.size(), 1u);
    EXPECT_EQ(manifest.m_files.begin()->second->m_size, kMax);
}

// An attribute belongs to the item above it, so "path" means a serverpath name under "file" but a
// real path under "serverpath". The mixed case of VERSION and Size and the mixed line ends are
// deliberate input: tags match in either case and both line ends are accepted.
TEST_F(ManifestTest, ItemsTakeTheirAttributesAndDefaults) {
    ASSERT_TRUE(
        Parse("VERSION=3\r\n"
              "file=data/game.bin\n\tname=game.bin\n\tSize=40000\n\tfileversion=-7\n\tpath=sp\n"
              "\ttransportitem=t\n\tvalidserver=s1\n\tvalidserver=s2\n\ttag=x\n\ttag=y\n"
              "server=s1\n\tlocation=http://127.0.0.1:1/\n\ttimeslotid=night\n"
              "serverpath=sp\n\tpath=files/\n"
              "timeslot=night\n\tstarttime=22:00\n\tendtime=6:00\n\tusage=50\n"
              "transport=t\n\tmd5size=16384\n\tsplitsize=65536\n"
              "parameter=p\n\tvalue=hello\n"));
    EXPECT_EQ(m_manifest.m_version, 3);
    ASSERT_EQ(m_manifest.m_files.size(), 1u);
    const FileItem& file = *m_manifest.m_files.begin()->second;
    EXPECT_EQ(file.m_serverName, "game.bin");
    EXPECT_EQ(file.m_size, 40000);
    EXPECT_EQ(file.m_fileVersion, -7);
    // No priority was given, so -1 stands for "not set". It differs from an explicit priority of
    // 0, which the dump test writes out.
    EXPECT_EQ(file.m_priority, -1);
    EXPECT_EQ(file.m_validServers, (std::vector<std::string>{"s1", "s2"}));
    EXPECT_EQ(file.m_localPath, m_manifest.m_baseFolder + "/data/game.bin");
    // The inode is derived from the full local path, not from the name as written. It is also the
    // key of m_files, so two spellings that lead to one path share one entry.
    EXPECT_EQ(file.m_inode, Veltrane::Inode::GetInode(file.m_localPath.c_str()));
    const ServerItem& server = *m_manifest.m_servers.at("s1");
    // The text names no maxretry or candeactivate for s1, so these are the defaults: five tries,
    // may not be deactivated, and active from the start.
    EXPECT_EQ(server.m_maxRetry, 5);
    EXPECT_EQ(server.m_canDeactivate, 0);
    EXPECT_TRUE(server.m_active);
    EXPECT_EQ(m_manifest.m_parameters.at("p")->m_value, "hello");
    EXPECT_EQ(m_manifest.m_timeslots.at("night")->m_start, At(22, 0));

    // Link turns names into what they stand for: the file's path "sp" becomes "files/", and
    // transport "t" becomes a pointer. The split size of 65536 passes because it holds exactly
    // four chunks of 16384.
    ASSERT_TRUE(m_manifest.Link());
    EXPECT_EQ(file.m_path, "files/");
    ASSERT_NE(file.m_transport, nullptr);
    EXPECT_EQ(file.m_transport->m_splitSize, 65536);
    // One digest is kept for each manifest text read. The nested test further down sees two, one
    // for the outer text and one for the inner.
    EXPECT_EQ(m_manifest.m_digests.size(), 1u);
}

// This failure leaves the error chain empty, so a caller that reports the newest error must cope
// with having none after a failed read.
TEST_F(ManifestTest, VersionOneFailsWithoutText) {
    EXPECT_FALSE(Parse("version=1\nfile=a\n"));
    EXPECT_TRUE(ErrorTexts().empty());
}

TEST_F(ManifestTest, LineWithoutEqualsFailsTheRead) {
    EXPECT_FALSE(Parse("file=a\ngarbage\n"));
    EXPECT_TRUE(HasError("ManifestInfo::ReadDirectFileFromBuffer - GetItemTag failed", 20));
}

// A read can succeed and still leave an error behind. Callers must go by the return value, because
// a chain that is not empty does not mean the manifest was refused.
TEST_F(ManifestTest, UnknownTagIsRecordedAndReadingGoesOn) {
    EXPECT_TRUE(Parse("bogus=1\nfile=a\n\tsize=5\n"));
    EXPECT_TRUE(HasError("ManifestInfo::ReadDirectFileFromBuffer - Tag Parsing failed", 20));
    EXPECT_EQ(m_manifest.m_files.size(), 1u);
}

// "a" and "./a" lead to the same local path and therefore the same entry. The later item replaces
// the earlier one whole instead of merging with it: the second "server=s" names no maxretry, so
// the count goes back from 2 to the default 5.
TEST_F(ManifestTest, ItemOfTheSameNameIsReplaced) {
    ASSERT_TRUE(Parse("file=a\n\tsize=5\nfile=./a\n\tsize=9\nserver=s\n\tmaxretry=2\nserver=s\n"));
    ASSERT_EQ(m_manifest.m_files.size(), 1u);
    EXPECT_EQ(m_manifest.m_files.begin()->second->m_size, 9);
    EXPECT_EQ(m_manifest.m_servers.at("s")->m_maxRetry, 5);
}

// Climbing is judged over the whole name: "a/../../escape" goes down one folder and up two, which
// ends above the base. Backslashes count as separators, and absolute paths and drive letters are
// refused as well. One bad name fails the whole read, not just its own item.
TEST_F(ManifestTest, FileNamesStayInsideTheBaseFolder) {
    for (const char* name :
         {"../escape", "a/../../escape", "/etc/passwd", "\\etc\\passwd", "C:/x", "a\\..\\..\\b"}) {
        // Each name gets its own manifest, so the check for an empty m_files speaks for that name
        // alone.
        ManifestInfo fresh;
        fresh.m_baseFolder = m_manifest.m_baseFolder;
        const std::string text = std::string("file=") + name + "\n\tsize=4\n";
        EXPECT_FALSE(fresh.ReadDirectFileFromBuffer(text.data(), text.size())) << name;
        EXPECT_TRUE(fresh.m_files.empty()) << name;
    }
    // Dots and doubled slashes that stay inside the base folder are allowed and folded away before
    // the local path is stored.
    EXPECT_TRUE(Parse("file=a/./b//c\n\tsize=4\n"));
    EXPECT_EQ(m_manifest.m_files.begin()->second->m_localPath, m_manifest.m_baseFolder + "/a/b/c");
}

// As text, "out/x" lies inside the base folder, so the read accepts it. The symbolic link leads
// elsewhere, and that is caught at Link. A successful read alone therefore does not show that a
// path stays inside.
TEST_F(ManifestTest, LinkRefusesAPathThroughALinkOutside) {
    std::filesystem::create_directory_symlink("/tmp", m_temp.path() / "out");
    ASSERT_TRUE(Parse("file=out/x\n\tsize=4\n"));
    EXPECT_FALSE(m_manifest.Link());
}

TEST_F(ManifestTest, LinkReportsEveryMissingReferenceButProcessesAll) {
    // Version 2 makes a transport compulsory for files with content, so both b, which names an
    // unknown one, and c, which names none, are errors. The folder has size 0 and is let off the
    // path and transport checks. Server s lists its missing slot first, to show that the one after
    // it is still linked.
    ASSERT_TRUE(
        Parse("version=2\n"
              "file=a\n\tsize=1\n\tpath=nopath\n\ttransportitem=t\n"
              "file=b\n\tsize=1\n\ttransportitem=missing\n"
              "file=c\n\tsize=1\n"
              "file=folder\n\tsize=0\n\tpath=nopath\n"
              "server=s\n\tlocation=http://127.0.0.1:1/\n\ttimeslotid=none\n\ttimeslotid=day\n"
              "timeslot=day\n\tstarttime=8:00\n\tendtime=9:00\n\tusage=0\n"
              "transport=t\n\tmd5size=100\n"));
    EXPECT_FALSE(m_manifest.Link());
    auto texts = ErrorTexts();
    // Matches the start of a text, so words that follow the names do not matter, but the flag word
    // must be exactly 20.
    auto has = [&](const std::string& prefix) {
        for (const auto& [t, f] : texts) {
            if (t.rfind(prefix, 0) == 0 && f == 20) return true;
        }
        return false;
    };
    EXPECT_TRUE(has("ManifestInfo::Link - Missing serverpath nopath for a"));
    EXPECT_TRUE(has("ManifestInfo::Link - Missing transport missing for b"));
    EXPECT_TRUE(has("ManifestInfo::Link - No transport for c"));
    EXPECT_TRUE(has("ManifestInfo::Link - Missing timeslot none for s"));
    EXPECT_FALSE(has("ManifestInfo::Link - Missing serverpath nopath for folder"));
    // Still processed: a's transport and the existing time slot.
    EXPECT_NE(
        m_manifest.FindFile(Veltrane::Inode::GetInode((m_manifest.m_baseFolder + "/a").c_str()))->m_transport,
        nullptr);
    // 8:30 falls inside the slot "day", whose usage is 0. Had the linking of s stopped at the
    // missing slot "none", no slot would apply and the usage would be 100.
    EXPECT_EQ(m_manifest.m_servers.at("s")->UsageAt(At(8, 30)), 0);
}

// The text has no version line, so it is treated as below version 2. Link then succeeds and leaves
// m_transport null, which means that code using a linked file must still check the pointer.
TEST_F(ManifestTest, BelowVersionTwoAMissingTransportIsTolerated) {
    ASSERT_TRUE(Parse("file=a\n\tsize=1\n\ttransportitem=missing\n"));
    EXPECT_TRUE(m_manifest.Link());
    EXPECT_EQ(m_manifest.m_files.begin()->second->m_transport, nullptr);
}

// The read takes the number as it stands, and the refusal comes at Link. The file's transport
// stays null, so a chunk size of zero or less cannot be reached through the file afterwards.
TEST_F(ManifestTest, ChunkSizeOfZeroOrLessIsRefusedAtLink) {
    for (const char* size : {"0", "-16"}) {
        ManifestInfo fresh;
        fresh.m_baseFolder = m_manifest.m_baseFolder;
        const std::string text =
            std::string("file=a\n\tsize=10\n\ttransportitem=t\ntransport=t\n\tmd5size=") + size + "\n";
        ASSERT_TRUE(fresh.ReadDirectFileFromBuffer(text.data(), text.size()));
        EXPECT_FALSE(fresh.Link()) << size;
        EXPECT_EQ(fresh.m_files.begin()->second->m_transport, nullptr);
    }
}

TEST_F(ManifestTest, PartsMustHoldWholeChunks) {
    // A part of 250 bytes would end in the middle of the third 100-byte chunk, so Link refuses it.
    // In the second manifest 300 bytes make three whole chunks.
    ASSERT_TRUE(Parse("file=a\n\tsize=10\n\ttransportitem=t\ntransport=t\n\tmd5size=100\n\tsplitsize=250\n"));
    EXPECT_FALSE(m_manifest.Link());
    ManifestInfo fresh;
    fresh.m_baseFolder = m_manifest.m_baseFolder;
    const std::string text =
        "file=a\n\tsize=10\n\ttransportitem=t\ntransport=t\n\tmd5size=100\n\tsplitsize=300\n";
    ASSERT_TRUE(fresh.ReadDirectFileFromBuffer(text.data(), text.size()));
    EXPECT_TRUE(fresh.Link());
}

// The slots become a sorted list of change points, each holding its usage until the next, with the
// first always at midnight. A slot over midnight is cut in two: 22:00 to 6:00 at 50 gives 50 from
// 0:00, 100 from 6:00 and 50 again from 22:00.
TEST(ManifestTimeslots, ChangePointsAndUsage) {
    struct Slot {
        int sh, sm, eh, em, usage;
    };
    struct Case {
        std::vector<Slot> slots;
        std::vector<std::pair<Veltrane::Time::Timestamp, int>> points;
    } cases[] = {
        {{{22, 0, 6, 0, 50}}, {{0, 50}, {At(6, 0), 100}, {At(22, 0), 50}}},
        {{{8, 0, 17, 0, 30}}, {{0, 100}, {At(8, 0), 30}, {At(17, 0), 100}}},
        // A slot before an earlier one keeps the usage in force after its end.
        {{{8, 0, 17, 0, 30}, {1, 0, 3, 0, 70}},
         {{0, 100}, {At(1, 0), 70}, {At(3, 0), 100}, {At(8, 0), 30}, {At(17, 0), 100}}},
        {{{8, 0, 17, 0, 30}, {10, 0, 12, 0, 60}},
         {{0, 100}, {At(8, 0), 30}, {At(10, 0), 60}, {At(12, 0), 30}, {At(17, 0), 100}}},
        {{{8, 0, 17, 0, 30}, {16, 0, 20, 0, 10}},
         {{0, 100}, {At(8, 0), 30}, {At(16, 0), 10}, {At(20, 0), 100}}},
        {{{8, 0, 17, 0, 30}, {5, 0, 5, 0, 40}}, {{0, 40}}},
        {{{23, 0, 0, 0, 20}}, {{0, 100}, {At(23, 0), 20}}},
    };
    for (const Case& c : cases) {
        ServerItem server("s");
        // The order of adding counts, because a later slot overrides what it covers. With 10:00 to
        // 12:00 at 60 laid over 8:00 to 17:00 at 30, the usage returns to 30 at 12:00. Equal start
        // and end times mean the whole day, so 5:00 to 5:00 leaves a single point.
        for (const Slot& s : c.slots) server.AddTimeslot(At(s.sh, s.sm), At(s.eh, s.em), s.usage);
        // Stops the test on a wrong count, since the loop below indexes both lists by the expected
        // size.
        ASSERT_EQ(server.m_points.size(), c.points.size());
        for (size_t i = 0; i < c.points.size(); ++i) {
            EXPECT_EQ(server.m_points[i].time, c.points[i].first) << i;
            EXPECT_EQ(server.m_points[i].usage, c.points[i].second) << i;
        }
    }
    ServerItem server("s");
    server.AddTimeslot(At(8, 0), At(17, 0), 30);
    server.AddTimeslot(At(1, 0), At(3, 0), 70);
    // A point applies from its own minute on: 0:59 still has 100 and 1:00 has 70. Between points
    // the latest earlier one holds, so 5:00 takes the 100 set at 3:00, and 23:59 takes the one
    // from 17:00.
    EXPECT_EQ(server.UsageAt(At(0, 59)), 100);
    EXPECT_EQ(server.UsageAt(At(1, 0)), 70);
    EXPECT_EQ(server.UsageAt(At(5, 0)), 100);
    EXPECT_EQ(server.UsageAt(At(8, 0)), 30);
    EXPECT_EQ(server.UsageAt(At(23, 59)), 100);
    // An inactive server has usage 0 at any hour, whatever its points say; the same query gave 100
    // just above.
    server.m_active = false;
    EXPECT_EQ(server.UsageAt(At(5, 0)), 0);
}

TEST_F(ManifestTest, PickServerDrawsByUsageAtTheCurrentTime) {
    ASSERT_TRUE(
        Parse("server=a\n\tlocation=http://a/\n\ttimeslotid=half\n"
              "server=b\n\tlocation=http://b/\n"
              "server=c\n\tlocation=http://c/\n\ttimeslotid=off\n"
              "timeslot=half\n\tstarttime=0:00\n\tendtime=0:00\n\tusage=50\n"
              "timeslot=off\n\tstarttime=10:00\n\tendtime=11:00\n\tusage=0\n"
              "file=f\n\tsize=10\n\tname=f.bin\n\tpath=p\nserverpath=p\n\tpath=dir/\n"));
    ASSERT_TRUE(m_manifest.Link());
    Veltrane::Time::Calendar day{2026, 5, 4, 10, 30, 15, 0, 0, 0};
    // The clock and the random source hold references to the locals `day` and `draw`. Assigning to
    // those moves the time or fixes the next draw without touching the manifest again.
    m_manifest.m_clock = [&] { return Veltrane::Time::FromCalendar(day); };
    uint32_t draw = 0;
    m_manifest.m_random.SetSource([&] { return draw; });
    // Table at 10:30: a 50 (total 50), b 100 (total 150); c is off.
    struct Case {
        // The draw is reduced modulo the total usage of the candidates. With a total of 150, draws
        // 0 to 49 pick a, 50 to 149 pick b, and 150 comes round to 0 and picks a again.
        uint32_t r;
        const char* location;
    } cases[] = {
        {0, "http://a/"}, {49, "http://a/"}, {50, "http://b/"}, {149, "http://b/"}, {150, "http://a/"}};
    for (const Case& c : cases) {
        draw = c.r;
        EXPECT_EQ(m_manifest.PickServer({}), c.location) << c.r;
    }
    draw = 0;
    // The name list narrows the candidates before the draw. At 10:30 server c has usage 0, so b
    // wins whatever is drawn. A list without a usable server gives an empty string.
    EXPECT_EQ(m_manifest.PickServer({"c", "b"}), "http://b/");
    EXPECT_EQ(m_manifest.PickServer({"missing"}), "");
    // At 12:30 the slot that switched c off is over and its usage is back to 100, so a draw of 60
    // lands on it. The pick count of 1 shows that c was not chosen earlier.
    day.hour = 12;
    draw = 60;
    EXPECT_EQ(m_manifest.PickServer({"c"}), "http://c/");
    EXPECT_EQ(m_manifest.m_servers.at("c")->m_picks.load(), 1);

    const uint32_t inode = m_manifest.m_files.begin()->first;
    draw = 0;
    // The URL is the server's location, the linked server path and the server-side name, joined
    // without adding separators. The location and the path must therefore bring their own final
    // slash.
    EXPECT_EQ(m_manifest.GetFileUrl(inode), "http://a/dir/f.bin");
    for (auto& [name, server] : m_manifest.m_servers) server->m_active = false;
    // With no usable server the relative part still comes back, so the result is not an absolute
    // URL. An empty string means that the inode is not in the manifest.
    EXPECT_EQ(m_manifest.GetFileUrl(inode), "dir/f.bin");
    EXPECT_EQ(m_manifest.GetFileUrl(inode + 1000), "");
}

// Both servers share a host and differ in the folder, so the match has to use the whole location
// as a prefix. A URL that fits no server gets 10 tries, not the 5 a server has by default.
TEST_F(ManifestTest, DeactivationAndRetryCountFollowTheLocationPrefix) {
    ASSERT_TRUE(
        Parse("server=a\n\tlocation=http://h/a/\n\tcandeactivate=1\n\tmaxretry=3\n"
              "server=b\n\tlocation=http://h/b/\n\tmaxretry=7\n"
              "file=f\n\tsize=10\n"));
    ASSERT_TRUE(m_manifest.Link());
    const uint32_t inode = m_manifest.m_files.begin()->first;
    EXPECT_EQ(m_manifest.GetRetryCount("http://h/a/f"), 3);
    EXPECT_EQ(m_manifest.GetRetryCount("http://h/b/f"), 7);
    EXPECT_EQ(m_manifest.GetRetryCount("http://other/f"), 10);
    // Three things must hold before a server is switched off: the inode is known, the URL starts
    // with the server's location, and the server allows it. The calls break the first, then the
    // third, and then meet them all.
    m_manifest.DeactivateServers(inode + 1000, "http://h/a/f");
    EXPECT_TRUE(m_manifest.m_servers.at("a")->m_active);
    m_manifest.DeactivateServers(inode, "http://h/b/f");
    EXPECT_TRUE(m_manifest.m_servers.at("b")->m_active);
    m_manifest.DeactivateServers(inode, "http://h/a/f");
    EXPECT_FALSE(m_manifest.m_servers.at("a")->m_active);
}

TEST_F(ManifestTest, DumpWritesManifestSyntax) {
    ASSERT_TRUE(
        Parse("file=f\n\tname=f.bin\n\tsize=12\n\tfileversion=2\n\tflags=1\n\tpath=p\n\ttransportitem=t\n"
              "\tpriority=0\n\ttag=one\n\ttag=two\n"
              "file=folder\n\tsize=0\n"
              "server=s\n\tlocation=http://s/\n\ttimeslotid=x\n"
              "serverpath=p\n\tpath=dir/\n"
              "timeslot=x\n\tusage=4\n"
              "transport=t\n\tmd5size=64\n\tsplitsize=128\n"
              "parameter=q\n\tvalue=v\n"));
    std::string out;
    m_manifest.Dump(out);
    // The dump does not hold everything that was read: the folder of size 0, the time slot, the
    // server's reference to it and the parameter are left out. Reading a dump back therefore gives
    // a smaller manifest. Lines end in CR LF although the input used LF.
    EXPECT_EQ(out,
              "file=f\r\n\tname=f.bin\r\n\tsize=12\r\n\tfileversion=2\r\n\tflags=1\r\n\tpath=p\r\n"
              "\ttransportitem=t\r\n\tpriority=0\r\n\ttag=one\r\n\ttag=two\r\n"
              "server=s\r\n\tlocation=http://s/\r\n"
              "serverpath=p\r\n\tpath=dir/\r\n"
              "transport=t\r\n\tmd5size=64\r\n\tsplitsize=128\r\n");
}

// Only direct children are listed. A folder appears either because a deeper file implies it, as
// d/e/y.bin does for "e", or because an item of size 0 names it, as with "empty". A trailing slash
// on the query makes no difference, and an unknown folder gives an empty list.
TEST_F(ManifestTest, ListsFilesAndFolders) {
    ASSERT_TRUE(
        Parse("file=top.bin\n\tsize=1\nfile=d/x.bin\n\tsize=1\nfile=d/e/y.bin\n\tsize=1\n"
              "file=d/empty\n\tsize=0\nfile=d/B.bin\n\tsize=3\n"));
    const std::string base = m_manifest.m_baseFolder;
    EXPECT_EQ(m_manifest.ListFiles(base), std::vector<std::string>{"top.bin"});
    EXPECT_EQ(m_manifest.ListFolders(base), std::vector<std::string>{"d"});
    EXPECT_EQ(m_manifest.ListFiles(base + "/d/"), (std::vector<std::string>{"B.bin", "x.bin"}));
    EXPECT_EQ(m_manifest.ListFolders(base + "/d"), (std::vector<std::string>{"e", "empty"}));
    EXPECT_TRUE(m_manifest.ListFiles(base + "/none").empty());
}

TEST_F(ManifestTest, ValidateMD5ChecksTheDigestInTheName) {
    const std::string text = "file=a\n";
    uint8_t digest[16];
    // Sixteen digest bytes make 32 hex digits, and the last place is for the terminating zero.
    char hex[33];
    Veltrane::Hash::MD5(digest, text.data(), text.size());
    ASSERT_TRUE(Veltrane::String::DigestToHex(hex, digest));
    EXPECT_TRUE(ManifestInfo::ValidateMD5(std::string("x/m-") + hex + ".mfil", text.data(), text.size()));
    std::string wrong(hex);
    // Changes the first digit to one that is certain to differ, so the name still holds a
    // well-formed digest, only the wrong one.
    wrong[0] = wrong[0] == '0' ? '1' : '0';
    EXPECT_FALSE(ManifestInfo::ValidateMD5("m-" + wrong, text.data(), text.size()));
    File::ClearThreadErrorState();
    // A name without a digest passes with a warning, as does a path without a file name. True
    // therefore means "no mismatch found", not that the content was verified.
    EXPECT_TRUE(ManifestInfo::ValidateMD5("dir/plain.mfil", text.data(), text.size()));
    EXPECT_TRUE(HasError(
        "Veltrane::Streaming::ManifestInfo::ValidateMD5 - Warning, failed to find MD5 from dir/plain.mfil",
        20));
    EXPECT_TRUE(ManifestInfo::ValidateMD5("dir/", text.data(), text.size()));
    EXPECT_TRUE(HasError(
        "Veltrane::Streaming::ManifestInfo::ValidateMD5 - Warning, failed to find file name from dir/", 20));
}

TEST_F(ManifestTest, LocalNestedManifestsLoadAndNeverLoop) {
    WriteFile("inner.mfil", "file=inner.bin\n\tsize=3\n");
    WriteFile("outer.mfil", "manifest=inner.mfil\nfile=outer.bin\n\tsize=4\n");
    ASSERT_TRUE(m_manifest.ReadDirectFile(m_temp / "outer.mfil"));
    EXPECT_EQ(m_manifest.m_files.size(), 2u);
    EXPECT_EQ(m_manifest.m_digests.size(), 2u);

    WriteFile("self.mfil", "file=s\n\tsize=1\nmanifest=self.mfil\n");
    // The file item before the self-reference is valid, yet the whole load fails. A new manifest
    // is used so that nothing from the successful load above plays a part.
    ManifestInfo loop;
    loop.m_baseFolder = m_manifest.m_baseFolder;
    EXPECT_FALSE(loop.ReadDirectFile(m_temp / "self.mfil"));
    EXPECT_TRUE(HasError("ManifestInfo::ReadDirectFileFromBuffer - Manifest includes itself", 20));

    WriteFile("ping.mfil", "manifest=pong.mfil\n");
    WriteFile("pong.mfil", "manifest=ping.mfil\n");
    ManifestInfo pingPong;
    pingPong.m_baseFolder = m_manifest.m_baseFolder;
    EXPECT_FALSE(pingPong.ReadDirectFile(m_temp / "ping.mfil"));

    // Chains of distinct manifests: as deep as the limit allows, and one deeper.
    auto chain = [&](const std::string& prefix, int count) {
        // Writes count - 1 manifests that each name the next, then a last one holding a file. For
        // a count of 3 that is 0 to 1 to 2. The count includes the outermost manifest, so
        // kMaxNesting does too.
        for (int i = 0; i + 1 < count; ++i)
            WriteFile(prefix + std::to_string(i) + ".mfil",
                      "manifest=" + prefix + std::to_string(i + 1) + ".mfil\n");
        WriteFile(prefix + std::to_string(count - 1) + ".mfil", "file=" + prefix + "\n\tsize=1\n");
        ManifestInfo deep;
        deep.m_baseFolder = m_manifest.m_baseFolder;
        File::ClearThreadErrorState();
        return deep.ReadDirectFile(m_temp / (prefix + "0.mfil"));
    };
    EXPECT_TRUE(chain("ok", ManifestInfo::kMaxNesting));
    EXPECT_FALSE(chain("deep", ManifestInfo::kMaxNesting + 1));
}

TEST_F(ManifestTest, MissingLocalManifestGivesItsTexts) {
    EXPECT_FALSE(m_manifest.ReadDirectFile(m_temp / "none.mfil"));
    EXPECT_TRUE(HasError("Manifests::ReadDirectFile - LoadFile failed", 20));
    // The same missing file, now named from inside another manifest, fails the outer read as well
    // and adds the text for the manifest tag.
    EXPECT_FALSE(Parse("manifest=none.mfil\n"));
    EXPECT_TRUE(HasError("ManifestInfo::ReadDirectFileFromBuffer - manifest tag failed", 20));
}

class IndirectManifestTest : public ManifestTest {
protected:
    // m_served is declared before m_peer because the peer needs the folder's path when it is
    // built; on the way out the peer goes first. The pause is replaced by one that only records,
    // as the real schedule of ten tries adds up to 102.3 seconds.
    IndirectManifestTest() : m_served(), m_peer(m_served.path().string()) {
        m_manifest.m_sleep = [this](uint32_t ms) { m_pauses.push_back(ms); };
    }
    // Puts the file into the peer's folder, which is separate from the manifest's base folder.
    // Whatever a test loads from here has come over HTTP.
    void Serve(const std::string& name, const std::string& text) { std::ofstream(m_served / name) << text; }

    testing_support::TempDir m_served;
    testing_support::FilePeer m_peer;
    std::vector<uint32_t> m_pauses;
};

TEST_F(IndirectManifestTest, ReadsOverHttpWithNestedParts) {
    Serve("part.mfil", "file=remote.bin\n\tsize=7\n");
    Serve("top.mfil", "server=s\n\tlocation=" + m_peer.Url("/") +
                          "\nmanifest_partial=part.mfil\nfile=top.bin\n\tsize=2\n");
    ASSERT_TRUE(Veltrane::Streaming::LoadManifest(&m_manifest, m_peer.Url("/top.mfil").c_str(), nullptr));
    EXPECT_EQ(m_manifest.m_files.size(), 2u);
    EXPECT_TRUE(m_pauses.empty());
}

TEST_F(IndirectManifestTest, TenTriesWithDoublingPauses) {
    EXPECT_FALSE(m_manifest.ReadFromUrl(m_peer.Url("/missing.mfil")));
    // There is a pause after each failed try, the tenth included, which makes ten pauses for ten
    // requests. Each is twice the one before, starting from 100 ms.
    EXPECT_EQ(m_pauses, (std::vector<uint32_t>{100, 200, 400, 800, 1600, 3200, 6400, 12800, 25600, 51200}));
    EXPECT_EQ(m_peer.Log().size(), 10u);
    int httpTexts = 0;
    for (auto* e = File::GetThreadErrorState()->chain; e != nullptr; e = e->next) {
        if (std::string(e->text) ==
            "Veltrane::Streaming::ManifestInfo::ReadIndirectFile - HTTP Download failed for missing.mfil. "
            "Error Code: 3") {
            EXPECT_EQ(e->flags, 21u);
            EXPECT_EQ(e->code, 3);
            ++httpTexts;
        }
    }
    // The exact number of these entries is left open; it is enough that the cause with its code is
    // in the chain below the final summary.
    EXPECT_GT(httpTexts, 0);
    const auto* newest = File::GetThreadErrorState()->chain;
    EXPECT_STREQ(newest->text, "FileManifest::ReadIndirectFile - DownloadURL failed - missing.mfil");
    EXPECT_EQ(newest->flags, 20u);
    EXPECT_EQ(newest->code, 3);
}

TEST_F(IndirectManifestTest, DigestMismatchFailsEveryTry) {
    Serve("m-00000000000000000000000000000000.mfil", "file=a\n\tsize=1\n");
    // The transfer itself works, but the text does not hash to the digest in the name. That counts
    // as a failed try and is repeated, and since no download error exists, the summary says so.
    // Nothing from the refused text reaches m_files.
    EXPECT_FALSE(m_manifest.ReadFromUrl(m_peer.Url("/m-00000000000000000000000000000000.mfil")));
    EXPECT_EQ(m_pauses.size(), 10u);
    EXPECT_STREQ(File::GetThreadErrorState()->chain->text,
                 "FileManifest::ReadIndirectFile - DownloadURL failed with no error");
    EXPECT_TRUE(m_manifest.m_files.empty());
}

TEST_F(IndirectManifestTest, TimeOutIsDoubledOnlyAfterATimedOutTry) {
    // Each try waits twice as long as the one before, until the slow server's answer fits.
    Serve("slow.mfil", "file=a\n\tsize=1\n");
    m_manifest.m_callback.SetStartTimeout(150);
    std::vector<int32_t> timeouts;
    // Replaces the fixture's pause so that the time-out can be noted as well. It is doubled before
    // the pause, so the first recorded value is already 300. Waits of 150, 300 and 600 ms are too
    // short for the 900 ms stall, and 1200 is enough.
    m_manifest.m_sleep = [&](uint32_t ms) {
        m_pauses.push_back(ms);
        timeouts.push_back(m_manifest.m_callback.GetTimeout());
    };
    EXPECT_TRUE(m_manifest.ReadIndirectFile(nullptr, m_peer.Url("/stall900/slow.mfil")));
    EXPECT_EQ(timeouts, (std::vector<int32_t>{300, 600, 1200}));
    EXPECT_EQ(m_pauses, (std::vector<uint32_t>{100, 200, 400}));

    // A not-found reply never doubles it.
    timeouts.clear();
    // The previous read ended with a time-out of 1200, yet 150 is expected here throughout: each
    // read begins again from the start value.
    EXPECT_FALSE(m_manifest.ReadIndirectFile(nullptr, m_peer.Url("/status404/slow.mfil")));
    ASSERT_EQ(timeouts.size(), 10u);
    for (int32_t t : timeouts) EXPECT_EQ(t, 150);
}

TEST_F(IndirectManifestTest, AReplyThatNeverEndsIsCutOffAndNotTriedAgain) {
    Serve("loop.mfil", "file=a\n\tsize=1\n");
    m_peer.Log(true);
    EXPECT_FALSE(m_manifest.ReadFromUrl(m_peer.Url("/endless/loop.mfil")));
    // The limit of 67108864 bytes is 64 MiB. Passing it ends the load at once, because repeating
    // the request could only fetch the same amount again.
    EXPECT_TRUE(
        HasError("Veltrane::Streaming::ManifestInfo::ReadIndirectFile - Manifest reply for loop.mfil is "
                 "larger than 67108864 bytes",
                 20));
    EXPECT_EQ(m_peer.Log().size(), 1u);
    EXPECT_TRUE(m_pauses.empty());
    EXPECT_TRUE(m_manifest.m_files.empty());
    // The same callback reads the next manifest as usual.
    EXPECT_TRUE(m_manifest.ReadFromUrl(m_peer.Url("/loop.mfil")));
    EXPECT_EQ(m_manifest.m_files.size(), 1u);
}

TEST_F(IndirectManifestTest, NestedManifestsAreBoundedInAllNotOnlyInDepth) {
    // A tree of served manifests `fanOut` wide and two levels deep under "<tree>.mfil".
    auto serveTree = [&](const std::string& tree, int fanOut) {
        std::string top;
        for (int i = 0; i < fanOut; ++i) {
            const std::string mid = tree + "-" + std::to_string(i);
            std::string text;
            for (int j = 0; j < fanOut; ++j) {
                const std::string leaf = mid + "-" + std::to_string(j);
                // Each leaf holds one file with a name of its own, so the number of files loaded
                // equals the number of leaves reached, fanOut squared.
                Serve(leaf + ".mfil", "file=" + leaf + "\n\tsize=1\n");
                text += "manifest=" + m_peer.Url("/" + leaf + ".mfil") + "\n";
            }
            Serve(mid + ".mfil", text);
            top += "manifest=" + m_peer.Url("/" + mid + ".mfil") + "\n";
        }
        Serve(tree + ".mfil", top);
    };
    struct Case {
        const char* tree;
        // A width of 15 needs 15 + 225 = 240 nested downloads and stays under the limit of 256; a
        // width of 16 needs 16 + 256 = 272 and goes over it. Both trees are equally deep, so the
        // nesting depth cannot explain the difference.
        int fanOut;  // nested downloads: fanOut + fanOut^2
        bool loads;
    } cases[] = {{"small", 15, true}, {"wide", 16, false}};
    for (const Case& c : cases) {
        serveTree(c.tree, c.fanOut);
        // Two loads in a row: each counts its own downloads.
        for (int load = 0; load < 2; ++load) {
            ManifestInfo manifest;
            manifest.m_baseFolder = m_manifest.m_baseFolder;
            manifest.m_sleep = [](uint32_t) {};
            File::ClearThreadErrorState();
            // Empties the peer's log, so the request count below belongs to this load alone.
            m_peer.Log(true);
            EXPECT_EQ(manifest.ReadFromUrl(m_peer.Url(std::string("/") + c.tree + ".mfil")), c.loads)
                << c.tree;
            const size_t requests = m_peer.Log().size();
            if (c.loads) {
                EXPECT_EQ(manifest.m_files.size(), static_cast<size_t>(c.fanOut * c.fanOut)) << c.tree;
                EXPECT_EQ(requests, static_cast<size_t>(1 + c.fanOut + c.fanOut * c.fanOut)) << c.tree;
            } else {
                // The outermost manifest is not a nested download, hence the 1 added to the limit.
                EXPECT_LE(requests, static_cast<size_t>(1 + ManifestInfo::kMaxNestedDownloads)) << c.tree;
                bool named = false;
                for (const auto& [text, flags] : ErrorTexts())
                    named =
                        named || text.find("Too many nested manifests (more than 256)") != std::string::npos;
                EXPECT_TRUE(named) << c.tree;
            }
        }
    }
}

TEST_F(IndirectManifestTest, TheQuitEndsTheRetryScheduleAtOnce) {
    struct Case {
        const char* label;
        std::string path;
    } cases[] = {{"between tries", "/status503/q.mfil"},
                 {"after a slow failure", "/stall300/status503/q.mfil"},
                 {"while the server holds back its reply", "/stall60000/q.mfil"}};
    for (const Case& c : cases) {
        // The schedule's own pauses: ten tries would take minutes.
        ManifestInfo manifest;
        manifest.m_baseFolder = m_manifest.m_baseFolder;
        // The loader sets this flag while the test thread polls it, so it must be atomic. `loaded`
        // can be a plain bool because it is read only after the join.
        std::atomic<bool> done{false};
        bool loaded = true;
        m_peer.Log(true);
        std::thread loader([&] {
            loaded = manifest.ReadFromUrl(m_peer.Url(c.path));
            done = true;
        });
        // Waits until a request has arrived, so the cancel meets a load that is running. The three
        // paths put it in the pause between tries, in a slow failure, and in a reply held back for
        // a minute.
        EXPECT_TRUE(testing_support::WaitUntil([&] { return !m_peer.Log().empty(); }, "the first try"));
        manifest.m_callback.Cancel();
        const bool ended = testing_support::WaitUntil([&] { return done.load(); }, c.label);
        loader.join();
        EXPECT_TRUE(ended) << c.label;
        EXPECT_FALSE(loaded) << c.label;
        // One more try may slip in before the cancel takes effect, so two requests are accepted.
        EXPECT_LT(m_peer.Log().size(), 3u) << c.label;
    }
}

TEST_F(IndirectManifestTest, CancellingTheProcessManifestEndsItsLoad) {
    using namespace Veltrane::Streaming;
    // The manifest is shared by the whole process. It is destroyed before the test so that no
    // earlier state remains, and again at the end so that a cancelled one is not passed on to
    // later tests.
    DestroyManifest();
    std::atomic<bool> done{false};
    bool loaded = true;
    m_peer.Log(true);
    std::thread loader([&] {
        loaded = LoadManifest(GetManifest(), m_peer.Url("/status503/p.mfil").c_str(), nullptr);
        done = true;
    });
    EXPECT_TRUE(testing_support::WaitUntil([&] { return !m_peer.Log().empty(); }, "the first try"));
    CancelManifestLoad();
    EXPECT_TRUE(testing_support::WaitUntil([&] { return done.load(); }, "the cancelled load"));
    loader.join();
    EXPECT_FALSE(loaded);
    DestroyManifest();
}

TEST_F(IndirectManifestTest, RemoteManifestsCannotReachLocalFiles) {
    WriteFile("local.mfil", "file=l\n\tsize=1\n");
    // The local file exists and is valid, so the failure can only come from where the reference
    // was made: a manifest read over HTTP may not name a path on this machine.
    Serve("bad.mfil", "manifest=" + (m_temp / "local.mfil") + "\n");
    EXPECT_FALSE(m_manifest.ReadFromUrl(m_peer.Url("/bad.mfil")));
    EXPECT_TRUE(m_manifest.m_files.empty());

    Serve("local-server.mfil", "server=s\n\tlocation=file:///etc/\nfile=a\n\tsize=1\n");
    ManifestInfo other;
    other.m_baseFolder = m_manifest.m_baseFolder;
    other.m_sleep = [](uint32_t) {};
    ASSERT_TRUE(other.ReadFromUrl(m_peer.Url("/local-server.mfil")));
    // A local server location passes the read and is refused at Link, so a remote manifest must be
    // linked before its servers are used.
    EXPECT_FALSE(other.Link());
}

}  // namespace
