// Fakes around the agent driver: an agent client that records calls and raises events from its own
// thread, an install context, the program's answers and a controller.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/api/AgentManager.h"
#include "agent/operation/GameResource.h"
#include "bootstrapper/driver/AgentDriverEnvironment.h"
#include "bootstrapper/worker/ports/ControllerPort.h"

namespace driver_test {

// Stands in for the collaborators of the agent driver, so that it can run without an agent or a
// user. The fake client and install context write to one shared log, which lets a test compare the
// order of calls across both. The client also looks up each scriptable call by its text and runs
// the matching reaction on a new thread, from where events go back to the listeners. The
// environment answers from plain fields and the controller keeps what it is told under a lock.
// Script reactions before the call, and join before checking what they did.
class CallLog {
public:
    void Add(const std::string& call) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_calls.push_back(call);
    }
    // Returns a copy, so the caller can walk the list without the lock while other threads keep
    // adding.
    std::vector<std::string> Calls() const {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_calls;
    }
    // Looks for the whole text, not a part of it, in a copy taken by Calls, which does the
    // locking.
    bool Has(const std::string& call) const {
        for (const std::string& c : Calls()) {
            if (c == call) return true;
        }
        return false;
    }

private:
    // Mutable, so that the const readers can lock it.
    mutable std::mutex m_lock;
    std::vector<std::string> m_calls;
};

// Raises the scripted reaction to a call on a thread of its own, as the policy thread would.
class FakeClient : public Agent::AgentManager {
public:
    using Reaction = std::function<void(FakeClient&)>;

    // Keeps a reference, so the log must outlive the client; the destructor still writes to it.
    explicit FakeClient(CallLog& log) : m_log(log) {}
    ~FakeClient() override {
        // The reactions use this object, and destroying a std::thread that has not been joined
        // ends the process.
        Join();
        m_log.Add("~Client");
    }

    // The key must equal the text passed to Called, arguments included. A second script for the
    // same key replaces the first.
    void On(const std::string& call, Reaction reaction) { m_reactions[call] = std::move(reaction); }
    // Runs on the calling thread: the fake's own inside a reaction, the test's when called from
    // the test body.
    void Raise(const Event& event) { Notify(event); }
    // Must not be called from a reaction, as a thread cannot join itself. The list is cleared
    // because joining a thread twice throws; after that the client can be used again.
    void Join() {
        for (std::thread& t : m_threads) t.join();
        m_threads.clear();
    }
    size_t ListenerCount() const { return m_listeners.size(); }

