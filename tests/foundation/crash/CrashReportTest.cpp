// Crash reporting end to end: real child programs that fault, their report files, dumps and reporter start.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "MinidumpChecker.h"
#include "platform/crash/Signals.h"
#include "platform/process/ChildRun.h"
#include "platform/process/Proc.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;

namespace {

#if defined(VELTRANE_ASAN) || defined(VELTRANE_TSAN)
// Being constexpr in both branches, it lets the macro below test it with a plain `if`, so the
// crash tests are still compiled in sanitizer builds and only skipped when run.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// It has to be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper
// function it would leave the helper and the test body would go on to crash a child.
#define SKIP_WHEN_SANITIZED()                                                                             \
    do {                                                                                                  \
        if (kSanitized) {                                                                                 \
            GTEST_SKIP() << "the sanitizers take over fault signals and alternate stacks, so deliberate " \
                            "crashes are tested in the plain build";                                      \
        }                                                                                                 \
    } while (false)

// A file that can't be opened reads as an empty string, the same as an empty file.
// ReporterArguments() relies on this when no reporter has run.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A folder that can't be opened gives an empty list instead of an exception, because the iterator
// is made with an error code. The matches come in no fixed order, so callers check the count
// before they use an element.
std::vector<fs::path> FilesEndingWith(const fs::path& folder, const std::string& suffix) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        // The size check comes first so that the subtraction can't wrap below zero for a name
        // shorter than the suffix.
        if (name.size() >= suffix.size() &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
            found.push_back(entry.path());
        }
    }
    return found;
}

// Splits at LF only, so text with CRLF line ends keeps its "\r": "a\r\nb\r\n" gives "a\r" and
// "b\r". The layout test compares against lines with that "\r". A final line end adds no empty
// line.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A folder like an installed program: the crash child and, unless left out, the reporter stand-in.
class CrashTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Starts each test from a folder that only its owner can write to. Tests that need a
        // folder open to others add the write bits afterwards and depend on this starting point.
        fs::permissions(m_dir.path(), fs::perms::owner_all, fs::perm_options::replace);
        fs::copy_file(VELTRANE_CRASH_CHILD, m_dir.path() / "crash_child");
    }

    // Has to run before Crash(), since the child can only start a reporter that is already there.
    // Tests without this call cover the case of no reporter.
    void AddReporter() { fs::copy_file(VELTRANE_REPORTER_STANDIN, m_dir.path() / "VeltraneError.exe"); }

    // Runs the child to its end with the fault named by `kind`, and keeps its output in m_output
    // for later failure messages. The run is checked with EXPECT because ASSERT can't be used in a
    // function that returns a value. If the run fails, the caller gets whatever is in `end`, which
    // starts out zeroed.
    platform::crash::ChildEnd Crash(const std::string& kind) {
        // Kept in a local because argv only borrows the pointer; the string must outlive the call
        // to RunToEnd.
        const std::string child = (m_dir.path() / "crash_child").string();
        const char* argv[] = {child.c_str(), kind.c_str(), nullptr};
        platform::crash::ChildEnd end{};
        EXPECT_TRUE(platform::crash::RunToEnd(child.c_str(), argv, m_dir.path().c_str(), &end, &m_output));
        return end;
    }

    fs::path Errors() const { return m_dir.path() / "Errors"; }

    // The one report and dump in `folder`.
    void ExpectOneReport(const fs::path& folder) {
        const auto reports = FilesEndingWith(folder, " Crash.txt");
        const auto dumps = FilesEndingWith(folder, " Crash.dmp");
        // A failing ASSERT leaves only this helper, not the test that called it. Tests that go on
        // to use m_report, m_dump or m_text therefore check HasFatalFailure() first; otherwise
        // they would work on empty members.
        ASSERT_EQ(reports.size(), 1u) << m_output;
        ASSERT_EQ(dumps.size(), 1u) << m_output;
        m_report = reports[0];
        m_dump = dumps[0];
        m_text = ReadFile(m_report);
    }

    // The file holds one argument per line. If it doesn't exist the result is empty, which tests
    // can tell from a started reporter.
    std::vector<std::string> ReporterArguments() const {
        return Lines(ReadFile(m_dir.path() / "reporter-args.txt"));
    }

    testing_support::TempDir m_dir;
    std::string m_output;
    fs::path m_report;
    fs::path m_dump;
    std::string m_text;
};

