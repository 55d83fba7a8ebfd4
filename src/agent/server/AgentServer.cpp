// Discovery of the agent, its port, its launch and the handshake; the session values every request carries.
#include "agent/server/AgentServer.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "agent/message/AgentLaunchException.h"
#include "agent/message/ReplyParser.h"
#include "foundation/file/File.h"
#include "foundation/json/MemberReaders.h"
#include "foundation/log/Log.h"
#include "foundation/process/Process.h"
#include "foundation/process/ProcessQuery.h"
#include "foundation/text/String.h"
#include "foundation/time/Time.h"
#include "foundation/url/URL.h"
#include "platform/net/AgentPeer.h"
#include "platform/process/Proc.h"
#include "platform/thread/Clock.h"

namespace Agent {
namespace {

// Finds the agent's executable and port, starts the agent when needed, shakes hands with it over
// loopback HTTP and supplies the resulting session values to each request. AsyncStatusCheck::Impl
// does the search, the launch and the handshake, while AgentServer copies the result into its own
// members under m_lock and builds and sends requests from them. EnsureConnected joins the two: it
// runs Connect unless a session exists and throws AgentLaunchException when that fails. Cancelling
// works through an atomic flag outside the lock, because the lock is held for the whole handshake.
constexpr size_t VERSION_MAX = 31;
// These limits are in bytes. ReadReply rejects a whole reply when one of its values is longer, it
// does not shorten the value.
constexpr size_t AUTHORIZATION_MAX = 32;
constexpr size_t SESSION_MAX = 31;

qmch::log::LogSource& Log() {
    return qmch::log::GetMainSource();
}

// The whole content of an existing file through the file layer; false when it cannot be opened or read.
bool ReadWholeFile(const std::string& path, std::string& text) {
    Veltrane::File::StreamRecord* stream = nullptr;
    if (!Veltrane::File::Open(
            path.c_str(),
            Veltrane::File::OPEN_READ | Veltrane::File::OPEN_SHARE_READ | Veltrane::File::OPEN_EXISTING,
            &stream)) {
        return false;
    }
    char* buffer = nullptr;
    uint64_t size = 0;
    const bool ok = Veltrane::File::ReadAll(stream, &buffer, &size);
    (void)Veltrane::File::Close(stream);
    // The text is left as it was on failure, while the buffer is handed back on both outcomes.
    if (ok) text.assign(buffer, static_cast<size_t>(size));
    Veltrane::File::FreeBuffer(buffer);
    return ok;
}

bool IsRegularFile(const std::string& path) {
    return Veltrane::File::GetFileType(path.c_str()) == Veltrane::File::FILE_TYPE_FILE;
}

std::string JoinPath(const std::string& folder, const std::string& name) {
    if (folder.empty()) return name;
    std::string joined = folder;
    // Puts one slash between the parts: "a/" and "/b" give "a/b". An empty folder returns the name
    // unchanged, without a leading slash that would make it absolute.
    if (joined.back() != '/') joined += '/';
    size_t start = 0;
    while (start < name.size() && name[start] == '/') ++start;
    return joined + name.substr(start);
}

// The path with the extension of its last component replaced, or the extension appended when it has none.
std::string WithExtension(const std::string& path, const std::string& extension) {
    const size_t slash = path.find_last_of('/');
    const size_t dot = path.find_last_of('.');
    // A dot counts only inside the last component and not as its first character: "/a.b/tool" and
    // "/a/.tool" both get the extension appended. Without a slash, npos + 1 wraps to 0, so ".tool"
    // is treated the same way.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot == slash + 1) {
        return path + extension;
    }
    return path.substr(0, dot) + extension;
}

// The value after the key up to the first line end, or nothing.
bool FindOption(const std::string& text, const std::string& key, std::string& value) {
    const size_t at = text.find(key);
    if (at == std::string::npos) return false;
    const size_t start = at + key.size();
    // "agentdir=/x" followed by a line end of either style gives "/x", and a last line without one
    // runs to the end of the text.
    const size_t end = text.find_first_of("\r\n", start);
    value = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    return true;
}

// The handshake request: blocking GET with the PID header and a direct connection.
class HttpCallback : public Veltrane::URL::DownloadCallback {
public:
    // The flag is held by reference and must outlive the callback. Request keeps the callback on
    // its stack and passes the flag of its own Impl.
    HttpCallback(uint32_t timeoutMs, const std::atomic<bool>& cancel)
        : m_timeout(timeoutMs), m_cancel(cancel) {
        m_headers["PID"] = std::to_string(platform::proc::CurrentProcessId());
    }
    void OnStatusCode(int32_t status) override { m_status = status; }
    int32_t GetTimeout() override { return static_cast<int32_t>(m_timeout); }
    const Veltrane::URL::HeaderMap* GetHeaders() override { return &m_headers; }
    bool IsCancelled() override { return m_cancel.load(); }
    bool IsBlocking() override { return true; }
    void Wait() override {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The m_done condition covers a completion that arrives before the wait begins, as well as
        // spurious wake-ups.
        m_completed.wait(lock, [this] { return m_done; });
    }
    std::string GetMethod() override { return "GET"; }
    bool UseDirectConnection() override { return true; }
    bool OnData(const char* data, size_t length) override {
        // The limit is 1,048,576 bytes for all the pieces together, tested before the new piece is
        // stored.
        if (m_text.size() + length > 1u << 20) return false;  // no handshake reply is this long
        m_text.append(data, length);
        return true;
    }
    void OnComplete(Veltrane::URL::DownloadResult result) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_result = result;
        m_done = true;
        // Notified with the mutex still held, so the waiter cannot leave Wait, and let the
        // callback go out of scope, before this call is done.
        m_completed.notify_all();
    }

