// Scriptable stand-ins for every collaborator of the worker object, sharing one script and one call journal.
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bootstrapper/errors/FakeErrorTexts.h"
#include "bootstrapper/worker/Bootstrap.h"
#include "bootstrapper/worker/BootstrapFactory.h"
#include "bootstrapper/worker/ports/ControllerPort.h"

namespace testing_support {

// What the fakes answer, and what they were asked, in order.
struct WorkerScript {
    // Launch configuration.
    bool setupMode = true;
    bool spawned = false;
    bool elevated = false;
    bool superstrapper = false;
    bool forceUpdate = false;
    std::string manifestUrl;
    int32_t latestVersion = 0;
    int32_t transport = 0;
    std::string clientDir;
    // Locator.
    std::string executableName = "Quillmarch Setup";
    std::string executableFolder = "/home/player/Downloads/";
    std::string processFolder;
    std::string baseFolder = "/var/lib/Quillmarch";
    std::vector<Bootstrapper::PermissionCheckPath> permissionPaths;
    std::string setupProductFolder = "/var/lib/Quillmarch/Setup";
    std::string setupExecutablePath = "/var/lib/Quillmarch/Setup/Quillmarch Setup";
    std::string agentExecutablePath = "/var/lib/Quillmarch/Agent/Agent.exe";
    std::string agentFolder = "/var/lib/Quillmarch/Agent";
    // A plain number that the locator returns from GetHighestInstalledBuild; it is independent of
    // the version in fileVersions, so a test that wants both to agree sets both.
    int32_t highestInstalledAgentBuild = 0;
    std::string locale = "enUS";
    std::string patchUrl = "http://patch.veltrane.test:1119/patch";
    bool archiveHasClientFiles = false;
    std::string archiveName;
    // Update handler.
    bool setupUpdateNeeded = false;
    bool replaceSetupWorks = true;
    bool quitDuringReplaceSetup = false;  // the user quits while the new copy downloads
    int32_t installedSetupBuild = 0;
    int32_t remoteSetupBuild = 2368;
    bool agentUpdateNeeded = false;
    bool installAgentWorks = true;
    std::string updateManifestUrl = "http://cdn.veltrane.test/setup.mfil";
    // Keyed by the exact path string that ReadFileVersion is given. A path with no entry yields a
    // default-constructed VersionNumbers rather than an error.
    std::map<std::string, Bootstrapper::VersionNumbers> fileVersions;
    // Agent driver and client.
    std::string agentUserId;
    // StartAgent copies this into the driver. With false, the start itself succeeds but
    // GetAgentClient still returns null afterwards.
    bool startAgentMakesClient = true;
    // An empty queue and a queued nullopt both answer nullopt. With records {A, B} queued, three
    // GetGame calls return A, B and B.
    std::deque<std::optional<Bootstrapper::GameRecord>> games;  // answered in turn; the last one stays
    bool clientUpdateActive = false;
    bool clientLaunchActive = false;
    bool clientEventSignals = true;
    // Security, permissions, settings, regions.
    std::map<std::string, bool> permissionsFine;  // missing paths are fine
    bool canElevate = true;
    bool secondaryLogon = true;
    bool launchSecondaryLogon = true;
    bool debuggerEntryRemoved = true;
    std::string processUserSid = "S-1-22-1-1000";
    std::string region = "EU";
    bool quelthTool = false;
    std::string clientProductCode = "QMCH";
    // Environment.
    std::optional<int32_t> otherInstances = 0;
    bool administrator = true;
    // An empty optional is handed through unchanged, so it stays distinct from a disk with 0 bytes
    // free.
    std::optional<uint64_t> freeSpace = 50000000000ull;
    // Among the fakes only WaitClientEvent advances this, so time limits can run out in a test
    // without real waiting. Read and written under the lock.
    int64_t clock = 0;
    // A positive step replaces the requested wait; zero or less makes the clock advance by the
    // requested time. A wait of 5000 ms moves the clock by 100 with the default, and by 5000 with
    // a step of 0.
    int64_t clockStepPerWait = 100;
    // Controller.
    std::atomic<bool> quit{false};

