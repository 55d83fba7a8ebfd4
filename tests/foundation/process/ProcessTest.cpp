// Launching real child programs, argument quoting, process-list queries and system facts.
#include "foundation/process/Process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/file/FileErrorState.h"
#include "foundation/process/ProcessQuery.h"
#include "platform/net/Pipe.h"
#include "platform/process/Proc.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using Veltrane::Process::Launch;
using Veltrane::Process::LaunchOptions;

// An unset variable gives an empty path. SetUp then stops with a failed check, where building a
// string from null would be undefined.
std::string ChildProgram() {
    const char* bin = std::getenv("VELTRANE_TEST_BINARY_DIR");
    return bin ? std::string(bin) + "/tests/foundation/process/process_child/process_child" : std::string();
}

// Turns two digits into one byte, so "610a" becomes "a" and a line feed. Arguments travel in this
// form because the report is read line by line and a raw line feed would break it. A single digit
// left at the end is ignored, and stoi throws when a pair starts with something that is not a hex
// digit.
std::string Unhex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// What process_child wrote about itself.
struct Report {
    // The arguments in the order the child got them, without the leading "report" and file name.
    std::vector<std::string> args;
    // Open descriptors by number, with what each one leads to.
    std::map<int, std::string> fds;
    // The remaining facts, such as pid, sid, uid, cwd and home. A key that comes twice keeps its
    // last value.
    std::map<std::string, std::string> values;
};

// Splits each line at its first blank. "fd 0 /dev/null" gives the key "fd" and the rest "0
// /dev/null", which is split once more into fds[0] = "/dev/null". A file that cannot be opened
// gives an empty report and no error, so callers find out through their own checks.
Report ReadReport(const std::string& path) {
    Report report;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        const size_t blank = line.find(' ');
        const std::string key = line.substr(0, blank);
        // The test for npos matters: npos + 1 wraps to 0, and substr(0) would return the key
        // itself as the value. A bare "arg" line thus becomes an empty argument.
        const std::string rest = blank == std::string::npos ? "" : line.substr(blank + 1);
        if (key == "arg") {
            report.args.push_back(Unhex(rest));
        } else if (key == "fd") {
            const size_t sep = rest.find(' ');
            // Cut at the first blank only, so a target path with blanks in it stays whole.
            report.fds[std::stoi(rest.substr(0, sep))] = rest.substr(sep + 1);
        } else {
            report.values[key] = rest;
        }
    }
    return report;
}

// Starts real copies of the child program and learns about them in two ways: RunReport waits for
// the child to exit and reads the file it wrote, while Hold and EndHold keep a child alive over a
// socket for tests that look at running processes.
class ProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_child = ChildProgram();
        ASSERT_TRUE(fs::is_regular_file(m_child)) << m_child;
        // The state belongs to the thread, which the tests share, so a code left by an earlier
        // test could pass for one set here.
        Veltrane::File::ClearThreadErrorState();
    }

    // A copy of the child program under another name, in the test's folder.
    std::string CopyChild(const std::string& name) {
        const std::string path = m_dir / name;
        // Replaces a copy that already has this name.
        fs::copy_file(m_child, path, fs::copy_options::overwrite_existing);
        // Sets the rights to 0755. Neither group nor others may write, and
        // RootRefusesProgramsOthersCanReplace depends on starting from there.
        fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
        return path;
    }

    // Launches program with "report <file> args..." and waits for it; false when it did not start.
    bool RunReport(const std::string& program, LaunchOptions options, const std::vector<std::string>& args,
                   Report& report) {
        // A new file name for each run, so a child that wrote nothing cannot be covered by the
        // report of an earlier run.
        const std::string file = m_dir / ("report-" + std::to_string(++m_runs));
        // Replaces whatever arguments the caller set. options is a copy, so the caller's object
        // stays as it was and can be used again.
        options.arguments = {"report", file};
        options.arguments.insert(options.arguments.end(), args.begin(), args.end());
        int32_t pid = 0;
        // Returns before report is touched, so after a refused launch it still holds its earlier
        // content.
        if (!Launch(program.c_str(), options, &pid)) return false;
        int code = -1;
        // The file is complete once the child has exited, so the wait has to come before the
        // reading. The code starts at -1 so that a value never filled in fails the check below.
        EXPECT_TRUE(platform::proc::WaitForExit(pid, 30000, &code));
        EXPECT_EQ(code, 0);
        report = ReadReport(file);
        // The parent's view of the pid goes in beside the child's own "pid" entry, so a test can
        // compare the two.
        report.values["launched-pid"] = std::to_string(pid);
        return true;
    }

    // A copy named `name` that stays alive until the returned connection closes.
    platform::pipe::Connection Hold(const std::string& program, platform::pipe::Listener& listener,
                                    int32_t* pid) {
        const std::string socket = m_dir / ("hold-" + std::to_string(++m_runs) + ".sock");
        platform::pipe::Connection connection;
        // The socket is bound and listening before the launch, since the child connects to it as
        // soon as it runs.
        EXPECT_EQ(listener.Bind(socket), 0u);
        EXPECT_EQ(listener.Listen(4), 0u);
        LaunchOptions options;
        options.arguments = {"hold", socket};
        EXPECT_TRUE(Launch(program.c_str(), options, pid));
        // Returns once the child has connected, so it is known to be running under its own name
        // when Hold returns. The caller has to keep the connection and pass it to EndHold, because
        // losing it ends the child.
        EXPECT_EQ(listener.Accept(30000, connection), 0u);
        return connection;
    }

    // The connection must close before the wait: the child stays until then, and the wait would
    // run its full 30 seconds.
    void EndHold(platform::pipe::Connection& connection, int32_t pid) {
        connection.Close();
        int code = -1;
        EXPECT_TRUE(platform::proc::WaitForExit(pid, 30000, &code));
        EXPECT_EQ(code, 0);
    }

    testing_support::TempDir m_dir;
    std::string m_child;
    // Shared by RunReport, Hold and the counting helper, so their file and socket names do not
    // meet within one test.
    int m_runs = 0;
};