// One row of the fault table. `exception` is matched directly after a fixed label, so it must be
// the true beginning of the text, and it stops before any part that changes between runs, such as
// the address. `detail` and `frame` may stand anywhere in the text that is searched.
struct FaultCase {
    const char* kind;
    const char* exception;  // start of the exception text
    const char* detail;     // in the critical-error text
    const char* frame;      // a function on the crashing thread's stack
    uint32_t code;
};

// GoogleTest finds this by argument lookup and prints the kind in its messages, where it would
// otherwise dump the bytes of the struct.
void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.kind;
}

class CrashKindTest : public CrashTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(CrashKindTest, WritesReportAndDumpStartsReporterAndExitsWithOne) {
    SKIP_WHEN_SANITIZED();
    const FaultCase& c = GetParam();
    AddReporter();
    const auto end = Crash(c.kind);
    // The child has to end by a normal exit with code 1. An end by signal would mean that the
    // fault went past the crash handler to the system's default handling.
    EXPECT_TRUE(end.exited) << "signal " << end.signal << "\n" << m_output;
    EXPECT_EQ(end.code, 1);
    ExpectOneReport(Errors());
    if (HasFatalFailure()) return;

    EXPECT_NE(m_text.find(std::string("Exception:\t") + c.exception), std::string::npos) << m_text;
    EXPECT_NE(m_text.find(std::string("<Inspector.Summary:>\r\n") + c.exception), std::string::npos);
    EXPECT_NE(m_text.find(c.detail), std::string::npos) << m_text;
    // The assertion section is cut out before the search, so the frame has to be in that section's
    // stack; a mention elsewhere in the report doesn't count.
    const size_t assertion = m_text.find("<Inspector.Assertion:>");
    const size_t assertionEnd = m_text.find("<:Inspector.Assertion>");
    ASSERT_NE(assertion, std::string::npos);
    EXPECT_NE(m_text.substr(assertion, assertionEnd - assertion).find(c.frame), std::string::npos) << m_text;
    EXPECT_NE(m_output.find(c.exception), std::string::npos) << "the summary goes to standard error";

    // The order matters: the report path comes first, then the switch, then the dump path as the
    // switch's value.
    EXPECT_EQ(ReporterArguments(),
              (std::vector<std::string>{m_report.string(), "-attachment", m_dump.string()}));

    const auto dump = testing_support::ReadMinidump(m_dump.string());
    ASSERT_EQ(dump.error, "");
    EXPECT_EQ(dump.exceptionCode, c.code);
    EXPECT_EQ(dump.flags, 0x40u);
    // Module names in the dump are full paths in UTF-16, so the child is found by a UTF-16 suffix
    // that includes the slash. Its CodeView record must be of the RSDS kind with a 16-byte id,
    // which is what ties the dump to this very build.
    bool childModule = false;
    for (const auto& m : dump.modules) {
        const std::u16string suffix = u"/crash_child";
        if (m.name.size() >= suffix.size() &&
            m.name.compare(m.name.size() - suffix.size(), suffix.size(), suffix) == 0) {
            childModule = m.codeViewSignature == "RSDS" && m.guid.size() == 16;
        }
    }
    EXPECT_TRUE(childModule) << "the executable with its build id";
    // The exception stream names its thread only by id, so that id must also occur in the thread
    // list for the crashing stack to be found.
    bool crashingThreadListed = false;
    for (const auto& t : dump.threads) crashingThreadListed |= t.id == dump.exceptionThread;
    EXPECT_TRUE(crashingThreadListed);
    // Has to be an ASSERT: the copy below reads bytes 0xF8 to 0xFF of the context and would run
    // past the end of a shorter one.
    ASSERT_EQ(dump.exceptionContext.size(), 1232u);
    uint64_t rip = 0;
    std::memcpy(&rip, dump.exceptionContext.data() + 0xF8, 8);
    // The saved instruction pointer and the recorded fault address come from different places in
    // the dump and must agree. In the "null-call" case both are zero.
    EXPECT_EQ(rip, dump.exceptionAddress);
}

