// Discovery of Agent.exe, the port file, the launch options and the handshake's limits.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "agent/core/AgentManagerImpl.h"
#include "agent/message/AgentLaunchException.h"
#include "agent/server/AgentServer.h"
#include "agent/support/StandinAgent.h"
#include "platform/process/Proc.h"
#include "support/Gate.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using Impl = Agent::AsyncStatusCheck::Impl;
using Lines = std::vector<std::string>;

void Touch(const fs::path& path, const std::string& text = "x") {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

class AgentDiscovery : public ::testing::Test {
protected:
    AgentDiscovery() {
        m_program = m_dir.path() / "downloads/VeltraneSetup.exe";
        Touch(m_program);
        platform::proc::SetCommonAppDataFolderForTesting((m_dir.path() / "machine").string().c_str());
    }
    ~AgentDiscovery() override { platform::proc::SetCommonAppDataFolderForTesting(nullptr); }
    std::string Find() { return Impl(m_program.string(), "enUS", "", 1).FindAgentDirectory(); }

    testing_support::TempDir m_dir;
    fs::path m_program;
};

TEST_F(AgentDiscovery, ArgumentFileOrderAndFallbacks) {
    EXPECT_EQ("", Find());
    const fs::path machine = m_dir.path() / "machine/Quillmarch/Agent/Agent.exe";
    Touch(machine);
    EXPECT_EQ(machine.string(), Find());
    const fs::path beside = m_dir.path() / "downloads/Apps/Quillmarch/Agent/Agent.exe";
    Touch(beside);
    EXPECT_EQ(beside.string(), Find());

    const fs::path viaAgentDir = m_dir.path() / "a/Agent.exe";
    const fs::path viaQmchDir = m_dir.path() / "q/Agent/Agent.exe";
    Touch(viaAgentDir);
    Touch(viaQmchDir);
    const fs::path debug = m_dir.path() / "downloads/VeltraneSetup.DEBUG";
    Touch(debug, "qmchdir=" + (m_dir.path() / "q").string() +
                     "\r\nagentdir=" + (m_dir.path() / "a").string() + "\n");
    EXPECT_EQ(viaAgentDir.string(), Find());
    // An agentdir= folder without Agent.exe sends the search to the standard folders, not to qmchdir=.
    fs::remove(viaAgentDir);
    EXPECT_EQ(beside.string(), Find());
    Touch(debug, "qmchdir=" + (m_dir.path() / "q").string() + "\n");
    EXPECT_EQ(viaQmchDir.string(), Find());
    // A file others may write is not followed.
    fs::permissions(debug, fs::perms::group_write, fs::perm_options::add);
    EXPECT_EQ(beside.string(), Find());
}

TEST_F(AgentDiscovery, TheInstallationSegmentIsFoundInAnyCase) {
    const fs::path inside = m_dir.path() / "home/apps/QUILLMARCH/Setup/VeltraneSetup";
    Touch(inside);
    const fs::path agent = m_dir.path() / "home/apps/QUILLMARCH/Agent/Agent.exe";
    Touch(agent);
    EXPECT_EQ(agent.string(), Impl(inside.string(), "enUS", "", 1).FindAgentDirectory());
    // Extension-less programs get ".DEBUG" appended, never cut at a dot of a folder.
    const fs::path dotted = m_dir.path() / "x.y/setup";
    Touch(dotted);
    Touch(m_dir.path() / "x.y/setup.DEBUG", "agentdir=" + agent.parent_path().string());
    EXPECT_EQ(agent.string(), Impl(dotted.string(), "enUS", "", 1).FindAgentDirectory());
}

TEST_F(AgentDiscovery, PortFile) {
    Impl impl(m_program.string(), "enUS", "", 1);
    EXPECT_EQ(1119, impl.ReadAgentPort());  // no agent at all
    const fs::path agent = m_dir.path() / "downloads/Apps/Quillmarch/Agent/Agent.exe";
    Touch(agent);
    EXPECT_EQ(1119, impl.ReadAgentPort());  // no port file
    const std::pair<const char*, uint16_t> cases[] = {
        {"1234\n", 1234}, {"", 1119}, {"port", 0}, {"99999", 0}};
    for (const auto& [text, port] : cases) {
        Touch(agent.parent_path() / "Agent.dat", text);
        EXPECT_EQ(port, impl.ReadAgentPort()) << text;
    }
}

TEST(AgentLaunch, ModesAndOptions) {
    const std::pair<const char*, int> modes[] = {
        {"beta", 3}, {"PTR", 4}, {"Default", 1}, {"retail", 2}, {"", 2}};
    for (const auto& [text, mode] : modes) EXPECT_EQ(mode, Impl::ModeFromString(text)) << text;
    EXPECT_EQ((Lines{"--locale=xxXX", "--session=S", "--switcherbeta"}),
              Impl("", "xxXX", "S", 3).LaunchArguments());
    EXPECT_EQ((Lines{"--locale=enUS"}), Impl("", "enUS", "", 1).LaunchArguments());
    EXPECT_EQ((Lines{"--locale=enUS", "--switcherretail"}), Impl("", "enUS", "", 2).LaunchArguments());
    EXPECT_EQ((Lines{"--locale=enUS", "--switcherptr"}), Impl("", "enUS", "", 4).LaunchArguments());
}

// Handshake replies from the stand-in agent, with a schedule short enough for a test.
class AgentHandshake : public ::testing::Test {
protected:
    Agent::Scoped<Agent::AgentServer> Server() {
        auto server = Agent::MakeScoped<Agent::AgentServer>("default", m_agent.setupProgram, "enUS", 0, "S1");
        auto& settings = server->GetStatusCheck().settings;
        settings.runningAttemptMs = 2000;
        settings.firstRetryMs = 500;
        settings.retryWindowMs = 1500;
        settings.lastAttemptMs = 1000;
        return server;
    }
    // True when a handshake with the script's reply connects.
    bool Connects(const std::string& reply) {
        m_agent.Script(
            R"({"lifetime_ms":10000,"rules":[{"method":"GET","path":"/agent","times":-1,"reply":)" + reply +
            R"(},{"method":"DELETE","path":"/agent","status":200,"action":"crash"}]})");
        auto server = Server();
        bool connected = true;
        try {
            server->EnsureConnected();
            m_authorization = server->GetAuthorization();
            m_session = server->GetSession();
        } catch (const Agent::AgentLaunchException& e) {
            connected = false;
            EXPECT_EQ(m_agent.agentPath, e.GetAgentPath());
        }
        server->Shutdown();
        return connected;
    }

    agent_test::StandinAgent m_agent;
    std::string m_authorization, m_session;
};

TEST_F(AgentHandshake, ReplyLimits) {
    const std::string v31(31, 'v'), v32(32, 'v'), a32(32, 'a'), a33(33, 'a'), s31(31, 's'), s32(32, 's');
    EXPECT_TRUE(Connects(R"({"version":")" + v31 + R"(","pid":12,"authorization":")" + a32 +
                         R"(","session":")" + s31 + R"("})"));
    EXPECT_EQ(a32, m_authorization);
    EXPECT_EQ(s31, m_session);
    EXPECT_FALSE(Connects(R"({"version":")" + v32 + R"(","pid":12})"));
    EXPECT_FALSE(Connects(R"({"version":"1.0","pid":null})"));
    EXPECT_FALSE(Connects(R"({"version":"1.0","pid":12,"authorization":")" + a33 + R"("})"));
    EXPECT_FALSE(Connects(R"({"version":"1.0","pid":12,"session":")" + s32 + R"("})"));
    // Each handshake starts clean: nothing of the first one's values survives.
    EXPECT_TRUE(Connects(R"({"version":"1.0","pid":12})"));
    EXPECT_EQ(std::string(32, '0'), m_authorization);
    EXPECT_EQ("S1", m_session);
}

