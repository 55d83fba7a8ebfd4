// The update handler: update decisions, the fetch once per run, the download in steps with progress, the
// codes of each failing step for both packages, quits, verification retries, and whole runs against the
// stand-in patch service with real streaming.
#include "bootstrapper/update/UpdateHandler.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "bootstrapper/errors/BootstrapperException.h"
#include "bootstrapper/update/UpdateTestSupport.h"
#include "bootstrapper/worker/ports/ServicePorts.h"
#include "peers/patch_service/PatchServicePeer.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace update_test {
namespace {

using Bootstrapper::AgentChannel;
using Bootstrapper::BootstrapperException;
using Bootstrapper::UpdateHandler;
using Bootstrapper::UpdateHandlerOptions;
namespace fs = std::filesystem;

// Drives an update handler with fakes for its locator, startup port, controller, reports and
// streaming, then with the default streaming calls in whole runs. A test sets the installed builds
// on the locator, points it at a patch service peer or passes the latest version in, and calls
// ReplaceSetup or InstallAgent. The fake streaming puts a package and its signature at packagePath
// on initialize, and the handler opens, checks and extracts that file. Results are read from
// exception codes, recorded calls, log lines and the files under a temporary base folder. The
// handler works on these same objects while it runs, so they must outlive it.
class FakeLocator : public Bootstrapper::UpdateLocator {
public:
    std::string GetPatchUrl() const override { return m_patchUrl; }
    std::string GetBaseFolder() const override { return m_base; }
    std::string GetSetupProductFolder() const override { return m_base + "/Setup/KRNX"; }
    std::string GetSetupExecutablePath() const override { return m_base + "/Setup/KRNX/Setup"; }
    std::string GetAgentFolder() const override { return m_base + "/Agent"; }
    int32_t GetHighestInstalledBuild(AgentChannel channel) const override {
        return channel == AgentChannel::Retail ? m_retail : m_beta;
    }
    std::optional<int32_t> GetCachedSetupBuild() const override { return m_setupBuild; }
    void SetCachedSetupBuild(int32_t build) override { m_setupBuild = build; }

    std::string m_patchUrl;
    std::string m_base;
    // With both builds left at -1 the handler finds an agent update needed, even when the service
    // names no agent build.
    int32_t m_retail = -1;
    int32_t m_beta = -1;
    // An empty value means that no build has been read yet, which differs from a stored 0. Tests
    // that set it keep the handler from reading the fake Setup file.
    std::optional<int32_t> m_setupBuild;
};

class FakeStartup : public Bootstrapper::StartupPort {
public:
    void ConfigureCrashReporting(const std::string& folder, int32_t build) override {
        // Folder and build are joined by a blank, so a test compares a whole call as one string,
        // such as the agent folder followed by " 2368".
        m_calls.push_back(folder + " " + std::to_string(build));
    }
    std::vector<std::string> m_calls;
};

// Streaming that "serves" the package by writing it whole when started; ranges after the first are
// reported missing, so they are requested.
struct FakeStreaming {
    std::vector<std::string> packages;  // one per attempt (the last one repeats)
    // Read at the same index as packages, so both lists need equal length and at least one entry
    // before initialize runs. An empty string means that no .sig file is written.
    std::vector<std::string> signatures;
    bool initializes = true;
    // When false, initialize still succeeds but leaves no file, so the run gets past the start of
    // streaming and fails on opening the package.
    bool writes = true;
    bool requests = true;
    // Counts every initialize call, failed ones included, and so also selects the package of the
    // next attempt.
    int started = 0;
    int stopped = 0;
    std::vector<std::pair<uint64_t, uint64_t>> requested;
    std::string packagePath;