    int32_t m_status = 0;
    std::string m_text;
    // Starts as Failed, so a request that never completes cannot read as a success.
    Veltrane::URL::DownloadResult m_result = Veltrane::URL::Failed;

private:
    uint32_t m_timeout;
    const std::atomic<bool>& m_cancel;
    Veltrane::URL::HeaderMap m_headers;
    std::mutex m_mutex;
    std::condition_variable m_completed;
    bool m_done = false;
};

}  // namespace

// ---- AsyncStatusCheck::Impl

AsyncStatusCheck::Impl::Impl(std::string basePath, std::string locale, std::string session, int launchMode)
    : m_session(session.substr(0, SESSION_MAX)),
      m_basePath(std::move(basePath)),
      m_locale(std::move(locale)),
      m_initialSession(m_session),
      m_launchMode(launchMode) {}

// Case does not matter. Unknown or empty text gives 2, which LaunchArguments turns into the retail
// switch, whereas "default" gives 1 and adds no switch.
int AsyncStatusCheck::Impl::ModeFromString(const std::string& mode) {
    if (Veltrane::String::EqualNoCase(mode.c_str(), "beta")) return 3;
    if (Veltrane::String::EqualNoCase(mode.c_str(), "ptr")) return 4;
    if (Veltrane::String::EqualNoCase(mode.c_str(), "default")) return 1;
    return 2;
}