// The thread kinds expect the same frame as their plain counterparts, so they show that the
// handler works off the main thread too. The overflow kinds fault with their stack used up, so the
// handler can report them only if it runs on another stack. "null-call" is the one row with a full
// address, because there the address jumped to is itself zero.
INSTANTIATE_TEST_SUITE_P(
    Faults, CrashKindTest,
    ::testing::Values(
        FaultCase{"null-write", "0xC0000005 (ACCESS_VIOLATION) at 0033:", "The memory could not be written.",
                  "CrashChildNullWrite", 0xC0000005},
        FaultCase{"null-read", "0xC0000005 (ACCESS_VIOLATION) at 0033:", "The memory could not be read.",
                  "CrashChildNullRead", 0xC0000005},
        FaultCase{"null-call", "0xC0000005 (ACCESS_VIOLATION) at 0033:0000000000000000",
                  "The memory could not be executed.", "CrashChildNullCall", 0xC0000005},
        FaultCase{"divide", "0xC0000094 (INT_DIVIDE_BY_ZERO) at 0033:", "Crashed Thread:\t0x",
                  "CrashChildDivide", 0xC0000094},
        FaultCase{"illegal", "0xC000001D (ILLEGAL_INSTRUCTION) at 0033:", "Crashed Thread:\t0x",
                  "CrashChildIllegal", 0xC000001D},
        FaultCase{"breakpoint", "0x80000003 (BREAKPOINT) at 0033:", "Crashed Thread:\t0x",
                  "CrashChildBreakpoint", 0x80000003},
        FaultCase{"abort", "0x40000015 (Aborted) at 0033:", "Crashed Thread:\t0x", "CrashChildAbort",
                  0x40000015},
        FaultCase{"exception", "0xE06D7363 (unknown exception) at 0033:",
                  "Uncaught C++ exception of type \"std::runtime_error\": boom from the crash child",
                  "CrashChildThrow", 0xE06D7363},
        FaultCase{"overflow", "0xC00000FD (STACK_OVERFLOW) at 0033:", "Crashed Thread:\t0x",
                  "CrashChildRecurse", 0xC00000FD},
        FaultCase{"smashed-stack", "0xC0000005 (ACCESS_VIOLATION) at 0033:",
                  "The memory could not be written.", "CrashChildSmashedStack", 0xC0000005},
        FaultCase{"thread-null-write", "0xC0000005 (ACCESS_VIOLATION) at 0033:",
                  "The memory could not be written.", "CrashChildNullWrite", 0xC0000005},
        FaultCase{"thread-overflow", "0xC00000FD (STACK_OVERFLOW) at 0033:", "Crashed Thread:\t0x",
                  "CrashChildRecurse", 0xC00000FD},
        FaultCase{"foundation-thread-overflow", "0xC00000FD (STACK_OVERFLOW) at 0033:", "Crashed Thread:\t0x",
                  "CrashChildRecurse", 0xC00000FD}),
    [](const ::testing::TestParamInfo<FaultCase>& test) {
        // GoogleTest allows only letters, digits and underscores in these names, so "null-write"
        // becomes "null_write". The kinds must stay unique, or two tests would get the same name.
        std::string name = test.param.kind;
        for (char& ch : name) {
            if (ch == '-') ch = '_';
        }
        return name;
    });

