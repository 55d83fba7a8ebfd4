// Test stand-ins for the pieces around the message driver: a scripted agent connection, a recording event
// sink and a clock that never sleeps.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "agent/message/AgentConnection.h"
#include "agent/message/AgentEvents.h"
#include "agent/message/AgentLaunchException.h"
#include "agent/policy/PolicyClock.h"

namespace agent_test {

// One exchange of a script: what the client must send and what the agent answers.
struct Step {
    // An empty method or path switches that check off, so a default Step accepts whatever request
    // comes next.
    std::string method;  // empty: any
    std::string path;    // empty: any
    int32_t status = 200;
    std::string reply;
    enum Kind { Reply, SendFails, Unreachable } kind = Reply;
    // The wildcard is "*" and not an empty string because empty is itself a demand: a step with
    // body "" insists that the request carries no body.
    std::string body = "*";           // "*": any body
    std::string authorization = "*";  // "*": any
};

// Leaves body and authorization at "*"; a test that cares about them sets them on the returned
// step. Without a reply text the response body has size 0.
inline Step Reply(std::string method, std::string path, int32_t status, std::string reply = std::string()) {
    Step step;
    step.method = std::move(method);
    step.path = std::move(path);
    step.status = status;
    step.reply = std::move(reply);
    return step;
}

// Matches whatever request comes next, since method and path stay empty, and makes SendRequest
// return 2.
inline Step SendFails() {
    Step step;
    step.kind = Step::SendFails;
    return step;
}

// Replays a table of steps; a request beyond the table fails the test and gets status 599.
class ScriptedConnection : public Agent::AgentConnection {
public:
    explicit ScriptedConnection(std::vector<Step> steps = {}) : m_steps(steps.begin(), steps.end()) {}

    // Drops the steps not yet used, while Add appends to them. The counters and the sent log carry
    // on across both.
    void Script(std::vector<Step> steps) { m_steps.assign(steps.begin(), steps.end()); }
    void Add(Step step) { m_steps.push_back(std::move(step)); }

    // Each handshake after ClearConnected hands out a new authorization: "auth-1", "auth-2", ...
    void EnsureConnected() override {
        ++ensureCalls;
        // Thrown before the connection state changes, so a failed attempt counts in ensureCalls
        // but not in handshakes. It also hits a connection that is already up.
        if (unreachable) throw Agent::AgentLaunchException(agentPath);
        // Repeated calls on a live connection keep the same authorization: three calls in a row
        // make one handshake and leave "auth-1" in force.
        if (!m_connected) {
            m_connected = true;
            ++handshakes;
        }
    }
    void ClearConnected() override {
        ++clearCalls;
        m_connected = false;
    }
    void PrepareRequest(Agent::AgentRequest& request) override {
        // Connecting comes first, so the header below carries the number of the current handshake.
        // This call can therefore throw as EnsureConnected does.
        EnsureConnected();
        request.host = "127.0.0.1";
        request.port = 1120;
        request.headers["Authorization"] = "auth-" + std::to_string(handshakes);
        request.transportMode = mode;
    }
    int SendRequest(Agent::AgentRequest& request, Agent::AgentResponse& response) override {
        // The body is a pointer with a length, so it is copied by length and needs no terminator;
        // a null pointer counts as empty.
        std::string body =
            request.body == nullptr ? std::string() : std::string(request.body, request.bodyLength);
        // Logged before any check or early return, so sent also shows requests that fail or lie
        // beyond the script. A line reads "GET /agent", or "POST /agent {}" with a body.
        sent.push_back(request.method + " " + request.path + (body.empty() ? "" : " " + body));
        // Lenient replies start only once the steps are used up; until then the script is enforced
        // as usual.
        if (m_steps.empty() && lenient) {
            response.status = 200;
            (void)response.body.Resize(2);
            std::memcpy(response.body.Data(), "{}", 2);
            return 1;
        }
        // The failure is recorded without ending the test, and the caller gets an ordinary reply
        // with status 599, so the code under test can carry on to its own end.
        if (m_steps.empty()) {
            ADD_FAILURE() << "unexpected request " << sent.back();
            response.status = 599;
            return 1;
        }
        // Copied before pop_front destroys the original. The step is used up even when a check
        // below fails, and its answer is still given, so one wrong request does not shift the rest
        // of the script.
        Step step = m_steps.front();
        m_steps.pop_front();
        if (!step.method.empty()) {
            EXPECT_EQ(step.method, request.method) << sent.back();
        }
        if (!step.path.empty()) {
            EXPECT_EQ(step.path, request.path) << sent.back();
        }
        if (step.body != "*") {
            EXPECT_EQ(step.body, body) << sent.back();
        }
        if (step.authorization != "*") {
            EXPECT_EQ(step.authorization, request.headers["Authorization"]) << sent.back();
        }
        // Comes after the checks, so a failing send is still compared with its step. The response
        // is left as the caller passed it in.
        if (step.kind == Step::SendFails) return 2;
        response.status = step.status;
        (void)response.body.Resize(static_cast<uint32_t>(step.reply.size()));
        // An empty reply skips the copy, because memcpy must not be given a null pointer even for
        // zero bytes.
        if (!step.reply.empty()) std::memcpy(response.body.Data(), step.reply.data(), step.reply.size());
        return 1;
    }
    void ToggleTransport() override {
        ++toggles;
        // Affects requests prepared from now on; one already prepared keeps the mode stamped on
        // it.
        mode = mode == 1 ? 0 : 1;
    }