    // Failures to throw, one per call, by call name.
    std::map<std::string, std::deque<Bootstrapper::BootstrapperException>> failures;

    // Failures under one name are thrown in the order queued, one per call. Two failures queued
    // for "GetGame" make the first two calls throw and let the third answer normally. The name has
    // to equal the key that Call looks up, or the failure is never thrown.
    void Fail(const std::string& call, const Bootstrapper::BootstrapperException& exception) {
        std::lock_guard<std::mutex> guard(lock);
        failures[call].push_back(exception);
    }
    // Journals the call and throws its next failure when one is queued.
    void Call(const std::string& entry, const std::string& name = "") {
        // Held for the whole call, so the journal order matches the order in which failures are
        // used up across threads. The mutex is not recursive: a fake must not hold it when it
        // enters here.
        std::lock_guard<std::mutex> guard(lock);
        // Recorded before the lookup below, so a call that throws still appears in the journal.
        journal.push_back(entry);
        // The key is the short name where the fake passes one, because the entry may carry
        // arguments that vary. "GetGame quillmarch" is looked up as "GetGame", while a call
        // without a short name, such as "SetProgress 1 0.500000", needs its full text as the key.
        auto found = failures.find(name.empty() ? entry : name);
        if (found == failures.end() || found->second.empty()) return;
        // Copied out first, since pop_front destroys the element that front refers to.
        Bootstrapper::BootstrapperException exception = found->second.front();
        found->second.pop_front();
        throw exception;
    }
    // Returns a copy, so a test can walk through it while another thread is still adding entries.
    std::vector<std::string> Journal() {
        std::lock_guard<std::mutex> guard(lock);
        return journal;
    }
    // Compares whole entries: asking for "InstallAgent" does not find "InstallAgent verify=1".
    bool Called(const std::string& entry) {
        std::lock_guard<std::mutex> guard(lock);
        for (const std::string& e : journal) {
            if (e == entry) return true;
        }
        return false;
    }
    size_t CountOf(const std::string& entry) {
        std::lock_guard<std::mutex> guard(lock);
        size_t count = 0;
        // The comparison binds before the addition, so each match adds 1 and each mismatch adds 0.
        for (const std::string& e : journal) count += e == entry;
        return count;
    }

