// A folder laid out as an installation (setup program, Apps/Quillmarch/Agent/Agent.exe) with the stand-in
// agent, its script and its request log, and a listener that records what the application would see.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/api/AgentListener.h"
#include "agent/message/ReplyParser.h"
#include "platform/process/Proc.h"
#include "support/TempDir.h"

namespace agent_test {

class StandinAgent {
public:
    StandinAgent() {
        namespace fs = std::filesystem;
        const char* binaries = std::getenv("VELTRANE_TEST_BINARY_DIR");
        EXPECT_NE(nullptr, binaries) << "VELTRANE_TEST_BINARY_DIR is not set";
        // The check above does not stop the constructor, and a path must not be built from a null
        // pointer, hence the fallback to the current folder.
        const fs::path built = fs::path(binaries == nullptr ? "." : binaries) / "tests/peers/agent/Agent.exe";
        agentFolder = m_root.path() / "Apps/Quillmarch/Agent";
        fs::create_directories(agentFolder);
        fs::create_directories(m_root.path() / "Apps/Quillmarch/Setup");
        // Only the location of this file matters: from a program below Apps/Quillmarch the client
        // looks for Agent/Agent.exe in that same Quillmarch folder.
        setupProgram = (m_root.path() / "Apps/Quillmarch/Setup/VeltraneSetup").string();
        std::ofstream(setupProgram) << "setup";
        agentPath = (agentFolder / "Agent.exe").string();
        fs::copy_file(built, agentPath, fs::copy_options::overwrite_existing);
        // Pipes of this test live in a runtime folder of its own, for the agent as for the client.
        const fs::path runtime = m_root.path() / "run";
        fs::create_directories(runtime);
        // Replacing the permissions removes whatever the umask left to group and others; a runtime
        // folder is meant to be open to its owner alone.
        fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
        // Read before the next line overwrites it. It stays empty if the variable was not set, and
        // the destructor then passes null instead of an empty text.
        m_previousRuntime = platform::proc::GetEnvironment("XDG_RUNTIME_DIR");
        (void)platform::proc::SetEnvironment("XDG_RUNTIME_DIR", runtime.string().c_str());
        // This folder is not created, so an agent installed on the machine that runs the tests
        // cannot be picked up by accident.
        platform::proc::SetCommonAppDataFolderForTesting((m_root.path() / "machine").string().c_str());
    }
    ~StandinAgent() {
        // Has to come while the folder still exists, because the process ids are read from a file
        // in it; m_root is destroyed only after this body.
        EndAgents();
        platform::proc::SetCommonAppDataFolderForTesting(nullptr);
        (void)platform::proc::SetEnvironment("XDG_RUNTIME_DIR",
                                             m_previousRuntime ? m_previousRuntime->c_str() : nullptr);
    }

    void Script(const std::string& json) {
        // Replaces the earlier script. The stream is a temporary, so the file is written out and
        // closed before the method returns.
        std::ofstream(agentFolder / "Agent.script", std::ios::trunc) << json;
    }

    // The requests the agent received, as "<transport> <method> <path>" lines, and their parsed records.
    std::vector<json::Object> Requests() const {
        std::vector<json::Object> out;
        std::ifstream in(agentFolder / "Agent.requests");
        std::string line;
        while (std::getline(in, line)) {
            json::Object object;
            // A line that does not parse is skipped, such as the last one while the agent is still
            // writing it. A missing log gives an empty result.
            if (Agent::ReadJsonText(line, object)) out.push_back(object);
        }
        return out;
    }
    std::vector<std::string> RequestLines() const {
        std::vector<std::string> lines;
        for (const json::Object& r : Requests()) {
            // Gives lines such as "http GET /agent", which tests can compare or count.
            lines.push_back(r["transport"].CastTo<json::String>().Value() + " " +
                            r["method"].CastTo<json::String>().Value() + " " +
                            r["path"].CastTo<json::String>().Value());
        }
        return lines;
    }
    // One argument per line, so spaces inside an argument survive. The file describes the latest
    // start only: after a relaunch with session S2, nothing of the S1 start is left in it.
    std::vector<std::string> Arguments() const {
        std::vector<std::string> args;
        std::ifstream in(agentFolder / "Agent.args");
        std::string line;
        while (std::getline(in, line)) args.push_back(line);
        return args;
    }
    std::string Root() const { return m_root.path().string(); }