// Returns the path of the Agent.exe file itself, not of its folder, or an empty string when none
// of the three places has one. The first match wins, and the search is repeated on each call, so
// an agent installed later is found.
std::string AsyncStatusCheck::Impl::FindAgentDirectory() {
    // 1. The program's argument file, honoured only when nobody else can have written it.
    const std::string overridePath = WithExtension(m_basePath, ".DEBUG");
    std::string text;
    if (IsRegularFile(overridePath) && ReadWholeFile(overridePath, text)) {
        if (!platform::peer::IsPrivatelyOwned(overridePath)) {
            QMCH_LOG(Log(), qmch::log::LEVEL_WARNING)
                << "Ignoring agent folders in " << overridePath << ": others may write to it";
        } else {
            std::string folder;
            // "agentdir=" names the agent's folder itself. If it is missing or has 260 characters
            // or more, "qmchdir=" is used with "Agent" added below it.
            if (!FindOption(text, "agentdir=", folder) || folder.size() >= 260) {
                folder.clear();
                if (FindOption(text, "qmchdir=", folder) && folder.size() < 260) {
                    folder = JoinPath(folder, "Agent");
                } else {
                    folder.clear();
                }
            }
            if (!folder.empty()) {
                const std::string candidate = JoinPath(folder, "Agent.exe");
                // A configured folder without Agent.exe is not an error, the search goes on with
                // the next place.
                if (IsRegularFile(candidate)) return candidate;
            }
        }
    }
    // 2. Beside the setup program.
    std::string base = m_basePath;
    // The code below splits paths at '/', so backslashes are converted first.
    for (char& c : base) {
        if (c == '\\') c = '/';
    }
    // The base path may name the setup program or a folder. A file is reduced to the folder that
    // holds it.
    if (IsRegularFile(base)) {
        const size_t slash = base.find_last_of('/');
        base = slash == std::string::npos ? std::string() : base.substr(0, slash);
    }
    base = base.substr(0, 259);
    std::string folder;
    const char* segment = "/Apps/Quillmarch/";
    if (const char* found = Veltrane::String::FindNoCaseN(base.size(), base.c_str(), segment)) {
        // The segment keeps its own spelling: on a case-sensitive disk the canonical one is another folder.
        const size_t at = static_cast<size_t>(found - base.c_str());
        // A base of "/d/apps/quillmarch/Game" gives "/d/apps/quillmarch/Agent": the match is at 2,
        // and the 17 characters of the segment are kept as the base spells them.
        folder = base.substr(0, at + std::char_traits<char>::length(segment)) + "Agent";
    } else {
        // Outside such a folder the agent is expected below the base: "/d/Setup" gives
        // "/d/Setup/Apps/Quillmarch/Agent".
        folder = JoinPath(base, "Apps/Quillmarch/Agent");
    }
    std::string candidate = JoinPath(folder, "Agent.exe");
    if (IsRegularFile(candidate)) return candidate;
    // 3. The machine-wide installation.
    candidate = JoinPath(JoinPath(platform::proc::CommonAppDataFolder(), "Quillmarch/Agent"), "Agent.exe");
    if (IsRegularFile(candidate)) return candidate;
    return std::string();
}

// The port is the number in Agent.dat beside Agent.exe. Port 1119 is used when there is no agent,
// no readable file or an empty one. A file with text that is no port, such as "abc" or "70000",
// gives 0 instead.
uint16_t AsyncStatusCheck::Impl::ReadAgentPort() {
    const std::string agent = FindAgentDirectory();
    if (agent.empty()) return 1119;
    std::string text;
    if (!ReadWholeFile(WithExtension(agent, ".dat"), text)) text.clear();
    if (text.empty()) return 1119;
    const long port = std::atol(text.c_str());
    return port > 0 && port <= 65535 ? static_cast<uint16_t>(port) : 0;
}

std::vector<std::string> AsyncStatusCheck::Impl::LaunchArguments() const {
    std::vector<std::string> arguments{"--locale=" + m_locale};
    // The session of the last handshake (the one given at construction before any).
    if (!m_session.empty()) arguments.push_back("--session=" + m_session);
    switch (m_launchMode) {
        case 0:
        case 2:
            arguments.push_back("--switcherretail");
            break;
        case 3:
            arguments.push_back("--switcherbeta");
            break;
        case 4:
            arguments.push_back("--switcherptr");
            break;
        default:
            break;
    }
    return arguments;
}

// Counts the launches inside a sliding window. The times are added in order, so dropping expired
// ones from the front is enough. With a limit of 3 and a window of 60,000 ms, a fourth launch has
// to wait until the first is more than 60 s old.
bool AsyncStatusCheck::Impl::MayLaunch() {
    const uint64_t now = Veltrane::Time::GetMilliseconds();
    while (!m_launchTimes.empty() && now - m_launchTimes.front() > settings.launchWindowMs) {
        m_launchTimes.pop_front();
    }
    return static_cast<int>(m_launchTimes.size()) < settings.maxLaunches;
}

void AsyncStatusCheck::Impl::AllowLaunches() {
    m_launchTimes.clear();
}

