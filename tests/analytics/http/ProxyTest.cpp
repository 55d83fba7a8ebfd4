// Proxy lists and the proxy lookup of analytics requests.
#include "analytics/http/Proxy.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using qma::analytics::ParseProxyList;

// Checks how the text of a proxy list is split and how the lookup chooses between a settings
// source and the environment. Entries without a scheme and those marked http, in either case of
// letters, are kept without their prefix; entries for other schemes are dropped. The lookup test
// changes the shared source and the environment step by step, so its checks depend on their order.
TEST(ProxyTest, ParseProxyListKeepsPlainAndHttpEntries) {
    struct Case {
        std::string text;
        std::vector<std::string> expected;
    };
    // Empty pieces between semicolons are skipped, but "http=" has a scheme and so yields one
    // empty entry.
    const Case cases[] = {
        {"http=a:1;https=b:2", {"a:1"}},
        {"a:1", {"a:1"}},
        {"HTTP=a:1", {"a:1"}},
        {"", {}},
        {"socks=x", {}},
        {";;a:1;;ftp=f:21;Http=c:3;", {"a:1", "c:3"}},
        {"http=", {""}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> list;
        ParseProxyList(c.text, list);
        EXPECT_EQ(list, c.expected) << c.text;
    }
}

TEST(ProxyTest, LongListsAreNotCut) {
    std::string text;
    // These entries add 1430 characters that must be passed over before the one to keep.
    for (int i = 0; i < 40; ++i) text += "https=secure" + std::to_string(i) + ".example.veltrane:443;";
    text += "http=plain.example.veltrane:8080";
    std::vector<std::string> list;
    ParseProxyList(text, list);
    EXPECT_EQ(list, std::vector<std::string>{"plain.example.veltrane:8080"});
}

TEST(ProxyTest, LookupUsesTheSettingsSourceAndEmptyMeansDirect) {
    // The old entry proves that the list is cleared even when the lookup returns false.
    std::vector<std::string> list{"stale"};
    EXPECT_FALSE(qma::analytics::GetProxyForUrl("", list));
    EXPECT_TRUE(list.empty());

    ::setenv("http_proxy", "http://env-proxy.example.veltrane:3128", 1);
    qma::analytics::SetProxySettingsSource([](const std::string&) { return std::string(); });
    // True with an empty list means go direct, although http_proxy names a proxy.
    ASSERT_TRUE(qma::analytics::GetProxyForUrl("http://127.0.0.1:3724/submit/QMCH_APP", list));
    EXPECT_TRUE(list.empty());

    qma::analytics::SetProxySettingsSource(
        [](const std::string&) { return std::string("https=s:1;http=p.example.veltrane:8080"); });
    ASSERT_TRUE(qma::analytics::GetProxyForUrl("http://bi.veltrane.com:3724/submit/QMCH_APP", list));
    EXPECT_EQ(list, std::vector<std::string>{"p.example.veltrane:8080"});

    qma::analytics::SetProxySettingsSource({});
    ::setenv("no_proxy", "bi.veltrane.com", 1);
    // The environment decides again here: http_proxy is still set, but no_proxy exempts this host,
    // so the entry from the previous lookup must vanish.
    ASSERT_TRUE(qma::analytics::GetProxyForUrl("http://bi.veltrane.com:3724/submit/QMCH_APP", list));
    EXPECT_TRUE(list.empty());
    ::unsetenv("no_proxy");
    ::unsetenv("http_proxy");
}

}  // namespace
