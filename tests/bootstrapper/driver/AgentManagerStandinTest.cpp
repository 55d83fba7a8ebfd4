// The agent driver over the real agent client and the stand-in agent, which starts the stand-in desktop
// app with the launch options it was handed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agent/message/ReplyParser.h"
#include "agent/support/StandinAgent.h"
#include "bootstrapper/driver/AgentManager.h"
#include "bootstrapper/driver/DriverFakes.h"
#include "bootstrapper/errors/BootstrapperException.h"
#include "support/Gate.h"

namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// Joins a real driver, a scripted agent and a real child process. A test scripts the agent, starts
// it through the driver, asks for a launch, and then reads what the launched program recorded
// about its own arguments.
class AgentManagerStandin : public ::testing::Test {
protected:
    AgentManagerStandin() {
        // The build tells the test where its programs are through the environment; without that,
        // the current folder is used.
        const char* binaries = std::getenv("VELTRANE_TEST_BINARY_DIR");
        const fs::path built = fs::path(binaries ? binaries : ".") / "tests/peers/desktop_app/Quillmarch";
        // The folder name contains a space, so a launch works only if the program's path is kept
        // in one piece.
        m_appFolder = fs::path(m_agent.Root()) / "Games/Quill march";
        fs::create_directories(m_appFolder);
        m_app = (m_appFolder / "Quillmarch").string();
        // The app is copied into this test's own folder because its launch record is read from
        // beside it, which keeps one test's launches apart from another's.
        fs::copy_file(built, m_app);
        m_environment = std::make_shared<driver_test::FakeEnvironment>();
        m_environment->processPath = m_agent.setupProgram;
        m_environment->processFolder = fs::path(m_agent.setupProgram).parent_path().string();
        // These options come first on the launched command line, and the metadata below ends it.
        m_environment->passThrough = {"--verbose"};
        m_environment->metadata = "eyJzZXNzaW9uIjoiVkxUUSAxIn0=";
        Bootstrapper::AgentManager::Collaborators parts;
        parts.environment = m_environment;
        parts.quitRequested = [] { return false; };
        m_manager = std::make_unique<Bootstrapper::AgentManager>(std::move(parts));
    }

    // The launches the desktop app recorded, each as its argument list.
    std::vector<Lines> Launches() {
        std::vector<Lines> out;
        std::ifstream in(m_appFolder / "Quillmarch.launched");
        std::string line;
        while (std::getline(in, line)) {
            json::Object record;
            // A line that does not parse is skipped, since a poll may catch the app halfway
            // through writing it.
            if (!Agent::ReadJsonText(line, record)) continue;
            Lines arguments;
            for (const auto& a : record["arguments"].CastTo<json::Array>()) {
                arguments.push_back(a.CastTo<json::String>().Value());
            }
            out.push_back(arguments);
        }
        return out;
    }

    // The agent is declared first and the driver last, so the driver is destroyed while the agent
    // it talks to still exists.
    agent_test::StandinAgent m_agent;
    fs::path m_appFolder;
    std::string m_app;
    std::shared_ptr<driver_test::FakeEnvironment> m_environment;
    std::unique_ptr<Bootstrapper::AgentManager> m_manager;
};

TEST_F(AgentManagerStandin, TheAgentStartsTheDesktopAppWithEachOptionAsOneWord) {
    // The app's path is pasted into the JSON text as it stands, so it must contain no quote or
    // backslash.
    m_agent.Script(R"({"session":"VLTQ-S","user_id":"S-1-22-1-4242","rules":[
        {"method":"GET","path":"/game","times":-1,"reply":{"quillmarch":{"link":"/game/quillmarch"}}},
        {"method":"GET","path":"/game/quillmarch","times":-1,"reply":{"installed":true,"playable":true}},
        {"method":"POST","path":"/gamesession","action":"launch","program":")" +
                   m_app + R"(","reply":{"response_uri":"/gamesession/1"}},
        {"method":"GET","path":"/gamesession/1","times":-1,"reply":{"a":{"pid":4242}}}
      ]})");
    // The session and user id come from the agent's replies, so they are checked only after it has
    // started.
    m_manager->StartAgent(0, "hash");
    EXPECT_EQ("S-1-22-1-4242", m_manager->GetAgentUserId());
    EXPECT_EQ("VLTQ-S", m_manager->GetSession());

    // The media answers change after the driver was built. They still reach it because the test
    // and the driver share one environment object.
    m_environment->media.found = true;
    m_environment->media.discIdPresent = true;
    m_environment->media.mediaFolder = "/media/Quill march \"2\"";
    m_manager->LaunchClientToInstall();
    // The app runs as a separate process and may record its start after the launch call has
    // returned, hence the wait.
    ASSERT_TRUE(testing_support::WaitUntil([&] { return !Launches().empty(); }, "the desktop app's launch"));
    // The spaces in the media folder do not split the option into several words, and each quote in
    // it arrives with a backslash in front. The comparison also fixes the order of the options and
    // that there was exactly one launch.
    EXPECT_EQ(
        (std::vector<Lines>{{"--verbose", "--install", "--game=quillmarch", "--installlocale=deDE",
                             "--installregion=EU", "--diskinstall", "--tomepath=/media/Quill march \\\"2\\\"",
                             "Client.ExternalMetadata=eyJzZXNzaW9uIjoiVkxUUSAxIn0="}}),
        Launches());
}

// The game is found and installed, so the refusal of the launch request itself is what fails.
TEST_F(AgentManagerStandin, AnAgentThatRefusesTheLaunchFailsIt) {
    m_agent.Script(R"({"rules":[
        {"method":"GET","path":"/game","times":-1,"reply":{"quillmarch":{"link":"/game/quillmarch"}}},
        {"method":"GET","path":"/game/quillmarch","times":-1,"reply":{"installed":true}},
        {"method":"POST","path":"/gamesession","times":-1,"reply":{"error":2410}}
      ]})");
    m_manager->StartAgent(0, "hash");
    try {
        m_manager->LaunchClient();
        // Reached only if nothing was thrown. Without it, a launch that succeeded by mistake would
        // skip the code check unnoticed.
        ADD_FAILURE() << "the launch did not fail";
    } catch (const Bootstrapper::BootstrapperException& e) {
        EXPECT_EQ(94, e.GetCode());
    }
    // The exception must also mean that no app was started, so the record has to be empty.
    EXPECT_TRUE(Launches().empty());
}

}  // namespace