    // Steps left over do not fail a test by themselves; a test that needs the whole script used
    // compares this with 0.
    size_t Remaining() const { return m_steps.size(); }

    std::vector<std::string> sent;
    int ensureCalls = 0;
    int clearCalls = 0;
    int toggles = 0;
    int handshakes = 0;
    int mode = 0;
    bool unreachable = false;
    bool lenient = false;  // requests beyond the script get 200 {}
    std::string agentPath;

private:
    std::deque<Step> m_steps;
    bool m_connected = false;
};

// Every report as one line, in order.
class RecordingEvents : public Agent::AgentEvents {
public:
    void ReportError(const Agent::AgentErrorData& e) override {
        // The line below holds only target and code, so the full record is kept here for tests
        // that look at the rest.
        errors.push_back(e);
        Log("Error " + e.target + " " + std::to_string(e.code));
    }
    void ReportRegisterPending(const std::string& uid, int32_t code) override {
        Log("RegisterPending " + uid + " " + std::to_string(code));
    }
    void ReportErrorResolved(const std::string& uid, int32_t code) override {
        Log("ErrorResolved " + uid + " " + std::to_string(code));
    }
    // The progress details are left out of the line; only the flag shows, as a different first
    // word.
    void ReportProgress(const std::string& uid, Agent::Scoped<Agent::InstallProgressInfo>, bool bg) override {
        Log(std::string(bg ? "BackgroundProgress " : "Progress ") + uid);
    }
    void ReportGameDataChanged(const std::string& uid, Agent::Scoped<Agent::GameData>) override {
        Log("DataChanged " + uid);
    }
    void ReportPlayable(const std::string& uid) override { Log("Playable " + uid); }
    void ReportVersion(const std::string& uid, const std::string& v) override {
        Log("Version " + uid + " " + v);
    }
    void ReportFormAccepted(const std::string& uid) override { Log("FormAccepted " + uid); }
    void ReportOperationStatus(const std::string& uid, Agent::AgentOpType kind,
                               Agent::OperationStatus s) override {
        // Enumerations are written as their numbers, and the bool flags of the install reports as
        // 0 or 1.
        Log("OperationStatus " + uid + " " + std::to_string(kind) + " " + std::to_string(s));
    }
    void ReportInstallStarted(const std::string& uid, bool n) override {
        Log("InstallStarted " + uid + " " + std::to_string(n));
    }
    void ReportInstallComplete(const std::string& uid, const std::string& v, bool n) override {
        Log("InstallComplete " + uid + " " + v + " " + std::to_string(n));
    }
    void ReportInstallFailed(const std::string& uid, bool n) override {
        Log("InstallFailed " + uid + " " + std::to_string(n));
    }
    void ReportWaiting(const std::string& uid) override { Log("Waiting " + uid); }
    void ReportWaitingEnded(const std::string& uid) override { Log("WaitingEnded " + uid); }
    void ReportBackgroundDownloadStarted(const std::string& uid) override { Log("BackgroundStarted " + uid); }
    void ReportBackgroundDownloadComplete(const std::string& uid) override {
        Log("BackgroundComplete " + uid);
    }
    void ReportFormNeeded(const std::string& uid, Agent::Scoped<Agent::InstallForm>) override {
        Log("FormNeeded " + uid);
    }
    void ReportInstallPending(const std::string& uid) override { Log("InstallPending " + uid); }
    void ReportGameRemoved(const std::string& uid) override { Log("Removed " + uid); }
    void ReportGameList(const std::vector<std::string>& uids) override {
        // An empty list gives just "GameList"; two games give "GameList a b", in the order
        // reported.
        std::string line = "GameList";
        for (const std::string& uid : uids) line += " " + uid;
        Log(line);
    }
    void ReportGameStateKnown(const std::string& uid) override { Log("Known " + uid); }

    // Takes no lock, so reporting and reading must happen on one thread or be ordered by the test.
    void Log(const std::string& line) { lines.push_back(line); }

    std::vector<std::string> lines;
    std::vector<Agent::AgentErrorData> errors;
};

// Time moves only when a test moves it, or when the thread "sleeps": Wait advances the clock by its
// time-out (unless infinite) and calls the hook, which may stop the thread.
class FakeClock : public Agent::PolicyClock {
public:
    int64_t NowMicroseconds() override { return now; }
    // The event is ignored: even if it is signalled, the result is false and the time-out passes
    // in full.
    bool Wait(Veltrane::Lock::Event&, uint32_t timeoutMs) override {
        waits.push_back(timeoutMs);
        // Widened before multiplying, since a long time-out in microseconds overflows 32 bits. An
        // infinite wait leaves the clock where it is.
        if (timeoutMs != Veltrane::Lock::INFINITE) now += static_cast<int64_t>(timeoutMs) * 1000;
        // Runs after the clock has moved, so the hook sees the time at which the wait ended. A
        // loop under test needs the hook to stop it, since no wait here ever blocks.
        if (onWait) onWait();
        return false;
    }
    void AdvanceMs(int64_t ms) { now += ms * 1000; }

    // One million seconds, about 11.6 days. That is still less than the nearly 50 days of a
    // 0xFFFFFFFF policy, so a start set back by that interval would be negative even from here.
    int64_t now = 1'000'000'000'000;  // far from zero, as a monotonic clock since boot is
    std::vector<uint32_t> waits;
    std::function<void()> onWait;
};

}  // namespace agent_test