TEST_F(CrashTest, ReportHasTheHeadSectionsAndLineEndsOfItsLayout) {
    SKIP_WHEN_SANITIZED();
    const auto end = Crash("null-write");
    EXPECT_EQ(end.code, 1);
    ExpectOneReport(Errors());
    if (HasFatalFailure()) return;

    EXPECT_TRUE(std::regex_match(m_report.filename().string(),
                                 std::regex(R"(\d{4}-\d\d-\d\d \d\d\.\d\d\.\d\d Crash\.txt)")));
    // The first 19 characters are the time stamp: 10 for the date, 1 space and 8 for the time. The
    // report and the dump of one crash must share it.
    EXPECT_EQ(m_dump.filename().string().substr(0, 19), m_report.filename().string().substr(0, 19));
    // Each LF must follow a CR. The `i > 0` test keeps the look back inside the text when the very
    // first character is an LF.
    for (size_t i = 0; i < m_text.size(); ++i) {
        if (m_text[i] == '\n') {
            ASSERT_TRUE(i > 0 && m_text[i - 1] == '\r') << "bare LF at " << i;
        }
    }
    const auto lines = Lines(m_text);
    // Guards the fixed indices 0 to 9 used below.
    ASSERT_GT(lines.size(), 10u);
    EXPECT_EQ(lines[0], std::string(78, '=') + "\r");
    EXPECT_EQ(lines[1], "Bootstrapper:  (build 2368)\r");
    EXPECT_EQ(lines[2], "\r");
    EXPECT_EQ(lines[3], "Exe:      " + (m_dir.path() / "crash_child").string() + "\r");
    // Twelve-hour clock with milliseconds. Day and hour are padded with a space, not a zero, hence
    // `[ \d]\d`.
    EXPECT_TRUE(std::regex_match(
        lines[4], std::regex(R"(Time:     [A-Z][a-z]{2} [ \d]\d, \d{4} [ \d]\d:\d\d:\d\d\.\d{3} [AP]M\r)")))
        << lines[4];
    EXPECT_EQ(lines[5].substr(0, 10), "User:     ");
    EXPECT_EQ(lines[6].substr(0, 10), "Computer: ");
    EXPECT_EQ(lines[7], std::string(78, '-') + "\r");
    EXPECT_EQ(lines[8], "\r");
    EXPECT_EQ(lines[9], "This application has encountered a critical error:\r");

    // The sections in their order, each framed the same way.
    const char* sections[][2] = {{"Application", "Bootstrapper"},
                                 {"Inspector.ProjectId", "127"},
                                 {"Inspector.BuildNumber", "Bootstrapper 1.11.4.2368"},
                                 {"Inspector.Module", "Bootstrapper"},
                                 {"Inspector.Platform", "All PC"},
                                 {"Inspector.Priority", "None"}};
    // Each search starts where the previous section was found, so a section that is present but
    // out of order fails as well as a missing one.
    size_t at = 0;
    for (const auto& s : sections) {
        const std::string framed = std::string("<") + s[0] + ":>\r\n" + s[1] + "\r\n<:" + s[0] + ">\r\n\r\n";
        const size_t found = m_text.find(framed, at);
        ASSERT_NE(found, std::string::npos) << s[0];
        at = found;
    }
    // The loop above accepts anything after the one blank line that ends a section, so the second
    // blank line after Application is checked here on its own.
    EXPECT_NE(m_text.find("<:Application>\r\n\r\n\r\n<Inspector.ProjectId:>"), std::string::npos);
    EXPECT_NE(m_text.find(" : error 1: ERROR #1 (0x13370001) Fatal Exception\r\n<:Inspector.Summary>"),
              std::string::npos);
    // At least one address line must stand between the two option lines, and nothing else may.
    // Addresses are in upper-case hex here, while the register dump below uses lower case.
    EXPECT_TRUE(
        std::regex_search(m_text, std::regex("<Inspector.HashBlock:>\r\nDBG-OPTIONS<FunctionsOnly>\r\n"
                                             "(DBG-ADDR<[0-9A-F]{16}>\\(\"[^\"]+\"\\)\r\n)+"
                                             "DBG-OPTIONS<>\r\n\r\n<:Inspector.HashBlock>")));
    // This kind of crash starts no further threads in the child, so the count and the heading are
    // both for one thread.
    EXPECT_TRUE(
        std::regex_search(m_text, std::regex("Showing 1 threads...\r\n======================\r\n\r\n\r\n"
                                             "Thread 1/1 - Thread Id: \\d+\r\n======================\r\n")));
    EXPECT_TRUE(std::regex_search(
        m_text, std::regex("<Inspector.DebugModules:>\r\nDBG-MODULE<[0-9A-F]{16} [0-9a-f]{8} "
                           "\"crash_child\" \"[^\"]*crash_child\" 0 \\{[0-9a-f-]+\\} 0 0>")));
    EXPECT_TRUE(std::regex_search(
        m_text, std::regex("    x86 Registers\r\n-{40}\r\n\r\n +RAX = [0-9a-f]{16} +RBX = ")));
    // Code bytes are printed in groups of four: three bytes each followed by one space, then the
    // fourth followed by two.
    EXPECT_TRUE(std::regex_search(m_text, std::regex("Code: 16 bytes starting at \\(EIP = [0-9A-F]{16}\\)\r\n"
                                                     "[0-9A-F]{16}: ([0-9A-F]{2} ){3}[0-9A-F]{2}  ")));
    EXPECT_NE(m_text.find("Stack: 1024 bytes starting at (ESP = "), std::string::npos);
    // 78 dashes and the CRLF make the 80 characters compared. Finding them at the very end shows
    // that the report was written to its last line.
    EXPECT_EQ(m_text.substr(m_text.size() - 80), std::string(78, '-') + "\r\n");

    // Private to the user: the folder and the files.
    EXPECT_EQ(fs::status(Errors()).permissions() & fs::perms::all, fs::perms::owner_all);
    // Only the bits of group and others are compared, so the owner's own bits are left open here.
    EXPECT_EQ(fs::status(m_report).permissions() & (fs::perms::group_all | fs::perms::others_all),
              fs::perms::none);
}