// True means that a new agent was started and the short pause after it was not cancelled, it does
// not mean that the agent answers yet. Connect finds that out with its attempts.
bool AsyncStatusCheck::Impl::LaunchAgent() {
    const std::string agent = FindAgentDirectory();
    if (agent.empty()) return false;
    if (!MayLaunch()) {
        QMCH_LOG(Log(), qmch::log::LEVEL_ERROR)
            << "The update agent was started " << m_launchTimes.size() << " times within "
            << settings.launchWindowMs / 1000 << " s and keeps going away; it is not started again";
        return false;
    }
    // One we started before and that still runs did not answer: it makes way for the new one.
    EndLaunchedAgent();
    Veltrane::Process::LaunchOptions options;
    options.arguments = LaunchArguments();
    int32_t pid = -1;
    if (!Veltrane::Process::Launch(agent.c_str(), options, &pid)) {
        QMCH_LOG(Log(), qmch::log::LEVEL_ERROR) << "Could not start the update agent " << agent;
        return false;
    }
    // Only a launch that succeeded counts towards the limit.
    m_launchTimes.push_back(Veltrane::Time::GetMilliseconds());
    // Remembered so that EndLaunchedAgent can end this process, and no agent that somebody else
    // started.
    m_launchedPid = pid;
    return SleepUnlessCancelled(100);
}

void AsyncStatusCheck::Impl::EndLaunchedAgent() {
    if (m_launchedPid <= 0) return;
    const int32_t pid = m_launchedPid;
    // Forgotten before the attempt to end it, so a process id is used once at most and cannot hit
    // a later process that got the same number.
    m_launchedPid = -1;
    if (platform::proc::EndChild(pid, settings.endGraceMs)) {
        QMCH_LOG(Log(), qmch::log::LEVEL_WARNING)
            << "Ended the update agent " << pid << " that we started: it did not shake hands";
    }
}

bool AsyncStatusCheck::Impl::SleepUnlessCancelled(uint32_t ms) {
    // Sleeps in slices of 20 ms so that a cancel is noticed soon. The time is rounded up to whole
    // slices: 50 ms becomes three slices, or 60 ms.
    for (uint32_t slept = 0; slept < ms; slept += 20) {
        if (m_cancel.load()) return false;
        platform::clock::Sleep(20);
    }
    return !m_cancel.load();
}

// True says only that the request was carried out. The caller has to judge the status, which stays
// 0 when no HTTP status arrived.
bool AsyncStatusCheck::Impl::Request(const std::string& url, uint32_t timeoutMs, int32_t& status,
                                     std::string& body) {
    HttpCallback callback(timeoutMs, m_cancel);
    if (!Veltrane::URL::DownloadURLDirect(url, &callback)) return false;
    status = callback.m_result == Veltrane::URL::Success || callback.m_status != 0 ? callback.m_status : 0;
    body = callback.m_text;
    return true;
}

// Finds the process that listens on the loopback port and accepts it only if its executable has
// the agent's name, in any case, and it runs as our user or root. Besides settings it uses no
// member state, which matters because the transport also calls it through m_curlLimits, from a
// send that does not hold m_lock.
bool AsyncStatusCheck::Impl::PeerIsOurAgent(uint16_t port) {
    if (!settings.checkPeer) return true;
    int32_t pid = 0;
    uint32_t uid = 0;
    std::string executable;
    if (!platform::peer::FindLoopbackListener(port, pid) ||
        !platform::peer::DescribeProcess(pid, uid, executable)) {
        QMCH_LOG(Log(), qmch::log::LEVEL_WARNING) << "No process of ours listens on agent port " << port;
        return false;
    }
    const size_t slash = executable.find_last_of('/');
    const std::string name = slash == std::string::npos ? executable : executable.substr(slash + 1);
    if (!Veltrane::String::EqualNoCase(name.c_str(), Veltrane::Process::kAgentExecutableName) ||
        !platform::peer::IsOwnOrRootUser(uid)) {
        QMCH_LOG(Log(), qmch::log::LEVEL_WARNING)
            << "The process on agent port " << port << " is not our agent";
        return false;
    }
    return true;
}