TEST(QuoteArguments, QuotesOnlyWhatNeedsIt) {
    struct Case {
        std::vector<std::string> args;
        std::string expected;
    };
    // A word gets quotes when it is empty or holds a blank, tab, line feed or quote. An empty one
    // without them would vanish from the line. For a\"b the backslash is doubled and the quote
    // gets one of its own, which makes three backslashes before it. In C:\dir\file no quote
    // follows, so nothing changes.
    const Case cases[] = {
        {{}, ""},
        {{"a b", "\"x\""}, "\"a b\" \"\\\"x\\\"\""},
        {{"plain", "--key=value", "C:\\dir\\file"}, "plain --key=value C:\\dir\\file"},
        {{"tab\there"}, "\"tab\there\""},
        {{""}, "\"\""},
        // A line feed stays inside its word.
        {{"--locale=enUS\n--session=x"}, "\"--locale=enUS\n--session=x\""},
        // Backslashes before a quote, and at the end of a quoted word, are doubled so the quote survives.
        {{"a\\\"b"}, "\"a\\\\\\\"b\""},
        {{"dir with blank\\"}, "\"dir with blank\\\\\""},
        {{"--path=\"C:\\x y\\\""}, "\"--path=\\\"C:\\x y\\\\\\\"\""},
    };
    for (const Case& c : cases) {
        LaunchOptions options;
        options.arguments = c.args;
        // Old content must be replaced and not added to, even by the case without arguments.
        std::string out = "stale";
        EXPECT_TRUE(Veltrane::Process::QuoteArguments(options, out));
        EXPECT_EQ(out, c.expected);
    }
}

// The other tests set just the fields they need and count on these values for the rest.
TEST(LaunchOptions, StartZeroed) {
    LaunchOptions options;
    EXPECT_TRUE(options.arguments.empty());
    EXPECT_EQ(options.workingFolder, nullptr);
    EXPECT_EQ(options.mode, Veltrane::Process::LAUNCH_MODE_NORMAL);
    EXPECT_FALSE(options.hide);
    EXPECT_EQ(options.flags, 0u);
}

