// The version query: the request document, the reply parser, and the attempts against stand-in servers.
#include "bootstrapper/update/Versioner.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "bootstrapper/errors/BootstrapperException.h"
#include "bootstrapper/update/UpdateTestSupport.h"
#include "peers/http_server/HttpPeer.h"
#include "peers/patch_service/PatchServicePeer.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace update_test {
namespace {

using Bootstrapper::BootstrapperException;
using Bootstrapper::ProductCode;
using Bootstrapper::Versioner;
using Bootstrapper::VersionRecord;

// Checks the version query from the inside out: the request text and packed codes, the reply
// parser, then whole queries against local peers. The three records here serve both as the
// question in the body test and as the filter in the parser test, where rows for other pairs are
// dropped. The fixture's tests run a Versioner with recorded reports and captured log lines. They
// check that a failed query throws, leaves its output arguments alone and reports once, however
// many attempts it made.
const std::vector<VersionRecord> kRequested = {
    {ProductCode("Agnt"), ProductCode("cdn"), "", "1"},
    {ProductCode("Agnt"), ProductCode("Win"), "", "1"},
    {ProductCode("KRNX"), ProductCode("Win"), "", "1"},
};

// The queries must reach the local peers directly, and inherited proxy variables could redirect
// them.
void UnsetProxies() {
    for (const char* name :
         {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
        ::unsetenv(name);
}

TEST(VersionQuery, BodyAndProductCodes) {
    // The records appear in the order given, each with program, component and version. The empty
    // third field of a record leaves no trace in the text.
    EXPECT_EQ(Bootstrapper::MakeVersionQueryBody(kRequested),
              "<version program=\"CLNT\"><record program=\"Agnt\" component=\"cdn\" version=\"1\" /><record "
              "program=\"Agnt\" component=\"Win\" version=\"1\" /><record program=\"KRNX\" component=\"Win\" "
              "version=\"1\" /></version>");
    // Four characters are packed with the first in the highest byte: A, g, n, t are 41, 67, 6E,
    // 74. A shorter code is filled with zero bytes, which ToString drops, and a longer one is cut
    // after four.
    EXPECT_EQ(ProductCode("Agnt").Value(), 0x41676E74u);
    EXPECT_EQ(ProductCode("cdn").Value(), 0x63646E00u);
    EXPECT_EQ(ProductCode("cdn").ToString(), "cdn");
    EXPECT_EQ(ProductCode("KRNXLONG").ToString(), "KRNX");
    // The first character sits in the highest byte, so codes sort like their text: A (41) comes
    // before K (4B).
    EXPECT_TRUE(ProductCode("Agnt") < ProductCode("KRNX"));
}

TEST(VersionQuery, ReplyParser) {
    struct Case {
        std::string what;
        std::string reply;
        bool parses;
        std::map<std::string, std::string> rows;  // "program/component" -> row text
    };
    // A well-formed reply parses even if it yields no row, as with an unrequested pair or a
    // component written before its program. Text inside a nested element still belongs to the row,
    // and an escaped ampersand must not split it.
    const Case cases[] = {
        {"plain",
         "<v><record program=\"Agnt\" component=\"Win\">a;b</record></v>",
         true,
         {{"Agnt/Win", "a;b"}}},
        {"component before program",
         "<v><record component=\"Win\" program=\"Agnt\">a</record></v>",
         true,
         {}},
        {"answered twice keeps the first",
         "<v><record program=\"KRNX\" component=\"Win\">first</record>"
         "<record program=\"KRNX\" component=\"Win\">second</record></v>",
         true,
         {{"KRNX/Win", "first"}}},
        {"pieces are appended",
         "<v><record program=\"KRNX\" component=\"Win\">http://h/m.mfil?a=1&amp;b=2; Win; 1; "
         "2369</record></v>",
         true,
         {{"KRNX/Win", "http://h/m.mfil?a=1&b=2; Win; 1; 2369"}}},
        {"line breaks and blanks around the row",
         "<v>\n<record program=\"Agnt\" component=\"cdn\">\n  x;y\n</record>\n</v>",
         true,
         {{"Agnt/cdn", "x;y"}}},
        {"other elements ignored",
         "<v><row program=\"Agnt\" component=\"Win\">no</row><record program=\"Agnt\" component=\"Win\">"
         "<b>yes</b></record></v>",
         true,
         {{"Agnt/Win", "yes"}}},
        {"unrequested pair", "<v><record program=\"Othr\" component=\"Win\">a</record></v>", true, {}},
        {"not XML", "this is no reply", false, {}},
        {"cut short", "<v><record program=\"Agnt\" component=\"Win\">a;b", false, {}},
        {"empty", "", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::map<VersionRecord, std::string> rows;
        EXPECT_EQ(Bootstrapper::ParseVersionReply(c.reply, kRequested, rows), c.parses);
        // When parsing fails only the result is checked, so these cases say nothing about what the
        // row map holds.
        if (!c.parses) continue;
        std::map<std::string, std::string> seen;
        for (const auto& [record, text] : rows) {
            seen[record.program.ToString() + "/" + record.component.ToString()] = text;
        }
        EXPECT_EQ(seen, c.rows);
    }
    EXPECT_EQ(Bootstrapper::SplitVersionRow("a; b;\t c;;  "),
              (Bootstrapper::VersionRow{"a", "b", "c", "", ""}));
}

class VersionerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { UnsetProxies(); }
    RecordingReports m_reports;
    testing_support::LogCapture m_log;
};

TEST_F(VersionerTest, ReadsBuildsAndManifestUrlsFromThePatchService) {
    testing_support::PatchServicePeer service({"--setup-build", "2369", "--agent-build", "4711"});
    Versioner versioner(service.PatchUrl(), "KRNX", m_reports);
    std::string setupUrl;
    std::string agentUrl;
    int32_t setupBuild = 0;
    int32_t agentBuild = 0;
    // One call fills both pairs, setup first and then agent. The third requested record, the cdn
    // one, is read through DistributionText.
    versioner.QueryVersions(setupUrl, setupBuild, agentUrl, agentBuild);
    EXPECT_EQ(setupBuild, 2369);
    EXPECT_EQ(agentBuild, 4711);
    EXPECT_EQ(setupUrl, service.Url("/setup/setup.mfil?product=KRNX&channel=retail"));
    EXPECT_EQ(agentUrl, service.Url("/agent/agent.mfil?product=Agnt&channel=retail"));
    EXPECT_EQ(versioner.DistributionText(), service.Url("/cdn/"));
    EXPECT_TRUE(m_reports.All().empty());
    const auto lines = m_log.Lines();
    bool post = false;
    for (const auto& line : lines) {
        // Only the start of the line is compared. It shows that a query that works takes a single
        // attempt.
        post = post || line.starts_with("D Post to patch service succeeded after 1 attempts. url=" +
                                        service.PatchUrl() + " status=0");
    }
    EXPECT_TRUE(post);
}

TEST_F(VersionerTest, AShortAgentRowLeavesItsUrlAndLogsTheIndex) {
    // GetString only reads the row passed to it, so the URL is not contacted.
    Versioner versioner("unused", "KRNX", m_reports);
    const Bootstrapper::VersionRow row = {"a", "b", "c", "d"};
    std::string out = "kept";
    // Four fields have indexes 0 to 3, so 5 is refused and the log shows it against the last valid
    // index, "5 > 3". The output keeps its old text.
    EXPECT_FALSE(versioner.GetString(&row, out, 5));
    EXPECT_EQ(out, "kept");
    // A null row is refused like a bad index, so a caller can pass on the result of a failed
    // lookup without checking it first.
    EXPECT_FALSE(versioner.GetString(nullptr, out, 0));
    EXPECT_TRUE(versioner.GetString(&row, out, 3));
    EXPECT_EQ(out, "d");
    const auto lines = m_log.Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "W Versioner called GetString with index out of range: 5 > 3");
}

TEST_F(VersionerTest, FailedQueries) {
    testing_support::HttpPeer http;
    testing_support::TempDir tls;
    testing_support::HttpPeer https(tls.path().string());
    testing_support::PatchServicePeer badXml({"--fault", "badxml"});
    testing_support::PatchServicePeer down({"--fault", "down"});
    // The attempts are compared only for cases on the plain HTTP peer. An empty report means that
    // its text is not compared, although one report is still expected.
    struct Case {
        std::string what;
        std::string url;
        int attempts;
        std::string report;
        int32_t code;
    };
    // Status 403 and 404 end on code 41, the other failures on 40. A reply with status 200 that
    // does not parse or has no rows is a failure too and is retried. The host label of 64 letters
    // exceeds the DNS limit of 63, so it cannot resolve on any network.
    const Case cases[] = {
        {"not found", http.Url("/status404/patch"), 10, "2 http_patch_status_404", 41},
        {"forbidden", http.Url("/status403/patch"), 10, "2 http_patch_status_403", 41},
        {"server error", http.Url("/status500/patch"), 10, "2 http_patch_status_500", 40},
        {"name not resolved", "http://" + std::string(64, 'a') + ".test/patch", 10, "2 http_patch_error_7",
         40},
        {"refused", down.PatchUrl(), 10, "2 http_patch_error_8", 40},
        {"reply does not parse", badXml.PatchUrl(), 10, "2 http_patch_status_200", 40},
        {"200 without rows", http.Url("/echo"), 10, "2 http_patch_status_200", 40},
        {"untrusted certificate", https.TlsUrl("/patch"), 10, "", 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingReports reports;
        Versioner versioner(c.url, "KRNX", reports);
        std::string setupUrl = "unchanged";
        std::string agentUrl = "unchanged";
        int32_t setupBuild = 7;
        int32_t agentBuild = 7;
        // The peer is shared by all cases, while the count below must cover this case alone.
        http.Log(true);
        try {
            versioner.QueryVersions(setupUrl, setupBuild, agentUrl, agentBuild);
            ADD_FAILURE() << "no exception";
        } catch (const BootstrapperException& e) {
            EXPECT_EQ(e.GetCode(), c.code);
        }
        // The outputs start with marker values, so a partly filled result would be noticed.
        EXPECT_EQ(setupUrl, "unchanged");
        EXPECT_EQ(agentBuild, 7);
        const auto all = reports.All();
        // Ten attempts give one report, made for the query as a whole and not for each attempt.
        ASSERT_EQ(all.size(), 1u);
        if (!c.report.empty()) {
            EXPECT_EQ(all.front().message, c.report);
        }
        EXPECT_EQ(all.front().context, c.url);
        // The URL is matched by the peer's port, because the other cases never reach this peer and
        // its log cannot count them.
        if (c.url.find(std::to_string(http.port())) != std::string::npos) {
            EXPECT_EQ(static_cast<int>(http.Log().size()), c.attempts);
        }
    }
}

TEST_F(VersionerTest, AQuitEndsTheAttempts) {
    testing_support::HttpPeer http;
    int asked = 0;
    // The callback answers false three times and true on the fourth call. Three logged requests
    // therefore mean that it is asked once before each attempt, and the fourth attempt is not
    // sent.
    Versioner versioner(http.Url("/status404/patch"), "KRNX", m_reports, [&] { return ++asked > 3; });
    std::string a;
    std::string b;
    int32_t x = 0;
    int32_t y = 0;
    // A quit during the query ends in an exception, unlike a quit during a download, where the
    // handler returns false.
    EXPECT_THROW(versioner.QueryVersions(a, x, b, y), BootstrapperException);
    EXPECT_EQ(http.Log().size(), 3u);
}

}  // namespace
}  // namespace update_test
