// Tests of the qmch::log logging library: line format, statements, file logging, rotation, threads.
#include <gtest/gtest.h>

#include "support/Gate.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/log/Log.h"
#include "foundation/time/Time.h"
#include "platform/thread/Thread.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using namespace qmch::log;

// Keeps every record it is given, for the test to look at.
class CaptureSink : public Sink {
public:
    // Holds references only, so the vector and the mutex must outlive the sink.
    explicit CaptureSink(std::vector<Entry>& out, std::mutex& mutex) : m_out(out), m_mutex(mutex) {}
    // Several threads may log at once, so the copy is appended under the mutex that the fixture's
    // Entries also takes.
    void Write(const Entry& entry) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_out.push_back(entry);
    }

private:
    std::vector<Entry>& m_out;
    std::mutex& m_mutex;
};

// Logging state is shared by the whole process, so each test starts and ends with a reset.
// TearDown runs before the members are destroyed, which clears the registry while the m_entries
// and m_mutex a capture sink refers to still exist.
class QmchLog : public testing::Test {
protected:
    void SetUp() override { Reset(); }
    void TearDown() override { Reset(); }
    static void Reset() {
        Shutdown();
        LogSinkRegistry::Instance().Clear();
    }
    // Ownership of the sink passes on through the unique_ptr; the test sees its records only
    // through Entries.
    void Capture() {
        EnableLogging();
        AddSink(std::make_unique<CaptureSink>(m_entries, m_mutex));
    }
    // Returns a copy made under the lock, so a test can examine it while logging goes on.
    std::vector<Entry> Entries() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_entries;
    }

    std::vector<Entry> m_entries;
    std::mutex m_mutex;
};

// Binary mode keeps each CR LF pair as it is on disk; text mode on Windows would hide the CR that
// the tests look for. A file that cannot be opened gives an empty string.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<fs::path> FilesIn(const fs::path& folder) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path());
    // Directory iteration has no specified order, so sorting makes the result repeatable.
    std::sort(files.begin(), files.end());
    return files;
}

// Lower-case hex without prefix or padding, as thread ids appear in log lines: 6699 gives 1a2b.
std::string Hex(uint32_t id) {
    std::ostringstream text;
    text << std::hex << id;
    return text.str();
}

// The timestamp shape shared by the tests: date, time and exactly six fraction digits.
const std::string kStamp = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6})";

TEST(QmchLogFormat, LineBytes) {
    Entry entry;
    entry.source = "Main";
    entry.timestamp = "2014-03-09 07:05:01.000042";
    entry.level = LEVEL_WARNING;
    entry.thread = "1a2b";
    entry.message = "disk is slow";
    std::string line;
    // With no file set, the line ends after the message; the second case below adds the file and
    // line suffix.
    FormatEntry(line, entry);
    EXPECT_EQ(line, "W 2014-03-09 07:05:01.000042 [Main] {1a2b} disk is slow");

    entry.file = "Bootstrap.cpp";
    entry.line = 120;
    // The thread text goes in as it stands, so braces of its own come out doubled.
    entry.thread = "{Not-any-thread}";
    line.clear();
    FormatEntry(line, entry);
    EXPECT_EQ(line,
              "W 2014-03-09 07:05:01.000042 [Main] {{Not-any-thread}} disk is slow (Bootstrap.cpp:120)");

    // Indexed by level, so the letters must stay in the order of the level values, from N at 0 to
    // F at 5.
    const std::string letters = "NDIWEF";
    for (Level level = LEVEL_NONE; level <= LEVEL_FATAL; ++level)
        EXPECT_EQ(LevelLetter(level), letters[level]);
    // Values just outside either end give a question mark rather than a read past the letters.
    EXPECT_EQ(LevelLetter(6), '?');
    EXPECT_EQ(LevelLetter(-1), '?');
}

