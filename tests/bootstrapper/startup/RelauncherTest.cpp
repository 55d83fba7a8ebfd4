// The relaunch: the argument words per restart reason, given options winning, the log line, the error
// table, what an elevated copy is given, and the elevated start through a stand-in elevation tool.
#include "bootstrapper/startup/Relauncher.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "bootstrapper/errors/ErrorCodes.h"
#include "bootstrapper/launch/LaunchManager.h"
#include "bootstrapper/startup/StartupFixture.h"
#include "foundation/process/Process.h"
#include "platform/process/Proc.h"
#include "support/Gate.h"

namespace Bootstrapper {
namespace {

namespace fs = std::filesystem;
using Words = std::vector<std::string>;

struct Launched {
    std::string path;
    Words arguments;
    int32_t mode = -1;
    // The controller's flag as it stood at the moment of the start, which a check after the
    // restart could not tell.
    bool keepHiddenBefore = false;
};

class RelauncherTest : public testing_support::StartupFixture {
protected:
    // Runs the restart handler for the reason; what was started, if anything.
    std::vector<Launched> Restart(int32_t reason) {
        // This is the worker of the last Make(), so a session or start-up data set on it
        // beforehand takes part in the relaunch. The result holds everything started so far; a
        // test that restarts twice has to clear m_launched in between.
        Bootstrap& worker = Worker();
        worker.TriggerRestart(reason);
        m_relauncher.Restart(worker);
        return m_launched;
    }