// Arguments reach the child byte for byte, as separate words; it holds only stdin (/dev/null), stdout and
// stderr; it leads its own session.
TEST_F(ProcessTest, ChildGetsArgumentsIntactAndNoDescriptors) {
    // An inheritable descriptor of ours (stdio streams are opened without close-on-exec).
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> held(std::fopen((m_dir / "held").c_str(), "w"),
                                                         &std::fclose);
    // Without the open file the descriptor check further down would prove less, so a failed fopen
    // stops the test.
    ASSERT_NE(held, nullptr);
    // A listening socket is a second descriptor that must not show up in the child.
    platform::pipe::Listener listener;
    ASSERT_EQ(listener.Bind(m_dir / "open.sock"), 0u);

    // Words that come apart under a wrong treatment: blanks and quotes when a line is split again,
    // $( ) and | under a shell, the empty word when words are joined with blanks. "--elevated"
    // looks like an option but has to pass through as plain text.
    const std::vector<std::string> args = {"a b",
                                           "\"quoted\"",
                                           "line\nfeed",
                                           "two\n\nfeeds",
                                           "",
                                           "back\\slash\\",
                                           "--elevated",
                                           "tab\tand 'single'",
                                           "$(echo no shell) ; | & *",
                                           "\xc3\xa9t\xc3\xa9"};
    Report report;
    ASSERT_TRUE(RunReport(m_child, LaunchOptions(), args, report));
    EXPECT_EQ(report.args, args);
    std::string held_fds;
    // Collected for the failure message, which then names the descriptors that slipped through.
    for (const auto& [fd, target] : report.fds) held_fds += std::to_string(fd) + "=" + target + " ";
    // Checked before any lookup, because operator[] on the map adds a missing entry and would
    // change the count.
    ASSERT_EQ(report.fds.size(), 3u) << held_fds;
    EXPECT_EQ(report.fds[0], "/dev/null");
    EXPECT_TRUE(report.fds.count(1) && report.fds.count(2));
    // The leader of a session has a session id equal to its own pid.
    EXPECT_EQ(report.values["sid"], report.values["pid"]);
    // The pid handed back belongs to the program itself and not to some helper process in between.
    EXPECT_EQ(report.values["pid"], report.values["launched-pid"]);
}

TEST_F(ProcessTest, WorkingFolderIsTheChildsCurrentFolder) {
    const std::string folder = m_dir / "work";
    fs::create_directory(folder);
    // Either separator is accepted, for the program as for the folder.
    std::string backslashed = folder;
    // On Linux a backslash is an ordinary character in a file name, so neither path exists as
    // written and Launch has to turn them round.
    std::replace(backslashed.begin(), backslashed.end(), '/', '\\');
    std::string program = m_child;
    std::replace(program.begin(), program.end(), '/', '\\');
    LaunchOptions options;
    // Only a pointer is stored, and RunReport's copy of the options shares it. backslashed must
    // stay alive and unchanged until the launch is over.
    options.workingFolder = backslashed.c_str();
    Report report;
    ASSERT_TRUE(RunReport(program, options, {}, report));
    EXPECT_EQ(fs::path(report.values["cwd"]), fs::path(folder));
}

// Nothing starts, and the error state says why.
TEST_F(ProcessTest, LaunchOfWhatIsNotAProgramFails) {
    const std::string data = m_dir / "data.txt";
    std::ofstream(data) << "not a program";
    // Readable and writable but with no execute bit, so this is an ordinary file that cannot be
    // run.
    fs::permissions(data, fs::perms::owner_read | fs::perms::owner_write);
    struct Case {
        const char* path;
        uint32_t code;
    };
    const std::string missing = m_dir / "missing.exe";
    const std::string folder = m_dir.path().string();
    // No path at all and an empty one give the same code, while a missing file and a folder are
    // told apart.
    const Case cases[] = {
        {nullptr, 87},
        {"", 87},
        {missing.c_str(), 2},
        {folder.c_str(), 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path ? c.path : "(null)");
        // Cleared for each case, so the code checked below was set by this launch.
        Veltrane::File::ClearThreadErrorState();
        // No real pid is negative, so -7 shows whether a failed launch wrote to the output.
        int32_t pid = -7;
        EXPECT_FALSE(Launch(c.path, LaunchOptions(), &pid));
        EXPECT_EQ(pid, -7);
        EXPECT_EQ(Veltrane::File::GetThreadErrorState()->win32Code, c.code);
    }
    if (!platform::proc::IsRoot()) {  // root may run anything with an execute bit; this file has none
        // The pid pointer may be left out.
        EXPECT_FALSE(Launch(data.c_str(), LaunchOptions()));
        EXPECT_EQ(Veltrane::File::GetThreadErrorState()->win32Code, 5u);
    }
    // The program is the good one here, so the missing folder alone stops the launch.
    LaunchOptions options;
    const std::string noFolder = m_dir / "no-such-folder";
    options.workingFolder = noFolder.c_str();
    EXPECT_FALSE(Launch(m_child.c_str(), options));
}

