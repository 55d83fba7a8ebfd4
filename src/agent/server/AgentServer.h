// The connection to the local update agent: discovery of Agent.exe, its port, its launch, the handshake
// and the per-session values (authorization, session, process id, user id).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "agent/message/AgentSession.h"
#include "agent/transport/Transport.h"
#include "foundation/lock/Lock.h"

namespace Agent {

// Discovery, launch and handshake.
class AsyncStatusCheck {
public:
    class Impl;
};

class AsyncStatusCheck::Impl {
public:
    // Settings of the handshake that tests and the application may change.
    struct Settings {
        // Sent as Authorization when the agent hands out none; a setting, not a built-in secret.
        std::string placeholderAuthorization = std::string(32, '0');
        uint32_t runningAttemptMs = 30000;
        uint32_t firstRetryMs = 1000;
        uint32_t retryWindowMs = 30000;
        uint32_t lastAttemptMs = 30000;
        // Only an HTTP peer that is an "Agent.exe" of ours or root's is believed.
        bool checkPeer = true;
        // Starts of the agent allowed within the window: an agent that keeps going away is given up on,
        // and the handshake then fails without starting it again.
        int maxLaunches = 3;
        uint32_t launchWindowMs = 300000;
        // How long an agent we started and gave up on may take to end before it is killed.
        uint32_t endGraceMs = 2000;
    };

    // What one handshake attempt found.
    enum class AttemptResult {
        Connected,
        NoAnswer,    // nothing usable came back yet: no connection, a time-out, another status, a stranger
        NotAnAgent,  // a 200 reply that is not a handshake: waiting will not make it one
    };

    Impl(std::string basePath, std::string locale, std::string session, int launchMode);

    static int ModeFromString(const std::string& mode);

    // The full path of Agent.exe, or empty.
    std::string FindAgentDirectory();
    uint16_t ReadAgentPort();
    // The option words the agent is started with, each its own argument.
    std::vector<std::string> LaunchArguments() const;
    bool LaunchAgent();
    // The handshake with its retries; true when connected. A reply that is not a handshake ends it at once;
    // an agent it started and gave up on is ended.
    bool Connect();
    // Forgets the earlier starts: the next handshakes may start the agent again (a fresh client start).
    void AllowLaunches();
    // The process id of the agent we started last, -1 when none.
    int32_t LaunchedProcessId() const { return m_launchedPid; }
    void Cancel() { m_cancel = true; }
    bool IsCancelled() const { return m_cancel.load(); }
    // True when the process listening on the loopback port is an "Agent.exe" of ours or root's (or the
    // check is off).
    bool PeerIsOurAgent(uint16_t port);
    const std::atomic<bool>& CancelFlag() const { return m_cancel; }

    Settings settings;

    bool m_connected = false;
    int32_t m_processId = -1;
    std::string m_userId;
    int m_port = 1120;
    std::string m_version;
    std::string m_authorization;
    std::string m_session;

private:
    AttemptResult Attempt(uint32_t timeoutMs);
    bool Request(const std::string& url, uint32_t timeoutMs, int32_t& status, std::string& body);
    AttemptResult ReadReply(int32_t status, const std::string& body, uint16_t port);
    bool MayLaunch();
    void EndLaunchedAgent();
    bool SleepUnlessCancelled(uint32_t ms);

    std::string m_basePath;
    std::string m_locale;
    std::string m_initialSession;
    int m_launchMode;
    int m_lastPort = 0;
    std::string m_lastUrl;
    std::atomic<bool> m_cancel{false};
    std::deque<uint64_t> m_launchTimes;  // ms of the starts within the window
    int32_t m_launchedPid = -1;
};

class AgentServer : public AgentSession {
public:
    AgentServer(const std::string& modeText, const std::string& basePath, const std::string& locale,
                int transportMode, const std::string& session);
    ~AgentServer() override;

    // AgentConnection
    void EnsureConnected() override;
    void ClearConnected() override;
    void PrepareRequest(AgentRequest& request) override;
    int SendRequest(AgentRequest& request, AgentResponse& response) override;
    void ToggleTransport() override;

    // AgentSession
    void Cancel() override;
    void Shutdown() override;
    void AllowLaunches() override;
    std::string GetAgentVersion() override;
    std::string GetSession() override;
    std::string GetUserId() override;
    std::string GetAgentPath() override;
    int32_t GetAgentProcessId() override;

    int GetTransportMode();
    uint16_t GetPort();
    std::string GetAuthorization();
    AsyncStatusCheck::Impl& GetStatusCheck() { return *m_impl; }
    CurlLimits& GetCurlLimits() { return m_curlLimits; }

private:
    std::unique_ptr<AsyncStatusCheck::Impl> m_impl;
    std::string m_authorization;
    std::string m_agentPath;
    std::string m_session;
    uint16_t m_port = 0;
    int32_t m_processId = -1;
    std::string m_userId;
    bool m_connected = false;
    int m_transportMode;
    CurlLimits m_curlLimits;
    Veltrane::Lock::CriticalSection m_lock;
};

}  // namespace Agent
