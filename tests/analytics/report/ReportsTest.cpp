// The report functions end to end: facade, sinks, sending thread and the stand-in collection service.
#include "analytics/report/Reports.h"

#include <gtest/gtest.h>

#include <atomic>

#include "analytics/AnalyticsTestSupport.h"
#include "analytics/schema/bootstrappererror.pb.h"
#include "analytics/schema/bootstrappersession.pb.h"
#include "analytics/schema/installreport.pb.h"
#include "analytics/schema/selfPatch.pb.h"
#include "analytics/schema/session_generate.pb.h"

namespace {

using namespace qma::analytics;
using testing_support::CapturePeer;

// Calls the report functions and decodes what a local capture peer received from them.
// Collaborators are installed first, then an AnalyticsManager is created, and reports made while
// it lives are queued and sent. Its destructor waits for the queue, so the captures are read only
// after its scope has closed. The functions also share state such as the session and the last
// step, which later reports pick up, so a guard resets it around each test.
class ReportsTest : public ::testing::Test {
protected:
    // Makes the reports under a facade of their own and returns everything the peer has captured
    // so far, including captures from earlier calls in the same test. The adjust function can
    // change the collaborators before they are installed.
    std::vector<CapturePeer::Request> Run(const std::function<void()>& reports,
                                          std::optional<UserRegistryValue> enabled = std::nullopt,
                                          const std::function<void(Collaborators&)>& adjust = {}) {
        Collaborators c = testing_support::CollaboratorsFor(m_peer, enabled);
        if (adjust) adjust(c);
        SetCollaborators(c);
        {
            AnalyticsManager manager;
            reports();
        }  // the facade sends everything queued before it is gone
        return m_peer.Captured();
    }
    // Gives the message type named in the request header, or empty text when the header is absent.
    static std::string Type(const CapturePeer::Request& r) {
        auto values = r.Values("irrh-x-proto-message-type");
        return values.empty() ? std::string() : values[0];
    }