TEST(QmchLogFormat, TimestampText) {
    // 2014-03-09 07:05:01.123456789 UTC, in nanoseconds since 2000.
    Veltrane::Time::Calendar c{2014, 3, 9, 7, 5, 1, 123456789, 0, 0};
    std::ostringstream text;
    // An odd fill character shows that the zero padding does not depend on the caller's stream: 7
    // must come out as 07, not *7. The fill must also be put back afterwards.
    text.fill('*');
    FormatTimestamp(text, Veltrane::Time::FromCalendar(c));
    // The nanoseconds are cut, not rounded: 123456789 gives .123456, where rounding would give
    // .123457.
    EXPECT_EQ(text.str(), "2014-03-09 07:05:01.123456");
    EXPECT_EQ(text.fill(), '*');
    EXPECT_TRUE(std::regex_match(GetTimestampText(), std::regex(kStamp)));
}

TEST_F(QmchLog, StatementsReachSinksWithTheirFields) {
    Capture();
    static LogSource analytics("Analytics", LEVEL_INFO);
    const char* nothing = nullptr;
    // Every source's threshold is Debug, whatever its default level.
    EXPECT_EQ(analytics.GetLevel(), LEVEL_DEBUG);
    // A null C string must print as (null), since handing one to a standard stream is undefined.
    // std::hex affects only what follows it, so 42 stays decimal and 255 becomes ff.
    QMCH_LOG(analytics, LEVEL_DEBUG) << "value " << 42 << ' ' << nothing << std::hex << ' ' << 255;
    QMCH_LOG(GetMainSource(), LEVEL_ERROR) << 7;  // the hex of the statement before does not carry over
    QMCH_LOG(GetMainSource(), LEVEL_NONE) << "below the threshold";

    const std::vector<Entry> entries = Entries();
    // ASSERT rather than EXPECT, because the checks below index into the vector. The LEVEL_NONE
    // statement must have added nothing.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].source, "Analytics");
    EXPECT_EQ(entries[0].level, LEVEL_DEBUG);
    EXPECT_EQ(entries[0].message, "value 42 (null) ff");
    EXPECT_EQ(entries[0].thread, Hex(platform::thread::CurrentId()));
    EXPECT_TRUE(entries[0].file.empty());
    EXPECT_TRUE(std::regex_match(entries[0].timestamp, std::regex(kStamp)));
    EXPECT_EQ(entries[1].source, "Main");
    EXPECT_EQ(entries[1].message, "7");
}

TEST_F(QmchLog, RecordsLeaveInTheOrderStatementsEnd) {
    Capture();
    {
        // A record is sent when its statement is destroyed. The named outer lives to the end of
        // the block, while the unnamed inner one dies at its semicolon and so arrives first.
        LogStatement outer(GetMainSource(), LEVEL_INFO);
        outer << "outer";
        { LogStatement(GetMainSource(), LEVEL_INFO) << "inner"; }
    }
    const std::vector<Entry> entries = Entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].message, "inner");
    EXPECT_EQ(entries[1].message, "outer");
    // Comparing as text works because every field has a fixed width and the largest unit comes
    // first, so text order is time order.
    EXPECT_LE(entries[1].timestamp, entries[0].timestamp);  // stamped when each began
}

TEST_F(QmchLog, NothingIsWrittenBeforeSetUpOrAfterShutdown) {
    std::vector<Entry> early;
    std::mutex mutex;
    AddSink(std::make_unique<CaptureSink>(early, mutex));  // a sink, but logging not enabled: no thread state
    QMCH_LOG(GetMainSource(), LEVEL_INFO) << "reaches sinks";
    // A registered sink is enough to receive the record; EnableLogging only matters for other
    // state.
    EXPECT_EQ(early.size(), 1u);

    testing_support::TempDir dir;
    InitializeFileLogging(dir.path().string(), "app.log");
    QMCH_LOG(GetMainSource(), LEVEL_INFO) << "in the file";
    // After this the file must hold the earlier line and gain nothing from the statement that
    // follows.
    Shutdown();
    QMCH_LOG(GetMainSource(), LEVEL_INFO) << "after shutdown";
    const auto files = FilesIn(dir.path());
    ASSERT_EQ(files.size(), 1u);
    const std::string text = ReadFile(files[0]);
    EXPECT_NE(text.find("in the file\r\n"), std::string::npos);
    EXPECT_EQ(text.find("after shutdown"), std::string::npos);
}

