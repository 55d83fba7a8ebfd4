// Opening pages: the page URLs, file URL decoding, and which program gets the page, with stand-in
// opener and browser scripts on PATH so that no real browser starts.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/url/Browser.h"
#include "support/TempDir.h"

namespace {

using namespace Veltrane::URL;
namespace fs = std::filesystem;

TEST(BrowserPages, ErrorAndAppPagesUseHttps) {
    EXPECT_EQ(ErrorPageUrl("redirect.example", "deDE", "VLTQMTBTS0000000C"),
              "https://redirect.example/App/deDE/setup/error/VLTQMTBTS0000000C");
    EXPECT_EQ(AppPageUrl("redirect.example", "enUS"), "https://redirect.example/App/enUS/setup/app");
}

// Only file URLs go through decoding, and each row pins one rule. Hex digits are taken in either
// case, so %4a and %4A both give J. An escape cut off by the end of the text is dropped, one with
// non-hex digits stays as written, and %00 ends the text there, losing the y after it.
TEST(BrowserPages, FileUrlsAreDecoded) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"file:///tmp/a%20b.html", "file:///tmp/a b.html"},
        {"file:///x/%41%4a%4A%6b", "file:///x/AJJk"},
        {"file:///x%2", "file:///x"},
        {"file:///x%", "file:///x"},
        {"file:///x%zz", "file:///x%zz"},
        {"file:///x%00y", "file:///x"},
        {"http://host/a%20b", "http://host/a%20b"},  // only file URLs are decoded
    };
    for (const Case& c : cases) EXPECT_EQ(DecodeFileUrl(c.in), c.out) << c.in;
}

class BrowserOpen : public ::testing::Test {
protected:
    // PATH is narrowed to the test's own empty directory, so a program counts as installed only
    // once Program() has written it. BROWSER is cleared before each test, which also keeps the
    // value set in BrowserVariableComesFirst out of the tests after it.
    void SetUp() override {
        m_bin = m_dir.path() / "bin";
        fs::create_directory(m_bin);
        const char* path = std::getenv("PATH");
        m_savedPath = path ? path : "";
        ::setenv("PATH", m_bin.c_str(), 1);
        ::unsetenv("BROWSER");
    }
    void TearDown() override { ::setenv("PATH", m_savedPath.c_str(), 1); }

    // A stand-in program that records its arguments, one per line in brackets, and exits with `code`.
    void Program(const std::string& name, int code) {
        const fs::path file = m_bin / name;
        const std::string log = (m_dir.path() / (name + ".log")).string();
        std::ofstream out(file);
        out << "#!/bin/sh\n"
            << "printf '%s\\n' \"$#\" > '" << log << ".tmp'\n"
            << "for a in \"$@\"; do printf '[%s]\\n' \"$a\" >> '" << log << ".tmp'; done\n"
            << "/bin/mv '" << log << ".tmp' '" << log << "'\n"
            << "exit " << code << "\n";
        // The script must be flushed and no longer open for writing before anything starts it.
        out.close();
        fs::permissions(file, fs::perms::owner_all);
    }

    // What the program was started with; waits (bounded) for a program we did not wait for ourselves.
    std::string Recorded(const std::string& name, bool wait = false) {
        const fs::path log = m_dir.path() / (name + ".log");
        // At most 500 rounds of 10 ms, about five seconds. A log that never appears reads as an
        // empty string, which the tests take to mean the program was not started.
        for (int i = 0; wait && i < 500 && !fs::exists(log); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::ifstream in(log);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    testing_support::TempDir m_dir;
    fs::path m_bin;
    std::string m_savedPath;
};

TEST_F(BrowserOpen, FileUrlOpensTheDecodedPath) {
    Program("xdg-open", 0);
    EXPECT_TRUE(OpenInBrowser("file:///tmp/my%20page.html"));
    EXPECT_EQ(Recorded("xdg-open"), "1\n[/tmp/my page.html]\n");
}

TEST_F(BrowserOpen, FileUrlHasNoFallback) {
    // Exit status 4 makes the open fail, and for a file URL the working x-www-browser must still
    // be left alone.
    Program("xdg-open", 4);
    Program("x-www-browser", 0);
    EXPECT_FALSE(OpenInBrowser("file:///tmp/page.html"));
    EXPECT_EQ(Recorded("xdg-open"), "1\n[/tmp/page.html]\n");
    EXPECT_EQ(Recorded("x-www-browser"), "");
}

TEST_F(BrowserOpen, OpenerTakesAWebPage) {
    Program("xdg-open", 0);
    Program("x-www-browser", 0);
    EXPECT_TRUE(OpenInBrowser("https://example.test/App/enUS/setup/app"));
    EXPECT_EQ(Recorded("xdg-open"), "1\n[https://example.test/App/enUS/setup/app]\n");
    EXPECT_EQ(Recorded("x-www-browser"), "");
}

TEST_F(BrowserOpen, FallbackBrowserGetsTheUrlAsOneArgument) {
    // A failing opener hands a web page on to the fallback. The URL carries a space, quotes, a
    // semicolon and $(x), so a count of 1 with the text unchanged shows that no shell split or
    // expanded it.
    Program("xdg-open", 3);
    Program("x-www-browser", 0);
    const std::string url = "http://example.test/a b\"c'd;$(x)";
    EXPECT_TRUE(OpenInBrowser(url));
    EXPECT_EQ(Recorded("x-www-browser", true), "1\n[" + url + "]\n");
}

TEST_F(BrowserOpen, BrowserVariableComesFirst) {
    Program("my-browser", 0);
    Program("x-www-browser", 0);
    ::setenv("BROWSER", "missing-one:my-browser", 1);
    EXPECT_TRUE(OpenInBrowser("http://example.test/"));  // no xdg-open at all
    EXPECT_EQ(Recorded("my-browser", true), "1\n[http://example.test/]\n");
    EXPECT_EQ(Recorded("x-www-browser"), "");
}

TEST_F(BrowserOpen, NothingToOpenWith) {
    EXPECT_FALSE(OpenInBrowser("http://example.test/"));
    EXPECT_FALSE(OpenInBrowser("file:///tmp/x.html"));
}

TEST_F(BrowserOpen, OptionLikeTextsAreRefused) {
    Program("xdg-open", 0);
    EXPECT_FALSE(OpenInBrowser("--manual"));
    EXPECT_FALSE(OpenInBrowser(""));
    EXPECT_FALSE(OpenInBrowser("file://relative/path"));
    EXPECT_EQ(Recorded("xdg-open"), "");
}

}  // namespace
