// Tests of the Veltrane::Log channels: files, headers, slots, limits, the closer thread, shut-down.
#include <gtest/gtest.h>

#include "support/Gate.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/logchannel/LogChannel.h"
#include "foundation/process/Process.h"
#include "foundation/process/ProcessQuery.h"
#include "foundation/time/Time.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;
namespace VLog = Veltrane::Log;

// A clock the test moves by hand: a nanosecond counter and a wall clock that starts at
// 2014-03-09 07:05:01 UTC.
std::atomic<int64_t> g_fakeNanoseconds{0};
// One count of the fake counter is one nanosecond, which is why Advance multiplies milliseconds by
// 1,000,000.
bool FakeFrequency(int64_t* frequency) {
    *frequency = 1000000000;
    return true;
}
int64_t FakeCounter() {
    return g_fakeNanoseconds.load();
}
// Answers 07:05:01 however far a test has advanced. The times of day expected in the log texts
// therefore move with the counter alone.
uint64_t FakeFileTime() {
    const Veltrane::Time::Calendar c{2014, 3, 9, 7, 5, 1, 0, 0, 0};
    return Veltrane::Time::ToFileTime(Veltrane::Time::FromCalendar(c));
}
uint32_t FakeTicks() {
    return static_cast<uint32_t>(g_fakeNanoseconds.load() / 1000000);
}
const Veltrane::Time::ClockSource kFakeClock{&FakeFrequency, &FakeCounter, &FakeFileTime, &FakeTicks, false};

// The addition is atomic because the writer threads of ConcurrentWritersAndShutdown advance the
// clock while other threads read it.
void Advance(int64_t milliseconds) {
    g_fakeNanoseconds += milliseconds * 1000000;
}

// Binary mode keeps line ends as they were written, so whole files can be compared exactly. A file
// that cannot be opened reads as an empty string.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string ComputerName() {
    char name[Veltrane::System::kComputerNameCapacity];
    return Veltrane::System::GetComputerName(name);
}

const std::string kSeparator = "#-----------------------------------------------------------\n";

class LogChannels : public testing::Test {
protected:
    // The order matters. The channels are reset before the clock changes under them, and the
    // counter is back at 0 before the first reading fixes the base time. If that reading came
    // later, say after a test's Advance(1234), the first stamp would no longer be 1.234 s past
    // 07:05:01.
    void SetUp() override {
        VLog::detail::ResetForTesting();
        g_fakeNanoseconds = 0;
        Veltrane::Time::SetClockSource(&kFakeClock);
        Veltrane::Time::GetMilliseconds();  // sets the clocks up now, at counter 0
    }
    void TearDown() override {
        VLog::detail::ResetForTesting();  // joins the closer thread before the clock goes back
        Veltrane::Time::SetClockSource(nullptr);
    }
    // Returns a temporary, so the c_str() of a call such as Path("a.log") is valid only until the
    // end of the statement that uses it.
    std::string Path(const std::string& name) const { return m_dir / name; }

    // Destroyed with the fixture, after TearDown has reset the channels and joined the closer
    // thread.
    testing_support::TempDir m_dir;
};

// Asks every built-in channel the same questions before and after the first write. The queries
// must leave the thread unstarted, and the write that starts it must not change the answers.
TEST_F(LogChannels, QueriesAnswerWithoutStartingTheCloserThread) {
    struct Answers {
        bool enabled[VLog::kBuiltInChannels];
        bool stamped[VLog::kBuiltInChannels];
        int32_t maxOpenMs[VLog::kBuiltInChannels];
    };
    const auto ask = [] {
        Answers a{};
        for (int channel = 0; channel < VLog::kBuiltInChannels; ++channel) {
            a.enabled[channel] = VLog::IsChannelEnabled(channel);
            a.stamped[channel] = VLog::IsTimestampEnabled(channel);
            VLog::ChannelSettings settings;
            EXPECT_TRUE(VLog::GetChannelSettings(channel, settings));
            a.maxOpenMs[channel] = settings.maxOpenMs;
        }
        return a;
    };
    const Answers before = ask();
    EXPECT_FALSE(VLog::detail::IsCloserThreadStarted());
    VLog::Printf(0, Path("a.log").c_str(), "x\n");
    EXPECT_TRUE(VLog::detail::IsCloserThreadStarted());
    const Answers after = ask();
    for (int channel = 0; channel < VLog::kBuiltInChannels; ++channel) {
        EXPECT_EQ(before.enabled[channel], after.enabled[channel]) << channel;
        EXPECT_EQ(before.stamped[channel], after.stamped[channel]) << channel;
        EXPECT_EQ(before.maxOpenMs[channel], after.maxOpenMs[channel]) << channel;
    }
}