AsyncStatusCheck::Impl::AttemptResult AsyncStatusCheck::Impl::ReadReply(int32_t status,
                                                                        const std::string& body,
                                                                        uint16_t port) {
    // NoAnswer lets Connect go on trying, as an agent that is still starting may answer later.
    // NotAnAgent ends the attempts.
    if (status != 200) return AttemptResult::NoAnswer;
    json::Object reply;
    std::string version;
    int pid = 0;
    std::string userId, authorization, session;
    // Version and pid are required, authorization and session are optional but may not be too
    // long. A reply without a session passes, one with a session of 32 characters does not.
    const bool handshake = ReadJsonText(body, reply) && json::TryGetString(reply, "version", version) &&
                           version.size() <= VERSION_MAX && json::TryGetInt(reply, "pid", pid) &&
                           !(json::TryGetString(reply, "authorization", authorization) &&
                             authorization.size() > AUTHORIZATION_MAX) &&
                           !(json::TryGetString(reply, "session", session) && session.size() > SESSION_MAX);
    if (!handshake) {
        QMCH_LOG(Log(), qmch::log::LEVEL_ERROR)
            << "The update agent on port " << port << " answered its handshake with something else";
        return AttemptResult::NotAnAgent;
    }
    // Every handshake starts clean: nothing of an earlier session is sent on.
    json::TryGetString(reply, "user_id", userId);
    if (!PeerIsOurAgent(port)) return AttemptResult::NoAnswer;
    // The members are written only after every check has passed, so a rejected reply leaves the
    // values of the last good handshake in place.
    m_version = version;
    m_processId = pid;
    m_userId = userId;
    m_authorization = authorization;
    // An agent that names no session gets the one given at construction, not that of an earlier
    // handshake.
    m_session = session.empty() ? m_initialSession : session;
    m_connected = true;
    m_port = port;
    m_lastPort = port;
    return AttemptResult::Connected;
}

AsyncStatusCheck::Impl::AttemptResult AsyncStatusCheck::Impl::Attempt(uint32_t timeoutMs) {
    if (m_cancel.load() || !Veltrane::Process::IsAgentRunning()) return AttemptResult::NoAnswer;
    int32_t status = 0;
    std::string body;
    if (m_lastPort != 0) {
        const uint16_t port = static_cast<uint16_t>(m_lastPort);
        // The remembered port is good for one try. It is cleared before the request and set again
        // only by a successful handshake, so after a failure the next attempt reads the port file,
        // which a restarted agent may have changed.
        m_lastPort = 0;
        if (Request(m_lastUrl, timeoutMs, status, body)) return ReadReply(status, body, port);
    }
    const uint16_t port = ReadAgentPort();
    m_lastUrl = "http://127.0.0.1:" + std::to_string(port) + "/agent";
    if (!Request(m_lastUrl, timeoutMs, status, body)) return AttemptResult::NoAnswer;
    return ReadReply(status, body, port);
}

// An agent that is already running gets one attempt first. If it gives no answer, a new one is
// launched and asked repeatedly with growing timeouts until the retry window closes, followed by
// one last attempt. Each return after a cancel leaves a launched agent running, while the other
// failures end it.
bool AsyncStatusCheck::Impl::Connect() {
    m_connected = false;
    if (m_cancel.load()) return false;
    if (Veltrane::Process::IsAgentRunning()) {
        const AttemptResult first = Attempt(settings.runningAttemptMs);
        if (first == AttemptResult::Connected) return true;
        // A second agent beside one that answers nonsense would answer no better.
        if (first == AttemptResult::NotAnAgent) {
            // This ends the process only if we started it, otherwise it does nothing.
            EndLaunchedAgent();
            return false;
        }
    }
    if (m_cancel.load() || !LaunchAgent()) {
        // LaunchAgent can fail before it ends the previous agent, for example at the launch limit,
        // so an unresponsive one of ours is ended here.
        if (!m_cancel.load()) EndLaunchedAgent();
        return false;
    }
    const uint64_t start = Veltrane::Time::GetMilliseconds();
    uint32_t timeout = settings.firstRetryMs;
    AttemptResult result = AttemptResult::NoAnswer;
    do {
        result = Attempt(timeout);
        if (result == AttemptResult::Connected) return true;
        if (result == AttemptResult::NotAnAgent) break;
        // Doubles the timeout, for example 250, 500, 1000. Above 0x7FFFFFFF the product would not
        // fit in 32 bits and would wrap to a small value, so the timeout then stays as it is.
        timeout = timeout > 0x7FFFFFFFu ? timeout : timeout * 2;
        if (!SleepUnlessCancelled(100)) return false;
    } while (Veltrane::Time::GetMilliseconds() - start <= settings.retryWindowMs);
    if (m_cancel.load()) return false;
    // The window is tested only after an attempt, so a slow one may use it up. This extra attempt
    // with its own timeout gives the agent a final chance before it is ended.
    if (result != AttemptResult::NotAnAgent && Attempt(settings.lastAttemptMs) == AttemptResult::Connected) {
        return true;
    }
    if (!m_cancel.load()) EndLaunchedAgent();
    return false;
}