TEST_F(QmchLog, FileLoggingWritesFlushedCrLfLines) {
    testing_support::TempDir dir;
    InitializeFileLogging(dir.path().string(), "quillmarch-setup.log");
    static LogSource extractor("Extractor", LEVEL_DEBUG);
    QMCH_LOG(extractor, LEVEL_INFO) << "first";
    QMCH_LOG(GetMainSource(), LEVEL_FATAL) << "second";

    const auto files = FilesIn(dir.path());
    ASSERT_EQ(files.size(), 1u);
    // The date goes between the stem and the extension, so the name asked for is never the name on
    // disk.
    EXPECT_TRUE(std::regex_match(files[0].filename().string(),
                                 std::regex(R"(quillmarch-setup-\d{8}T\d{6}\.\d{6}\.log)")));
    // Read while the sink is still open: every line is on disk as soon as its statement ends.
    const std::string tid = Hex(platform::thread::CurrentId());
    const std::string text = ReadFile(files[0]);
    // regex_match has to cover the whole text, so this also proves that the file holds exactly two
    // lines, each ending in CR LF, with nothing before or after.
    EXPECT_TRUE(
        std::regex_match(text, std::regex("I " + kStamp + R"( \[Extractor\] \{)" + tid + "\\} first\r\n" +
                                          "F " + kStamp + R"( \[Main\] \{)" + tid + "\\} second\r\n")))
        << text;
}

TEST(QmchLogFiles, DatedFileNames) {
    const std::string stamp = R"(-\d{8}T\d{6}\.\d{6})";
    struct Case {
        const char* name;
        std::string pattern;
    };
    // The name is split at its last dot: a.b.c becomes a.b, stamp, .c. Without a dot the stamp
    // goes at the end. For .log the stem is empty, unlike std::filesystem, which treats such a
    // name as all stem.
    for (const Case& c : {Case{"quillmarch-setup.log", "quillmarch-setup" + stamp + R"(\.log)"},
                          Case{"noext", "noext" + stamp}, Case{"a.b.c", R"(a\.b)" + stamp + R"(\.c)"},
                          Case{".log", stamp + R"(\.log)"}}) {
        const std::string dated = MakeDatedFileName(c.name);
        EXPECT_TRUE(std::regex_match(dated, std::regex(c.pattern))) << dated;
    }
    // The 22 is the stamp without its dash: 8 date digits, T, 6 time digits, a dot and 6 fraction
    // digits. The dash is already counted in x-.log.
    EXPECT_EQ(MakeDatedFileName("x.log").size(), std::string("x-.log").size() + 22);
}

TEST_F(QmchLog, UnwritableFolderLogsNowhere) {
    testing_support::TempDir dir;
    // A regular file where the folder should be: no one, root included, can create the log there.
    const fs::path blocker = dir.path() / "Logs";
    // The temporary stream closes at the end of the statement, leaving a regular file in the
    // folder's place.
    std::ofstream(blocker) << "not a folder";
    FileSink sink((blocker / "x.log").string());
    EXPECT_FALSE(sink.IsOpen());
    sink.Write(Entry());  // dropped quietly

    InitializeFileLogging(blocker.string(), "quillmarch-setup.log");
    QMCH_LOG(GetMainSource(), LEVEL_INFO) << "goes nowhere";
    // Only the blocker itself may be there, so neither attempt created a file beside it.
    EXPECT_EQ(FilesIn(dir.path()).size(), 1u);
}

// A folder of log files with chosen ages.
class QmchLogRotation : public QmchLog {
protected:
    // The temporary stream is closed before the time is set; a write flushed later would move the
    // time back to now. A larger age means an older file.
    void Make(const std::string& name, std::chrono::seconds age) {
        const fs::path path = m_dir.path() / name;
        std::ofstream(path) << name;
        fs::last_write_time(path, base - age);
    }
    // A set, so comparisons ignore order. Folders are listed as well as files, which the rotation
    // test relies on.
    std::set<std::string> Left() {
        std::set<std::string> names;
        for (const auto& p : FilesIn(m_dir.path())) names.insert(p.filename().string());
        return names;
    }
    testing_support::TempDir m_dir;
    // Taken once per test, so files made with equal ages get identical times. Whole seconds avoid
    // differences on file systems that store coarser times.
    const fs::file_time_type base =
        std::chrono::floor<std::chrono::seconds>(fs::file_time_type::clock::now());
};