TEST_F(CrashTest, AnErrorWithoutAFaultIsReportedWithoutADump) {
    SKIP_WHEN_SANITIZED();
    AddReporter();
    const auto end = Crash("report-assertion");
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(end.code, 1);
    const auto reports = FilesEndingWith(Errors(), " Error.txt");
    ASSERT_EQ(reports.size(), 1u) << m_output;
    // The wider suffix ".dmp" is used on purpose, so that a dump under any name would fail the
    // test.
    EXPECT_TRUE(FilesEndingWith(Errors(), ".dmp").empty());
    // Without a dump the reporter gets the report path alone, with no "-attachment" switch.
    EXPECT_EQ(ReporterArguments(), std::vector<std::string>{reports[0].string()});
    const std::string text = ReadFile(reports[0]);
    EXPECT_NE(text.find("ERROR #2 (0x13370002) Assertion Failure\r\nProgram:\t"), std::string::npos) << text;
    EXPECT_NE(
        text.find(
            "File:\tCrashChild.cpp\r\nLine:\t42\r\nExpression:\tvalue > 0\r\nCrashed Thread:\t0x00000007"),
        std::string::npos)
        << text;
    // For an assertion the summary starts with the source place in the form `file(line)`, here the
    // same file and line as in the error text above.
    EXPECT_NE(
        text.find(
            "<Inspector.Summary:>\r\nCrashChild.cpp(42) : error 2: ERROR #2 (0x13370002) Assertion Failure"),
        std::string::npos);
}

TEST_F(CrashTest, ErrorsBlockedByAFileSendsTheFilesToTheExecutablesFolder) {
    SKIP_WHEN_SANITIZED();
    AddReporter();
    // A plain file under the folder's name keeps the folder from being made. The temporary stream
    // closes at the end of the statement, so the text is on disk before the child runs.
    std::ofstream(Errors()) << "not a folder";
    const auto end = Crash("null-write");
    EXPECT_EQ(end.code, 1);
    ExpectOneReport(m_dir.path());
    if (HasFatalFailure()) return;
    // The file in the way must be neither replaced nor changed.
    EXPECT_EQ(ReadFile(Errors()), "not a folder");
    EXPECT_EQ(ReporterArguments(),
              (std::vector<std::string>{m_report.string(), "-attachment", m_dump.string()}));
}

TEST_F(CrashTest, WithoutAReporterTheFilesStay) {
    SKIP_WHEN_SANITIZED();
    const auto end = Crash("null-write");
    EXPECT_EQ(end.code, 1);
    ExpectOneReport(Errors());
    // The missing argument file shows that no reporter ran, while the check above shows that the
    // report and dump are kept without one.
    EXPECT_FALSE(fs::exists(m_dir.path() / "reporter-args.txt"));
}

TEST_F(CrashTest, AReporterOthersCanReplaceIsNotStarted) {
    SKIP_WHEN_SANITIZED();
    AddReporter();
    // Write permission on a folder lets other users swap the files in it, whatever the modes of
    // those files. That alone must stop the reporter from starting; the report and dump are still
    // written to Errors.
    fs::permissions(m_dir.path(), fs::perms::group_write | fs::perms::others_write, fs::perm_options::add);
    const auto end = Crash("null-write");
    EXPECT_EQ(end.code, 1);
    ExpectOneReport(Errors());
    EXPECT_FALSE(fs::exists(m_dir.path() / "reporter-args.txt"));
}