// With root's rights we do not run what another user could have swapped.
TEST_F(ProcessTest, RootRefusesProgramsOthersCanReplace) {
    if (!platform::proc::IsRoot()) GTEST_SKIP() << "the check applies to programs that run as root";
    const std::string program = CopyChild("program");
    Report report;
    // The same copy runs while its rights are still tight, which ties the refusals below to the
    // single bit changed before each.
    ASSERT_TRUE(RunReport(program, LaunchOptions(), {}, report));

    fs::permissions(program, fs::perms::group_write, fs::perm_options::add);
    EXPECT_FALSE(Launch(program.c_str(), LaunchOptions()));
    EXPECT_EQ(Veltrane::File::GetThreadErrorState()->win32Code, 5u);
    // Taken back so that the next step tests the folder alone.
    fs::permissions(program, fs::perms::group_write, fs::perm_options::remove);

    // Whoever may write to a folder can put another file in the program's place, even without any
    // right to the file itself.
    fs::permissions(m_dir.path(), fs::perms::others_write, fs::perm_options::add);
    EXPECT_FALSE(Launch(program.c_str(), LaunchOptions()));
    fs::permissions(m_dir.path(), fs::perms::others_write, fs::perm_options::remove);

    // A link into a folder others may write is judged by where it leads.
    const std::string open = m_dir / "open";
    fs::create_directory(open);
    fs::permissions(open, fs::perms::all);
    const std::string target = open + "/program";
    fs::copy_file(program, target);
    // The link lies in the test's folder, which is closed to others again, so the refusal has to
    // come from the folder it points into.
    fs::create_symlink(target, m_dir / "link");
    EXPECT_FALSE(Launch((m_dir / "link").c_str(), LaunchOptions()));
}

// Asking for elevation when we already are root is a plain start.
TEST_F(ProcessTest, ElevatedLaunchAsRootStartsDirectly) {
    if (!platform::proc::IsRoot()) GTEST_SKIP() << "needs root";
    // An empty name switches the tool off and null brings back the usual one, so a launch that
    // succeeds in between cannot have used it.
    platform::proc::SetElevationToolForTesting("");  // no pkexec may be involved
    LaunchOptions options;
    options.mode = Veltrane::Process::LAUNCH_MODE_ELEVATED;
    Report report;
    EXPECT_TRUE(RunReport(m_child, options, {"x"}, report));
    EXPECT_EQ(report.values["uid"], "0");
    EXPECT_EQ(report.args, std::vector<std::string>{"x"});
    platform::proc::SetElevationToolForTesting(nullptr);
}

// From root, an un-elevated start runs as the user who raised us, with that user's home.
TEST_F(ProcessTest, UnelevatedLaunchFromRootRunsAsTheInvokingUser) {
    if (!platform::proc::IsRoot()) GTEST_SKIP() << "needs root";
    // Kept so that both variables can be put back at the end. They are cleared first because a run
    // under sudo would already name a user to return to.
    const std::optional<std::string> pkexecUid = platform::proc::GetEnvironment("PKEXEC_UID");
    const std::optional<std::string> sudoUid = platform::proc::GetEnvironment("SUDO_UID");
    (void)platform::proc::SetEnvironment("PKEXEC_UID", nullptr);
    (void)platform::proc::SetEnvironment("SUDO_UID", nullptr);
    // A copy in the test's folder, which the next line opens to all, so the other user can reach
    // the program as well as write its report.
    const std::string program = CopyChild("user-program");
    fs::permissions(m_dir.path(), fs::perms::all);  // the child writes its report here
    LaunchOptions options;
    options.mode = Veltrane::Process::LAUNCH_MODE_UNELEVATED;

    // Nobody to return to: refused rather than run as root.
    Report report;
    // With both variables unset there is no user to switch to.
    EXPECT_FALSE(RunReport(program, options, {}, report));

    (void)platform::proc::SetEnvironment("PKEXEC_UID", "65534");
    // The launch succeeds although others may write to the folder, which would stop a program that
    // is to run as root; this one runs without root's rights.
    ASSERT_TRUE(RunReport(program, options, {"as user"}, report));
    EXPECT_EQ(report.values["uid"], "65534");
    EXPECT_EQ(report.args, std::vector<std::string>{"as user"});
    // Descriptors are closed on this path too.
    EXPECT_EQ(report.fds.size(), 3u);
    // Comes from the account of user 65534, so it holds where the system gives that user this
    // home.
    EXPECT_EQ(report.values["home"], "/nonexistent");

    (void)platform::proc::SetEnvironment("PKEXEC_UID", nullptr);
    (void)platform::proc::SetEnvironment("SUDO_UID", "65534");
    // PKEXEC_UID is unset by now, so SUDO_UID is shown to be enough by itself.
    ASSERT_TRUE(RunReport(program, options, {}, report));
    EXPECT_EQ(report.values["uid"], "65534");

    (void)platform::proc::SetEnvironment("PKEXEC_UID", pkexecUid ? pkexecUid->c_str() : nullptr);
    (void)platform::proc::SetEnvironment("SUDO_UID", sudoUid ? sudoUid->c_str() : nullptr);
}