    // The callbacks capture this object by pointer. It must therefore stay in place and outlive
    // the handler, and flags changed after this call still take effect.
    Bootstrapper::StreamingCalls Calls() {
        Bootstrapper::StreamingCalls calls;
        calls.initialize = [this](const std::string&, const std::string&) {
            // With two packages, attempts 0, 1 and 2 read entries 0, 1 and 1. The index is taken
            // before the counter goes up.
            const size_t at = std::min(static_cast<size_t>(started), packages.size() - 1);
            ++started;
            if (!initializes) return false;
            if (writes) {
                WriteBytes(packagePath, packages[at]);
                if (!signatures[at].empty()) WriteBytes(packagePath + ".sig", signatures[at]);
            }
            return true;
        };
        calls.shutdown = [this] { ++stopped; };
        // Only a range that starts at byte 0 counts as local. The stream record is ignored, as the
        // whole file is already on disk.
        calls.isLocal = [](Veltrane::File::StreamRecord*, uint64_t first, uint64_t) {
            return first == 0 ? 1 : 0;
        };
        calls.request = [this](Veltrane::File::StreamRecord*, uint64_t first, uint64_t count) {
            // The range is recorded before the answer is given, so a refused request shows up in
            // the list too.
            requested.emplace_back(first, count);
            return requests;
        };
        return calls;
    }
};

// Proxy variables inherited from the shell could send requests meant for the local peers somewhere
// else, so they are removed from the process environment.
void UnsetProxies() {
    for (const char* name :
         {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
        ::unsetenv(name);
}

class UpdateHandlerTest : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, so no handler or peer of these tests sees the
    // proxy variables. The derived suite inherits it.
    static void SetUpTestSuite() { UnsetProxies(); }
    UpdateHandlerTest() {
        m_locator = std::make_shared<FakeLocator>();
        // Every folder the locator answers is built from this base, so all installed files end up
        // below the temporary folder.
        m_locator->m_base = m_dir.path().string() + "/base";
        fs::create_directories(m_locator->m_base);
    }
    // Reports go to the fixture's recorder. The locator is shared with the handler, so a test can
    // change installed builds after this call and the next decision uses them.
    std::unique_ptr<UpdateHandler> Make(const std::string& key, Bootstrapper::StreamingCalls streaming) {
        UpdateHandlerOptions options;
        options.signingKey = key;
        options.reports = &m_reports;
        options.streaming = std::move(streaming);
        return std::make_unique<UpdateHandler>(m_controller, m_locator, &m_startup, std::move(options));
    }
    std::string Signed(const std::vector<uint8_t>& package) { return m_key.Sign(package); }
    // A patch service whose rows name both packages; the fake streaming ignores the URLs.
    void UseService() {
        // The peer is created on first use and kept, so a test that calls this in a loop talks to
        // one service throughout.
        if (!m_service)
            m_service = std::make_unique<testing_support::PatchServicePeer>(
                std::vector<std::string>{"--setup-build", "2369", "--agent-build", "4711"});
        m_locator->m_patchUrl = m_service->PatchUrl();
    }
    std::string Text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

    testing_support::TempDir m_dir;
    std::shared_ptr<FakeLocator> m_locator;
    FakeController m_controller;
    FakeStartup m_startup;
    RecordingReports m_reports;
    SigningKey m_key;
    testing_support::LogCapture m_log;
    std::unique_ptr<testing_support::PatchServicePeer> m_service;
};

TEST_F(UpdateHandlerTest, SetupUpdateDecisions) {
    // The remote build 2368 is newer than 2300 and is still not taken, while 2369 is. Above that,
    // an equal build (2400 and 2400) needs no update and a build one higher does.
    struct Case {
        int32_t installed;
        int32_t remote;
        bool needed;
    };
    const Case cases[] = {{2300, 2368, false}, {2300, 2369, true}, {2400, 2400, false}, {2400, 2401, true}};
    for (const Case& c : cases) {
        m_locator->m_setupBuild = c.installed;
        auto handler = Make("", Bootstrapper::DefaultStreamingCalls());
        // Passing a build here supplies the latest version without a query, so the URL is only
        // stored and handed back by GetManifestUrl.
        handler->FetchRemoteVersions("http://unused/setup.mfil", c.remote);
        EXPECT_EQ(handler->IsSetupUpdateNeeded(), c.needed) << c.installed << " " << c.remote;
        EXPECT_EQ(handler->GetRemoteSetupBuild(), c.remote);
        EXPECT_EQ(handler->GetManifestUrl(), "http://unused/setup.mfil");
    }
    // A setup copy with no readable version counts as build 0, read once.
    m_locator->m_setupBuild.reset();
    WriteBytes(m_locator->GetSetupExecutablePath(), std::string("not an executable"));
    auto handler = Make("", Bootstrapper::DefaultStreamingCalls());
    EXPECT_EQ(handler->GetInstalledSetupBuild(), 0);
    // The failed read is stored as 0 rather than left empty, and that is what stops the file from
    // being read again.
    EXPECT_EQ(m_locator->m_setupBuild, std::optional<int32_t>(0));
    EXPECT_EQ(Bootstrapper::FormatVersion({{1, 2, 3, 2368}}), "1.2.3.2368");
    EXPECT_FALSE(Bootstrapper::ParseVersion(m_locator->GetSetupExecutablePath()).IsRead());
}

TEST_F(UpdateHandlerTest, TheQueryRunsOnceAndOnlyWithoutALatestVersion) {
    testing_support::PatchServicePeer service({"--setup-build", "2369", "--agent-build", "4711"});
    m_locator->m_patchUrl = service.PatchUrl();
    m_locator->m_setupBuild = 2300;
    auto handler = Make("", Bootstrapper::DefaultStreamingCalls());
    // This first question triggers the query by itself. The later agent question and the getters
    // use the same answer.
    EXPECT_TRUE(handler->IsSetupUpdateNeeded());
    // Changed after the handler was made: 4700 is below the service's 4711, so an update is
    // needed, and with 4711 installed it no longer is.
    m_locator->m_retail = 4700;
    EXPECT_TRUE(handler->IsAgentUpdateNeeded());
    m_locator->m_retail = 4711;
    EXPECT_FALSE(handler->IsAgentUpdateNeeded());
    // The versions from the query stay in force. Had this call replaced them, the getters below
    // would answer 9999 and the other URL.
    handler->FetchRemoteVersions("http://other/setup.mfil", 9999);
    EXPECT_EQ(handler->GetRemoteSetupBuild(), 2369);
    EXPECT_EQ(handler->GetRemoteAgentBuild(), 4711);
    EXPECT_EQ(handler->GetManifestUrl(), service.Url("/setup/setup.mfil?product=KRNX&channel=retail"));
    bool logged = false;
    for (const auto& line : m_log.Lines()) {
        logged = logged || line == "D Installed Agent is version 4700, remote Agent is version 4711";
    }
    EXPECT_TRUE(logged);
    // A given latest version skips the query.
    auto given = Make("", Bootstrapper::DefaultStreamingCalls());
    // The first peer names build 2369 and this address belongs to no peer of the test, so 2370 can
    // only come from the argument.
    m_locator->m_patchUrl = "http://127.0.0.1:1/patch";
    given->FetchRemoteVersions("http://given/setup.mfil", 2370);
    EXPECT_EQ(given->GetRemoteSetupBuild(), 2370);
}

TEST_F(UpdateHandlerTest, WithoutAnAgentRowAMissingAgentEndsOn82WithoutFetching) {
    testing_support::PatchServicePeer service({"--fault", "noagent", "--setup-build", "2369"});
    m_locator->m_patchUrl = service.PatchUrl();
    // The package list stays empty, which works only because initialize must not be reached in
    // this test.
    FakeStreaming streaming;
    auto handler = Make(m_key.PublicBase64(), streaming.Calls());
    // No agent is installed, so an update counts as needed although the service named no agent
    // build. The problem surfaces only in InstallAgent.
    EXPECT_TRUE(handler->IsAgentUpdateNeeded());
    try {
        (void)handler->InstallAgent(true);
        ADD_FAILURE() << "no exception";
    } catch (const BootstrapperException& e) {
        EXPECT_EQ(e.GetCode(), 82);
    }
    // Code 82 also stands for streaming that does not start. The zero count tells the two apart,
    // since a failed initialize would have been counted.
    EXPECT_EQ(streaming.started, 0);
    EXPECT_TRUE(m_startup.m_calls.empty());
}

TEST_F(UpdateHandlerTest, DownloadsInStepsWithProgressAndOnlyWhatIsNotLocal) {
    FakeStreaming streaming;
    streaming.packagePath = m_locator->GetSetupProductFolder() + "/SetupWin.tsr";
    // The junk is correctly signed but is no archive, so the whole download runs and the exception
    // comes only afterwards.
    const std::string junk(40000, 'j');
    streaming.packages = {junk};
    streaming.signatures = {m_key.Sign(junk)};
    auto handler = Make(m_key.PublicBase64(), streaming.Calls());
    handler->FetchRemoteVersions("http://unused/setup.mfil", 2369);
    EXPECT_THROW((void)handler->ReplaceSetup(), BootstrapperException);
    // The 40000 bytes are taken in steps of 16384: 0 to 16384 is local and not requested, then
    // 16384 more, then the remaining 40000 - 32768 = 7232.
    EXPECT_EQ(streaming.requested,
              (std::vector<std::pair<uint64_t, uint64_t>>{{16384, 16384}, {32768, 7232}}));
    const auto progress = m_controller.Progress();
    ASSERT_GE(progress.size(), 3u);
    // Progress is the end of each finished step over the size: 16384 / 40000 = 0.4096, 32768 /
    // 40000 = 0.8192, then 1.0. The local first step counts as well.
    EXPECT_EQ(progress[0], std::make_pair(2, 0.4096));
    EXPECT_EQ(progress[1], std::make_pair(2, 0.8192));
    EXPECT_EQ(progress[2], std::make_pair(2, 1.0));
    EXPECT_FALSE(fs::exists(streaming.packagePath));
    // Streaming is shut down exactly once even though ReplaceSetup leaves by an exception.
    EXPECT_EQ(streaming.stopped, 1);
}

TEST_F(UpdateHandlerTest, EachFailingStepHasItsCodeForBothPackages) {
    // A second valid key pair, for a signature that is well formed but does not belong to the key
    // given to the handler.
    SigningKey other;
    const auto archive = BuildPackage({{"Setup", "program"}});
    // An archive whose one name is a deleted entry: nothing to extract.
    Build::ArchivePlan noFiles;
    Build::FilePlan gone;
    gone.name = "Setup";
    gone.data = Bytes("gone");
    gone.flags = Veltrane::Tessary::BLOCK_DELETED;
    noFiles.files = {gone};
    const auto empty = Build::BuildArchive(noFiles);
    // The entry name climbs out of the target folder, which must end the run with code 53 for
    // either package.
    const auto unsafe = BuildPackage({{"..\\escape", "x"}});
    // Each row runs twice, once per package. The same failure has one code for the setup and
    // another for the agent, except for the entry outside the folder, where both are 53.
    struct Case {
        std::string what;
        std::string package;
        std::string signature;
        std::string key;
        std::function<void(FakeStreaming&)> adjust;
        int32_t setupCode;
        int32_t agentCode;
        bool openArchiveReport;
    };
    const std::string key = m_key.PublicBase64();
    // Without an agent row InstallAgent ends on 82 before streaming starts, which would hide the
    // agent codes expected below.
    UseService();
    auto none = [](FakeStreaming&) {};
    // The rows follow the order of the handler's steps. The refused range uses 40000 bytes because
    // the first step is local and a request is made only for later ones. Its signature can stay
    // empty, since the run ends before signatures are checked.
    const Case cases[] = {
        {"streaming does not start", Text(archive), Signed(archive), key,
         [](FakeStreaming& s) { s.initializes = false; }, 70, 82, false},
        {"package cannot be opened", Text(archive), Signed(archive), key,
         [](FakeStreaming& s) { s.writes = false; }, 71, 78, false},
        {"range cannot be downloaded", std::string(40000, 'x'), "", key,
         [](FakeStreaming& s) { s.requests = false; }, 72, 79, false},
        {"unsigned package", Text(archive), "", key, none, 73, 80, true},
        {"signed with another key", Text(archive), other.Sign(archive), key, none, 73, 80, true},
        {"settings without a key", Text(archive), Signed(archive), "", none, 73, 80, true},
        {"signature of other bytes", Text(archive), m_key.Sign(std::string("other")), key, none, 73, 80,
         true},
        {"signed but no archive", std::string(4000, 'x'), m_key.Sign(std::string(4000, 'x')), key, none, 73,
         80, true},
        {"archive without files", Text(empty), Signed(empty), key, none, 76, 81, false},
        {"entry outside the folder", Text(unsafe), Signed(unsafe), key, none, 53, 53, false},
    };
    for (const Case& c : cases) {
        for (const bool agent : {false, true}) {
            SCOPED_TRACE(c.what + (agent ? " (agent)" : " (setup)"));
            FakeStreaming streaming;
            streaming.packagePath =
                (agent ? m_locator->GetAgentFolder() : m_locator->GetSetupProductFolder()) + "/SetupWin.tsr";
            streaming.packages = {c.package};
            streaming.signatures = {c.signature};
            // The adjustment comes before the handler is made, on a streaming object used for this
            // run alone.
            c.adjust(streaming);
            // A recorder for each run keeps the count of archive failures from adding up over the
            // table.
            RecordingReports reports;
            UpdateHandlerOptions options;
            options.signingKey = c.key;
            options.reports = &reports;
            options.streaming = streaming.Calls();
            UpdateHandler handler(m_controller, m_locator, &m_startup, std::move(options));
            try {
                (void)(agent ? handler.InstallAgent(false) : handler.ReplaceSetup());
                ADD_FAILURE() << "no exception";
            } catch (const BootstrapperException& e) {
                EXPECT_EQ(e.GetCode(), agent ? c.agentCode : c.setupCode);
            }
            // The leading 2 is the error type, which the recorder puts before the message.
            // Signature failures and a signed file that is no archive give this same report.
            EXPECT_EQ(reports.Count("2 Open Archive Failure"), c.openArchiveReport ? 1 : 0);
            EXPECT_FALSE(fs::exists(streaming.packagePath));
            EXPECT_FALSE(fs::exists(streaming.packagePath + ".sig"));
            // Setup code 70 marks the row where initialize fails, for the agent run too. Streaming
            // that never started is not shut down, and in the other rows it is shut down once.
            EXPECT_EQ(streaming.stopped, c.setupCode == 70 ? 0 : 1);
            EXPECT_FALSE(fs::exists(m_locator->m_base + "/escape"));
            // The packages name an entry "Setup", so this file would appear if one were extracted
            // before its checks had passed.
            EXPECT_FALSE(fs::exists(m_locator->GetSetupProductFolder() + "/Setup"));
        }
    }
    // Crash reporting is set up only after an agent install succeeds, so no failing run may reach
    // it.
    EXPECT_TRUE(m_startup.m_calls.empty());
}

TEST_F(UpdateHandlerTest, AQuitDuringTheDownloadAnswersFalseAndRemovesThePackage) {
    FakeStreaming streaming;
    streaming.packagePath = m_locator->GetAgentFolder() + "/SetupWin.tsr";
    const auto archive = BuildPackage({{"Agent", std::string(60000, 'a')}});
    streaming.packages = {Text(archive)};
    streaming.signatures = {Signed(archive)};
    // The quit is raised from inside the first progress call, so it arrives while the download is
    // under way.
    m_controller.m_onProgress = [this](double) { m_controller.Quit(); };
    UseService();
    auto handler = Make(m_key.PublicBase64(), streaming.Calls());
    // A quit is an answer, not an error: the call returns false where a failing step would throw.
    EXPECT_FALSE(handler->InstallAgent(true));
    EXPECT_EQ(streaming.started, 1);
    EXPECT_EQ(streaming.stopped, 1);
    EXPECT_FALSE(fs::exists(streaming.packagePath));
    EXPECT_FALSE(fs::exists(m_locator->GetAgentFolder() + "/Agent"));
    EXPECT_TRUE(m_startup.m_calls.empty());
}

TEST_F(UpdateHandlerTest, VerificationRetries) {
    // Built without the stored MD5s but signed properly, so it passes the signature check and
    // fails only when the extracted files are verified.
    const auto unverifiable = BuildPackage({{"Agent", "agent program"}}, false);
    const auto good = BuildPackage({{"Agent", "agent program"}});
    struct Case {
        std::vector<std::vector<uint8_t>> packages;
        bool installed;
        int downloads;
        int retryLines;
        int giveUpLines;
    };
    // A package that never verifies is downloaded three times, giving two retry lines and one
    // final line. If the second one is good, there are two downloads and one retry line.
    const Case cases[] = {
        {{unverifiable}, false, 3, 2, 1},
        {{unverifiable, good}, true, 2, 1, 0},
        {{good}, true, 1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.downloads);
        // The log and the startup calls belong to the fixture and outlive a case, so they are
        // emptied before the counts of the next one.
        m_log.Clear();
        m_startup.m_calls.clear();
        FakeStreaming streaming;
        streaming.packagePath = m_locator->GetAgentFolder() + "/SetupWin.tsr";
        for (const auto& package : c.packages) {
            streaming.packages.push_back(Text(package));
            streaming.signatures.push_back(Signed(package));
        }
        RecordingReports reports;
        UpdateHandlerOptions options;
        options.signingKey = m_key.PublicBase64();
        options.reports = &reports;
        options.streaming = streaming.Calls();
        UseService();
        UpdateHandler handler(m_controller, m_locator, &m_startup, std::move(options));
        EXPECT_EQ(handler.InstallAgent(true), c.installed);
        EXPECT_EQ(streaming.started, c.downloads);
        // Each attempt starts and stops streaming anew, so both counts equal the number of
        // downloads.
        EXPECT_EQ(streaming.stopped, c.downloads);
        int retries = 0;
        int giveUps = 0;
        for (const auto& line : m_log.Lines()) {
            // Only the start of the line is compared because the retry count follows it. The final
            // line has no variable part and is compared whole.
            retries +=
                line.starts_with("W Agent verification failed. Retrying Agent download/extract. retryCount=")
                    ? 1
                    : 0;
            giveUps += line == "W Agent verification failed. Could not verify that the Agent "
                               "download/extraction was successful."
                           ? 1
                           : 0;
        }
        EXPECT_EQ(retries, c.retryLines);
        EXPECT_EQ(giveUps, c.giveUpLines);
        // The startup port is called once, after verification has succeeded. The build it gets is
        // 2368, not the 4711 that the service names for the agent.
        EXPECT_EQ(m_startup.m_calls, c.installed
                                         ? std::vector<std::string>{m_locator->GetAgentFolder() + " 2368"}
                                         : std::vector<std::string>{});
        EXPECT_EQ(reports.All().front().kind + " " + reports.All().front().message, "install install-agent");
        // Files are extracted before they are verified, so the program is there even after the run
        // that gives up, which comes first and starts with an empty folder.
        EXPECT_EQ(ReadBytes(m_locator->GetAgentFolder() + "/Agent"), "agent program");
        EXPECT_FALSE(fs::exists(streaming.packagePath));
    }
}

// Whole runs over real streaming from the stand-in patch service.
class PatchServiceRunTest : public UpdateHandlerTest {
protected:
    // Runs after the base constructor, which has already set the base folder. The old program lets
    // a test tell a replaced setup from an untouched one.
    void SetUp() override {
        WriteBytes(m_dir / "setup.tsr",
                   BuildPackage({{"Setup", "new setup program"}, {"data\\strings.bin", "texts"}}));
        WriteBytes(m_dir / "agent.tsr",
                   BuildPackage({{"Agent", "agent program"}, {"Agent.4711\\Agent", "build"}}));
        WriteBytes(m_locator->GetSetupProductFolder() + "/Setup", std::string("old setup program"));
    }
    // The key folder is the fixture's temporary folder. The tests take the matching key from the
    // peer and pass it to the handler as signing key.
    std::vector<std::string> Arguments(const std::string& fault) {
        std::vector<std::string> arguments = {"--setup", m_dir / "setup.tsr", "--setup-build",
                                              "2369",    "--setup-file",      "Setup/KRNX/SetupWin.tsr",
                                              "--agent", m_dir / "agent.tsr", "--agent-build",
                                              "4711",    "--key-dir",         m_dir.path().string()};
        if (!fault.empty()) {
            arguments.push_back("--fault");
            arguments.push_back(fault);
        }
        return arguments;
    }
};

TEST_F(PatchServiceRunTest, ReplacesTheSetupAndInstallsTheAgent) {
    testing_support::PatchServicePeer service(Arguments(""));
    m_locator->m_patchUrl = service.PatchUrl();
    m_locator->m_setupBuild = 2300;
    auto handler = Make(service.key(), Bootstrapper::DefaultStreamingCalls());
    ASSERT_TRUE(handler->IsSetupUpdateNeeded());
    EXPECT_TRUE(handler->ReplaceSetup());
    // The snapshot is compared whole, so it also shows that the old program, the package and its
    // signature are gone. The backslash in the entry name has become a folder.
    EXPECT_EQ(Snapshot(m_locator->GetSetupProductFolder()),
              (std::map<std::string, std::string>{
                  {"Setup", "new setup program"}, {"data", "/"}, {"data/strings.bin", "texts"}}));
    ASSERT_TRUE(handler->IsAgentUpdateNeeded());
    // The same handler serves both packages, so the agent install uses the versions fetched for
    // the setup.
    EXPECT_TRUE(handler->InstallAgent(true));
    EXPECT_EQ(Snapshot(m_locator->GetAgentFolder()),
              (std::map<std::string, std::string>{
                  {"Agent", "agent program"}, {"Agent.4711", "/"}, {"Agent.4711/Agent", "build"}}));
    EXPECT_EQ(m_startup.m_calls, std::vector<std::string>{m_locator->GetAgentFolder() + " 2368"});
}

TEST_F(PatchServiceRunTest, FaultsOfThePatchService) {
    struct Case {
        std::string fault;
        int32_t setupCode;  // 0: the setup is replaced
        int32_t agentCode;
    };
    // A damaged package or one signed with another key fails in the signature step (73 and 80). A
    // bad or absent reply fails in the query, which has code 40 whichever package is asked for.
    const Case cases[] = {
        {"corrupt", 73, 80},
        {"otherkey", 73, 80},
        {"badxml", 40, 40},
        {"down", 40, 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        testing_support::PatchServicePeer service(Arguments(c.fault));
        m_locator->m_patchUrl = service.PatchUrl();
        m_locator->m_setupBuild = 2300;
        for (const bool agent : {false, true}) {
            // A new handler for each package makes the agent run do its own query instead of
            // relying on the state the setup run left behind.
            auto handler = Make(service.key(), Bootstrapper::DefaultStreamingCalls());
            try {
                if (agent) {
                    // The question itself can throw, as it runs the query, so it has to stand
                    // inside the try block.
                    if (handler->IsAgentUpdateNeeded()) (void)handler->InstallAgent(true);
                } else if (handler->IsSetupUpdateNeeded()) {
                    (void)handler->ReplaceSetup();
                }
                ADD_FAILURE() << "no exception";
            } catch (const BootstrapperException& e) {
                EXPECT_EQ(e.GetCode(), agent ? c.agentCode : c.setupCode);
            }
        }
        // A failed update must leave the installed program as it was, so the old content is
        // compared and not just the file's presence.
        EXPECT_EQ(ReadBytes(m_locator->GetSetupProductFolder() + "/Setup"), "old setup program");
        EXPECT_FALSE(fs::exists(m_locator->GetAgentFolder() + "/Agent"));
        EXPECT_FALSE(fs::exists(m_locator->GetSetupProductFolder() + "/SetupWin.tsr"));
    }
}

}  // namespace
}  // namespace update_test