TEST_F(CrashTest, TwoThreadsCrashingTogetherGiveOneCompleteReport) {
    SKIP_WHEN_SANITIZED();
    AddReporter();
    const auto end = Crash("two-threads");
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(end.code, 1);
    ExpectOneReport(Errors());
    if (HasFatalFailure()) return;
    // Complete: the report reached its last section and the reporter was started.
    EXPECT_EQ(m_text.substr(m_text.size() - 80), std::string(78, '-') + "\r\n");
    EXPECT_EQ(ReporterArguments().size(), 3u);
    // The main thread and the two that crash.
    EXPECT_NE(m_text.find("Showing 3 threads..."), std::string::npos);
    // The reporting thread's stack; the other thread is listed at its own fault when it got there first.
    const size_t listing = m_text.find("Showing 3 threads...");
    size_t faults = 0;
    // The search begins at the thread listing because the function is also named in the stack of
    // the earlier assertion section, which would be counted too. Stepping on by one character
    // keeps the same match from being found again.
    for (size_t at = m_text.find("CrashChildNullWrite", listing); at != std::string::npos;
         at = m_text.find("CrashChildNullWrite", at + 1)) {
        ++faults;
    }
    EXPECT_GE(faults, 1u) << m_text;
    EXPECT_LE(faults, 2u) << m_text;
}

TEST_F(CrashTest, EveryThreadIsListedInTheReportAndTheDump) {
    SKIP_WHEN_SANITIZED();
    const auto end = Crash("idle-threads");
    EXPECT_EQ(end.code, 1);
    ExpectOneReport(Errors());
    if (HasFatalFailure()) return;
    EXPECT_NE(m_text.find("Showing 3 threads..."), std::string::npos);
    for (const char* header :
         {"Thread 1/3 - Thread Id: ", "Thread 2/3 - Thread Id: ", "Thread 3/3 - Thread Id: "}) {
        EXPECT_NE(m_text.find(header), std::string::npos) << header;
    }
    const auto dump = testing_support::ReadMinidump(m_dump.string());
    ASSERT_EQ(dump.error, "");
    // Has to be an ASSERT, since threads[0] is read below.
    ASSERT_EQ(dump.threads.size(), 3u);
    for (const auto& t : dump.threads) {
        // The saved stack pointer must lie inside the captured bytes, from the start up to but not
        // including the end; otherwise the thread's stack couldn't be walked from the dump.
        EXPECT_GE(t.Rsp(), t.stackStart) << t.id;
        EXPECT_LT(t.Rsp(), t.stackStart + t.stack.size()) << t.id;
    }
    // The crashing thread comes first in the list, ahead of the idle ones.
    EXPECT_EQ(dump.threads[0].id, dump.exceptionThread);
}

TEST_F(CrashTest, AFaultInsideTheHandlerLeavesExceptionFailedAndNoReport) {
    SKIP_WHEN_SANITIZED();
    AddReporter();
    const auto end = Crash("handler-fault");
    EXPECT_FALSE(end.exited) << "the system's default handling ends the process";
    const auto failed = ReadFile(Errors() / "exception-failed.txt");
    // regex_match covers the whole file, so nothing may follow the message. The line end before
    // "The memory" is a bare LF, unlike the CRLF of the other lines, and the pattern holds it to
    // that.
    EXPECT_TRUE(
        std::regex_match(failed, std::regex("Exception handler died\r\nOriginal exception:\r\n"
                                            "0xC0000005 \\(ACCESS_VIOLATION\\) at 0033:[0-9A-F]{16}\r\n"
                                            "The instruction at \"0x[0-9A-F]{16}\" referenced memory at "
                                            "\"0x0000000000000000\".\nThe memory could not be written.")))
        << failed;
    EXPECT_TRUE(FilesEndingWith(Errors(), " Crash.txt").empty());
    EXPECT_FALSE(fs::exists(m_dir.path() / "reporter-args.txt"));
}