// ---- AgentServer

AgentServer::AgentServer(const std::string& modeText, const std::string& basePath, const std::string& locale,
                         int transportMode, const std::string& session)
    : m_impl(std::make_unique<AsyncStatusCheck::Impl>(basePath, locale, session,
                                                      AsyncStatusCheck::Impl::ModeFromString(modeText))),
      m_transportMode(transportMode) {
    // Both the cancel pointer and the callback below refer into the object that m_impl owns, so
    // m_impl must not be replaced while m_curlLimits is in use.
    m_curlLimits.cancel = &m_impl->CancelFlag();
    // The port may change hands after the handshake: every connection is checked before the session's
    // authorization goes out on it.
    AsyncStatusCheck::Impl* impl = m_impl.get();
    m_curlLimits.checkPeer = [impl](uint16_t port) { return impl->PeerIsOurAgent(port); };
}

AgentServer::~AgentServer() = default;

void AgentServer::EnsureConnected() {
    // Held through the whole handshake, so two threads cannot launch agents side by side. The
    // getters wait just as long, which is why Cancel has to work without this lock.
    Veltrane::Lock::ScopedLock lock(m_lock);
    if (m_connected) return;
    if (m_impl->Connect()) {
        m_port = static_cast<uint16_t>(m_impl->m_port);
        // An agent that sends no authorization still gets a header, filled with the placeholder
        // from the settings.
        m_authorization = m_impl->m_authorization.empty() ? m_impl->settings.placeholderAuthorization
                                                          : m_impl->m_authorization;
        m_processId = m_impl->m_processId;
        m_userId = m_impl->m_userId;
        m_session = m_impl->m_session;
        m_agentPath = m_impl->FindAgentDirectory();
        m_connected = true;
        return;
    }
    // A cancelled handshake keeps the last session's values: the shut-down still tells that agent.
    if (!m_impl->IsCancelled()) {
        // Port 0 marks that there is no session, and Shutdown then sends nothing.
        m_port = 0;
        m_authorization = m_impl->settings.placeholderAuthorization;
        m_agentPath = m_impl->FindAgentDirectory();
    }
    // Thrown for a cancelled handshake too. The catcher has to check its own stop flag to tell the
    // two cases apart, as MessageDriver::RunMessage does.
    throw AgentLaunchException(m_agentPath);
}

void AgentServer::ClearConnected() {
    Veltrane::Lock::ScopedLock lock(m_lock);
    m_connected = false;
}

void AgentServer::PrepareRequest(AgentRequest& request) {
    // Comes before the lock because EnsureConnected takes m_lock itself. Its exception passes
    // through before a field of the request is set.
    EnsureConnected();
    Veltrane::Lock::ScopedLock lock(m_lock);
    request.host = "127.0.0.1";
    request.port = m_port;
    request.headers["Authorization"] = m_authorization;
    request.headers["pid"] = std::to_string(platform::proc::CurrentProcessId());
    // An agent found by its port alone has no path; no pipe name can be made from nothing.
    if (m_agentPath.size() >= 3) {
        request.firstPipeName = MakePipeName(m_agentPath, m_port, true);
        request.secondPipeName = MakePipeName(m_agentPath, m_port, false);
    }
    request.transportMode = m_transportMode;
    // Without a pipe name the pipe cannot be used, so this one request goes by HTTP. The chosen
    // mode in m_transportMode stays as it is.
    if (m_agentPath.size() < 3 && request.transportMode != TRANSPORT_HTTP)
        request.transportMode = TRANSPORT_HTTP;
}