    bool m_launchWorks = true;
    std::vector<Launched> m_launched;
    // Takes the place of the real process start. The attempt is recorded before the answer is
    // given, so a start that fails is still seen, and m_launchWorks is looked up at each start.
    Relauncher m_relauncher{[this](const std::string& path, const Veltrane::Process::LaunchOptions& options) {
        m_launched.push_back({path, options.arguments, options.mode, m_controller.keepHidden.load()});
        return m_launchWorks;
    }};
};

TEST_F(RelauncherTest, ArgumentsPerReason) {
    struct Case {
        const char* name;
        int32_t reason;
        bool setupMode;
        std::string session;
        std::string startupData;
        std::string processPath;
        bool media;
        std::map<std::string, std::string> given;
        std::string path;
        Words words;
        int32_t mode;
    };
    const std::string exe = "/home/player/Downloads/Quillmarch Setup";
    const std::string setupExe = "/srv/Quillmarch/Setup/quillmarch/Quillmarch Setup";
    // The reason decides the program and the extra words. RESTART_RUN_SETUP starts the setup copy
    // with locale and processpath; RESTART_RUN_ORIGINAL starts the first copy, or this program if
    // none is known, with latestversion and mfilurl; RESTART_ELEVATE starts this program again
    // with "--elevated". Found media adds mediadir and tomepath. Words are sorted by the bytes of
    // their names, so "--LOCALE" and "--Session" come before "--agentdir".
    const Case cases[] = {
        {"newer setup copy",
         RESTART_RUN_SETUP,
         true,
         "4242",
         "e30=",
         "",
         false,
         {},
         setupExe,
         {"--locale=\"enUS\"", "--metadata=\"e30=\"", "--mode=\"setup\"", "--processpath=\"" + exe + "\"",
          "--session=\"4242\""},
         Veltrane::Process::LAUNCH_MODE_NORMAL},
        {"newer setup copy started by another, with media",
         RESTART_RUN_SETUP,
         false,
         "",
         "",
         "/opt/first/Quillmarch Setup",
         true,
         {{"--transport", "1"}},
         setupExe,
         {"--locale=\"enUS\"", "--mediadir=\"/media/disc\"", "--mode=\"launcher\"",
          "--processpath=\"/opt/first/Quillmarch Setup\"", "--tomepath=\"/media/disc/Installer Tome.tome\"",
          "--transport=\"1\""},
         Veltrane::Process::LAUNCH_MODE_NORMAL},
        {"the copy started first replaces this one",
         RESTART_RUN_ORIGINAL,
         true,
         "4242",
         "",
         "/opt/first/Quillmarch Setup",
         false,
         {{"--processpath", "/opt/first/Quillmarch Setup"}},
         "/opt/first/Quillmarch Setup",
         {"--latestversion=\"2370\"", "--mfilurl=\"http://cdn.veltrane.test/setup.mfil\"", "--mode=\"setup\"",
          "--processpath=\"/opt/first/Quillmarch Setup\"", "--session=\"4242\""},
         Veltrane::Process::LAUNCH_MODE_NORMAL},
        {"no first copy known: this program",
         RESTART_RUN_ORIGINAL,
         true,
         "",
         "",
         "",
         false,
         {},
         exe,
         {"--latestversion=\"2370\"", "--mfilurl=\"http://cdn.veltrane.test/setup.mfil\"",
          "--mode=\"setup\""},
         Veltrane::Process::LAUNCH_MODE_NORMAL},
        {"elevated",
         RESTART_ELEVATE,
         true,
         "4242",
         "e30=",
         "",
         true,
         {},
         exe,
         {"--elevated", "--mediadir=\"/media/disc\"", "--metadata=\"e30=\"", "--mode=\"setup\"",
          "--session=\"4242\"", "--tomepath=\"/media/disc/Installer Tome.tome\""},
         Veltrane::Process::LAUNCH_MODE_ELEVATED},
        {"given options win, keys in byte order",
         RESTART_RUN_SETUP,
         true,
         "4242",
         "e30=",
         "",
         false,
         {{"--mode", "launcher"}, {"--Session", "1"}, {"--LOCALE", "frFR"}, {"--agentdir", "/a b"}},
         setupExe,
         {"--LOCALE=\"frFR\"", "--Session=\"1\"", "--agentdir=\"/a b\"", "--metadata=\"e30=\"",
          "--mode=\"launcher\"", "--processpath=\"" + exe + "\""},
         Veltrane::Process::LAUNCH_MODE_NORMAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_launched.clear();
        // An elevated restart leaves the flag set, and the case after it expects to find it clear.
        m_controller.keepHidden = false;
        m_j.setupMode = c.setupMode;
        m_j.setupExecutablePath = setupExe;
        m_j.remoteSetupBuild = 2370;
        m_s.processPath = c.processPath;
        m_s.mediaFound = c.media;
        m_s.options = c.given;
        Bootstrap& worker = Make();
        // Session and start-up data live on the worker, not in the script. They leave as
        // "--session" and "--metadata", and an empty one adds no word.
        worker.SetSessionHash(c.session);
        worker.SetStartupData(c.startupData);
        const std::vector<Launched> launched = Restart(c.reason);
        ASSERT_EQ(launched.size(), 1u);
        EXPECT_EQ(launched[0].path, c.path);
        EXPECT_EQ(launched[0].arguments, c.words);
        EXPECT_EQ(launched[0].mode, c.mode);
        // Only an elevated restart sets the flag, and it must do so before the copy is started.
        EXPECT_EQ(launched[0].keepHiddenBefore, c.reason == RESTART_ELEVATE);
        // A successful start sends the worker to its exit, leaving the new copy to carry on.
        EXPECT_EQ(worker.GetNextState(), STATE_EXITING);
        // A second relaunch adds nothing twice.
        m_launched.clear();
        // There is no new trigger, so the reason has to survive the first relaunch.
        m_relauncher.Restart(worker);
        ASSERT_EQ(m_launched.size(), 1u);
        EXPECT_EQ(m_launched[0].arguments, c.words);
    }
}

// The line numbers the words in the order they are passed on. "--spawned" has an empty value and
// so appears without "=", while values with spaces stay readable inside their quotes.
TEST_F(RelauncherTest, LogLine) {
    m_j.setupExecutablePath = "/srv/Setup/Quillmarch Setup";
    m_s.options = {{"--agentdir", "/a b"}, {"--spawned", ""}};
    Restart(RESTART_RUN_SETUP);
    EXPECT_TRUE(Logged(
        "Respawning bootstrapper: path=/srv/Setup/Quillmarch Setup elevate=0 arguments={[0]=--agentdir="
        "\"/a b\", [1]=--locale=\"enUS\", [2]=--mode=\"setup\", [3]=--processpath=\"/home/player/"
        "Downloads/Quillmarch Setup\", [4]=--spawned}"))
        << testing::PrintToString(Lines());
}

TEST_F(RelauncherTest, ErrorTable) {
    struct Case {
        const char* name;
        int32_t reason;
        bool elevated;
        bool canElevate;
        bool secondaryLogon;
        bool quelthTool;
        bool launchWorks;
        int32_t code;
        bool launched;
    };
    // The first five cases are refused before anything is started. There a disabled secondary
    // logon outranks the quelth tool, which in turn selects the install variant of the admin
    // error. The others fail at the start itself and report ERROR_RESTART_FAILED, unless the start
    // was elevated with the secondary logon disabled. For a plain start that setting makes no
    // difference.
    const Case cases[] = {
        {"already elevated", RESTART_ELEVATE, true, true, true, false, true, ERROR_ADMIN_REQUIRED, false},
        {"already elevated, quelth tool", RESTART_ELEVATE, true, true, true, true, true,
         ERROR_ADMIN_INSTALL_REQUIRED, false},
        {"cannot elevate", RESTART_ELEVATE, false, false, true, false, true, ERROR_ADMIN_REQUIRED, false},
        {"cannot elevate, quelth tool", RESTART_ELEVATE, false, false, true, true, true,
         ERROR_ADMIN_INSTALL_REQUIRED, false},
        {"cannot elevate, no secondary logon", RESTART_ELEVATE, false, false, false, true, true,
         ERROR_SECONDARY_LOGON_DISABLED, false},
        {"start failed", RESTART_RUN_SETUP, false, true, false, false, false, ERROR_RESTART_FAILED, true},
        {"start failed, original", RESTART_RUN_ORIGINAL, false, true, false, false, false,
         ERROR_RESTART_FAILED, true},
        {"elevated start failed", RESTART_ELEVATE, false, true, true, false, false, ERROR_RESTART_FAILED,
         true},
        {"elevated start failed, no secondary logon", RESTART_ELEVATE, false, true, false, false, false,
         ERROR_SECONDARY_LOGON_DISABLED, true},
        {"unknown reason", 7, false, true, true, false, false, ERROR_RESTART_FAILED, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_launched.clear();
        m_j.elevated = c.elevated;
        m_j.canElevate = c.canElevate;
        m_j.secondaryLogon = c.secondaryLogon;
        m_j.quelthTool = c.quelthTool;
        m_launchWorks = c.launchWorks;
        // A new worker for each case, since the last one still carries the state its failed
        // restart left behind.
        Make();
        try {
            (void)Restart(c.reason);
            ADD_FAILURE() << "no exception";
        } catch (const BootstrapperException& exception) {
            EXPECT_EQ(exception.GetCode(), c.code);
            EXPECT_TRUE(exception.GetParameters().empty());
        }
        // Separates a refusal, which must start nothing, from a start that was tried and failed.
        EXPECT_EQ(m_launched.size(), c.launched ? 1u : 0u);
        // EXPECT_EQ lets the test run on after a mismatch, so the list is checked again before its
        // first element is used. An unknown reason reaches the start with no path.
        if (c.reason == 7 && !m_launched.empty()) {
            EXPECT_EQ(m_launched[0].path, "");
        }
        // A failed restart does not move on to STATE_EXITING; the state stays where
        // TriggerRestart() put it.
        EXPECT_EQ(m_worker->GetNextState(), STATE_TRIGGER_RESTART);
    }
}

// Folders, URLs, the version, the process path, "--spawned" and "--debugger" are held back from
// the elevated copy, while locale, game, gamepath, producttype and transport go through. The mixed
// spellings show that the match ignores case: "--QMCHDIR" and "--MfilUrl" are dropped as well.
TEST_F(RelauncherTest, ElevatedCopyGetsNoFolderUrlOrPassThroughOption) {
    m_s.options = {{"--agentdir", "/tmp/evil"}, {"--QMCHDIR", "/tmp/evil"},
                   {"--setupdir", "/tmp/evil"}, {"--ClientDir", "/tmp/c"},
                   {"--patchurl", "http://x"},  {"--MfilUrl", "http://x"},
                   {"--latestversion", "9"},    {"--processpath", "/tmp/p"},
                   {"--spawned", ""},           {"--debugger", "gdb"},
                   {"--Locale", "deDE"},        {"--transport", "1"},
                   {"--gamepath", "/games/q"},  {"--game", "qm"},
                   {"--producttype", "ptr"}};
    m_j.setupExecutablePath = "/srv/Setup/Quillmarch Setup";
    // An option that passes keeps the spelling it was given in, which is why "--Locale" with its
    // capital sorts before "--elevated".
    const Words elevated = {"--Locale=\"deDE\"",       "--elevated",       "--game=\"qm\"",
                            "--gamepath=\"/games/q\"", "--mode=\"setup\"", "--producttype=\"ptr\"",
                            "--transport=\"1\""};
    std::vector<Launched> launched = Restart(RESTART_ELEVATE);
    ASSERT_EQ(launched.size(), 1u);
    EXPECT_EQ(launched[0].arguments, elevated);

    // An unelevated relaunch passes them all on.
    m_launched.clear();
    launched = Restart(RESTART_RUN_SETUP);
    ASSERT_EQ(launched.size(), 1u);
    for (const auto& [key, value] : m_s.options) {
        Words found;
        LaunchManager::FormatArgument(found, key, value);
        // Each option is looked up by itself because the relaunch also adds words of its own, such
        // as the mode. FormatArgument() builds the word to look for, so quoting is not repeated
        // here.
        EXPECT_NE(std::find(launched[0].arguments.begin(), launched[0].arguments.end(), found[0]),
                  launched[0].arguments.end())
            << key;
    }
}

// The stand-in records beside itself; a root test run starts the program directly.
std::vector<std::string> ReadRecord(const std::string& path) {
    std::vector<std::string> lines;
    // A file that cannot be opened gives an empty list, which then fails the comparison with the
    // expected lines.
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST_F(RelauncherTest, ElevatedStartThroughTheElevationTool) {
    testing_support::TempDir dir;
    fs::permissions(dir.path(), fs::perms::owner_all, fs::perm_options::replace);
    const std::string tool = dir / "pkexec";
    const std::string program = dir / "Quillmarch Setup";
    // One recorder program plays both the elevation tool and the program to restart. It writes its
    // record next to its own path, so the name of the record tells which of the two was started.
    fs::copy_file(VELTRANE_LAUNCH_RECORDER, tool);
    fs::copy_file(VELTRANE_LAUNCH_RECORDER, program);
    platform::proc::SetElevationToolForTesting(tool.c_str());
    // The environment and the chosen tool belong to the whole test process, so the old values are
    // remembered here and put back at the end. A variable that was not set is restored as a null
    // pointer.
    const std::optional<std::string> display = platform::proc::GetEnvironment("DISPLAY");
    const std::optional<std::string> xauthority = platform::proc::GetEnvironment("XAUTHORITY");
    ASSERT_TRUE(platform::proc::SetEnvironment("DISPLAY", ":7"));
    ASSERT_TRUE(platform::proc::SetEnvironment("XAUTHORITY", "/home/player/.Xauthority"));

    m_s.locatorExecutablePath = program;
    m_s.options = {{"--agentdir", "/tmp/evil"}, {"--locale", "deDE"}};
    // Built without a start function, so unlike m_relauncher it starts real processes.
    Relauncher real;
    Bootstrap& worker = Worker();
    worker.SetSessionHash("4242");
    worker.TriggerRestart(RESTART_ELEVATE);
    real.Restart(worker);
    EXPECT_EQ(worker.GetNextState(), STATE_EXITING);
    EXPECT_TRUE(m_controller.keepHidden);

    const Words words = {"--elevated", "--locale=\"deDE\"", "--mode=\"setup\"", "--session=\"4242\""};
    const bool root = Veltrane::Process::IsAdministrator();
    const std::string record = (root ? program : tool) + ".record";
    // The started program runs on its own, so its record may appear after Restart() has returned.
    // A timeout is only noted, and the clean-up at the end is still reached.
    EXPECT_TRUE(testing_support::WaitUntil([&] { return fs::exists(record); }, "the record"));
    std::vector<std::string> lines = ReadRecord(record);
    Words expected;
    // Root needs no tool, so the program itself is the first argument recorded. Otherwise the tool
    // comes first, followed by env, the two display variables and then the program.
    if (root) {
        expected = {"arg " + program};
    } else {
        // pkexec clears the environment: the display comes back through env, the program by its full path.
        expected = {"arg " + tool, "arg /usr/bin/env", "arg DISPLAY=:7",
                    "arg XAUTHORITY=/home/player/.Xauthority", "arg " + program};
    }
    // The relaunch words follow in either case, without "--agentdir", which is held back from an
    // elevated copy. The recorder lists arguments before environment variables, so the order of
    // these steps matters.
    for (const std::string& w : words) expected.push_back("arg " + w);
    expected.push_back("env DISPLAY=:7");
    expected.push_back("env XAUTHORITY=/home/player/.Xauthority");
    EXPECT_EQ(lines, expected);

    platform::proc::SetElevationToolForTesting(nullptr);
    (void)platform::proc::SetEnvironment("DISPLAY", display ? display->c_str() : nullptr);
    (void)platform::proc::SetEnvironment("XAUTHORITY", xauthority ? xauthority->c_str() : nullptr);
}

TEST_F(RelauncherTest, WithoutAnElevationToolTheStartFails) {
    testing_support::TempDir dir;
    fs::permissions(dir.path(), fs::perms::owner_all, fs::perm_options::replace);
    const std::string program = dir / "Quillmarch Setup";
    fs::copy_file(VELTRANE_LAUNCH_RECORDER, program);
    // Skipped before the tool is replaced, so there is nothing to restore on this way out.
    if (Veltrane::Process::IsAdministrator()) GTEST_SKIP() << "root starts elevated copies without the tool";
    platform::proc::SetElevationToolForTesting("");
    m_s.locatorExecutablePath = program;
    // With the secondary logon disabled, a failed elevated start is reported as
    // ERROR_SECONDARY_LOGON_DISABLED; otherwise it would be ERROR_RESTART_FAILED.
    m_j.secondaryLogon = false;
    Relauncher real;
    Bootstrap& worker = Worker();
    worker.TriggerRestart(RESTART_ELEVATE);
    try {
        real.Restart(worker);
        ADD_FAILURE() << "no exception";
    } catch (const BootstrapperException& exception) {
        EXPECT_EQ(exception.GetCode(), ERROR_SECONDARY_LOGON_DISABLED);
    }
    // Reached whether or not the exception came, since the missing exception is only noted. A tool
    // left replaced would affect later tests.
    platform::proc::SetElevationToolForTesting(nullptr);
    // No record means that the program was not started at all: a failed elevation must not fall
    // back to an ordinary start.
    EXPECT_FALSE(fs::exists(program + ".record"));
}

}  // namespace
}  // namespace Bootstrapper