// Local-time stamps of report names for the next few seconds, as the crash path forms them.
std::vector<std::string> StampsAhead(int seconds) {
    std::vector<std::string> stamps;
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    // Starts one second back and includes the last second, so StampsAhead(5) gives 7 stamps, from
    // now-1 to now+5. The child has to form its own stamp within that span for the planted names
    // to be in its way.
    for (int i = -1; i <= seconds; ++i) {
        const std::time_t t = now + i;
        std::tm local{};
        localtime_r(&t, &local);
        char text[64];
        std::strftime(text, sizeof(text), "%Y-%m-%d %H.%M.%S", &local);
        stamps.emplace_back(text);
    }
    return stamps;
}

// A file someone else put there in advance, readable and writable by all.
void Plant(const fs::path& path) {
    std::ofstream(path) << "planted";
    // Leaves read and write for everyone (0666). Setting the mode explicitly makes it independent
    // of the umask that applied when the file was created.
    fs::permissions(
        path, fs::perms::all & ~(fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec),
        fs::perm_options::replace);
}

// Checks the content and the exact mode, so a file that was emptied, overwritten or merely given
// tighter permissions fails.
void ExpectPlanted(const fs::path& path) {
    EXPECT_EQ(ReadFile(path), "planted") << path;
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                  fs::perms::group_write | fs::perms::others_read | fs::perms::others_write)
        << path;
}

// Gives a folder to another user (root only: the tests that need it skip otherwise).
bool GiveToAnotherUser(const fs::path& folder) {
    // True only if chown could be run, exited by itself and returned 0. Callers assert this,
    // because with the owner unchanged their test would prove nothing.
    const char* argv[] = {"/bin/chown", "65534:65534", folder.c_str(), nullptr};
    platform::crash::ChildEnd end{};
    std::string output;
    return platform::crash::RunToEnd(argv[0], argv, nullptr, &end, &output) && end.exited && end.code == 0;
}

TEST_F(CrashTest, PremadeReportNamesAreNeverWrittenIntoAndOthersAreChosen) {
    SKIP_WHEN_SANITIZED();
    AddReporter();
    fs::create_directory(Errors());
    // The folder belongs to the current user and is closed to others, so it is fit for use and
    // only the names inside it are taken.
    fs::permissions(Errors(), fs::perms::owner_all, fs::perm_options::replace);
    std::vector<fs::path> planted;
    // 7 stamps with 2 endings make 14 planted files, so whichever second the child picks, both of
    // its first-choice names are taken.
    for (const std::string& stamp : StampsAhead(5)) {
        for (const char* tail : {" Crash.txt", " Crash.dmp"}) planted.push_back(Errors() / (stamp + tail));
    }
    for (const fs::path& path : planted) Plant(path);
    const auto end = Crash("null-write");
    EXPECT_EQ(end.code, 1);
    for (const fs::path& path : planted) ExpectPlanted(path);
    // ExpectOneReport() can't be used here, as the planted files also end in " Crash.txt". The
    // "-2" picks out the names chosen after the first one was found taken.
    const auto reports = FilesEndingWith(Errors(), "-2 Crash.txt");
    const auto dumps = FilesEndingWith(Errors(), "-2 Crash.dmp");
    ASSERT_EQ(reports.size(), 1u) << m_output;
    ASSERT_EQ(dumps.size(), 1u) << m_output;
    EXPECT_NE(ReadFile(reports[0]).find("<Inspector.Summary:>"), std::string::npos);
    // The new files must be readable and writable by the owner only, in contrast to the open mode
    // of the planted ones.
    for (const fs::path& path : {reports[0], dumps[0]}) {
        EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
    }
    EXPECT_EQ(ReporterArguments(),
              (std::vector<std::string>{reports[0].string(), "-attachment", dumps[0].string()}));
}

