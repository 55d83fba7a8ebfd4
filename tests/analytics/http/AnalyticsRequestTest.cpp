// One analytics request against the stand-in collection service.
#include "analytics/http/AnalyticsRequest.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

#include "analytics/http/Proxy.h"
#include "peers/capture_server/CapturePeer.h"

namespace {

using qma::analytics::http::AnalyticsRequest;
using testing_support::CapturePeer;

// Sends real HTTP requests to a local capture peer, then checks both what arrived there and which
// status the callback received. A test configures a request, calls Send and reads the status right
// after it, so the callback must have run before Send returns. The proxy lookup is shared by all
// requests, so the fixture replaces it before each test and puts the default back afterwards. The
// proxy tests at the end also change environment variables, through a helper that restores them.
class AnalyticsRequestTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A source that returns empty text means a direct connection. An empty function, as in
        // TearDown, instead selects the lookup in the environment, where a proxy variable of the
        // machine could divert these requests.
        qma::analytics::SetProxySettingsSource([](const std::string&) { return std::string(); });
    }
    void TearDown() override { qma::analytics::SetProxySettingsSource({}); }
    std::string Url(const char* path) { return "http://127.0.0.1:" + std::to_string(m_peer.Port()) + path; }

    CapturePeer m_peer;
};

TEST_F(AnalyticsRequestTest, PostCarriesItsHeadersBodyAndUserAgent) {
    AnalyticsRequest request(Url("/submit/QMCH_APP"), qma::analytics::http::METHOD_POST);
    request.Prepare();
    request.DisableRedirects();
    request.AddHeader("ir-exchange", "BIAPI");
    request.SetBody("\x08\x01", 2);
    // Starts at a value no reply gives, so a callback that never ran fails the check.
    long status = -1;
    request.Send([&](const qma::analytics::http::Response& r) { status = r.GetStatusCode(); });
    EXPECT_EQ(status, 200);

    auto seen = m_peer.Captured();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/submit/QMCH_APP");
    EXPECT_EQ(seen[0].Values("User-Agent"), std::vector<std::string>{"Bootstrapper/1.11.4.2368"});
    EXPECT_EQ(seen[0].Values("ir-exchange"), std::vector<std::string>{"BIAPI"});
    // The test never sets this header: the request adds it when it has a body.
    EXPECT_EQ(seen[0].Values("Content-Type"), std::vector<std::string>{"text/plain"});
    EXPECT_EQ(seen[0].body, std::string("\x08\x01", 2));
}

TEST_F(AnalyticsRequestTest, NoBodyMeansNoContentType) {
    AnalyticsRequest request(Url("/probe"), qma::analytics::http::METHOD_GET);
    // An empty callback is accepted; this test looks only at what the peer captured.
    request.Send({});
    auto seen = m_peer.Captured();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_TRUE(seen[0].Values("Content-Type").empty());
}

TEST_F(AnalyticsRequestTest, RedirectsAreNotFollowedAndErrorsNotRetried) {
    m_peer.SetRedirect(true);
    long status = 0;
    AnalyticsRequest moved(Url("/submit/QMCH_APP"), qma::analytics::http::METHOD_POST);
    moved.DisableRedirects();
    moved.SetBody("x", 1);
    moved.Send([&](const qma::analytics::http::Response& r) { status = r.GetStatusCode(); });
    // The redirect reply itself reaches the callback, and the single capture below shows that no
    // second request followed it.
    EXPECT_EQ(status, 302);
    EXPECT_EQ(m_peer.Captured().size(), 1u);

    m_peer.SetRedirect(false);
    m_peer.SetStatus(500);
    AnalyticsRequest failing(Url("/submit/QMCH_APP"), qma::analytics::http::METHOD_POST);
    failing.SetBody("x", 1);
    failing.Send([&](const qma::analytics::http::Response& r) { status = r.GetStatusCode(); });
    EXPECT_EQ(status, 500);
    // The peer keeps its captures for the whole test: one from the redirect and one from the 500.
    // A retry would make it three.
    EXPECT_EQ(m_peer.Captured().size(), 2u);
}

TEST_F(AnalyticsRequestTest, MethodTexts) {
    EXPECT_EQ(AnalyticsRequest("http://127.0.0.1:1/", 0).GetMethodText(), "GET");
    EXPECT_EQ(AnalyticsRequest("http://127.0.0.1:1/", 1).GetMethodText(), "POST");
    // Only the text is asked for and nothing is sent, so the address is never contacted.
    EXPECT_EQ(AnalyticsRequest("http://127.0.0.1:1/", 7).GetMethodText(), "Unknown HTTP Request");
}