TEST_F(QmchLogRotation, KeepsTheNewestFifteenPerPrefixAndNothingOlderThanFourteenDays) {
    using std::chrono::hours;
    std::set<std::string> expected;
    // 20 young files of one prefix, 100 the oldest; 119 is exactly as old as 102 and sorts after it by
    // name. The five oldest go: 100, 101, 102, 119, 103.
    for (int i = 0; i < 20; ++i) {
        const std::string name = "quillmarch-setup-" + std::to_string(100 + i) + ".log";
        // Ages fall from 20 hours for 100 to 2 hours for 118. File 119 gets 18 hours, the same as
        // 102, to create a tie.
        Make(name, hours(i == 19 ? 18 : 20 - i));
        // Numbers 104 to 118 are the fifteen newest, at 16 down to 2 hours old, so exactly these
        // stay.
        if (i >= 4 && i != 19) expected.insert(name);
    }
    // The other prefix: old files go whatever their number, young ones stay; case does not matter.
    Make("quillmarch-launcher-old.log", hours(24 * 15));
    // Upper case in both the prefix and the extension must still match, so this file goes for its
    // age.
    Make("QUILLMARCH-LAUNCHER-OLDER.LOG", hours(24 * 30));
    Make("quillmarch-launcher-young.log", hours(1));
    expected.insert("quillmarch-launcher-young.log");
    // Not ours: other prefixes and other extensions stay, however old.
    Make("other-app.log", hours(24 * 100));
    Make("quillmarch-setup-notes.txt", hours(24 * 100));
    // The last extension is what counts: .log in the middle of the name does not make this a log
    // file.
    Make("quillmarch-setup-1.log.bak", hours(24 * 100));
    expected.insert({"other-app.log", "quillmarch-setup-notes.txt", "quillmarch-setup-1.log.bak"});
    // A folder with a matching name must neither be removed nor take up a place. It is newer than
    // all the files, so counting it would push 104 out as well.
    fs::create_directory(m_dir.path() / "quillmarch-setup-folder.log");
    expected.insert("quillmarch-setup-folder.log");

    // The sink must be in place before the clean-up, since each deletion is checked through its
    // log record.
    Capture();
    RemoveOldLogFiles(m_dir.path().string(), {"quillmarch-setup", "quillmarch-launcher"});

    EXPECT_EQ(Left(), expected);
    std::set<std::string> logged;
    for (const Entry& e : Entries()) {
        EXPECT_EQ(e.source, "Main");
        EXPECT_EQ(e.level, LEVEL_DEBUG);
        logged.insert(e.message);
    }
    std::set<std::string> removed;
    for (const char* name :
         {"quillmarch-launcher-old.log", "QUILLMARCH-LAUNCHER-OLDER.LOG", "quillmarch-setup-100.log",
          "quillmarch-setup-101.log", "quillmarch-setup-102.log", "quillmarch-setup-119.log",
          "quillmarch-setup-103.log"}) {
        // The message carries the full path, with the name in its original case. Both sides are
        // sets, so the order of deletion does not matter.
        removed.insert("Removing old/extra log file: " + (m_dir.path() / name).string());
    }
    EXPECT_EQ(logged, removed);
}

TEST_F(QmchLogRotation, TheNewLogCountsAmongTheNewest) {
    // Fifteen files, old10 at one hour to old24 at fifteen hours: exactly the limit, so none would
    // go without a new log.
    for (int i = 0; i < 15; ++i)
        Make("quillmarch-setup-old" + std::to_string(10 + i) + ".log", std::chrono::hours(i + 1));
    // Opening the log first puts a sixteenth file in the folder. Called the other way round, the
    // clean-up would leave all fifteen old files and the new one on top.
    InitializeFileLogging(m_dir.path().string(), "quillmarch-setup.log");
    RemoveOldLogFiles(m_dir.path().string(), {"quillmarch-setup", "quillmarch-launcher"});
    const auto left = Left();
    EXPECT_EQ(left.size(), 15u);
    EXPECT_EQ(left.count("quillmarch-setup-old24.log"), 0u);  // the oldest made room
    // The deletion was logged into the new file itself.
    std::string newest;
    for (const auto& name : left) {
        // The new file's name has only the prefix, digits and a T in its stamp, so the absence of
        // "old" picks it out.
        if (name.find("old") == std::string::npos) newest = name;
    }
    ASSERT_FALSE(newest.empty());
    EXPECT_NE(ReadFile(m_dir.path() / newest).find("Removing old/extra log file: "), std::string::npos);
}