TEST_F(CrashTest, APremadeExceptionFailedFileIsLeftAlone) {
    SKIP_WHEN_SANITIZED();
    fs::create_directory(Errors());
    fs::permissions(Errors(), fs::perms::owner_all, fs::perm_options::replace);
    Plant(Errors() / "exception-failed.txt");
    const auto end = Crash("handler-fault");
    EXPECT_FALSE(end.exited);
    ExpectPlanted(Errors() / "exception-failed.txt");
    // The fallback name follows the same "-2" pattern as the reports, placed before the extension.
    const std::string failed = ReadFile(Errors() / "exception-failed-2.txt");
    // `rfind` with position 0 can only match at the start, so this tests for a prefix.
    EXPECT_EQ(failed.rfind("Exception handler died\r\n", 0), 0u) << failed;
    EXPECT_EQ(fs::status(Errors() / "exception-failed-2.txt").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(CrashTest, AnErrorsFolderOfAnotherUserIsNotUsed) {
    SKIP_WHEN_SANITIZED();
    if (!platform::proc::IsRoot()) GTEST_SKIP() << "needs root to give a folder to another user";
    AddReporter();
    fs::create_directory(Errors());
    // Opened to everyone so that permissions can't be what keeps the child out; the owner is then
    // the only reason left for the folder to stay empty.
    fs::permissions(Errors(), fs::perms::all, fs::perm_options::replace);
    ASSERT_TRUE(GiveToAnotherUser(Errors()));
    const auto end = Crash("null-write");
    EXPECT_EQ(end.code, 1);
    EXPECT_TRUE(fs::is_empty(Errors()));
    ExpectOneReport(m_dir.path());
    if (HasFatalFailure()) return;
    EXPECT_EQ(ReporterArguments(),
              (std::vector<std::string>{m_report.string(), "-attachment", m_dump.string()}));
}

TEST_F(CrashTest, WithNoFolderOfOurOwnNothingIsWritten) {
    SKIP_WHEN_SANITIZED();
    if (!platform::proc::IsRoot()) GTEST_SKIP() << "needs root to give a folder to another user";
    fs::create_directory(Errors());
    fs::permissions(Errors(), fs::perms::all, fs::perm_options::replace);
    ASSERT_TRUE(GiveToAnotherUser(Errors()));
    // With Errors owned by someone else, the executable's folder is the fallback. Opening it to
    // other writers rules it out as well, so no place is left, yet the exit code must still be 1.
    fs::permissions(m_dir.path(), fs::perms::group_write | fs::perms::others_write, fs::perm_options::add);
    const auto end = Crash("null-write");
    EXPECT_EQ(end.code, 1);
    EXPECT_TRUE(fs::is_empty(Errors()));
    // The wide suffixes catch reports, failure notes and dumps under any name.
    EXPECT_TRUE(FilesEndingWith(m_dir.path(), ".txt").empty());
    EXPECT_TRUE(FilesEndingWith(m_dir.path(), ".dmp").empty());
}

TEST_F(CrashTest, WhenTheTextReportCannotBeMadeTheReporterGetsTheDump) {
    SKIP_WHEN_SANITIZED();
    AddReporter();
    fs::create_directory(Errors());
    fs::permissions(Errors(), fs::perms::owner_all, fs::perm_options::replace);
    // Every name the text report could take is taken.
    for (const std::string& stamp : StampsAhead(5)) {
        std::ofstream(Errors() / (stamp + " Crash.txt"));
        // With the plain name, this takes 100 names for each stamp, or 700 over the 7 stamps. The
        // dump names stay free, so the dump can still be written under its first choice.
        for (int n = 2; n <= 100; ++n)
            std::ofstream(Errors() / (stamp + "-" + std::to_string(n) + " Crash.txt"));
    }
    const auto end = Crash("null-write");
    EXPECT_EQ(end.code, 1);
    const auto dumps = FilesEndingWith(Errors(), " Crash.dmp");
    ASSERT_EQ(dumps.size(), 1u) << m_output;
    // With no report to name, the arguments begin directly with the switch.
    EXPECT_EQ(ReporterArguments(), (std::vector<std::string>{"-attachment", dumps[0].string()}));
}

TEST_F(CrashTest, TheReporterRunsInItsOwnSessionWithNothingOfOurs) {
    SKIP_WHEN_SANITIZED();
    AddReporter();
    const auto end = Crash("null-write");
    EXPECT_EQ(end.code, 1);
    // Makes sure first that a reporter ran at all, so that a failure below is about how it was
    // started.
    ASSERT_FALSE(ReporterArguments().empty()) << m_output;
    const auto start = Lines(ReadFile(m_dir.path() / "reporter-start.txt"));
    // The descriptors after the standard three would be the crashed program's (its report, its sockets).
    EXPECT_EQ(start, (std::vector<std::string>{"session leader", "stdin /dev/null", "descriptors 0 1 2 "}));
}

}  // namespace
