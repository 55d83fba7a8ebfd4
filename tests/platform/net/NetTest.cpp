// Proxy selection from the conventional environment variables.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/net/Net.h"

namespace {

// Environment variables belong to the whole process. They are cleared before each test, so the
// user's own proxy settings have no influence, and after it, so nothing set here reaches later
// tests.
class ProxyEnv : public ::testing::Test {
protected:
    void SetUp() override { Clear(); }
    void TearDown() override { Clear(); }
    static void Clear() {
        for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                                 "ALL_PROXY", "no_proxy", "NO_PROXY"})
            ::unsetenv(name);
    }
};

// The variables add up from step to step, so each check shows which one wins over those already
// set.
TEST_F(ProxyEnv, SchemeVariablesThenAllProxy) {
    EXPECT_EQ(platform::net::ProxyFor("http", "a.example"), "");
    ::setenv("HTTP_PROXY", "http://upper:1", 1);  // not honoured: CGI servers set it from a request header
    EXPECT_EQ(platform::net::ProxyFor("http", "a.example"), "");
    ::setenv("all_proxy", "http://all:3", 1);
    EXPECT_EQ(platform::net::ProxyFor("http", "a.example"), "http://all:3");
    ::setenv("http_proxy", "http://plain:2", 1);
    EXPECT_EQ(platform::net::ProxyFor("http", "a.example"), "http://plain:2");
    // http_proxy is set by now but does not serve https, which falls back to all_proxy.
    EXPECT_EQ(platform::net::ProxyFor("https", "a.example"), "http://all:3");
    ::setenv("HTTPS_PROXY", "http://secure:4", 1);
    EXPECT_EQ(platform::net::ProxyFor("https", "a.example"), "http://secure:4");
    ::setenv("https_proxy", " http://lower:5 ", 1);
    // The lower-case variable wins over HTTPS_PROXY, the spaces around its value are dropped, and
    // the scheme's case does not matter.
    EXPECT_EQ(platform::net::ProxyFor("HTTPS", "a.example"), "http://lower:5");
}

TEST_F(ProxyEnv, NoProxyListsHostsAndDomains) {
    ::setenv("http_proxy", "http://p:1", 1);
    ::setenv("no_proxy", "localhost, .internal.example,10.0.0.1", 1);
    struct Case {
        const char* host;
        bool direct;
    };
    const Case cases[] = {
        {"localhost", true},        {"LOCALHOST", true},          {"files.internal.example", true},
        {"internal.example", true}, {"xinternal.example", false}, {"10.0.0.1", true},
        {"10.0.0.11", false},       {"other.example", false},
    };
    for (const Case& c : cases) {
        // An empty result means a direct connection.
        EXPECT_EQ(platform::net::ProxyFor("http", c.host).empty(), c.direct) << c.host;
    }
    ::setenv("no_proxy", "*", 1);
    EXPECT_EQ(platform::net::ProxyFor("http", "any.example"), "");
}

}  // namespace
