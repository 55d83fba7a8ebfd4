// Opening pages in the browser: the desktop opener first, then the Debian browser alternatives, each
// started from an argument vector (no shell), so the URL stays one argument whatever it holds.
#include "foundation/url/Browser.h"

#include <cstdlib>
#include <optional>
#include <vector>

#include "platform/process/Proc.h"

namespace Veltrane::URL {

namespace {

// How long the opener may take to hand the page over; one still running then has taken it.
constexpr uint32_t kOpenerWaitMs = 10000;

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool StartsWith(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

// Starts program with the page as its one argument; a browser should not run with root's rights.
std::optional<int32_t> Start(const std::string& program, const std::string& page) {
    platform::proc::SpawnRequest request;
    request.path = program;
    request.arguments = {page};
    if (platform::proc::IsRoot()) request.runAs = platform::proc::InvokingUser();
    int32_t pid = 0;
    if (platform::proc::Spawn(request, &pid) != 0) return std::nullopt;
    return pid;
}

}  // namespace

std::string DecodeFileUrl(const std::string& url) {
    if (!StartsWith(url, "file://")) return url;
    std::string out;
    out.reserve(url.size());
    for (size_t i = 0; i < url.size(); ++i) {
        if (url[i] != '%') {
            out.push_back(url[i]);
            continue;
        }
        if (i + 2 >= url.size()) break;  // a "%" without two following characters ends the text
        const int hi = HexValue(url[i + 1]);
        const int lo = HexValue(url[i + 2]);
        if (hi < 0 || lo < 0) {
            out.push_back('%');
            continue;
        }
        const char byte = static_cast<char>(hi * 16 + lo);
        if (byte == '\0') break;  // the text ends there, as it would in a C string
        out.push_back(byte);
        i += 2;
    }
    return out;
}

std::string ErrorPageUrl(const std::string& host, const std::string& locale, const std::string& displayCode) {
    // https, like the app page: a page reached over plain http could be replaced on the way.
    return "https://" + host + "/App/" + locale + "/setup/error/" + displayCode;
}

std::string AppPageUrl(const std::string& host, const std::string& locale) {
    return "https://" + host + "/App/" + locale + "/setup/app";
}

bool OpenInBrowser(const std::string& url) {
    const bool isFile = StartsWith(url, "file://");
    std::string page = DecodeFileUrl(url);
    if (isFile) {
        // The opener gets the path itself, so it does not decode the escapes a second time.
        page.erase(0, 7);
        if (StartsWith(page, "localhost/")) page.erase(0, 9);
        if (page.empty() || page.front() != '/') return false;
    }
    // A page text starting with "-" would be read as an option by the opener.
    if (page.empty() || page.front() == '-') return false;

    if (auto opener = platform::proc::FindProgram("xdg-open")) {
        if (auto pid = Start(*opener, page)) {
            int code = -1;
            if (!platform::proc::WaitForExit(*pid, kOpenerWaitMs, &code)) return true;  // still handing over
            if (code == 0) return true;
        }
    }
    if (isFile) return false;

    std::vector<std::string> candidates;
    if (const char* browser = std::getenv("BROWSER")) {
        const std::string list(browser);
        size_t pos = 0;
        while (pos <= list.size()) {
            size_t colon = list.find(':', pos);
            if (colon == std::string::npos) colon = list.size();
            candidates.push_back(list.substr(pos, colon - pos));
            pos = colon + 1;
        }
    }
    candidates.push_back("x-www-browser");
    candidates.push_back("sensible-browser");
    for (const std::string& name : candidates) {
        if (auto program = platform::proc::FindProgram(name)) return Start(*program, page).has_value();
    }
    return false;
}

}  // namespace Veltrane::URL