    // The ids of every stand-in started from this folder.
    std::vector<pid_t> StartedAgents() const {
        std::vector<pid_t> ids;
        std::ifstream in(agentFolder / "Agent.pid");
        long id = 0;
        while (in >> id) {
            // Zero and negative ids must not get through: kill would take them as a process group
            // or, for -1, as every process it may signal.
            if (id > 0) ids.push_back(static_cast<pid_t>(id));
        }
        return ids;
    }
    // True when the stand-in has ended (or is a zombie waiting for us).
    static bool HasEnded(pid_t id) {
        // Signal 0 delivers nothing and only tests whether the process exists. A zombie still
        // exists, so it passes this test and needs the look at its state below.
        if (::kill(id, 0) != 0) return true;
        std::ifstream stat("/proc/" + std::to_string(id) + "/stat");
        std::string text;
        std::getline(stat, text);
        // The line looks like "123 (Agent.exe) Z 1 ...". The program name may itself contain a
        // parenthesis, so the last one marks where the state letter follows.
        const size_t close = text.rfind(')');
        // No parenthesis means the entry vanished after the kill above, so the process has ended
        // too.
        return close == std::string::npos || text.compare(close, 3, ") Z") == 0;
    }
    // Ends every stand-in this test started and reaps it.
    void EndAgents() const {
        for (const pid_t id : StartedAgents()) {
            // SIGKILL cannot be caught, so the agent gets no chance to tidy up and its port file
            // may stay behind.
            if (!HasEnded(id)) (void)::kill(id, SIGKILL);
            // waitpid gives 0 while the child still runs, its id once reaped and -1 if it is not
            // our child; the last two end the loop. At 200 rounds of 10 ms, a stuck process holds
            // the test up for about two seconds at most.
            for (int i = 0; i < 200 && ::waitpid(id, nullptr, WNOHANG) == 0; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
    }

    std::filesystem::path agentFolder;
    std::string agentPath;
    std::string setupProgram;

private:
    testing_support::TempDir m_root;
    std::optional<std::string> m_previousRuntime;
};

// Every event as a line, in order, safe to read from the test thread while the policy thread writes.
class RecordingListener : public Agent::AgentListener {
public:
    void OnGamesKnown() override { Add("GamesKnown"); }
    void OnRegisterPending(const std::string& uid, int32_t code) override {
        Add("RegisterPending " + uid + " " + std::to_string(code));
    }
    void OnError(const Agent::AgentErrorData& e) override {
        {
            // The inner block gives up the mutex before Add locks it again; std::mutex is not
            // recursive, so holding it would deadlock. Storing the record first means that whoever
            // sees the "Error" line also finds its entry in errors.
            std::lock_guard<std::mutex> lock(m_mutex);
            errors.push_back(e);
        }
        Add("Error " + e.target + " " + std::to_string(e.code));
    }
    void OnErrorResolved(const std::string& uid, int32_t code) override {
        Add("ErrorResolved " + uid + " " + std::to_string(code));
    }
    void OnInstallFormAccepted(const std::string& uid) override { Add("FormAccepted " + uid); }
    void OnInstallProgress(const std::string& uid, Agent::Scoped<Agent::InstallProgressInfo> p) override {
        // Reads the state through the pointer, so progress must come with an info object; the
        // background variant ignores its own.
        Add("Progress " + uid + " " + std::to_string(p->state));
    }
    void OnOperationStatus(const std::string& uid, Agent::AgentOpType kind,
                           Agent::OperationStatus s) override {
        Add("OperationStatus " + uid + " " + std::to_string(kind) + " " + std::to_string(s));
    }
    void OnGameList(const std::vector<std::string>& uids) override {
        std::string line = "GameList";
        for (const std::string& uid : uids) line += " " + uid;
        Add(line);
    }
    void OnGameDataChanged(const std::string& uid, Agent::Scoped<Agent::GameData>) override {
        Add("DataChanged " + uid);
    }
    void OnGameRemoved(const std::string& uid) override { Add("Removed " + uid); }
    void OnVersionInfo(const std::string& uid, const std::string& v) override {
        Add("Version " + uid + " " + v);
    }
    void OnInstallStarted(const std::string& uid, bool n) override {
        Add("InstallStarted " + uid + " " + std::to_string(n));
    }
    void OnInstallComplete(const std::string& uid, bool n) override {
        Add("InstallComplete " + uid + " " + std::to_string(n));
    }
    void OnInstallFailed(const std::string& uid, bool n) override {
        Add("InstallFailed " + uid + " " + std::to_string(n));
    }
    void OnInstallWaiting(const std::string& uid) override { Add("Waiting " + uid); }
    void OnInstallWaitingEnded(const std::string& uid) override { Add("WaitingEnded " + uid); }
    void OnBackgroundDownloadStarted(const std::string& uid) override { Add("BackgroundStarted " + uid); }
    void OnBackgroundDownloadComplete(const std::string& uid) override { Add("BackgroundComplete " + uid); }
    void OnGamePlayable(const std::string& uid) override { Add("Playable " + uid); }
    void OnClientUpdated(const std::string& uid, const std::string& v) override {
        Add("ClientUpdated " + uid + " " + v);
    }
    void OnBackgroundDownloadProgress(const std::string& uid,
                                      Agent::Scoped<Agent::InstallProgressInfo>) override {
        Add("BackgroundProgress " + uid);
    }

    // Waits until a line equal to `line` was recorded; false after the deadline.
    bool WaitFor(const std::string& line, std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The condition is tested with the mutex held and again after each wake-up, so a false
        // wake-up or an unrelated line just continues the wait.
        return m_changed.wait_for(lock, deadline, [&] {
            for (const std::string& l : m_lines) {
                if (l == line) return true;
            }
            return false;
        });
    }
    // The recorded lines that start with one of the prefixes, in order.
    std::vector<std::string> Lines(const std::vector<std::string>& prefixes = {}) {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::string> out;
        for (const std::string& l : m_lines) {
            // Without prefixes every line is kept.
            bool keep = prefixes.empty();
            // True if the line begins with p. "Error" also selects "ErrorResolved" lines; "Error "
            // with the space does not.
            for (const std::string& p : prefixes) keep = keep || l.rfind(p, 0) == 0;
            if (keep) out.push_back(l);
        }
        return out;
    }

    // Filled under m_mutex, but readers of this public member take no lock, so read it only when
    // no further error can arrive.
    std::vector<Agent::AgentErrorData> errors;

private:
    void Add(const std::string& line) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.push_back(line);
        // Wakes all waiters, since each may be looking for a different line.
        m_changed.notify_all();
    }
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_lines;
};

}  // namespace agent_test
