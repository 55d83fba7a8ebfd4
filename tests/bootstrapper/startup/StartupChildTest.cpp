// The start-up once for real, in a program of its own carrying start-up data: the log file it writes,
// the error it hands over, and the crash-report configuration with its reporter path.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "bootstrapper/startup/EmbeddedData.h"
#include "platform/process/ChildRun.h"
#include "platform/process/Proc.h"
#include "support/TempDir.h"

namespace Bootstrapper {
namespace {

namespace fs = std::filesystem;

// Runs the trailer tool with the given arguments, waits for it and folds the outcome into one
// number. -1 means it could not be spawned, -2 that the wait with its limit of 60000 ended without
// an exit, and anything else is the tool's own exit code. Run accepts nothing but 0.
int RunTrailerTool(const std::vector<std::string>& arguments) {
    platform::proc::SpawnRequest request;
    request.path = VELTRANE_CERTTRAILER;
    request.arguments = arguments;
    int32_t pid = 0;
    if (platform::proc::Spawn(request, &pid) != 0) return -1;
    int exitCode = -1;
    if (!platform::proc::WaitForExit(pid, 60000, &exitCode)) return -2;
    return exitCode;
}

// Binary mode keeps the bytes as the program wrote them, line ends included. A file that cannot be
// opened gives an empty string, not an error.
std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Each test gets a temporary folder of its own with two agent folders and a download folder. Run
// builds and starts a program there, and LogText then reads what that program logged below "base".
class StartupChildTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Replace sets the mode to exactly the owner's read, write and execute bits and drops any
        // others.
        fs::permissions(m_dir.path(), fs::perms::owner_all, fs::perm_options::replace);
        // The folder has to exist before copy_file, which makes no parents.
        for (const char* folder : {"base/Agent", "Agent2", "Downloads"}) {
            fs::create_directories(m_dir.path() / folder);
            fs::copy_file(VELTRANE_LAUNCH_RECORDER, m_dir.path() / folder / "VeltraneError");
        }
    }

    // Copies the child beside the user's downloads with the start-up data in its certificate table, runs
    // it with the options and answers its output.
    std::string Run(const char* child, const std::vector<std::string>& options, const std::string& data) {
        const std::string program = m_dir / "Downloads/Quillmarch Setup";
        // Removing a file that is not there is no error, so this serves a first run as well as a
        // repeated one.
        fs::remove(program);
        const std::string json = m_dir / "data.json";
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before the tool reads it.
        std::ofstream(json, std::ios::binary) << data;
        // The tool reads the child, writes the program just removed and puts the JSON file in
        // under 5. An EXPECT is used because an ASSERT cannot return from a function with a
        // result.
        EXPECT_EQ(RunTrailerTool({program, child, "5=" + json}), 0);
        // Sets the mode to 0755, so that the freshly written file can be executed.
        fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
        // The program's own path comes first, as argv[0] by convention, then the second agent
        // folder, then the options.
        std::vector<std::string> words = {program, m_dir / "Agent2"};
        words.insert(words.end(), options.begin(), options.end());
        std::vector<const char*> argv;
        // The pointers borrow from the strings in words, so words must not change from here until
        // the child has ended. The null pointer below closes the list.
        for (const std::string& word : words) argv.push_back(word.c_str());
        argv.push_back(nullptr);
        platform::crash::ChildEnd end{};
        std::string output;
        EXPECT_TRUE(
            platform::crash::RunToEnd(program.c_str(), argv.data(), m_dir.path().c_str(), &end, &output));
        // Both a signal and a non-zero exit code fail here, with the child's output in the
        // message. The output is returned even then, so the caller's checks still run.
        EXPECT_TRUE(end.exited && end.code == 0) << end.code << " " << end.signal << "\n" << output;
        return output;
    }