TEST_F(AnalyticsRequestTest, AStalledServiceIsAbandonedAtTheDeadline) {
    m_peer.SetStall(true);
    auto deadline = std::make_shared<qma::analytics::http::AbortDeadline>();
    deadline->steadyMs = 0;  // already due
    AnalyticsRequest request(Url("/submit/QMCH_APP"), qma::analytics::http::METHOD_POST, deadline);
    request.SetBody("x", 1);
    long status = -1;
    request.Send([&](const qma::analytics::http::Response& r) { status = r.GetStatusCode(); });
    // The callback still runs for an abandoned request and reports status 0; without that call the
    // value would remain -1.
    EXPECT_EQ(status, 0);
}

TEST_F(AnalyticsRequestTest, AnEmptyBodyIsStillSentAsABody) {
    AnalyticsRequest request(Url("/submit/QMCH_APP"), qma::analytics::http::METHOD_POST);
    // A zero-length body is not the same as no body: it still produces a Content-Length of 0 and a
    // Content-Type, which the request without SetBody lacks.
    request.SetBody("", 0);
    long status = -1;
    request.Send([&](const qma::analytics::http::Response& r) { status = r.GetStatusCode(); });
    EXPECT_EQ(status, 200);
    auto seen = m_peer.Captured();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].Values("Content-Length"), std::vector<std::string>{"0"});
    EXPECT_EQ(seen[0].Values("Content-Type"), std::vector<std::string>{"text/plain"});
}

// Environment variables set for one test and put back afterwards.
class ScopedEnvironment {
public:
    // Saves the present value before changing it; a null value removes the variable. The old text
    // is copied into a string because the pointer from getenv may not survive the following
    // setenv.
    void Set(const char* name, const char* value) {
        const char* old = std::getenv(name);
        m_saved.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
        if (value != nullptr) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    // Restores in reverse order so that the oldest saved value is written last. If an unset name
    // was set to "a" and then to "b", the list holds nothing and "a"; going backwards writes "a"
    // first and then unsets the name.
    ~ScopedEnvironment() {
        for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) {
            if (it->second) {
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            } else {
                ::unsetenv(it->first.c_str());
            }
        }
    }

private:
    // An empty optional records that the variable was not set, which differs from being set to
    // empty text.
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

TEST_F(AnalyticsRequestTest, TheProxyOfTheLookupCarriesTheRequest) {
    const std::string peer = "127.0.0.1:" + std::to_string(m_peer.Port());
    // This host name need not resolve, because the proxy receives the whole URL.
    const std::string target = "http://collect.veltrane.test:3724/submit/QMCH_APP";
    ScopedEnvironment environment;
    // Variables left over from the machine could exempt the target or name another proxy, so both
    // spellings are removed.
    environment.Set("no_proxy", nullptr);
    environment.Set("NO_PROXY", nullptr);
    environment.Set("all_proxy", nullptr);
    environment.Set("ALL_PROXY", nullptr);

    // A proxy list naming the stand-in for plain HTTP: the request goes to it in absolute form.
    qma::analytics::SetProxySettingsSource(
        [&](const std::string&) { return "https=127.0.0.1:1;http=" + peer; });
    // The https entry leads to port 1, so choosing it for this http URL would lose the request.
    // The source reads peer by reference and is replaced before that string goes away.
    AnalyticsRequest listed(target, qma::analytics::http::METHOD_POST);
    listed.SetBody("x", 1);
    listed.Send({});

    // The default lookup: the conventional proxy environment.
    qma::analytics::SetProxySettingsSource({});
    environment.Set("http_proxy", ("http://" + peer).c_str());
    AnalyticsRequest fromEnvironment(target, qma::analytics::http::METHOD_POST);
    fromEnvironment.SetBody("y", 1);
    fromEnvironment.Send({});

    auto seen = m_peer.Captured();
    ASSERT_EQ(seen.size(), 2u);
    // A proxied request carries the full URL in its request line, while a direct one carries only
    // the path. The target therefore shows which way the request went.
    EXPECT_EQ(seen[0].target, target);
    EXPECT_EQ(seen[0].body, "x");
    EXPECT_EQ(seen[1].target, target);
    EXPECT_EQ(seen[1].body, "y");
}

TEST_F(AnalyticsRequestTest, AnEmptyLookupGoesDirectWhateverTheEnvironmentSays) {
    ScopedEnvironment environment;
    environment.Set("http_proxy", "http://127.0.0.1:1");
    environment.Set("all_proxy", "http://127.0.0.1:1");
    // With no exemption list in place, the empty lookup is the only reason left for the request to
    // go direct. Had the variables above been used, it would have gone to port 1 and missed the
    // peer.
    environment.Set("no_proxy", nullptr);
    environment.Set("NO_PROXY", nullptr);
    AnalyticsRequest request(Url("/submit/QMCH_APP"), qma::analytics::http::METHOD_POST);
    request.SetBody("x", 1);
    long status = -1;
    request.Send([&](const qma::analytics::http::Response& r) { status = r.GetStatusCode(); });
    EXPECT_EQ(status, 200);
    auto seen = m_peer.Captured();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/submit/QMCH_APP");
}

}  // namespace