// Does not take m_lock, so the getters and Shutdown need not wait for a slow reply. The namespace
// in the call selects the free function, as the plain name would find this method.
int AgentServer::SendRequest(AgentRequest& request, AgentResponse& response) {
    return Agent::SendRequest(request, response, m_curlLimits);
}

// Affects only requests prepared afterwards. One that is already prepared keeps its transportMode,
// so the caller has to build it again.
void AgentServer::ToggleTransport() {
    Veltrane::Lock::ScopedLock lock(m_lock);
    if (m_transportMode == TRANSPORT_PIPE) {
        m_transportMode = TRANSPORT_HTTP;
        QMCH_LOG(Log(), qmch::log::LEVEL_WARNING) << "Transport changed to CURL";
    } else {
        m_transportMode = TRANSPORT_PIPE;
        QMCH_LOG(Log(), qmch::log::LEVEL_WARNING) << "Transport changed to NAMEDPIPE";
    }
}

void AgentServer::Cancel() {
    // Taking m_lock here would wait for the very handshake that the call is meant to interrupt.
    m_impl->Cancel();
}

void AgentServer::AllowLaunches() {
    Veltrane::Lock::ScopedLock lock(m_lock);
    m_impl->AllowLaunches();
}

void AgentServer::Shutdown() {
    // Cancels before locking, so that a handshake in progress ends and gives up m_lock.
    m_impl->Cancel();
    Veltrane::Lock::ScopedLock lock(m_lock);
    if (m_port == 0) return;
    // Filled in by hand because PrepareRequest would call EnsureConnected, which throws after a
    // cancel when no session is marked as connected. The values of the last session are enough to
    // reach its agent.
    AgentRequest request;
    request.method = "DELETE";
    request.path = "/agent";
    request.host = "127.0.0.1";
    request.port = m_port;
    request.headers["Authorization"] = m_authorization;
    request.headers["pid"] = std::to_string(platform::proc::CurrentProcessId());
    if (m_agentPath.size() >= 3) {
        request.firstPipeName = MakePipeName(m_agentPath, m_port, true);
        request.secondPipeName = MakePipeName(m_agentPath, m_port, false);
    }
    request.transportMode = m_agentPath.size() >= 3 ? m_transportMode : TRANSPORT_HTTP;
    AgentResponse response;
    // The stop already cancelled the session: this last request gets its own short limits.
    CurlLimits limits;
    limits.connectTimeoutMs = 1000;
    limits.stallSeconds = 2;
    limits.totalTimeoutMs = 3000;
    // The peer check is carried over because this request also sends the session's authorization.
    limits.checkPeer = m_curlLimits.checkPeer;
    (void)Agent::SendRequest(request, response, limits);
}

std::string AgentServer::GetAgentVersion() {
    Veltrane::Lock::ScopedLock lock(m_lock);
    // Read from the Impl directly. ReadReply writes it while EnsureConnected holds m_lock, so the
    // lock covers this read. A failed handshake leaves the last version in place.
    return m_impl->m_version;
}

std::string AgentServer::GetSession() {
    Veltrane::Lock::ScopedLock lock(m_lock);
    return m_session;
}

std::string AgentServer::GetUserId() {
    Veltrane::Lock::ScopedLock lock(m_lock);
    return m_userId;
}

std::string AgentServer::GetAgentPath() {
    Veltrane::Lock::ScopedLock lock(m_lock);
    return m_agentPath;
}

int32_t AgentServer::GetAgentProcessId() {
    Veltrane::Lock::ScopedLock lock(m_lock);
    // The id the agent reported in its handshake, which is kept apart from the id of a process
    // that LaunchAgent started.
    return m_processId;
}

int AgentServer::GetTransportMode() {
    Veltrane::Lock::ScopedLock lock(m_lock);
    // The chosen mode, which can differ from what a request uses: without an agent path each one
    // goes by HTTP.
    return m_transportMode;
}

uint16_t AgentServer::GetPort() {
    Veltrane::Lock::ScopedLock lock(m_lock);
    // Becomes 0 after a handshake that failed without being cancelled.
    return m_port;
}

std::string AgentServer::GetAuthorization() {
    Veltrane::Lock::ScopedLock lock(m_lock);
    // May be the placeholder, when the agent sent no authorization or the last handshake failed.
    return m_authorization;
}

}  // namespace Agent