    // The fakes take this for the journal, the failures, the game queue and the clock. The other
    // plain fields are read without it, so they have to be set before another thread starts
    // reading them; quit is atomic and may change at any time.
    std::mutex lock;
    std::vector<std::string> journal;
};

// The getters read the script on each call, so a later change to the script shows at once. They
// leave no journal entry; initialization, clearing the forced update and destruction do.
class FakeLaunch : public Bootstrapper::LaunchPort {
public:
    explicit FakeLaunch(WorkerScript& s) : m_s(s) {}
    // Puts the release into the journal, which lets a test check the order in which the worker
    // drops its parts. No failure should be queued under a destructor's entry, because an
    // exception leaving a destructor ends the program.
    ~FakeLaunch() override { m_s.Call("~LaunchManager"); }
    void Initialize() override { m_s.Call("LaunchManager::Initialize"); }
    bool IsSetupMode() const override { return m_s.setupMode; }
    bool IsSpawned() const override { return m_s.spawned; }
    bool IsElevated() const override { return m_s.elevated; }
    bool IsSuperstrapper() const override { return m_s.superstrapper; }
    bool HasForceUpdate() const override { return m_s.forceUpdate; }
    std::string GetManifestUrl() const override { return m_s.manifestUrl; }
    int32_t GetLatestVersion() const override { return m_s.latestVersion; }
    int32_t GetTransport() const override { return m_s.transport; }
    std::string GetClientDir() const override { return m_s.clientDir; }
    // Journals the request only. The script's forceUpdate keeps its value, so HasForceUpdate
    // answers the same before and after.
    void ClearForceUpdate() override { m_s.Call("ClearForceUpdate"); }

private:
    // A reference, not a copy: the script has to outlive every fake made from it, since even their
    // destructors write to its journal.
    WorkerScript& m_s;
};

// Of all its methods only the destructor is journaled, so asking for paths never disturbs a
// comparison of the whole journal.
class FakeLocator : public Bootstrapper::LocatorPort {
public:
    explicit FakeLocator(WorkerScript& s) : m_s(s) {}
    ~FakeLocator() override { m_s.Call("~Locator"); }
    std::string GetExecutableName() const override { return m_s.executableName; }
    std::string GetExecutableFolder() const override { return m_s.executableFolder; }
    std::string GetProcessFolder() const override { return m_s.processFolder; }
    std::string GetBaseFolder() const override { return m_s.baseFolder; }
    std::vector<Bootstrapper::PermissionCheckPath> GetPermissionCheckPaths() const override {
        return m_s.permissionPaths;
    }
    std::string GetSetupProductFolder() const override { return m_s.setupProductFolder; }
    std::string GetSetupExecutablePath() const override { return m_s.setupExecutablePath; }
    std::string GetAgentExecutablePath() const override { return m_s.agentExecutablePath; }
    std::string GetAgentFolder() const override { return m_s.agentFolder; }
    int32_t GetHighestInstalledBuild() const override { return m_s.highestInstalledAgentBuild; }
    std::string GetLocale() const override { return m_s.locale; }
    std::string GetPatchUrl() const override { return m_s.patchUrl; }
    bool SetupArchiveHasClientFiles() const override { return m_s.archiveHasClientFiles; }
    std::string GetSetupArchiveName() const override { return m_s.archiveName; }

private:
    WorkerScript& m_s;
};

// The two update checks and the const getters answer silently; the calls that do work, and the
// reading of the installed build, are journaled and can be made to fail.
class FakeUpdate : public Bootstrapper::UpdatePort {
public:
    explicit FakeUpdate(WorkerScript& s) : m_s(s) {}
    ~FakeUpdate() override { m_s.Call("~UpdateHandler"); }
    void FetchRemoteVersions(const std::string& manifestUrl, int32_t latestVersion) override {
        // Both arguments appear even when blank: an empty address and version 0 give
        // "FetchRemoteVersions  0" with two spaces. The short name lets a failure be queued
        // without knowing them.
        m_s.Call("FetchRemoteVersions " + manifestUrl + " " + std::to_string(latestVersion),
                 "FetchRemoteVersions");
    }
    bool IsSetupUpdateNeeded() override { return m_s.setupUpdateNeeded; }
    bool ReplaceSetup() override {
        m_s.Call("ReplaceSetup");
        // Set after Call, so a queued failure leaves quit untouched. The method still returns
        // replaceSetupWorks, which gives the worker a successful replacement and a quit request
        // together.
        if (m_s.quitDuringReplaceSetup) m_s.quit = true;
        return m_s.replaceSetupWorks;
    }
    int32_t GetInstalledSetupBuild() override {
        m_s.Call("GetInstalledSetupBuild");
        return m_s.installedSetupBuild;
    }
    int32_t GetRemoteSetupBuild() const override { return m_s.remoteSetupBuild; }
    bool IsAgentUpdateNeeded() override { return m_s.agentUpdateNeeded; }
    bool InstallAgent(bool verify) override {
        // The flag is part of the entry, so a plain and a verifying install can be told apart,
        // while one failure key covers both.
        m_s.Call(std::string("InstallAgent verify=") + (verify ? "1" : "0"), "InstallAgent");
        return m_s.installAgentWorks;
    }
    std::string GetManifestUrl() const override { return m_s.updateManifestUrl; }
    Bootstrapper::VersionNumbers ReadFileVersion(const std::string& path) const override {
        const auto found = m_s.fileVersions.find(path);
        return found == m_s.fileVersions.end() ? Bootstrapper::VersionNumbers() : found->second;
    }

private:
    WorkerScript& m_s;
};

class FakeAgentClient : public Bootstrapper::AgentClientPort {
public:
    explicit FakeAgentClient(WorkerScript& s) : m_s(s) {}
    std::optional<Bootstrapper::GameRecord> GetGame(const std::string& uid) override {
        // Has to come before the guard below, because Call takes the same mutex.
        m_s.Call("GetGame " + uid, "GetGame");
        std::lock_guard<std::mutex> guard(m_s.lock);
        if (m_s.games.empty()) return std::nullopt;
        std::optional<Bootstrapper::GameRecord> record = m_s.games.front();
        // The last record is kept so that a caller polling in a loop goes on seeing the final
        // state instead of running out of answers.
        if (m_s.games.size() > 1) m_s.games.pop_front();
        return record;
    }

private:
    WorkerScript& m_s;
};

// Holds its client by value, so the pointer it gives out is valid only as long as the driver
// lives. The controller pointers it receives are ignored, which means that it never reports
// progress and accepts null.
class FakeAgentDriver : public Bootstrapper::AgentDriverPort {
public:
    explicit FakeAgentDriver(WorkerScript& s) : m_s(s), m_client(s) {}
    ~FakeAgentDriver() override { m_s.Call("~AgentDriver"); }
    void StartAgent(int32_t transport, const std::string& sessionHash) override {
        m_s.Call("StartAgent " + std::to_string(transport) + " " + sessionHash, "StartAgent");
        // Not reached when Call throws, so a failed start leaves the earlier state in place. A
        // later start with startAgentMakesClient off takes the client away again.
        m_started = m_s.startAgentMakesClient;
    }
    std::string GetAgentUserId() const override { return m_s.agentUserId; }
    void TrackAgentUpdate(Bootstrapper::ControllerPort*) override { m_s.Call("TrackAgentUpdate"); }
    void ResetAgentRecord() override { m_s.Call("ResetAgentRecord"); }
    void UpdateClient(Bootstrapper::ControllerPort*) override { m_s.Call("UpdateClient"); }
    bool IsClientUpdateActive() override { return m_s.clientUpdateActive; }
    bool IsClientLaunchActive() override { return m_s.clientLaunchActive; }
    void CheckClientRecordError() override { m_s.Call("CheckClientRecordError"); }
    void RegisterClientFolder(Bootstrapper::ControllerPort*, const std::string& folder) override {
        m_s.Call("RegisterClientFolder " + folder, "RegisterClientFolder");
    }
    void RegisterClientInstructions(Bootstrapper::ControllerPort*, const std::string& productCode) override {
        m_s.Call("RegisterClientInstructions " + productCode, "RegisterClientInstructions");
    }
    void InstallClient(Bootstrapper::ControllerPort*, const std::string& patchUrl,
                       const std::string& productCode, const std::string& locale, const std::string& region,
                       bool appsFolderMode, const std::string& tomePath) override {
        m_s.Call("InstallClient " + patchUrl + " " + productCode + " " + locale + " " + region + " " +
                     (appsFolderMode ? "apps" : "-") + " [" + tomePath + "]",
                 "InstallClient");
    }
    void LaunchClientToInstall() override { m_s.Call("LaunchClientToInstall"); }
    void LaunchClient() override { m_s.Call("LaunchClient"); }
    bool WaitClientEvent(uint32_t milliseconds) override {
        // Takes the lock directly and skips Call, so waits neither fill the journal nor throw. It
        // returns at once, whatever time was asked for.
        std::lock_guard<std::mutex> guard(m_s.lock);
        m_s.clock += m_s.clockStepPerWait > 0 ? m_s.clockStepPerWait : milliseconds;
        return m_s.clientEventSignals;
    }
    // Null until a start has succeeded with startAgentMakesClient set, so code that asks too early
    // sees no client.
    Bootstrapper::AgentClientPort* GetAgentClient() override { return m_started ? &m_client : nullptr; }

private:
    WorkerScript& m_s;
    FakeAgentClient m_client;
    bool m_started = false;
};

class FakeAnalytics : public Bootstrapper::AnalyticsPort {
public:
    explicit FakeAnalytics(WorkerScript& s) : m_s(s) {}
    ~FakeAnalytics() override { m_s.Call("~Analytics"); }
    void ReportSelfPatch(const std::string& manifestUrl, int32_t newBuild) override {
        m_s.Call("ReportSelfPatch " + manifestUrl + " " + std::to_string(newBuild));
    }
    // The text of the report is part of the entry and no short name is given, so a failure for
    // this call has to be queued under the complete line.
    void ReportError(int32_t errorType, const std::string& message, const std::string& context) override {
        m_s.Call("ReportError " + std::to_string(errorType) + " " + message + " " + context);
    }

private:
    WorkerScript& m_s;
};

class FakeController : public Bootstrapper::ControllerPort {
public:
    explicit FakeController(WorkerScript& s) : m_s(s) {}
    // An atomic read, so a test or the update fake can request the quit while the worker runs on
    // another thread.
    bool IsQuitRequested() const override { return m_s.quit.load(); }
    void SetProgress(int32_t zone, double fraction) override {
        // std::to_string writes six decimals, so zone 1 at a half is journaled as "SetProgress 1
        // 0.500000". Expected entries need that exact form.
        m_s.Call("SetProgress " + std::to_string(zone) + " " + std::to_string(fraction));
    }
    void PostError(const std::string& displayCode, const std::string&, bool) override {
        // Only the display code is kept; the message text and the flag are dropped, so the journal
        // cannot show them.
        m_s.Call("PostError " + displayCode);
    }
    void SetWorkerDone() override { m_s.Call("SetWorkerDone"); }
    void SetKeepHidden() override { m_s.Call("SetKeepHidden"); }

private:
    WorkerScript& m_s;
};

// Every service at once: each answers from the script.
class FakeServices : public Bootstrapper::PermissionRepairPort,
                     public Bootstrapper::SecurityPort,
                     public Bootstrapper::RegionPort,
                     public Bootstrapper::SettingsPort,
                     public Bootstrapper::RestartPort,
                     public Bootstrapper::StartupPort,
                     public Bootstrapper::StringTablePort,
                     public Bootstrapper::EnvironmentPort {
public:
    explicit FakeServices(WorkerScript& s) : m_s(s) {}

    bool RepairPermissionsTree(const std::string& path, int32_t depth, bool repair) override {
        // Depth and repair flag are journaled but do not affect the answer: one path gets the same
        // result for a check and for a repair.
        m_s.Call("RepairPermissionsTree " + path + " " + std::to_string(depth) + " " + (repair ? "1" : "0"),
                 "RepairPermissionsTree");
        const auto found = m_s.permissionsFine.find(path);
        return found == m_s.permissionsFine.end() || found->second;
    }
    bool CanElevate() override { return m_s.canElevate; }
    bool IsSecondaryLogonAvailable() override { return m_s.secondaryLogon; }
    bool IsSecondaryLogonAvailableForLaunch() override { return m_s.launchSecondaryLogon; }
    bool RemoveDebuggerHijack() override { return m_s.debuggerEntryRemoved; }
    std::string GetProcessUserSid() override { return m_s.processUserSid; }
    // The locale is ignored; each one maps to the scripted region.
    std::string GetRegionForLocale(const std::string&) override { return m_s.region; }
    bool IsQuelthTool() override { return m_s.quelthTool; }
    std::string GetClientProductCode() override { return m_s.clientProductCode; }
    void Restart(Bootstrapper::Bootstrap& worker) override {
        // The reason is read from the worker at this moment, so the worker must have set it before
        // it asks for the restart.
        m_s.Call(std::string("Restart ") + Bootstrapper::GetRestartReasonName(worker.GetRestartReason()),
                 "Restart");
        // Moves the worker to its exit state in place of a real restart. If a failure is queued
        // for "Restart", Call throws first and the state stays as it was.
        worker.SetNextState(Bootstrapper::STATE_EXITING);
    }
    void ConfigureCrashReporting(const std::string& folder, int32_t build) override {
        m_s.Call("ConfigureCrashReporting " + folder + " " + std::to_string(build));
    }
    void SelectLocale(const std::string& localeName) override { m_s.Call("SelectLocale " + localeName); }
    std::optional<int32_t> CountOtherInstances(const std::string& name) override {
        m_s.Call("CountOtherInstances " + name, "CountOtherInstances");
        return m_s.otherInstances;
    }
    bool IsAdministrator() override { return m_s.administrator; }
    std::optional<uint64_t> GetFreeSpace(const std::string& path) override {
        m_s.Call("GetFreeSpace " + path, "GetFreeSpace");
        return m_s.freeSpace;
    }
    int64_t GetMonotonicMilliseconds() override {
        // WaitClientEvent moves the clock under the same lock, possibly from another thread.
        std::lock_guard<std::mutex> guard(m_s.lock);
        return m_s.clock;
    }
    void ShutdownLogging() override { m_s.Call("ShutdownLogging"); }

private:
    WorkerScript& m_s;
};

// Builds each collaborator over the same script, so their calls fall into one journal in true
// order. A Make call journals before it constructs: when a queued failure throws there, no object
// exists and no matching destructor entry follows.
class FakeFactory : public Bootstrapper::BootstrapFactory {
public:
    explicit FakeFactory(WorkerScript& s) : m_s(s) {}
    std::shared_ptr<Bootstrapper::LocatorPort> MakeLocator() override {
        m_s.Call("MakeLocator");
        return std::make_shared<FakeLocator>(m_s);
    }
    std::shared_ptr<Bootstrapper::LaunchPort> MakeLaunchManager(
        const std::shared_ptr<Bootstrapper::LocatorPort>& locator) override {
        // A null locator becomes a different entry instead of a crash, so a worker that builds its
        // parts in the wrong order fails the journal comparison. The entry is also the failure
        // key, so the two forms need separate failures.
        m_s.Call(locator ? "MakeLaunchManager" : "MakeLaunchManager without locator");
        return std::make_shared<FakeLaunch>(m_s);
    }
    std::unique_ptr<Bootstrapper::UpdatePort> MakeUpdateHandler(
        const std::shared_ptr<Bootstrapper::LocatorPort>& locator) override {
        m_s.Call(locator ? "MakeUpdateHandler" : "MakeUpdateHandler without locator");
        return std::make_unique<FakeUpdate>(m_s);
    }
    std::unique_ptr<Bootstrapper::AgentDriverPort> MakeAgentDriver(
        Bootstrapper::Bootstrap&, const std::shared_ptr<Bootstrapper::LocatorPort>& locator) override {
        // The worker reference is not used; only the presence of the locator is recorded.
        m_s.Call(locator ? "MakeAgentDriver" : "MakeAgentDriver without locator");
        return std::make_unique<FakeAgentDriver>(m_s);
    }
    std::shared_ptr<Bootstrapper::AnalyticsPort> MakeAnalytics() override {
        m_s.Call("MakeAnalytics");
        return std::make_shared<FakeAnalytics>(m_s);
    }

private:
    WorkerScript& m_s;
};

// A record of the desktop app as the agent reports it.
inline Bootstrapper::GameRecord Game(bool stateKnown, bool installed,
                                     std::vector<Bootstrapper::GameRecord::Operation> operations = {}) {
    // Fields that are not set below keep the defaults of GameRecord.
    Bootstrapper::GameRecord record;
    record.stateKnown = stateKnown;
    record.installed = installed;
    // The parameter was taken by value, so its contents can be moved instead of copied again.
    record.operations = std::move(operations);
    return record;
}

}  // namespace testing_support
