// Reading reply header lines: interim and redirect responses, the kept headers, malformed values.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/url/URLReplyHeaders.h"

namespace {

using Veltrane::URL::ParseContentRange;
using Veltrane::URL::ReplyHeaders;

// Feeds the lines; answers the index of the line that ended the final block, or -1.
int FeedAll(ReplyHeaders& reply, const std::vector<std::string>& lines) {
    for (size_t i = 0; i < lines.size(); ++i) {
        // Lines after the end of the final block are not fed, so the index shows exactly where
        // reading stopped.
        if (reply.Feed(lines[i])) return static_cast<int>(i);
    }
    return -1;
}

TEST(ReplyHeaders, FinalBlockComesAfterInterimAndRedirectAnswers) {
    ReplyHeaders reply;
    // The blank lines at index 1 and 5 close the 100 and the 302 blocks and do not end the reply;
    // the one at index 9 closes the 206 block. The mixed header case and the padding around 5 must
    // not matter.
    const int end =
        FeedAll(reply, {"HTTP/1.1 100 Continue\r\n", "\r\n", "HTTP/1.1 302 Found\r\n", "Location: /next\r\n",
                        "Last-Modified: old\r\n", "\r\n", "HTTP/1.1 206 Partial Content\r\n",
                        "content-range: bytes 5-9/20\r\n", "Content-Length:  5 \r\n", "\r\n"});
    EXPECT_EQ(end, 9);
    EXPECT_EQ(reply.status, 206);
    EXPECT_FALSE(reply.hasLastModified);  // the redirect's header is not the final reply's
    ASSERT_TRUE(reply.hasContentLength);
    EXPECT_EQ(reply.contentLength, 5);
    int64_t first = 0, last = 0;
    ASSERT_TRUE(ParseContentRange(reply.contentRange, first, last));
    EXPECT_EQ(first, 5);
    EXPECT_EQ(last, 9);
}

TEST(ReplyHeaders, RedirectWithoutLocationOrPastTheLimitIsFinal) {
    ReplyHeaders none;
    // Without a Location there is nothing to follow, so the 301 block is the final reply.
    EXPECT_EQ(FeedAll(none, {"HTTP/1.1 301 Moved\r\n", "\r\n"}), 1);
    EXPECT_EQ(none.status, 301);
    ReplyHeaders many;
    std::vector<std::string> lines;
    // The loop makes one redirect block more than kMaxRedirects. Each has three lines, and only
    // the blank line of the last block may end the reply.
    for (long i = 0; i <= ReplyHeaders::kMaxRedirects; ++i) {
        lines.insert(lines.end(), {"HTTP/1.1 302 Found\r\n", "Location: /again\r\n", "\r\n"});
    }
    EXPECT_EQ(FeedAll(many, lines), static_cast<int>(lines.size()) - 1);
}

TEST(ReplyHeaders, BadValuesAreNotKept) {
    ReplyHeaders reply;
    // A number with trailing text is dropped whole, not read as 12, and so is a date of 300
    // characters. The line without a colon is passed over, and the block still ends at its blank
    // line.
    FeedAll(reply, {"HTTP/1.1 200 OK\r\n", "Content-Length: 12abc\r\n",
                    "Last-Modified: " + std::string(300, 'x') + "\r\n", "no colon here\r\n", "\r\n"});
    EXPECT_EQ(reply.status, 200);
    EXPECT_FALSE(reply.hasContentLength);
    EXPECT_FALSE(reply.hasLastModified);
    ReplyHeaders negative;
    FeedAll(negative, {"HTTP/1.1 200 OK\r\n", "Content-Length: -1\r\n", "\r\n"});
    EXPECT_FALSE(negative.hasContentLength);
    ReplyHeaders huge;
    // Twenty digits do not fit into 64 signed bits, so the length is dropped and not clamped.
    FeedAll(huge, {"HTTP/1.1 200 OK\r\n", "Content-Length: 99999999999999999999\r\n", "\r\n"});
    EXPECT_FALSE(huge.hasContentLength);
    ReplyHeaders garbage;
    // An unreadable status leaves 0, yet the blank line still ends the block.
    EXPECT_EQ(FeedAll(garbage, {"HTTP/1.1 abc\r\n", "\r\n"}), 1);
    EXPECT_EQ(garbage.status, 0);
}

TEST(ReplyHeaders, ContentRangeForms) {
    struct Case {
        const char* text;
        bool ok;
        int64_t first, last;
    };
    // Both ends are inclusive, so 3-3 is one byte. The unit matches in either case and the total
    // may be *, but the part after the slash is required. Reversed, negative or missing positions
    // are refused.
    const Case cases[] = {
        {"bytes 0-16383/100000", true, 0, 16383},
        {"bytes 10-19/*", true, 10, 19},
        {"BYTES 3-3/4", true, 3, 3},
        {"bytes 9-5/20", false, 0, 0},
        {"bytes */20", false, 0, 0},
        {"bytes -5-9/20", false, 0, 0},
        {"items 0-1/2", false, 0, 0},
        {"bytes 0-1", false, 0, 0},
        {"", false, 0, 0},
    };
    for (const Case& c : cases) {
        int64_t first = 0, last = 0;
        EXPECT_EQ(ParseContentRange(c.text, first, last), c.ok) << c.text;
        // The positions are compared only after a successful parse; for refused text just the
        // return value is checked.
        if (c.ok) {
            EXPECT_EQ(first, c.first) << c.text;
            EXPECT_EQ(last, c.last) << c.text;
        }
    }
}

}  // namespace
