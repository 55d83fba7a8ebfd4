// The worker thread's start-up against scripted parts: the order of its steps, the errors it raises, the
// start-up data and session, the apps folder, the base and logs folders, and the hand-over of errors.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "bootstrapper/errors/ErrorCodes.h"
#include "bootstrapper/startup/EmbeddedData.h"
#include "bootstrapper/startup/Startup.h"
#include "bootstrapper/startup/StartupFixture.h"
#include "foundation/file/FileLayer.h"
#include "platform/error/Win32Error.h"

namespace Bootstrapper {
namespace {

namespace fs = std::filesystem;
using testing_support::StartupFixture;

// 64-bit FNV-1a over the bytes, written out here so that the worker's hash is checked against the
// definition and not against itself.
uint64_t Fnv1a64(const std::string& bytes) {
    uint64_t hash = 14695981039346656037ull;
    // Reading the bytes as unsigned keeps values above 0x7F from being sign-extended before the
    // XOR.
    for (unsigned char c : bytes) {
        // XOR first, then multiply: that order makes it FNV-1a, the reverse would be FNV-1. The
        // product wraps modulo 2^64, as the definition wants. Empty input returns the start value
        // unchanged.
        hash ^= c;
        hash *= 1099511628211ull;
    }
    return hash;
}

// Makes a one-byte file together with its missing parent folders.
void Touch(const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << "x";
}

class StartupTest : public StartupFixture {};

// The script asks to quit by default, so ThreadMain runs the whole start-up, enters the main loop
// and leaves it at once.
TEST_F(StartupTest, StepsRunInOrderAndEndWithWorkerDone) {
    m_s.embeddedText = R"({"campaign":"spring"})";
    Bootstrap& worker = Worker();
    worker.ThreadMain();

    const std::string logs = m_j.setupProductFolder + "/Logs";
    // The prefixes pick out the steps whose order matters. PostError is among them so that an
    // unexpected error would appear as an extra entry. The permissions are repaired before the log
    // file is opened, and the data is read before the session is settled, because it may carry
    // one.
    EXPECT_EQ(
        Journal({"GetExecutablePath", "RepairPermissionsTree", "StartFileLogging", "ReadEmbeddedDataText",
                 "SetMetadata", "NewUuidText", "ReportSessionStart", "SetWorkerDone", "PostError"}),
        (std::vector<std::string>{
            "GetExecutablePath",
            "RepairPermissionsTree " + logs + " 0 0",
            "StartFileLogging " + logs + " quillmarch-setup.log",
            "ReadEmbeddedDataText",
            "SetMetadata " + EncodeBase64(m_s.embeddedText),
            "NewUuidText",
            "ReportSessionStart new enUS " + worker.GetSessionHash() + " - setup QMS1",
            "SetWorkerDone",
        }));
    // Logging is scripted, but the folders are really created on disk.
    EXPECT_TRUE(fs::is_directory(m_j.baseFolder));
    EXPECT_TRUE(fs::is_directory(logs));
    EXPECT_EQ(worker.GetLogsFolder(), logs);
    EXPECT_FALSE(worker.IsRunning());
    EXPECT_EQ(worker.GetStartupData(), EncodeBase64(m_s.embeddedText));

    std::vector<std::string> expected = {
        "Bootstrapper thread started",
        "Quillmarch Setup 1.11.4.2368 started. ",
        "Running from: /home/player/Downloads/Quillmarch Setup",
        "Configuration: locale=enUS uid=quillmarch productCode=QMS1 productType=0",
        "Running as admin",
        "Embedded data found in binary: " + EncodeBase64(m_s.embeddedText),
        "Session hash generated. hash=" + worker.GetSessionHash(),
        "Entering main loop.",
        "Bootstrapper thread completed",
    };
    std::vector<std::string> seen;
    // Keeps the expected lines in the order they were logged and passes over others. A missing,
    // repeated or misplaced line therefore makes the two lists differ.
    for (const std::string& line : Lines()) {
        if (std::find(expected.begin(), expected.end(), line) != expected.end()) seen.push_back(line);
    }
    EXPECT_EQ(seen, expected);
}

// Leaving setup mode changes the log file's name and the product name in the first line. Without
// administrator rights the admin line is absent, and the product type is passed through as
// scripted.
TEST_F(StartupTest, LauncherModeLogsItsOwnFileAndName) {
    m_j.setupMode = false;
    m_j.administrator = false;
    m_s.productType = 2;
    Worker().ThreadMain();
    EXPECT_TRUE(m_j.Called("StartFileLogging " + m_j.setupProductFolder + "/Logs quillmarch-launcher.log"));
    EXPECT_TRUE(Logged("Quillmarch Launcher 1.11.4.2368 started. "));
    EXPECT_TRUE(Logged("Configuration: locale=enUS uid=quillmarch productCode=QMS1 productType=2"));
    EXPECT_FALSE(Logged("Running as admin"));
}

TEST_F(StartupTest, ExecutablePathOf260BytesIsRefused) {
    // Two-byte letters: the limit counts UTF-8 bytes, not characters.
    const auto pathOf = [](size_t bytes) {
        // Starts with one byte and adds two at a time, so the length stays odd until the final
        // "a". For 259 that is 1 + 129 * 2; for 260 the same plus "a", which makes just 131
        // characters and is refused all the same.
        std::string path = "/";
        while (path.size() + 2 <= bytes) path += "\xc3\xa9";
        if (path.size() < bytes) path += "a";
        return path;
    };
    struct Case {
        size_t bytes;
        bool readable;
        bool refused;
    };
    // 259 is the longest path accepted. The last case is short enough but cannot be read, which is
    // refused with the same code.
    for (const Case c :
         {Case{259, true, false}, Case{260, true, true}, Case{600, true, true}, Case{10, false, true}}) {
        SCOPED_TRACE(std::to_string(c.bytes) + (c.readable ? "" : " unreadable"));
        // The journal and the controller outlast each worker, so traces of the previous case have
        // to be wiped.
        m_j.journal.clear();
        m_controller.displayCode.clear();
        m_s.executablePath = pathOf(c.bytes);
        ASSERT_EQ(m_s.executablePath.size(), c.bytes);
        m_s.executablePathReadable = c.readable;
        // Make and not Worker, so that each case starts from a new worker.
        Make().ThreadMain();
        // 0x5A is 90, the number of this error in the display code.
        EXPECT_EQ(m_controller.displayCode, c.refused ? "VLTQMTBTS0000005A" : "");
        EXPECT_EQ(m_j.Called("ReportSessionStart new enUS " + m_worker->GetSessionHash() + " - setup QMS1"),
                  !c.refused);
        // Nothing after the path check runs, but the worker still says it is done.
        EXPECT_EQ(Journal({"StartFileLogging"}).empty(), c.refused);
        EXPECT_TRUE(m_j.Called("SetWorkerDone"));
        EXPECT_FALSE(m_worker->IsRunning());
    }
}

// Each row sets what the program was given and names the one error that must come of it. The rows
// run in turn over the same script, so all the fields are set anew each time.
TEST_F(StartupTest, ErrorsHandedOverAtStart) {
    struct Case {
        const char* name;
        bool superstrapper;
        bool gamePath;
        bool game;
        int32_t errorCode;
        int32_t agentErrorCode;
        const char* displayCode;  // empty: no error
        bool native;
    };
    // The digits are the code in hexadecimal: 40 is 0x28, and 2602 is 0xA2A. An agent error takes
    // precedence over the plain code beside it, 1000 here, and is shown with AGT in place of BTS.
    // A superstrapper needs both the game and its path; one of them is not enough. Its error is
    // the native one and wins over "--error".
    const Case cases[] = {
        {"superstrapper without arguments", true, false, false, 0, 0, "VLTQMTBTS00000010", true},
        {"superstrapper with --gamepath only", true, true, false, 0, 0, "VLTQMTBTS00000010", true},
        {"superstrapper with --game only", true, false, true, 0, 0, "VLTQMTBTS00000010", true},
        {"superstrapper with both", true, true, true, 0, 0, "", false},
        {"--error=40", false, false, false, 40, 0, "VLTQMTBTS00000028", false},
        {"--agenterror=2602", false, false, false, 1000, 2602, "VLTQMTAGT00000A2A", false},
        {"--crashdelay", false, false, false, 1, 0, "VLTQMTBTS00000001", false},
        {"superstrapper check comes first", true, false, false, 40, 0, "VLTQMTBTS00000010", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_j.journal.clear();
        m_controller.displayCode.clear();
        m_controller.native = false;
        m_j.superstrapper = c.superstrapper;
        m_s.gamePathGiven = c.gamePath;
        m_s.gameGiven = c.game;
        m_s.errorCode = c.errorCode;
        m_s.agentErrorCode = c.agentErrorCode;
        Make().ThreadMain();
        EXPECT_EQ(m_controller.displayCode, c.displayCode);
        EXPECT_EQ(m_controller.native, c.native);
        // The start-up data is read exactly when no error was raised, so these checks come before
        // it.
        EXPECT_EQ(Journal({"ReadEmbeddedDataText"}).empty(), std::string(c.displayCode) != "");
        EXPECT_TRUE(m_j.Called("SetWorkerDone"));
    }
    // A code without a text shows its display code with an empty message.
    EXPECT_EQ(m_controller.message, "");
}

TEST_F(StartupTest, StartupDataAndSession) {
    // The script fixes the time, so that one millisecond either side of it can be tested exactly.
    const int64_t now = m_s.now;
    const std::string upper = "0F8FAD5B-D9CB-469F-A165-70867728950E";
    // The scripted UUID in capitals, hashed and written in decimal: the session hash expected
    // wherever a new one is generated.
    const std::string generated = std::to_string(Fnv1a64(upper));
    struct Case {
        const char* name;
        bool setupMode;
        std::string embedded;
        std::string metadata;  // "--metadata"
        std::string session;   // "--session"
        std::string startupData;
        std::string hash;
        bool newSession;
    };
    // The expiry must lie after the present moment: now + 1 is still valid, while now itself
    // already counts as expired.
    const std::string live = R"({"session":"777","expires_at":")" + std::to_string(now + 1) + R"("})";
    const std::string expired = R"({"session":"777","expires_at":")" + std::to_string(now - 1) + R"("})";
    const std::string expiresNow = R"({"session":"777","expires_at":")" + std::to_string(now) + R"("})";
    // The expiry lies in the past but is a bare number, not a string, so it is not looked at and
    // the data stays valid.
    const std::string numeric = R"({"session":"777","expires_at":)" + std::to_string(now - 1) + "}";
    // Here it is the session that is a number. The data is kept, but its session is not used.
    const std::string numericSession = R"({"session":777})";
    // Expired or broken data is dropped whole, without an error, and a new session begins. Outside
    // setup mode the data is kept but its session is passed over. In the "--metadata" row the two
    // sources mix: the start-up data is the option's text, unchecked, while the session 777 still
    // comes from the program's own entry.
    const Case cases[] = {
        {"session from the data", true, live, "", "", EncodeBase64(live), "777", false},
        {"expired a millisecond ago", true, expired, "", "", "", generated, true},
        {"expiring now", true, expiresNow, "", "", "", generated, true},
        {"expiry as a number is ignored", true, numeric, "", "", EncodeBase64(numeric), "777", false},
        {"session that is no string", true, numericSession, "", "", EncodeBase64(numericSession), generated,
         true},
        {"launcher ignores the data's session", false, live, "", "", EncodeBase64(live), generated, true},
        {"--session wins", true, live, "", "4242", EncodeBase64(live), "4242", false},
        {"--session in launcher mode", false, live, "", "4242", EncodeBase64(live), "4242", false},
        {"--metadata is kept verbatim", true, live, "not%base64", "", "not%base64", "777", false},
        {"no entry", true, "", "", "", "", generated, true},
        {"entry that is no JSON", true, "{\"session\":", "", "", "", generated, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_j.journal.clear();
        m_j.setupMode = c.setupMode;
        m_s.embeddedText = c.embedded;
        // Set for every case, because the previous run may have written its own start-up data here
        // through SetMetadata.
        m_s.metadata = c.metadata;
        m_s.session = c.session;
        Bootstrap& worker = Make();
        worker.ThreadMain();
        EXPECT_EQ(worker.GetStartupData(), c.startupData);
        EXPECT_EQ(worker.GetSessionHash(), c.hash);
        EXPECT_EQ(m_controller.displayCode, "");
        // The report says "new" when a hash was generated and "old" when one was taken from the
        // data or from "--session".
        EXPECT_TRUE(m_j.Called(std::string("ReportSessionStart ") + (c.newSession ? "new" : "old") +
                               " enUS " + c.hash + " - " + (c.setupMode ? "setup" : "launcher") + " QMS1"));
        // The relaunch passes on what the program carried, or nothing when "--metadata" was given.
        EXPECT_EQ(Journal({"SetMetadata"}), c.metadata.empty()
                                                ? std::vector<std::string>{"SetMetadata " + c.startupData}
                                                : std::vector<std::string>{});
        // When the option was given it is left as it was; otherwise it now holds the start-up
        // data, which may be empty.
        EXPECT_EQ(m_s.metadata, c.metadata.empty() ? c.startupData : c.metadata);
    }
}

TEST_F(StartupTest, SessionHashOfAGivenUuidAndOfFreshOnes) {
    // Lower-case UUID text is hashed upper-cased.
    EXPECT_EQ(MakeSessionHash("0f8fad5b-d9cb-469f-a165-70867728950e"),
              std::to_string(Fnv1a64("0F8FAD5B-D9CB-469F-A165-70867728950E")));
    // Without any bytes the hash is the FNV start value itself.
    EXPECT_EQ(MakeSessionHash(""), "14695981039346656037");

    Bootstrap& worker = Worker();
    // The result tells whether a new hash was made: false for a given value, true for an empty
    // one.
    EXPECT_FALSE(worker.ResolveSessionHash("31337"));
    EXPECT_EQ(worker.GetSessionHash(), "31337");
    EXPECT_TRUE(Logged("Session hash extracted from process. hash=31337"));
    // In setup mode the given value replaces what was there; an empty one makes a new hash.
    EXPECT_TRUE(worker.ResolveSessionHash(""));
    EXPECT_EQ(worker.GetSessionHash(), std::to_string(Fnv1a64("0F8FAD5B-D9CB-469F-A165-70867728950E")));
}

// The search looks for "Apps/Quillmarch" in or below the folder the program runs from. A hit
// becomes the base folder and turns on apps folder mode.
TEST_F(StartupTest, AppsFolderDetection) {
    struct Case {
        const char* name;
        std::string programFolder;  // below the root
        bool inProcessFolder;       // given as the process folder, the executable folder elsewhere
        std::vector<std::string> files;
        std::vector<std::string> folders;
        bool forced;
        std::string base;  // below the root; empty: no apps folder
    };
    // The flag file belongs in the folder that holds "Apps": for "Games/Apps/Quillmarch" that is
    // "Games/.agent.db". In the row with two occurrences the first would give "Apps/Quillmarch"
    // with its flag file in the root, where there is none, so the last one has to be taken. File
    // and folder are told apart: a folder named like the flag file, or a file named like the apps
    // folder, does not count.
    const Case cases[] = {
        {"flag file beside the apps folder",
         "Games/Apps/Quillmarch/Setup",
         false,
         {"Games/.agent.db"},
         {},
         false,
         "Games/Apps/Quillmarch"},
        {"no flag file", "Games/Apps/Quillmarch/Setup", false, {}, {}, false, ""},
        {"nested apps folder without flag file",
         "Games/Apps/Quillmarch/Setup",
         false,
         {},
         {"Games/Apps/Quillmarch/Apps/Quillmarch"},
         false,
         "Games/Apps/Quillmarch/Apps/Quillmarch"},
        {"letters in another case",
         "Games/apps/QUILLMARCH/Setup",
         false,
         {"Games/.agent.db"},
         {},
         false,
         "Games/apps/QUILLMARCH"},
        {"last occurrence counts",
         "Apps/Quillmarch/Games/Apps/Quillmarch",
         false,
         {"Apps/Quillmarch/Games/.agent.db"},
         {},
         false,
         "Apps/Quillmarch/Games/Apps/Quillmarch"},
        {"a folder named like the flag file",
         "Games/Apps/Quillmarch/Setup",
         false,
         {},
         {"Games/.agent.db"},
         false,
         ""},
        {"apps folder below the program",
         "Library",
         false,
         {},
         {"Library/Apps/Quillmarch"},
         false,
         "Library/Apps/Quillmarch"},
        {"a file named like the apps folder", "Library", false, {"Library/Apps/Quillmarch"}, {}, false, ""},
        {"forced base folder", "Games/Apps/Quillmarch/Setup", false, {"Games/.agent.db"}, {}, true, ""},
        {"process folder first",
         "Games/Apps/Quillmarch/Setup",
         true,
         {"Games/.agent.db"},
         {},
         false,
         "Games/Apps/Quillmarch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new root for each case, so that no flag file or folder is left over from the one
        // before.
        testing_support::TempDir root;
        for (const std::string& file : c.files) Touch(root / file);
        for (const std::string& folder : c.folders) fs::create_directories(root / folder);
        fs::create_directories(root / c.programFolder);
        const std::string baseBefore = m_j.baseFolder;
        m_j.journal.clear();
        // In the process folder case the executable folder points to "Downloads", where there is
        // nothing to find, so a hit proves that the process folder was searched.
        m_j.processFolder = c.inProcessFolder ? root / c.programFolder : "";
        m_j.executableFolder = c.inProcessFolder ? root / "Downloads" : root / c.programFolder;
        m_s.baseForced = c.forced;
        Bootstrap& worker = Make();
        EXPECT_EQ(worker.DetectAppsFolder(), !c.base.empty());
        EXPECT_EQ(worker.IsAppsFolderMode(), !c.base.empty());
        if (c.base.empty()) {
            // Without a hit neither the base folder nor the session information may be touched.
            EXPECT_EQ(Journal({"SetBaseFolder", "SetSessionInfo"}), std::vector<std::string>{});
            EXPECT_EQ(m_j.baseFolder, baseBefore);
        } else {
            // The base folder is set before the session information is written.
            EXPECT_EQ(
                Journal({"SetBaseFolder", "SetSessionInfo"}),
                (std::vector<std::string>{"SetBaseFolder " + (root / c.base), "SetSessionInfo [] apps"}));
            // A hit has changed the scripted base folder. Putting it back gives the next case the
            // same starting point.
            m_j.baseFolder = baseBefore;
        }
    }
}

// A file layer on which creating a folder fails as on a full disk.
class FullDisk {
public:
    // Takes the current stack, puts the failing layer on a copy and makes that copy the global
    // stack. The stack as it was stays in m_saved.
    FullDisk() : m_saved(Veltrane::File::GetCurrentStack()) {
        Veltrane::File::Stack stack = m_saved;
        Veltrane::File::PushLayer(stack, &kTable);
        Veltrane::File::GetGlobalStack().Replace(std::move(stack));
    }
    // Puts the saved stack back, also when an exception ends the test early, so the failing layer
    // does not stay in place for later tests.
    ~FullDisk() { Veltrane::File::GetGlobalStack().Replace(std::move(m_saved)); }
    // A copy would restore the stack a second time, from its own saved one.
    FullDisk(const FullDisk&) = delete;
    FullDisk& operator=(const FullDisk&) = delete;

private:
    // Sets the error and reports failure without handing the request on, so no folder is made.
    // Creating a folder is the one operation the table below takes over.
    static bool Create(Veltrane::File::StackNode*, Veltrane::File::Request*) {
        Veltrane::File::SetError(Veltrane::File::ERROR_KIND_DISK_FULL, platform::win32::kDiskFull);
        return false;
    }
    static constexpr Veltrane::File::LayerTable kTable =
        Veltrane::File::MakeLayerTable("FullDisk", {{Veltrane::File::OP_CREATE_DIRECTORY, &Create}});
    Veltrane::File::Stack m_saved;
};

TEST_F(StartupTest, BaseFolderCases) {
    // A folder below a plain file cannot be created by anyone, whatever their rights, so the
    // failing cases also fail when the tests run as an administrator.
    Touch(m_root / "blocker");
    struct Case {
        const char* name;
        std::string base;
        bool administrator;
        bool canElevate;
        bool elevated;
        int32_t code;  // 0: no exception
        bool restart;
        bool folder;
    };
    // The order matters for the second row, which needs the folder made by the first. A restart is
    // chosen when the user is no administrator, elevation is possible and this copy is not already
    // elevated. If one of these does not hold, the same failure is thrown as an error. A file at
    // the very path is an error even where elevation is possible, as more rights would not turn it
    // into a folder.
    const Case cases[] = {
        {"made with its parents", m_root / "a/b/Quillmarch", false, true, false, 0, false, true},
        {"already there", m_root / "a/b/Quillmarch", false, true, false, 0, false, true},
        {"a file in the way", m_root / "blocker", false, true, false, ERROR_BASE_FOLDER_IS_FILE, false,
         false},
        {"cannot be made, elevation possible", m_root / "blocker/Quillmarch", false, true, false, 0, true,
         false},
        {"cannot be made as administrator", m_root / "blocker/Quillmarch", true, true, false,
         ERROR_BASE_FOLDER_CREATE, false, false},
        {"cannot be made, no elevation", m_root / "blocker/Quillmarch", false, false, false,
         ERROR_BASE_FOLDER_CREATE, false, false},
        {"cannot be made, already elevated", m_root / "blocker/Quillmarch", false, true, true,
         ERROR_BASE_FOLDER_CREATE, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_j.journal.clear();
        m_j.baseFolder = c.base;
        m_j.administrator = c.administrator;
        m_j.canElevate = c.canElevate;
        m_j.elevated = c.elevated;
        Bootstrap& worker = Make();
        try {
            EXPECT_EQ(worker.CreateBaseDirectory(), c.folder);
            // Reached when nothing was thrown, so a case that expects a code fails here.
            EXPECT_EQ(c.code, 0);
        } catch (const BootstrapperException& exception) {
            EXPECT_EQ(exception.GetCode(), c.code);
            // The parameter is called "filename" when a file is in the way and "directory"
            // otherwise. Both carry the base folder's path.
            EXPECT_EQ(
                exception.GetParameters(),
                (ErrorParameters{{c.code == ERROR_BASE_FOLDER_IS_FILE ? "filename" : "directory", c.base}}));
        }
        // The next state moves to the restart in that one case and otherwise stays at the first
        // regular state.
        EXPECT_EQ(worker.GetNextState(), c.restart ? STATE_TRIGGER_RESTART : STATE_CHECK_ENVIRONMENT);
        EXPECT_EQ(m_j.Called("ReportError 2 Failed to create Quillmarch directory "), c.restart);
        if (c.restart) {
            EXPECT_EQ(worker.GetRestartReason(), RESTART_ELEVATE);
        }
    }

    SCOPED_TRACE("disk full");
    // The same rights as in the restart case above, on a path that does not exist yet. A full disk
    // must still be thrown as its own error, since elevation would not free any space.
    m_j.baseFolder = m_root / "full/Quillmarch";
    m_j.administrator = false;
    m_j.canElevate = true;
    m_j.elevated = false;
    Bootstrap& worker = Make();
    // Put in place after the worker is made, so it covers the folder creation under test and lasts
    // until the end of the test.
    FullDisk full;
    try {
        (void)worker.CreateBaseDirectory();
        ADD_FAILURE() << "no exception";
    } catch (const BootstrapperException& exception) {
        EXPECT_EQ(exception.GetCode(), ERROR_DISK_FULL);
        EXPECT_TRUE(exception.GetParameters().empty());
    }
}

// The whole thread is run here, not just the one step. The failed folder becomes a restart and not
// an error, so the screen shows none and the restart asks for elevation.
TEST_F(StartupTest, BaseFolderFailureStartsTheMachineInTheRestartState) {
    Touch(m_root / "blocker");
    m_j.baseFolder = m_root / "blocker/Quillmarch";
    m_j.administrator = false;
    // Lets the state machine run; with the default it would end before its first state.
    m_j.quit = false;
    Worker().ThreadMain();
    EXPECT_EQ(m_controller.displayCode, "");
    std::vector<std::string> states;
    for (const std::string& line : Lines()) {
        if (line.rfind("Bootstrapper State: ", 0) == 0) states.push_back(line);
    }
    // The regular first state is skipped: the machine begins with the restart and then exits.
    EXPECT_EQ(states, (std::vector<std::string>{"Bootstrapper State: STATE_TRIGGER_RESTART",
                                                "Bootstrapper State: STATE_EXITING"}));
    EXPECT_TRUE(m_j.Called("Restart RESTART_ELEVATE"));
}

TEST_F(StartupTest, LogsFolder) {
    const std::string logs = m_j.setupProductFolder + "/Logs";
    {
        SCOPED_TRACE("a file where the folder goes is replaced");
        // Puts a plain file where the folder belongs. It has to give way to a real folder.
        Touch(logs);
        Bootstrap& worker = Make();
        EXPECT_TRUE(worker.InitializeLogging());
        EXPECT_TRUE(fs::is_directory(logs));
        EXPECT_TRUE(m_j.Called("StartFileLogging " + logs + " quillmarch-setup.log"));
        // Computed once: a later call keeps the folder even when the setup product folder moved.
        m_j.setupProductFolder = m_root / "Elsewhere";
        EXPECT_TRUE(worker.InitializeLogging());
        EXPECT_EQ(worker.GetLogsFolder(), logs);
        // The log file is started on both calls, each time in the first folder.
        EXPECT_EQ(m_j.CountOf("StartFileLogging " + logs + " quillmarch-setup.log"), 2u);
    }
    {
        SCOPED_TRACE("permissions need an elevated copy");
        m_j.journal.clear();
        // Moved back, so that the path marked below is the one the worker will use. The worker is
        // new as well, because the old one keeps its folder.
        m_j.setupProductFolder = m_root / "Games/Quillmarch/Setup/quillmarch";
        m_j.permissionsFine[logs] = false;
        m_j.administrator = false;
        Bootstrap& worker = Make();
        // Needing other permissions is no failure of logging: the file is still started, and the
        // restart is merely noted as the next state.
        EXPECT_TRUE(worker.InitializeLogging());
        EXPECT_EQ(worker.GetNextState(), STATE_TRIGGER_RESTART);
        EXPECT_EQ(worker.GetRestartReason(), RESTART_ELEVATE);
        EXPECT_TRUE(m_j.Called("StartFileLogging " + logs + " quillmarch-setup.log"));
        // Otherwise the next block would start with the same permission problem.
        m_j.permissionsFine.clear();
    }
    {
        SCOPED_TRACE("the log file cannot be started");
        m_s.loggingStarts = false;
        // The log is not available for this message, so it goes to the standard error stream,
        // which has to be captured before the call.
        testing::internal::CaptureStderr();
        EXPECT_FALSE(Make().InitializeLogging());
        EXPECT_NE(testing::internal::GetCapturedStderr().find("quillmarch-setup.log"), std::string::npos);
        m_s.loggingStarts = true;
    }
}

// The setup product folder lies below a plain file, so the logs folder cannot be created. The
// worker names the folder on the standard error stream, does not try to start a log file, posts no
// error and still gets as far as reporting the session.
TEST_F(StartupTest, LogsFolderThatCannotBeMadeIsSaidAndStartupGoesOn) {
    Touch(m_root / "blocker");
    m_j.setupProductFolder = m_root / "blocker/quillmarch";
    const std::string logs = m_j.setupProductFolder + "/Logs";
    testing::internal::CaptureStderr();
    Bootstrap& worker = Worker();
    worker.ThreadMain();
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find(logs), std::string::npos) << said;
    EXPECT_EQ(Journal({"StartFileLogging"}), std::vector<std::string>{});
    EXPECT_EQ(m_controller.displayCode, "");
    EXPECT_TRUE(m_j.Called("ReportSessionStart new enUS " + worker.GetSessionHash() + " - setup QMS1"));
}

TEST_F(StartupTest, ExceptionsReachTheController) {
    {
        SCOPED_TRACE("a standard exception becomes setup code 2000");
        // Makes reading the start-up data throw. The exception's text is appended to the general
        // message, and the code 2000 appears as 0x7D0.
        m_s.embeddedFailure = "broken certificate";
        Make().ThreadMain();
        EXPECT_EQ(m_controller.displayCode, "VLTQMTBTS000007D0");
        EXPECT_EQ(m_controller.message, "Whoops! Looks like something broke. broken certificate");
        EXPECT_FALSE(m_controller.native);
        EXPECT_TRUE(m_controller.done);
        EXPECT_FALSE(m_worker->IsRunning());
        m_s.embeddedFailure.clear();
    }
    struct Case {
        BootstrapperException exception;
        const char* displayCode;
        const char* message;
        bool native;
    };
    // The parameter fills the gap in the first text. The second takes its native flag from the
    // exception's type. The third has no text of its own and falls back to the general one, with
    // the number in decimal, while the display code shows 2999 as 0xBB7.
    const Case cases[] = {
        {BootstrapperException(ERROR_BASE_FOLDER_CREATE, {{"directory", "/srv/Quillmarch"}}),
         "VLTQMTBTS0000000F",
         "Something went wrong while trying to create a directory (\"/srv/Quillmarch\"). Please ensure you "
         "have "
         "permission to create the directory and try again.",
         false},
        {NativeException(ERROR_DISK_FULL), "VLTQMTBTS0000000C",
         "Your hard drive is full! Please clear some space and try again.", true},
        {AgentException(2999), "VLTQMTAGT00000BB7", "Whoops! Looks like something broke. Error Code: 2999",
         false},
    };
    // One worker serves all the cases, since posting is called directly and the thread function
    // never runs.
    Bootstrap& worker = Make();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.displayCode);
        worker.PostExceptionToController(c.exception);
        EXPECT_EQ(m_controller.displayCode, c.displayCode);
        EXPECT_EQ(m_controller.message, c.message);
        EXPECT_EQ(m_controller.native, c.native);
    }
    EXPECT_TRUE(Logged("Posting exception to controller: " + DescribeException(cases[0].exception)));
}

// The other tests call ThreadMain on the test's own thread. This one starts a real thread through
// the static entry function.
TEST_F(StartupTest, ThreadEntryRunsTheWorkerOnItsThread) {
    Bootstrap& worker = Worker();
    ASSERT_TRUE(worker.StartThread(&Bootstrap::ThreadEntry));
    // The checks below need this wait, or they could run before the worker is done. The controller
    // and the log belong to the fixture and outlast the worker.
    m_worker.reset();  // waits for the thread
    EXPECT_TRUE(m_controller.done);
    EXPECT_TRUE(Logged("Bootstrapper thread completed"));
}

}  // namespace
}  // namespace Bootstrapper