// Without root, an elevated start needs the elevation tool.
TEST_F(ProcessTest, ElevatedLaunchWithoutToolFails) {
    if (platform::proc::IsRoot()) GTEST_SKIP() << "root starts elevated programs directly";
    platform::proc::SetElevationToolForTesting("");
    LaunchOptions options;
    options.mode = Veltrane::Process::LAUNCH_MODE_ELEVATED;
    EXPECT_FALSE(Launch(m_child.c_str(), options));
    // A code of its own, which tells a missing tool from a bad path (87 or 2) or a refused program
    // (5).
    EXPECT_EQ(Veltrane::File::GetThreadErrorState()->win32Code, 50u);
    platform::proc::SetElevationToolForTesting(nullptr);
}

// The elevation tool runs the program through env so that it keeps the display and the working folder.
TEST(ElevatedCommand, KeepsDisplayAndFolder) {
    using platform::proc::BuildElevatedCommand;
    using V = std::vector<std::string>;
    // The order is fixed: the tool, env, the variables, then the program and its arguments
    // unchanged. env takes the first word without "=" as the command, so a variable placed later
    // would become an argument.
    EXPECT_EQ(BuildElevatedCommand("/usr/bin/pkexec", "/opt/s/setup", {"a b", "--x"}, std::nullopt, ":0",
                                   "/home/u/.Xauthority"),
              (V{"/usr/bin/pkexec", "/usr/bin/env", "DISPLAY=:0", "XAUTHORITY=/home/u/.Xauthority",
                 "/opt/s/setup", "a b", "--x"}));
    // The folder comes before the variables, as env reads its options first. A null authority adds
    // no entry.
    EXPECT_EQ(BuildElevatedCommand("/usr/bin/pkexec", "/opt/s/setup", {}, std::string("/w d"), ":1", nullptr),
              (V{"/usr/bin/pkexec", "/usr/bin/env", "-C", "/w d", "DISPLAY=:1", "/opt/s/setup"}));
    // With no folder, no display and an empty authority there is nothing to carry over, so env is
    // left out altogether.
    EXPECT_EQ(BuildElevatedCommand("/usr/bin/pkexec", "/opt/s/setup", {"y"}, std::nullopt, nullptr, ""),
              (V{"/usr/bin/pkexec", "/opt/s/setup", "y"}));
    // env would take a path with "=" for a variable.
    EXPECT_TRUE(
        BuildElevatedCommand("/usr/bin/pkexec", "/opt/a=b/setup", {}, std::nullopt, ":0", nullptr).empty());
    // What a relative path means depends on the current folder, so it is refused with an empty
    // command.
    EXPECT_TRUE(
        BuildElevatedCommand("/usr/bin/pkexec", "relative", {}, std::nullopt, nullptr, nullptr).empty());
    // An empty tool name also gives an empty command, in line with the way the tests switch the
    // tool off.
    EXPECT_TRUE(BuildElevatedCommand("", "/opt/s/setup", {}, std::nullopt, nullptr, nullptr).empty());
}