    // Members are destroyed in reverse order, so the peer goes first and the guard then clears the
    // state and the collaborators.
    testing_support::ReportStateGuard m_guard;
    CapturePeer m_peer;
};

TEST_F(ReportsTest, OptOutSetting) {
    using T = UserRegistryValue::Type;
    struct Case {
        std::optional<UserRegistryValue> value;
        bool sent;
        const char* what;
    };
    // A missing value allows sending, while a value must read as a nonzero number to do so. "0x10"
    // has to be read as hexadecimal, since a decimal reading would stop at 0 and suppress the
    // report.
    const Case cases[] = {
        {std::nullopt, true, "absent"},
        {UserRegistryValue{T::String, "0", 0}, false, "string 0"},
        {UserRegistryValue{T::Dword, "", 0}, false, "dword 0"},
        {UserRegistryValue{T::Binary, "\x01", 0}, false, "binary"},
        {UserRegistryValue{T::String, "0x10", 0}, true, "string 0x10"},
        {UserRegistryValue{T::Dword, "", 1}, true, "dword 1"},
        {UserRegistryValue{T::String, "off", 0}, false, "string without a number"},
    };
    size_t before = 0;
    for (const Case& c : cases) {
        auto seen = Run([] { ReportInstall("install-agent", 1, 2); }, c.value);
        // Captures of the earlier cases are still in the list, so the difference is what this case
        // sent.
        EXPECT_EQ(seen.size() - before, c.sent ? 1u : 0u) << c.what;
        before = seen.size();
    }
}

TEST_F(ReportsTest, SessionIdText) {
    // Leading digits count and the rest is ignored. Text without digits gives UINT64_MAX, and so
    // does 18446744073709551616, which is one more than the type can hold.
    EXPECT_EQ(ParseSessionId("12345abc"), 12345u);
    EXPECT_EQ(ParseSessionId(""), UINT64_MAX);
    EXPECT_EQ(ParseSessionId("abc"), UINT64_MAX);
    EXPECT_EQ(ParseSessionId("18446744073709551616"), UINT64_MAX);
    SetSessionInfo("987", true);
    EXPECT_EQ(GetSessionRecord().sessionId, 987u);
    EXPECT_TRUE(GetSessionRecord().inGameRoom);
}

TEST_F(ReportsTest, SessionStartStepFollowsTheMode) {
    struct Case {
        bool gameMap;
        bool setup;
        const char* step;
    };
    // Game map mode outranks setup: the last case has both set and still gives "conversion-start".
    const Case cases[] = {
        {false, true, "setup-start"}, {false, false, "launcher-start"}, {true, true, "conversion-start"}};
    for (const Case& c : cases) {
        // Each case gets its own guard and peer, so one capture is expected every time. The last
        // step must be read before this guard resets it at the end of the loop body.
        testing_support::ReportStateGuard fresh;
        CapturePeer peer;
        Collaborators collaborators = testing_support::CollaboratorsFor(peer);
        // The flag is copied into the function, which therefore does not depend on the loop
        // variable.
        collaborators.isGameMapMode = [gameMap = c.gameMap] { return gameMap; };
        SetCollaborators(collaborators);
        {
            AnalyticsManager manager;
            ReportSessionStart(false, "deDE", "55", false, c.setup, "VLTQ");
        }
        auto seen = peer.Captured();
        ASSERT_EQ(seen.size(), 1u) << c.step;
        QMCH::BI::BootstrapperSession session;
        ASSERT_TRUE(session.ParseFromString(seen[0].body));
        EXPECT_EQ(session.step(), c.step);
        EXPECT_EQ(GetLastStep(), c.step);
    }
}

TEST_F(ReportsTest, NewSessionSendsSessionGenerateFirst) {
    auto seen = Run([] {
        ReportSessionStart(true, "frFR", "77", true, true, "VLTQ");
        ReportSessionStop();
    });
    // Starting a new session sends two messages, and stopping it sends the third.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(Type(seen[0]), "QMCH.BI.SessionGenerate");
    EXPECT_EQ(Type(seen[1]), "QMCH.BI.BootstrapperSession");
    EXPECT_EQ(Type(seen[2]), "QMCH.BI.BootstrapperSession");

    QMCH::BI::SessionGenerate generate;
    ASSERT_TRUE(generate.ParseFromString(seen[0].body));
    EXPECT_EQ(generate.uuid(), "3f1c2b7e-0d4a-4c1e-9b2f-5a6d7e8f9a0b");
    EXPECT_EQ(generate.session_id(), 77u);
    EXPECT_TRUE(generate.has_timestamp());

    QMCH::BI::BootstrapperSession start;
    QMCH::BI::BootstrapperSession stop;
    ASSERT_TRUE(start.ParseFromString(seen[1].body));
    ASSERT_TRUE(stop.ParseFromString(seen[2].body));
    EXPECT_EQ(start.step(), "setup-start");
    EXPECT_EQ(start.game_uid(), "VLTQ");
    EXPECT_EQ(start.game_locale(), "frFR");
    EXPECT_EQ(start.bootstrapper_version(), 2368);
    EXPECT_TRUE(start.is_igr_mode());
    EXPECT_EQ(stop.step(), "setup-stop");
    // ReportSessionStop takes no arguments, so the game and the setup mode behind "setup-stop"
    // come from what the start recorded.
    EXPECT_EQ(stop.game_uid(), "VLTQ");
    // The region comes from the collaborator, which answers "EU" for every locale in these tests.
    EXPECT_EQ(GetSessionRecord().region, "EU");

    auto old = Run([] { ReportSessionStart(false, "frFR", "78", false, true, "VLTQ"); });
    // Three captures from the first run plus one session start.
    EXPECT_EQ(old.size(), 4u);  // no second SessionGenerate
}

TEST_F(ReportsTest, InstallAndSelfPatchReports) {
    auto seen = Run([] {
        // A version of -1 means none: the field stays unset instead of carrying -1, as the has_
        // checks below show.
        ReportInstall("install-qmch", -1, -1);
        ReportInstall("install-landing", 1200, -1);
        ReportSelfPatch("http://patch.veltrane.com/setup.mfil", 2400);
    });
    ASSERT_EQ(seen.size(), 3u);
    QMCH::BI::BootstrapperInstallReport none;
    ASSERT_TRUE(none.ParseFromString(seen[0].body));
    EXPECT_FALSE(none.has_retail_agent_version());
    EXPECT_FALSE(none.has_beta_agent_version());
    EXPECT_TRUE(none.has_is_bootstapper_setup());
    QMCH::BI::BootstrapperInstallReport retail;
    ASSERT_TRUE(retail.ParseFromString(seen[1].body));
    EXPECT_EQ(retail.retail_agent_version(), 1200);
    EXPECT_FALSE(retail.has_beta_agent_version());
    QMCH::BI::BootstrapperSelfPatch patch;
    ASSERT_TRUE(patch.ParseFromString(seen[2].body));
    EXPECT_EQ(patch.old_version(), 2368);
    EXPECT_EQ(patch.new_version(), 2400);
    EXPECT_EQ(patch.mfil_url(), "http://patch.veltrane.com/setup.mfil");
    // The self-patch message has no step field, yet the report still records a step for later
    // ones.
    EXPECT_EQ(GetLastStep(), "selfupdate");
}

TEST_F(ReportsTest, ErrorReports) {
    std::atomic<int> locks{0};
    auto seen = Run(
        [] {
            // With no message text nothing is sent, even though a context is given.
            ReportErrorEvent(0, "", "ignored");
            ReportError(1, "Disk full", "C:");
            ReportInstall("install-agent", 5, 6);
            ReportErrorCode(12, "during install");
        },
        std::nullopt,
        [&locks](Collaborators& c) {
            c.withStateNameLock = [&locks](const std::function<void()>& body) {
                ++locks;
                body();
            };
        });
    ASSERT_EQ(seen.size(), 3u);
    // Each of the two error reports that were sent took the lock once, and the install report did
    // not take it.
    EXPECT_EQ(locks.load(), 2);  // the empty report took no lock

    QMCH::BI::BootstrapperError first;
    ASSERT_TRUE(first.ParseFromString(seen[0].body));
    // No step has been recorded at this point, since the guard reset the state. The install report
    // then records "install-agent", which the second error carries.
    EXPECT_EQ(first.step(), "Unknown");
    EXPECT_EQ(first.error_type(), "bootstrapper error-click-through");
    EXPECT_EQ(first.error_message(), "Disk full");
    EXPECT_EQ(first.context(), "C:");
    EXPECT_EQ(first.bootstrapper_version(), 2368);
    EXPECT_EQ(first.bootstrapper_state(), "STATE_CHECK_AGENT");
    EXPECT_FALSE(first.has_timestamp());

    QMCH::BI::BootstrapperError coded;
    ASSERT_TRUE(coded.ParseFromString(seen[2].body));
    EXPECT_EQ(coded.step(), "install-agent");
    EXPECT_EQ(coded.error_type(), "bootstrapper error-invisible");
    // The code is written as eight hexadecimal digits after a fixed prefix, so 12 becomes
    // 0000000C.
    EXPECT_EQ(coded.error_message(), "VLTQMTBTS0000000C");
    EXPECT_EQ(coded.context(), "during install");
}

TEST_F(ReportsTest, ErrorReportIsLogged) {
    // Must exist before the run, because the line is logged while the report is made.
    testing_support::LogCapture log;
    Run([] { ReportError(0, "No agent", "extra"); });
    EXPECT_EQ(log.CountAt("Reporting error string: No agent additionalInfo: extra", 4, "Analytics"), 1u);
}

TEST_F(ReportsTest, ReportsWithoutAFacadeSendNothing) {
    // The collaborators are in place, so the missing facade is the only reason that nothing
    // arrives.
    SetCollaborators(testing_support::CollaboratorsFor(m_peer));
    ReportInstall("install-agent", 1, 1);
    ReportError(0, "lost", "");
    EXPECT_TRUE(m_peer.Captured().empty());
    // The step is recorded even though the report itself was dropped.
    EXPECT_EQ(GetLastStep(), "install-agent");
}

TEST_F(ReportsTest, AStalledServiceDelaysTheExitOnlyBoundedly) {
    m_peer.SetStall(true);
    SetCollaborators(testing_support::CollaboratorsFor(m_peer));
    {
        // The constructor argument limits how long the destructor waits for a service that does
        // not answer.
        AnalyticsManager manager(std::chrono::milliseconds(200));
        for (int i = 0; i < 5; ++i) ReportInstall("install-agent", i, i);
    }  // returns although the service never answers
    // Only one capture is required, because the limit may expire before the remaining reports are
    // tried.
    EXPECT_GE(m_peer.Captured().size(), 1u);
}

TEST_F(ReportsTest, ReportsFromTwoThreadsKeepTheStepWhole) {
    auto seen = Run([] {
        std::thread ui([] {
            for (int i = 0; i < 50; ++i) ReportInstall("install-landing", -1, -1);
        });
        for (int i = 0; i < 50; ++i) ReportError(0, "VLTQMTBTS00000003", "");
        // The join has to come before the facade is destroyed, or reports of the second thread
        // could miss it and the count would fall short of 100. Destroying a thread that was not
        // joined would also end the process.
        ui.join();
    });
    ASSERT_EQ(seen.size(), 100u);
    for (const auto& r : seen) {
        if (Type(r) != "QMCH.BI.BootstrapperError") continue;
        QMCH::BI::BootstrapperError e;
        ASSERT_TRUE(e.ParseFromString(r.body));
        // An error may be made before or after the first install report, so both steps are valid.
        // Any other text would mean that the step was read while half written.
        EXPECT_TRUE(e.step() == "Unknown" || e.step() == "install-landing") << e.step();
    }
}

TEST(ReportsDeathTest, ASecondFacadeStopsTheProcess) {
    // This style runs the test binary again for the child process instead of continuing from a
    // fork, which matters when threads may already exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The facades live only in the child process. The empty pattern accepts any error output, so
    // only the death itself is checked.
    EXPECT_DEATH(
        {
            AnalyticsManager first;
            AnalyticsManager second;
        },
        "");
}

TEST(ReportsTextTest, ErrorTypesAndTimestamp) {
    EXPECT_STREQ(GetErrorTypeText(0), "bootstrapper error-impression");
    EXPECT_STREQ(GetErrorTypeText(2), "bootstrapper error-invisible");
    // An unknown type gives empty text, not a null pointer.
    EXPECT_STREQ(GetErrorTypeText(3), "");
    // In microseconds this bound is 1.6 billion seconds after the Unix epoch. A clock counting
    // milliseconds or seconds from there would give a far smaller number and fail.
    EXPECT_GT(GetTimestamp(), 1600000000000000u);
}

}  // namespace