// The first write comes at 1234 ms, so header and line both show 07:05:01 + 1.234 s =
// 07:05:02.2340. The second comes 5 ms later and shows .2390, without another header. The fraction
// has four digits, in units of 0.1 ms.
TEST_F(LogChannels, FirstLineGetsTheStartHeaderAndATimestamp) {
    EXPECT_FALSE(VLog::detail::IsCloserThreadStarted());  // nothing until the first write
    Advance(1234);
    VLog::Printf(0, Path("a.log").c_str(), "hello %d\n", 5);
    EXPECT_TRUE(VLog::detail::IsCloserThreadStarted());
    Advance(5);
    VLog::Printf(0, Path("a.log").c_str(), "%s\n", "again");
    // Both limits are still far off, so true is what gets the file closed here. The text is read
    // back only after that.
    VLog::CloseIdleFiles(true);
    EXPECT_EQ(ReadFile(Path("a.log")),
              "\n" + kSeparator + "# System started at 2014-03-09 07:05:02.2340\n# system: " +
                  ComputerName() + "\n" + kSeparator + "07:05:02.2340 hello 5\n07:05:02.2390 again\n");
}

// Three openings of one name within a run: the first creates the file with the start header, the
// second appends, and the third finds the file gone and writes a header with the date alone. The
// clock stands still, so each stamp is 07:05:01.0000.
TEST_F(LogChannels, ReopeningAppendsAndARecreatedFileGetsTheDateHeader) {
    VLog::Printf(0, Path("b.log").c_str(), "one\n");
    VLog::CloseIdleFiles(true);
    const std::string first = ReadFile(Path("b.log"));
    VLog::Printf(0, Path("b.log").c_str(), "two\n");  // exists: appended, no header
    VLog::CloseIdleFiles(true);
    EXPECT_EQ(ReadFile(Path("b.log")), first + "07:05:01.0000 two\n");

    // The file was closed just above. Were it still open, the next line could go to the old handle
    // and no new file would be made.
    fs::remove(Path("b.log"));
    VLog::Printf(0, Path("b.log").c_str(), "three\n");  // had to be created again
    VLog::CloseIdleFiles(true);
    EXPECT_EQ(ReadFile(Path("b.log")), "\n" + kSeparator + "# 2014-03-09\n# system: " + ComputerName() +
                                           "\n" + kSeparator + "07:05:01.0000 three\n");
}

TEST_F(LogChannels, DisabledChannelsAndTheTextCallback) {
    // Static because the callback is a lambda without captures, passed as a plain function. It
    // outlives the test, so it is cleared first in case the test is repeated in the same process.
    static std::vector<std::pair<std::string, std::string>> received;
    received.clear();
    VLog::SetTextCallback([](const char* name, const char* text) { received.emplace_back(name, text); });

    VLog::Printf(3, Path("three.log").c_str(), "never\n");
    EXPECT_FALSE(fs::exists(Path("three.log")));
    VLog::Printf(4, Path("four.log").c_str(), "to the callback %d", 4);
    EXPECT_FALSE(fs::exists(Path("four.log")));
    // Exactly one entry shows that channel 3 reached neither a file nor the callback. Channel 4
    // hands over the full name and the formatted text, without a time stamp or an added line end.
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].first, Path("four.log"));
    EXPECT_EQ(received[0].second, "to the callback 4");

    // Disabling channel 0 silences every channel.
    VLog::ChannelSettings zero;
    // The current settings are read first, so that writing them back changes nothing but the
    // disabled flag.
    ASSERT_TRUE(VLog::GetChannelSettings(0, zero));
    zero.disabled = 1;
    ASSERT_TRUE(VLog::ConfigureChannel(0, zero));
    EXPECT_FALSE(VLog::IsChannelEnabled(1));
    VLog::Printf(1, Path("one.log").c_str(), "never\n");
    VLog::Printf(7, Path("seven.log").c_str(), "never\n");
    EXPECT_FALSE(fs::exists(Path("one.log")));
    EXPECT_FALSE(fs::exists(Path("seven.log")));
}