    void Start() override { Called("Start"); }
    // Logged directly and not through Called, so stopping cannot start a new reaction during
    // teardown.
    void Stop() override { m_log.Add("Stop"); }
    // The overrides with empty bodies leave no trace in the log and cannot be scripted.
    void RefreshGameList() override {}
    void UpdateAgent() override { Called("UpdateAgent"); }
    void UpdateGame(const std::string& uid, bool exclusive) override {
        Called("UpdateGame " + uid + (exclusive ? " exclusive" : ""));
    }
    void CancelUpdate(const std::string&) override {}
    void AbortUpdate(const std::string&) override {}
    void LaunchGameWithArguments(const std::string& uid, const std::vector<std::string>& arguments) override {
        // Stored before Called starts the reaction. The log and the key carry the uid alone.
        launchArguments = arguments;
        Called("LaunchGameWithArguments " + uid);
    }
    void LaunchGame(const std::string&) override {}
    void SetBackgroundDownload(const std::string&, bool) override {}
    void CancelBackgroundDownload(const std::string&) override {}
    void AbortBackgroundDownload(const std::string&) override {}
    void CheckVersion(const std::string&) override {}
    void UninstallGame(const std::string&) override {}
    void CreateShortcut(const std::string&, const std::string&) override {}
    void AbortAllOperations(const std::string&) override {}
    void SetLocalRequest(const std::string&, Agent::Scoped<Agent::LocalRequestInfo>) override {}
    void SubmitParsedData(const std::string&, const Agent::ParsedData&) override {}
    void SetOptInFeedback(bool on) override { Called(std::string("SetOptInFeedback ") + (on ? "1" : "0")); }
    void RegisterInstallInstructions(const std::string& product, const std::string& patchUrl,
                                     const std::string& localeHint, const std::string& regionHint,
                                     const std::string& installFolder, const std::string& uid) override {
        // The brackets keep empty hints visible: three empty ones are logged as [][][].
        Called("RegisterInstallInstructions " + product + " " + patchUrl + " [" + localeHint + "][" +
               regionHint + "][" + installFolder + "] " + uid);
    }
    void RegisterInstructions(const std::string& uid, const std::string& jsonText) override {
        // The JSON stays out of the key, so a test can script the call without knowing the exact
        // text.
        instructions = jsonText;
        Called("RegisterInstructions " + uid);
    }
    bool AddInstallContext(Agent::InstallContext* context) override {
        // Must be stored before Called, because the reaction may load it at once. The client does
        // not own the context.
        installContext = context;
        Called("AddInstallContext " + context->GetUid());
        return true;
    }
    void RemoveInstallContext(Agent::InstallContext* context) override {
        // Reads the uid from the context, which therefore has to be alive at this point.
        m_log.Add("RemoveInstallContext " + context->GetUid());
    }
    void InstallGame(const std::string&, const std::string&, const std::string&, const std::string&,
                     const std::string&, Agent::InstallType) override {}
    // Both lookups return null, so to the driver no product is known.
    Agent::Scoped<Agent::GameResource> FindGame(const std::string&) override { return nullptr; }
    Agent::Scoped<Agent::GameResource> GetGame(const std::string&) override { return nullptr; }
    std::string GetAgentVersion() override { return "1.0.0.1"; }
    std::string GetSession() override { return session; }
    std::string GetUserId() override { return userId; }
    void SetDisabled(bool) override {}

    // Returned as it stands at each query, so a test can change it between two calls.
    std::string session = "SESSION-1";
    std::string userId = "S-1-22-1-1000";
    std::vector<std::string> launchArguments;
    std::string instructions;
    // Atomic, because the driver's call stores it and the reaction may load it on another thread.
    std::atomic<Agent::InstallContext*> installContext{nullptr};

private:
    // The call is logged before its reaction starts, so its entry comes ahead of anything the
    // events cause. A call without a script is just logged, which to the driver looks like a
    // silent agent.
    void Called(const std::string& call) {
        m_log.Add(call);
        auto it = m_reactions.find(call);
        if (it == m_reactions.end()) return;
        // The thread gets a copy of its own, so replacing the script later does not touch a
        // reaction that is running.
        Reaction reaction = it->second;
        m_threads.emplace_back([this, reaction] { reaction(*this); });
    }

    CallLog& m_log;
    std::map<std::string, Reaction> m_reactions;
    // Holds the started reactions until Join; a call that is made twice adds two threads.
    std::vector<std::thread> m_threads;
};

// The fields are plain and have no lock, so change them between driver calls and not from a
// reaction. Paths, pass-through arguments and metadata start out empty, which is how tests reach
// the fallbacks.
class FakeEnvironment : public Bootstrapper::AgentDriverEnvironment {
public:
    std::string GetProcessPath() const override { return processPath; }
    std::string GetProcessFolder() const override { return processFolder; }
    std::string GetExecutablePath() const override { return "/opt/vltq/Setup/veltrane-setup"; }
    std::string GetExecutableFolder() const override { return "/opt/vltq/Setup"; }
    std::string GetBaseFolder() const override { return "/home/vltq/Apps"; }
    std::string GetLocale() const override { return "deDE"; }
    std::string GetRegionForLocale(const std::string& locale) const override {
        // "deDE" gives "EU" and any other locale "US".
        return locale == "deDE" ? "EU" : "US";
    }
    std::string GetPatchUrl() const override { return "http://patch.vltq.test/VLTQMTBTS"; }
    std::string GetGameUid() const override { return "quillmarch"; }
    std::string GetGamePath() const override { return gamePath; }
    Bootstrapper::InstallMedia DetectMedia() override { return media; }
    std::vector<std::string> GetPassThroughArguments() const override { return passThrough; }
    std::string GetMetadata() const override { return metadata; }
    bool IsQuelthTool() const override { return tool; }