TEST_F(ProcessTest, AgentIsFoundWhateverTheCase) {
    for (const char* name : {"Agent.exe", "AGENT.EXE"}) {
        SCOPED_TRACE(name);
        platform::pipe::Listener listener;
        int32_t pid = 0;
        // When Hold returns the child has connected, so the process is sure to be there when the
        // query looks for it.
        platform::pipe::Connection hold = Hold(CopyChild(name), listener, &pid);
        EXPECT_TRUE(Veltrane::Process::IsAgentRunning());
        // Ended within the loop, so the second spelling cannot be answered by the process of the
        // first.
        EndHold(hold, pid);
    }
}

TEST_F(ProcessTest, OtherInstancesAreCountedWithoutThisOne) {
    // The pid keeps another test run on the same machine out of the count. It also makes the name
    // longer than the 15 characters Linux keeps as a short process name: those would be just
    // "Veltrane-Count-", without the part that differs.
    const std::string name = "Veltrane-Count-" + std::to_string(platform::proc::CurrentProcessId());
    const std::string program = CopyChild(name);

    int32_t count = 7;
    // Without a name the call fails and leaves the count alone.
    EXPECT_FALSE(Veltrane::Process::CountOtherInstances(count, nullptr));
    EXPECT_EQ(count, 7);

    // Alone, a copy counts none; beside a holder of the same name (any case), one.
    const auto countFromChild = [&]() {
        // Runs the copy so that it counts its own name. It is itself one of the processes with
        // that name, so a 0 shows that it left itself out.
        const std::string file = m_dir / ("count-" + std::to_string(++m_runs));
        LaunchOptions options;
        options.arguments = {"count", file};
        int32_t pid = 0;
        EXPECT_TRUE(Launch(program.c_str(), options, &pid));
        // The count is read after the exit, when the file is complete. The exit code is not
        // wanted, hence the null.
        EXPECT_TRUE(platform::proc::WaitForExit(pid, 30000, nullptr));
        std::ifstream in(file);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    EXPECT_EQ(countFromChild(), "ok 0\n");

    // A listener serves one socket, so each holder needs its own.
    platform::pipe::Listener listener1, listener2;
    int32_t pid1 = 0, pid2 = 0;
    platform::pipe::Connection hold1 = Hold(program, listener1, &pid1);
    // Two processes have the name now, the holder and the counting child; without the child itself
    // that leaves one.
    EXPECT_EQ(countFromChild(), "ok 1\n");
    platform::pipe::Connection hold2 = Hold(program, listener2, &pid2);

    std::string upper = name;
    // The parameter is unsigned because toupper is undefined for negative values other than EOF.
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return std::toupper(c); });
    // The result is added to what count already holds: 5 plus the two holders makes 7. This
    // process has another name, so nothing is left out of the two.
    count = 5;
    EXPECT_TRUE(Veltrane::Process::CountOtherInstances(count, upper.c_str()));
    EXPECT_EQ(count, 7);
    EndHold(hold1, pid1);
    EndHold(hold2, pid2);
}

// The walk lists this process under its executable's name, each process once.
TEST(ProcessSnapshot, ListsThisProcess) {
    Veltrane::Process::ProcessSnapshot snapshot;
    uint32_t pid = 0;
    char name[Veltrane::Process::kProcessNameCapacity];
    // Before Take there is nothing to walk, and the call fails instead of giving an entry.
    EXPECT_FALSE(Veltrane::Process::FirstProcess(snapshot, &pid, name));
    ASSERT_TRUE(snapshot.Take());
    const uint32_t self = static_cast<uint32_t>(platform::proc::CurrentProcessId());
    std::vector<uint32_t> seen;
    std::string ownName;
    for (bool more = Veltrane::Process::FirstProcess(snapshot, &pid, name); more;
         more = Veltrane::Process::NextProcess(snapshot, &pid, name)) {
        seen.push_back(pid);
        // The buffer is filled anew at each step, so the wanted name is copied out.
        if (pid == self) ownName = name;
    }
    // The name has 16 characters, one more than Linux keeps as a short process name, so this also
    // shows that it comes back whole.
    EXPECT_EQ(ownName, "foundation_tests");
    // Sorting brings equal pids together, so adjacent_find finds a process listed twice.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
    // A walk that has ended stays ended.
    EXPECT_FALSE(Veltrane::Process::NextProcess(snapshot, &pid, name));
}