TEST_F(QmchLogRotation, MissingFolderIsNoError) {
    // A folder that does not exist, as on a first run, counts as nothing to clean.
    EXPECT_NO_THROW(RemoveOldLogFiles((m_dir.path() / "absent").string(), {"quillmarch-setup"}));
}

TEST_F(QmchLog, ThreadsWriteWholeLines) {
    testing_support::TempDir dir;
    InitializeFileLogging(dir.path().string(), "threads.log");
    constexpr int kThreads = 4, kLines = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) {
                // A hundred copies of the thread's own letter make the line long, so text from
                // another thread cutting in would break the pattern.
                QMCH_LOG(GetMainSource(), LEVEL_INFO)
                    << "thread " << t << " line " << i << " " << std::string(100, static_cast<char>('a' + t));
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // Ends file logging before the file is read and counted.
    Shutdown();

    const auto files = FilesIn(dir.path());
    ASSERT_EQ(files.size(), 1u);
    std::istringstream text(ReadFile(files[0]));
    // getline strips only the LF, so the CR is still at the end of each line and must be in the
    // pattern.
    const std::regex line("I " + kStamp + R"( \[Main\] \{[0-9a-f]+\} thread (\d) line (\d+) ([a-d]{100})\r)");
    int count = 0;
    // The next line number expected from each thread. Threads may interleave freely, but within
    // one thread a lost, repeated or swapped line shows up as a mismatch.
    std::vector<int> next(kThreads, 0);
    for (std::string l; std::getline(text, l); ++count) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, line)) << l;
        const int t = std::stoi(m[1]);
        EXPECT_EQ(std::stoi(m[2]), next[static_cast<size_t>(t)]++);  // each thread's lines in order
        EXPECT_EQ(m[3].str(), std::string(100, static_cast<char>('a' + t)));
    }
    EXPECT_EQ(count, kThreads * kLines);
}

TEST_F(QmchLog, ShutdownWhileOtherThreadsLog) {
    testing_support::TempDir dir;
    InitializeFileLogging(dir.path().string(), "busy.log");
    std::atomic<bool> stop{false};
    std::atomic<int> written{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            while (!stop.load()) {
                // The counter rises inside the streamed expression, so it shows statements still
                // being run; the wait after the shut-down relies on it rising even with the sinks
                // gone.
                QMCH_LOG(GetMainSource(), LEVEL_INFO) << "busy " << written.fetch_add(1);
            }
        });
    }
    // Makes sure that all is well under way first, so the shut-down meets running threads and not
    // ones still starting.
    ASSERT_TRUE(testing_support::WaitUntil([&] { return written.load() >= 200; },
                                           "200 statements before the shut-down"));
    Shutdown();  // the sinks go while statements are in flight
    // Read after Shutdown returns, so the 200 further statements counted next cannot all have been
    // made before it.
    const int atShutdown = written.load();
    EXPECT_TRUE(testing_support::WaitUntil([&] { return written.load() >= atShutdown + 200; },
                                           "200 statements after the shut-down"));
    // The threads loop until they see this flag, so it must be set before the joins.
    stop = true;
    for (auto& thread : threads) thread.join();
    // Logging can start again afterwards.
    InitializeFileLogging(dir.path().string(), "again.log");
    QMCH_LOG(GetMainSource(), LEVEL_INFO) << "again";
    Shutdown();
    // One file from each initialisation, busy and again; the statements made in between must not
    // have created another.
    EXPECT_EQ(FilesIn(dir.path()).size(), 2u);
}

}  // namespace