TEST_F(LogChannels, NoTimestampFlag) {
    VLog::ChannelSettings settings;
    settings.noTimestamp = 1;
    ASSERT_TRUE(VLog::ConfigureChannel(6, settings));
    EXPECT_FALSE(VLog::IsTimestampEnabled(6));
    VLog::Printf(6, Path("plain.log").c_str(), "bare\n");
    VLog::CloseIdleFiles(true);
    const std::string text = ReadFile(Path("plain.log"));
    const std::string tail = kSeparator + "bare\n";  // the line right after the header, without a stamp
    // Must stop the test when the text is too short: the unsigned subtraction in the next line
    // would wrap round and substr would throw.
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

TEST_F(LogChannels, AtMostSixteenFilesOpen) {
    for (int i = 0; i < 16; ++i) {
        VLog::Printf(0, Path("f" + std::to_string(i) + ".log").c_str(), "x\n");
        // Gives each file its own time of last write, f0 at 0 ms up to f15 at 15 ms, so that there
        // is just one candidate for the slot written longest ago.
        Advance(1);
    }
    EXPECT_EQ(VLog::detail::OpenFileCount(), 16);
    // The 17th name takes the slot written longest ago, closing its file.
    VLog::Printf(0, Path("f16.log").c_str(), "x\n");
    EXPECT_EQ(VLog::detail::OpenFileCount(), 16);
    EXPECT_FALSE(VLog::detail::IsFileOpen(Path("f0.log").c_str()));
    EXPECT_TRUE(VLog::detail::IsFileOpen(Path("f16.log").c_str()));
    // Names match without regard to case: the same slot, no new file opened.
    VLog::Printf(0, Path("F16.LOG").c_str(), "y\n");
    EXPECT_EQ(VLog::detail::OpenFileCount(), 16);

    // With a closed slot about, a new name takes that one instead of closing an open file.
    VLog::Printf(1, Path("quick.log").c_str(), "x\n");  // takes f1's slot; channel 1 closes after 1 ms
    // Takes the clock from 16 to 18 ms. That is past channel 1's limit of 1 ms, while the channel
    // 0 files are nowhere near theirs, so exactly one of the 16 closes.
    Advance(2);
    VLog::CloseIdleFiles(false);
    EXPECT_FALSE(VLog::detail::IsFileOpen(Path("quick.log").c_str()));
    EXPECT_EQ(VLog::detail::OpenFileCount(), 15);
    VLog::Printf(0, Path("f17.log").c_str(), "x\n");
    EXPECT_EQ(VLog::detail::OpenFileCount(), 16);
    EXPECT_TRUE(VLog::detail::IsFileOpen(Path("f2.log").c_str()));  // the oldest open file stayed open
}

TEST_F(LogChannels, OpenAndIdleLimits) {
    VLog::Printf(0, Path("busy.log").c_str(), "x\n");
    VLog::Printf(0, Path("idle.log").c_str(), "x\n");
    for (int i = 0; i < 3; ++i) {
        Advance(10000);
        VLog::Printf(0, Path("busy.log").c_str(), "x\n");
        // At 10 s idle.log is still within its limit; the pass at 20 s is the first to find it
        // more than 15 s old.
        VLog::CloseIdleFiles(false);
    }
    // 30 s in: idle.log passed the 15 s idle limit, busy.log is within both limits.
    EXPECT_FALSE(VLog::detail::IsFileOpen(Path("idle.log").c_str()));
    // Open for exactly 30,000 ms, which still counts as within the limit. The 10 ms added next
    // take it over.
    EXPECT_TRUE(VLog::detail::IsFileOpen(Path("busy.log").c_str()));
    Advance(10);
    VLog::CloseIdleFiles(false);  // now past the 30 s open limit although written just now
    EXPECT_FALSE(VLog::detail::IsFileOpen(Path("busy.log").c_str()));
}

// Unlike the tests that call CloseIdleFiles themselves, this one leaves the closing to the
// background thread and only moves the clock and waits.
TEST_F(LogChannels, CloserThreadClosesExpiredFiles) {
    VLog::detail::SetCloserTiming(1, 5000);
    VLog::Printf(1, Path("quick.log").c_str(), "closed at the next pass\n");
    // Channel 1 allows 1 ms, but the fake clock has not moved since the write, so the file has not
    // expired yet.
    EXPECT_TRUE(VLog::detail::IsFileOpen(Path("quick.log").c_str()));
    // Read before the clock moves. Afterwards the pass might already be counted, and the test
    // would wait for a further one while the clock stands still.
    const uint64_t passes = VLog::detail::CloserPasses();
    Advance(5001);
    ASSERT_TRUE(VLog::detail::WaitForCloserPasses(passes + 1, 10000));
    EXPECT_FALSE(VLog::detail::IsFileOpen(Path("quick.log").c_str()));
    EXPECT_NE(ReadFile(Path("quick.log")).find("closed at the next pass\n"), std::string::npos);
}

// The pairs show the rules: %T gives date and time, %Y the date alone, %% one percent sign, while
// an unknown letter vanishes with its percent sign, as does a percent sign at the end.
TEST_F(LogChannels, FileNamesExpand) {
    Advance(61000);  // the start time below is 07:06:02
    struct Case {
        const char* name;
        const char* file;
    };
    for (const Case& c :
         {Case{"run-%T.log", "run-140309-070602.log"}, Case{"day-%Y.log", "day-140309.log"},
          Case{"pct-%%.log", "pct-%.log"}, Case{"drop-%x.log", "drop-.log"}, Case{"end-%", "end-"}}) {
        VLog::Printf(0, Path(c.name).c_str(), "x\n");
        EXPECT_TRUE(fs::exists(Path(c.file))) << c.name;
    }
    // "%T" is the start time for the whole run.
    Advance(5000);
    // The clock now stands at 07:06:07, yet the name must still carry 070602.
    VLog::Printf(0, Path("again-%T.log").c_str(), "x\n");
    EXPECT_TRUE(fs::exists(Path("again-140309-070602.log")));

    // Backslashes are folder separators; missing folders are made.
    VLog::Printf(0, (m_dir.path().string() + "\\deep\\er\\x.log").c_str(), "x\n");
    EXPECT_TRUE(fs::exists(m_dir.path() / "deep" / "er" / "x.log"));
}

TEST_F(LogChannels, RelativeNamesLieUnderTheChannelFolder) {
    VLog::ChannelSettings zero;
    ASSERT_TRUE(VLog::GetChannelSettings(0, zero));
    // Kept in a named string so that the pointer given to channel 0 stays valid through the writes
    // below.
    const std::string root = m_dir.path().string();
    zero.baseDirectory = root.c_str();
    ASSERT_TRUE(VLog::ConfigureChannel(0, zero));
    VLog::ChannelSettings five;
    five.baseDirectory = "five";  // relative: under channel 0's folder
    ASSERT_TRUE(VLog::ConfigureChannel(5, five));

    VLog::Printf(0, "Logs/zero.log", "x\n");
    // Three parts are joined here: channel 0's folder, channel 5's "five" and the name itself,
    // which gives five/sub/five.log under the test's folder.
    VLog::Printf(5, "sub/five.log", "x\n");
    VLog::Printf(7, "seven.log", "x\n");  // an empty channel takes everything from channel 0
    EXPECT_TRUE(fs::exists(m_dir.path() / "Logs" / "zero.log"));
    EXPECT_TRUE(fs::exists(m_dir.path() / "five" / "sub" / "five.log"));
    EXPECT_TRUE(fs::exists(m_dir.path() / "seven.log"));
}

// With no folder configured, a relative name on channel 0 lands beside the executable and not in
// the temporary folder, so this test has to clean up after itself.
TEST_F(LogChannels, RepairLogGoesUnderTheExecutableFolder) {
    char folder[4096];
    ASSERT_TRUE(Veltrane::Process::GetExecutableDirectory(sizeof folder, folder));
    const fs::path logs = fs::path(folder) / "Logs";
    // Noted before the write, which may create the folder; a folder that was there beforehand is
    // left alone.
    const bool hadLogs = fs::exists(logs);
    // A name of this test's own, so that parallel tests never share the file.
    const std::string name = "repair-on-demand-" + std::to_string(std::random_device()()) + ".log";
    VLog::Printf(0, ("Logs/" + name).c_str(), "repair %s\n", "block 7");
    VLog::CloseIdleFiles(true);
    const fs::path written = logs / name;
    EXPECT_TRUE(fs::exists(written));
    EXPECT_NE(ReadFile(written).find("repair block 7\n"), std::string::npos);
    fs::remove(written);
    if (!hadLogs) {
        std::error_code ec;
        // The error code form does not throw when the folder still holds another test's file.
        fs::remove(logs, ec);  // only when empty
    }
}

// Shut-down closes the files and ends the thread for good: later writes and locks are refused and
// do not revive it. The reset in TearDown lifts this again for the tests that follow.
TEST_F(LogChannels, NothingAfterShutdown) {
    VLog::Printf(0, Path("before.log").c_str(), "kept\n");
    VLog::Shutdown();
    EXPECT_FALSE(VLog::detail::IsCloserThreadStarted());
    EXPECT_NE(ReadFile(Path("before.log")).find("kept\n"), std::string::npos);  // closed, so on disk
    VLog::Printf(0, Path("after.log").c_str(), "never\n");
    EXPECT_FALSE(fs::exists(Path("after.log")));
    EXPECT_FALSE(VLog::Lock(0));
    EXPECT_FALSE(VLog::detail::IsCloserThreadStarted());  // not started again
    VLog::Shutdown();                                     // a second time is harmless
}

// Four writers share one file while the closer keeps closing it and a shut-down cuts in. No line
// may be torn, and no line counted before the shut-down may be lost.
TEST_F(LogChannels, ConcurrentWritersAndShutdown) {
    VLog::detail::SetCloserTiming(1, 0);  // the closer passes as often as it can
    VLog::ChannelSettings settings;
    // Each writer moves the clock by 1 ms per line, so with this limit the file keeps expiring and
    // has to be reopened in the middle of the run.
    settings.maxOpenMs = 1;
    ASSERT_TRUE(VLog::ConfigureChannel(5, settings));
    std::vector<std::thread> threads;
    std::atomic<int> lines{0};
    for (int t = 0; t < 4; ++t) {
        // The thread number is captured by value because the loop variable changes and ends before
        // the threads do. The rest is captured by reference and outlives them, since they are
        // joined below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                VLog::Printf(5, Path("shared.log").c_str(), "thread %d line %d\n", t, i);
                // Counted only after Printf has returned, so a count of 600 means that 600 lines
                // had been handed over before Shutdown began.
                lines.fetch_add(1);
                Advance(1);
            }
        });
    }
    // Not an ASSERT: returning here with unjoined threads would end the whole process.
    EXPECT_TRUE(
        testing_support::WaitUntil([&] { return lines.load() >= 600; }, "600 lines before the shut-down"));
    VLog::Shutdown();  // while the writers go on
    for (auto& thread : threads) thread.join();

    std::istringstream text(ReadFile(Path("shared.log")));
    // Accepts a stamped line, a separator, a header line or an empty line. The whole line has to
    // match, so two writers' texts run together would fail.
    const std::regex line(R"((\d{2}:\d{2}:\d{2}\.\d{4} thread \d line \d+)|(#-+)|(# .*)|())");
    int written = 0;
    for (std::string l; std::getline(text, l);) {
        EXPECT_TRUE(std::regex_match(l, line)) << l;
        written += l.find("thread") != std::string::npos ? 1 : 0;
    }
    // At least the 600 lines counted before the shut-down, at most 4 x 300 = 1200. Where between
    // them the writers are cut off depends on timing.
    EXPECT_GE(written, 600);
    EXPECT_LE(written, 1200);
}

}  // namespace