    // The one log file of that name stem in the logs folder.
    std::string LogText(const std::string& stem) {
        const fs::path logs = m_dir.path() / "base/Setup/quillmarch/Logs";
        std::vector<fs::path> found;
        // Iterating over a missing folder would throw. With this check it shows up as a count of 0
        // below.
        if (fs::is_directory(logs)) {
            for (const auto& entry : fs::directory_iterator(logs)) {
                const std::string name = entry.path().filename().string();
                // rfind with position 0 matches at the start of the name alone, so this asks for
                // stem, a hyphen, anything, then ".log".
                if (name.rfind(stem + "-", 0) == 0 && name.ends_with(".log")) found.push_back(entry.path());
            }
        }
        EXPECT_EQ(found.size(), 1u) << stem;
        // Keeps found[0] from being read on an empty list. The empty text then fails the caller's
        // searches.
        if (found.empty()) return std::string();
        std::string text = ReadAll(found[0]);
        // Carriage returns go, so that the expected lines can end in a plain "\n".
        text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
        return text;
    }

    testing_support::TempDir m_dir;
};

// The expiry lies far ahead, so the session 5150 from the data is still valid and must turn up in
// the log as the session hash.
TEST_F(StartupChildTest, StartsLogsAndConfiguresCrashReporting) {
    const std::string data = R"({"session":"5150","expires_at":"4102444800000"})";
    const std::string output =
        Run(VELTRANE_STARTUP_CHILD, {"--qmchdir=" + (m_dir / "base"), "--mode=setup", "--locale=enUS"}, data);
    const std::string program = m_dir / "Downloads/Quillmarch Setup";
    // An empty value directly before the line end means that no error was posted.
    EXPECT_NE(output.find("posted=\n"), std::string::npos) << output;
    EXPECT_NE(output.find("done=1\n"), std::string::npos) << output;
    EXPECT_NE(output.find("installed=1\n"), std::string::npos) << output;
    // The reporter beside the agent, then beside the agent's new folder.
    EXPECT_NE(output.find("reporter=" + (m_dir / "base/Agent/VeltraneError") +
                          "\nreporter=" + (m_dir / "Agent2/VeltraneError") + "\n"),
              std::string::npos)
        << output;

    const std::string log = LogText("quillmarch-setup");
    // Each line is searched for by itself, so their order in the log is not checked here.
    for (const std::string& line : {
             std::string("Quillmarch Setup 1.11.4.2368 started. \n"),
             "Running from: " + program + "\n",
             std::string("Configuration: locale=enUS uid=quillmarch productCode=QMS1 productType=1\n"),
             "Embedded data found in binary: " + EncodeBase64(data) + "\n",
             std::string("Session hash extracted from process. hash=5150\n"),
             std::string("Bootstrapper thread completed\n"),
         }) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
}

// The display code carries the error in hexadecimal: 40 is 0x28, hence the digits 00000028. The
// worker still has to report that it is done.
TEST_F(StartupChildTest, ErrorFromTheCommandLineReachesTheScreenAndTheLauncherLog) {
    const std::string output =
        Run(VELTRANE_STARTUP_CHILD, {"--qmchdir=" + (m_dir / "base"), "--mode=launcher", "--error=40"}, "{}");
    EXPECT_NE(output.find("posted=VLTQMTBTS00000028\n"), std::string::npos) << output;
    EXPECT_NE(output.find("done=1\n"), std::string::npos) << output;
    const std::string log = LogText("quillmarch-launcher");
    EXPECT_NE(log.find("Quillmarch Launcher 1.11.4.2368 started. \n"), std::string::npos) << log;
    EXPECT_NE(log.find("An error code is set via command line argument. Raising that error now\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Posting exception to controller: BootstrapperException(code=VLTQMTBTS00000028"),
              std::string::npos)
        << log;
    // The error is raised before the start-up data is read, so the "{}" in the program leaves no
    // line.
    EXPECT_EQ(log.find("Embedded data found"), std::string::npos) << log;
}

// Runs another child than the tests above. Start-up still completes, but no handler is installed
// and both reporter paths stay empty, although the reporter files are in place.
TEST_F(StartupChildTest, WithoutAVersionNoCrashHandler) {
    const std::string output =
        Run(VELTRANE_STARTUP_CHILD_UNVERSIONED, {"--qmchdir=" + (m_dir / "base"), "--mode=setup"}, "{}");
    EXPECT_NE(output.find("done=1\n"), std::string::npos) << output;
    EXPECT_NE(output.find("installed=0\nreporter=\nreporter=\n"), std::string::npos) << output;
}

}  // namespace
}  // namespace Bootstrapper
