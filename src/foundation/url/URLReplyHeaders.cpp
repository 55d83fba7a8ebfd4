// Header lines of an HTTP reply: status lines, the block end and the few headers the URL layer reads.
#include "foundation/url/URLReplyHeaders.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace Veltrane::URL {

namespace {

// Turns the header lines of an HTTP reply, fed one at a time, into a status and a few flagged
// values. Feed carries state from line to line: a status line clears the flags, named headers set
// them, and the blank line decides whether the block was final or another response follows. The
// number parser serves both the status line and the lengths, and the range parser builds on it for
// text that Feed stores unparsed.
bool EqualNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Line ends count as blanks, so Feed sees a lone CR LF as the empty line that closes a block.
std::string_view Trim(std::string_view text) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

}  // namespace

bool ParseInt64(std::string_view text, int64_t& out) {
    text = Trim(text);
    if (text.empty()) return false;
    int64_t value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The number must fill the whole text: "12x" stops at the x and fails, as does a value beyond
    // int64. out is written only on success.
    if (ec != std::errc() || ptr != text.data() + text.size()) return false;
    out = value;
    return true;
}

bool ParseContentRange(std::string_view text, int64_t& first, int64_t& last) {
    text = Trim(text);
    if (text.size() < 6 || !EqualNoCase(text.substr(0, 6), "bytes ")) return false;
    text.remove_prefix(6);
    const size_t dash = text.find('-');
    const size_t slash = text.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return false;
    int64_t a = 0, b = 0;
    if (!ParseInt64(text.substr(0, dash), a) || !ParseInt64(text.substr(dash + 1, slash - dash - 1), b))
        return false;
    if (a < 0 || b < a) return false;
    first = a;
    last = b;
    return true;
}

bool ReplyHeaders::Feed(std::string_view line) {
    if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
        // A new response: interim and redirect answers leave nothing behind.
        status = 0;
        // Only the flags are cleared. The texts keep their old contents, so read them only behind
        // their flag. m_redirects stays, since it counts over the whole chain.
        m_hasLocation = hasLastModified = hasContentLength = hasContentRange = false;
        const size_t sp = line.find(' ');
        if (sp != std::string_view::npos) {
            std::string_view rest = line.substr(sp + 1);
            int64_t code = 0;
            if (ParseInt64(rest.substr(0, rest.find(' ')), code) && code >= 0 && code <= 999)
                status = static_cast<int32_t>(code);
        }
        return false;
    }
    if (Trim(line).empty()) {
        if (status >= 100 && status < 200) return false;
        const bool redirect =
            status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
        // A redirect without a Location, or one after kMaxRedirects followed ones, is itself the
        // final answer.
        if (redirect && m_hasLocation && m_redirects < kMaxRedirects) {
            ++m_redirects;
            return false;
        }
        return true;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view name = Trim(line.substr(0, colon));
    const std::string_view value = Trim(line.substr(colon + 1));
    if (EqualNoCase(name, "Last-Modified")) {
        hasLastModified = value.size() <= kMaxLastModified;
        lastModified.assign(value);
    } else if (EqualNoCase(name, "Content-Length")) {
        int64_t length = 0;
        hasContentLength = ParseInt64(value, length) && length >= 0;
        contentLength = hasContentLength ? length : -1;
    } else if (EqualNoCase(name, "Content-Range")) {
        hasContentRange = true;
        contentRange.assign(value);
    } else if (EqualNoCase(name, "Location")) {
        m_hasLocation = !value.empty();
    }
    return false;
}

}  // namespace Veltrane::URL