    std::string processPath;
    std::string processFolder;
    std::string gamePath;
    Bootstrapper::InstallMedia media;
    std::vector<std::string> passThrough;
    std::string metadata;
    bool tool = false;
};

// Records the answers it gets; the wait returns when the test's reaction says so.
class FakeInstallContext : public Bootstrapper::DriverInstallContext, public Agent::InstallContext {
public:
    FakeInstallContext(CallLog& log, Bootstrapper::InstallContextArguments arguments)
        : m_log(log), given(std::move(arguments)) {}
    // Shows in the log when the driver lets go of the context, relative to the client's end.
    ~FakeInstallContext() override { m_log.Add("~InstallContext"); }

    // One object plays both sides: the driver gives it answers, and the agent client receives the
    // same object as its context.
    Agent::InstallContext& GetAgentContext() override { return *this; }
    void AddEntry(const std::string& language) override { m_log.Add("AddEntry " + language); }
    void SetInstallFolder(const std::string& folder) override { m_log.Add("SetInstallFolder " + folder); }
    void SetShortcut(bool shortcut) override {
        m_log.Add(std::string("SetShortcut ") + (shortcut ? "1" : "0"));
    }
    void FinishAnswers() override { m_log.Add("FinishAnswers"); }
    // Does not block. It asks for the error code once and returns, so the driver goes straight on
    // after this call.
    void WaitForAnswers(const std::function<int32_t()>& errorCode) override {
        m_log.Add("WaitForAnswers");
        lastErrorCode = errorCode();
    }

    // The getters return what the driver passed in, unchanged; the client also builds its log text
    // from this uid.
    std::string GetUid() override { return given.uid; }
    std::string GetPatchUrl() override { return given.patchUrl; }
    std::string GetProduct() override { return given.productCode; }
    std::string GetDatasetValue() override { return given.locale; }
    std::string GetExtraValue() override { return given.region; }
    Agent::InstallType GetInstallType() override { return Agent::INSTALL_TYPE_TORRENT; }
    void OnAttached() override {}
    void RequestInstallForm(Agent::Scoped<Agent::InstallForm>) override {}
    void OnInstallPending() override {}
    void OnFormAccepted() override {}

    CallLog& m_log;
    Bootstrapper::InstallContextArguments given;
    // Stays -1 until WaitForAnswers has run, which tells "not asked" from a code of 0.
    int32_t lastErrorCode = -1;
};

class FakeController : public Bootstrapper::ControllerPort {
public:
    bool IsQuitRequested() const override { return quit.load(); }
    void SetProgress(int32_t zone, double fraction) override {
        // The driver reports from its own call while a reaction or the test may be reading, so
        // both sides lock.
        std::lock_guard<std::mutex> lock(m_lock);
        progress.emplace_back(zone, fraction);
    }
    void PostError(const std::string&, const std::string&, bool) override {}
    void SetWorkerDone() override {}
    void SetKeepHidden() override {}
    void SetWaitingForAgent(bool value) override {
        std::lock_guard<std::mutex> lock(m_lock);
        // Keeps the history beside the current value: a flag set and cleared again would otherwise
        // look untouched.
        waitingChanges.push_back(value);
        waiting = value;
    }

    // Atomic and outside the lock, so a reaction can end a wait by setting it directly.
    std::atomic<bool> quit{false};
    // Guards the three fields below. Tests take it themselves and must not call SetProgress or
    // SetWaitingForAgent while holding it, since the mutex is not recursive.
    std::mutex m_lock;
    std::vector<std::pair<int32_t, double>> progress;
    std::vector<bool> waitingChanges;
    bool waiting = false;
};

}  // namespace driver_test