TEST_F(AgentHandshake, ARelaunchPassesTheLastHandshakesSession) {
    m_agent.Script(R"({"session":"S2","rules":[]})");
    auto server = Server();
    server->EnsureConnected();
    EXPECT_EQ((Lines{"--locale=enUS", "--session=S1"}), m_agent.Arguments());
    EXPECT_EQ("S2", server->GetSession());
    // The agent goes away; the next handshake starts it again, with the session it handed out.
    m_agent.EndAgents();
    server->ClearConnected();
    server->EnsureConnected();
    EXPECT_EQ((Lines{"--locale=enUS", "--session=S2"}), m_agent.Arguments());
    server->Shutdown();
}

// The handshake as the driver calls it again and again: an agent that keeps going away is started only so
// many times, and a fresh client start allows it again.
TEST_F(AgentHandshake, AnAgentThatKeepsGoingAwayIsStartedOnlySoOften) {
    m_agent.Script(R"({"rules":[]})");
    auto server = Server();
    server->GetStatusCheck().settings.maxLaunches = 2;
    server->EnsureConnected();
    m_agent.EndAgents();
    server->ClearConnected();
    server->EnsureConnected();
    EXPECT_EQ(2u, m_agent.StartedAgents().size());
    m_agent.EndAgents();
    server->ClearConnected();
    try {
        server->EnsureConnected();
        ADD_FAILURE() << "a third start";
    } catch (const Agent::AgentLaunchException& e) {
        EXPECT_EQ(m_agent.agentPath, e.GetAgentPath());
    }
    EXPECT_EQ(2u, m_agent.StartedAgents().size());
    server->AllowLaunches();
    server->EnsureConnected();
    EXPECT_EQ(3u, m_agent.StartedAgents().size());
    server->Shutdown();
}