TEST(ExecutablePath, NamesThisProgram) {
    char path[4096];
    ASSERT_TRUE(Veltrane::Process::GetExecutablePath(path, sizeof path));
    EXPECT_EQ(fs::path(path).filename(), "foundation_tests");
    EXPECT_TRUE(fs::path(path).is_absolute());
    char small[8] = "x";
    // A buffer that is too small makes the call fail, so a caller never gets a path that was cut.
    EXPECT_FALSE(Veltrane::Process::GetExecutablePath(small, sizeof small));
    EXPECT_FALSE(Veltrane::Process::GetExecutablePath(nullptr, 100));
    EXPECT_FALSE(Veltrane::Process::GetExecutablePath(path, 0));

    char folder[4096];
    ASSERT_TRUE(Veltrane::Process::GetExecutableDirectory(sizeof folder, folder));
    // Copied at once, because folder is handed to a failing call below and its content is not
    // relied on after that.
    const std::string dir = folder;
    EXPECT_EQ(dir.back(), '/');
    EXPECT_EQ(std::string(path), dir + "foundation_tests");
    // A buffer of exactly the text's length has no room for the closing zero. One byte more is
    // enough, as the next call shows.
    EXPECT_FALSE(Veltrane::Process::GetExecutableDirectory(static_cast<int32_t>(dir.size()), folder));
    char exact[4096];
    EXPECT_TRUE(Veltrane::Process::GetExecutableDirectory(static_cast<int32_t>(dir.size() + 1), exact));
    EXPECT_EQ(exact, dir);

    const std::vector<std::string> args = Veltrane::Process::GetCommandLineArguments();
    ASSERT_FALSE(args.empty());
    EXPECT_EQ(fs::path(args[0]).filename(), "foundation_tests");
}

TEST(SystemQueries, AnswerFromTheSystem) {
    EXPECT_TRUE(Veltrane::System::IsVersionAbove51());
    EXPECT_EQ(Veltrane::Process::IsAdministrator(), platform::proc::IsRoot());

    char folder[260];
    // Needs 260 bytes whatever the length of the answer: 259 are refused although "/var/lib" and
    // its zero take just 9.
    EXPECT_FALSE(Veltrane::System::GetCommonAppDataFolder(folder, 259));
    ASSERT_TRUE(Veltrane::System::GetCommonAppDataFolder(folder, sizeof folder));
    EXPECT_STREQ(folder, "/var/lib");
    testing_support::TempDir root;
    // The override is taken off again before root goes out of scope.
    platform::proc::SetCommonAppDataFolderForTesting(root.path().c_str());
    ASSERT_TRUE(Veltrane::System::GetCommonAppDataFolder(folder, sizeof folder));
    EXPECT_EQ(std::string(folder), root.path().string());
    platform::proc::SetCommonAppDataFolderForTesting(nullptr);

    char computer[Veltrane::System::kComputerNameCapacity];
    // Compares pointers: the call hands back the buffer it was given, so it can be used inside an
    // expression, and null comes back as null.
    EXPECT_EQ(Veltrane::System::GetComputerName(computer), computer);
    EXPECT_GT(std::string(computer).size(), 0u);
    EXPECT_EQ(Veltrane::System::GetComputerName(nullptr), nullptr);
}

TEST(SystemQueries, ResolvesHostAddresses) {
    // The entry put in beforehand shows that addresses are added and the caller's list is not
    // cleared.
    std::vector<std::string> addresses = {"kept"};
    ASSERT_TRUE(Veltrane::System::ResolveHostAddresses("localhost", addresses));
    EXPECT_EQ(addresses.front(), "kept");
    EXPECT_NE(std::find(addresses.begin(), addresses.end(), "127.0.0.1"), addresses.end());
    // A system lookup can give the same address once for each socket type, so repeats have to be
    // dropped.
    EXPECT_EQ(std::count(addresses.begin(), addresses.end(), "127.0.0.1"), 1);

    addresses.clear();
    // A numeric address comes back as itself, as the single entry.
    ASSERT_TRUE(Veltrane::System::ResolveHostAddresses("192.0.2.7", addresses));
    EXPECT_EQ(addresses, std::vector<std::string>{"192.0.2.7"});

    addresses.clear();
    // A null or empty host fails and adds nothing to the list.
    EXPECT_FALSE(Veltrane::System::ResolveHostAddresses(nullptr, addresses));
    EXPECT_FALSE(Veltrane::System::ResolveHostAddresses("", addresses));
    EXPECT_TRUE(addresses.empty());
}

}  // namespace