// A reply to the handshake that is not one ends it at once (no retry schedule, no second agent), and the
// agent we started for it is ended; one that runs already is left to whoever started it.
TEST_F(AgentHandshake, AReplyThatIsNotAHandshakeFailsAtOnce) {
    m_agent.Script(R"({"lifetime_ms":30000,"rules":[
        {"method":"GET","path":"/agent","times":-1,"text":"\u0001garbage{"}]})");
    auto server = Server();
    auto& settings = server->GetStatusCheck().settings;
    settings.retryWindowMs = 60000;
    settings.lastAttemptMs = 60000;
    auto handshakes = [&] {
        size_t count = 0;
        for (const std::string& line : m_agent.RequestLines()) count += line == "http GET /agent";
        return count;
    };
    EXPECT_THROW(server->EnsureConnected(), Agent::AgentLaunchException);
    EXPECT_EQ(1u, handshakes());
    ASSERT_EQ(1u, m_agent.StartedAgents().size());
    EXPECT_TRUE(agent_test::StandinAgent::HasEnded(m_agent.StartedAgents()[0]));

    // Started by somebody else and answering nonsense: no second agent beside it, and it keeps running.
    fs::remove(m_agent.agentFolder / "Agent.dat");  // the ended one had no time to take it away
    platform::proc::SpawnRequest request;
    request.path = m_agent.agentPath;
    int32_t other = 0;
    ASSERT_EQ(0u, platform::proc::Spawn(request, &other));
    ASSERT_TRUE(testing_support::WaitUntil([&] { return fs::exists(m_agent.agentFolder / "Agent.dat"); },
                                           "the agent's port file"));
    EXPECT_THROW(server->EnsureConnected(), Agent::AgentLaunchException);
    EXPECT_EQ(2u, handshakes());
    EXPECT_EQ(2u, m_agent.StartedAgents().size());
    EXPECT_FALSE(agent_test::StandinAgent::HasEnded(other));
}

// Requests through a connected server, within its limits.
class AgentRequests : public AgentHandshake {
protected:
    // 1 when a reply came; the body then in m_body.
    int Send(Agent::AgentServer& server, const std::string& path) {
        Agent::AgentRequest request;
        request.method = "GET";
        request.path = path;
        server.PrepareRequest(request);
        Agent::AgentResponse response;
        const int result = server.SendRequest(request, response);
        m_status = response.status;
        m_body.assign(reinterpret_cast<const char*>(response.body.Data()), response.body.Size());
        return result;
    }
    int32_t m_status = 0;
    std::string m_body;
};

TEST_F(AgentRequests, RepliesAreBoundedInSizeAndTime) {
    m_agent.Script(R"({"rules":[
        {"path":"/exact","times":-1,"text":"0123456789","repeat":100},
        {"path":"/over","times":-1,"text":"0123456789","repeat":100},
        {"path":"/big","times":-1,"text":"0123456789abcdef","repeat":131072},
        {"path":"/drip","times":-1,"text":"0123456789","repeat":20,"drip_ms":50}]})");
    auto server = Server();
    server->EnsureConnected();
    // Large replies arrive whole; a reply above the bound fails its request.
    EXPECT_EQ(1, Send(*server, "/big"));
    EXPECT_EQ(size_t{2} << 20, m_body.size());
    server->GetCurlLimits().maxReplyBytes = 1000;
    EXPECT_EQ(1, Send(*server, "/exact"));
    EXPECT_EQ(1000u, m_body.size());
    server->GetCurlLimits().maxReplyBytes = 999;
    EXPECT_EQ(2, Send(*server, "/over"));
    EXPECT_EQ(0, m_status);
    // A reply that trickles faster than the stall limit still ends at the total time.
    server->GetCurlLimits().totalTimeoutMs = 300;
    EXPECT_EQ(2, Send(*server, "/drip"));
    server->Shutdown();
}

TEST_F(AgentRequests, APipeThatNeverAnswersFailsWithinTheLimits) {
    m_agent.Script(R"({"rules":[{"path":"/slow","transport":"pipe","times":-1,"action":"stall"}]})");
    auto server = Server();
    server->EnsureConnected();
    server->ToggleTransport();  // the pipe
    ASSERT_EQ(1, server->GetTransportMode());
    server->GetCurlLimits().stallSeconds = 1;
    EXPECT_EQ(2, Send(*server, "/slow"));
    server->Shutdown();
}

// When the agent is gone and another program holds its port, the session's requests do not reach it.
TEST_F(AgentRequests, AStrangerOnTheAgentsPortGetsNothing) {
    m_agent.Script(R"({"authorization":"a1b2c3d4e5f60718293a4b5c6d7e8f90","rules":[]})");
    auto server = Server();
    server->EnsureConnected();
    const uint16_t port = server->GetPort();
    m_agent.EndAgents();
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address));
    ASSERT_EQ(0, listen(listener, 4));
    std::string received;
    std::thread stranger([&] {
        pollfd wait{listener, POLLIN, 0};
        if (poll(&wait, 1, 10000) != 1) return;
        const int client = accept(listener, nullptr, nullptr);
        if (client < 0) return;
        char buffer[4096];
        for (;;) {
            pollfd data{client, POLLIN, 0};
            if (poll(&data, 1, 3000) != 1) break;
            const ssize_t n = recv(client, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            received.append(buffer, static_cast<size_t>(n));
        }
        close(client);
    });
    EXPECT_EQ(2, Send(*server, "/game"));
    stranger.join();
    close(listener);
    EXPECT_EQ("", received);
}

}  // namespace
