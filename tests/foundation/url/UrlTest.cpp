// Requests through the URL layer against the stand-in HTTP(S) server: result codes, headers on the wire,
// call order and threads, bodies, ranges, cancellation and start failures.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/url/URL.h"
#include "peers/http_server/HttpPeer.h"
#include "support/TempDir.h"

namespace {

using namespace Veltrane::URL;
using testing_support::HttpPeer;

// Records what the URL layer calls, on which thread, and signals completion.
class Recorder : public DownloadCallback {
public:
    // One noted call with the thread it came in on; CallOrderAndThreads compares these ids to tell
    // the caller, the transfer thread and the reading thread apart.
    struct Event {
        std::string name;
        std::thread::id thread;
    };

    // Describing side.
    ByteRange range;
    // Cleared, with method left empty, this makes the request a HEAD, since the base GetMethod
    // asks WantsContent.
    bool wantsContent = true;
    std::optional<std::string> post;
    std::optional<std::string> contentType;
    std::optional<std::string> ifModifiedSince;
    std::optional<std::string> authorization;
    HeaderMap headers;
    // GetHeaders answers null until this is set, so a test that fills headers must set it as well.
    bool useHeaders = false;
    std::pair<std::string, std::string> cookie;
    bool disableCookies = false;
    // True keeps the request off the environment's proxy; a test that wants the proxy clears it.
    bool direct = true;
    bool blocking = false;
    // In milliseconds. The default is long enough that tests which do not set it end by their
    // reply or a cancel instead.
    int32_t timeout = 20000;
    // Any other text is sent back from GetMethod as it stands, and then WantsContent is not asked
    // by this recorder.
    std::string method;  // empty: the base rule
    // Reply side.
    bool failData = false;
    // Atomic because the test thread or OnData raises it while the URL layer polls IsCancelled
    // during the transfer.
    std::atomic<bool> cancel{false};
    // Negative switches it off. Otherwise OnData raises cancel once body holds at least this many
    // bytes, so 0 cancels on the first accepted piece.
    int64_t cancelAfter = -1;  // bytes
    int slowPieces = 0;        // the first pieces are taken slowly, to make the transfer wait for us

    std::optional<std::string> GetIfModifiedSince() override { return ifModifiedSince; }
    bool WantsContent() override {
        Note("WantsContent");
        return wantsContent;
    }
    void OnLastModified(const std::string& text) override {
        Note("OnLastModified");
        lastModified = text;
    }
    void OnContentLength(int64_t length) override {
        Note("OnContentLength");
        contentLength = length;
    }
    void OnResponseStarted() override { Note("OnResponseStarted"); }
    void OnStatusCode(int32_t s) override {
        Note("OnStatusCode");
        status = s;
    }
    int32_t GetTimeout() override { return timeout; }
    ByteRange GetRange() override { return range; }
    std::optional<std::string> GetAuthorization() override { return authorization; }
    const HeaderMap* GetHeaders() override { return useHeaders ? &headers : nullptr; }
    bool IsCancelled() override { return cancel.load(); }
    bool IsBlocking() override { return blocking; }
    // Holds the caller until OnComplete has run or 60 s have passed. The notes on both sides let a
    // test check where the return falls among the other calls.
    void Wait() override {
        Note("Wait");
        WaitDone(std::chrono::seconds(60));
        Note("WaitReturned");
    }
    std::optional<std::string> GetPostData() override { return post; }
    std::optional<std::string> GetContentType() override { return contentType; }
    std::string GetMethod() override { return method.empty() ? DownloadCallback::GetMethod() : method; }
    bool UseDirectConnection() override { return direct; }
    std::pair<std::string, std::string> GetCookie() override { return cookie; }
    bool DisableCookies() override { return disableCookies; }
    // The note comes first, so Count("OnData") includes pieces that are then refused. Accepted
    // pieces are appended in order, which lets IsPattern check the body by offset.
    bool OnData(const char* data, size_t length) override {
        Note("OnData");
        maxPiece = std::max(maxPiece, length);
        if (slowPieces > 0) {
            --slowPieces;
            std::this_thread::sleep_for(std::chrono::milliseconds(30));  // a slow disk
        }
        // Returning false is the refusal the layer must report as WriteFailed. Nothing is
        // appended, so body stays empty although the call is counted.
        if (failData) return false;
        body.append(data, length);
        if (cancelAfter >= 0 && static_cast<int64_t>(body.size()) >= cancelAfter) cancel = true;
        return true;
    }
    // Note locks and releases m_mutex by itself, so it has to run before the lock below; inside
    // it, the thread would block on its own non-recursive mutex. Result and count change under one
    // lock, so a waiter that sees the count also sees the result. Notifying with the lock held
    // keeps that waiter from returning and destroying the recorder in the middle of the notify.
    void OnComplete(DownloadResult r) override {
        Note("OnComplete");
        std::lock_guard<std::mutex> lock(m_mutex);
        result = r;
        ++m_completions;
        m_done.notify_all();
    }

    // Waits on the completion count and not on the signal alone, so a completion that came before
    // the call is not missed and a spurious wake-up is ignored. Answers false when the limit
    // passes first.
    bool WaitDone(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_done.wait_for(lock, limit, [this] { return m_completions > 0; });
    }
    // Answers a copy taken under the lock, so a test can walk it while callbacks still add events.
    std::vector<Event> Events() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }
    std::vector<std::string> Names() {
        std::vector<std::string> out;
        for (auto& e : Events()) out.push_back(e.name);
        return out;
    }
    // Takes a fresh snapshot on each call, which lets CancelWhileWaitingForData poll it during a
    // transfer.
    int Count(const std::string& name) {
        int n = 0;
        for (auto& e : Events()) n += e.name == name;
        return n;
    }
    // WaitDone only shows that at least one completion came; this count is what reveals a second
    // one.
    int Completions() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_completions;
    }

    // Reply as received.
    int32_t status = 0;
    std::string lastModified;
    // Stays -1 if OnContentLength is never called, which keeps a missing length apart from a
    // length of 0.
    int64_t contentLength = -1;
    std::string body;
    size_t maxPiece = 0;
    DownloadResult result = Success;

private:
    // Must not be called with m_mutex held, because it takes that mutex itself. The thread id is
    // the one the callback runs on, as callbacks call this directly.
    void Note(const char* name) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back({name, std::this_thread::get_id()});
    }
    std::mutex m_mutex;
    std::condition_variable m_done;
    std::vector<Event> m_events;
    int m_completions = 0;
};

// Compares each byte with what the server generates for its absolute offset: with first = 1000,
// body[0] must be the pattern byte of offset 1000. A body shifted by one piece or taken from
// another range therefore fails. An empty body passes, so the size needs its own check where it
// matters.
bool IsPattern(const std::string& body, int64_t first) {
    for (size_t i = 0; i < body.size(); ++i) {
        if (static_cast<unsigned char>(body[i]) != HttpPeer::PatternByte(first + static_cast<int64_t>(i)))
            return false;
    }
    return true;
}

class UrlTest : public ::testing::Test {
protected:
    // Runs once for the suite. The proxy variables are removed so that a developer's or build
    // machine's settings cannot reroute the requests; the proxy test sets its own and removes it
    // again.
    static void SetUpTestSuite() {
        for (const char* name :
             {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
            ::unsetenv(name);
        s_tls = new testing_support::TempDir();
        s_peer = new HttpPeer(s_tls->path().string());
        // Makes this server's authority the one HTTPS requests are verified against.
        // HttpsWithUntrustedAuthorityFails relies on a second server not matching it.
        SetCertificateAuthorityFile(s_peer->caFile());
    }
    // The server goes first, since it was given the path of the directory that is deleted after
    // it.
    static void TearDownTestSuite() {
        delete s_peer;
        delete s_tls;
        s_peer = nullptr;
        s_tls = nullptr;
    }

    // Runs one request to completion (bounded) and answers the recorder.
    static void Run(Recorder& rec, const std::string& url, bool expectStart = true) {
        // A fatal assertion here leaves Run only; the calling test goes on to its own checks.
        ASSERT_EQ(DownloadURLDirect(url, &rec), expectStart) << url;
        if (expectStart) {
            // The bound is longer than the recorder's default time-out of 20 s, so a silent server
            // shows up as a result and not as a missing completion.
            ASSERT_TRUE(rec.WaitDone(std::chrono::seconds(30))) << "no completion for " << url;
        }
    }

    static HttpPeer* s_peer;
    static testing_support::TempDir* s_tls;
};

HttpPeer* UrlTest::s_peer = nullptr;
testing_support::TempDir* UrlTest::s_tls = nullptr;

TEST_F(UrlTest, ResultCodesFollowTheReply) {
    // One row holds a request and what must come of it. The query in path tells the server how to
    // behave: size=100&cut=60 promises 100 bytes and breaks off early, which must end as
    // Incomplete.
    struct Case {
        const char* what;
        std::string path;
        ByteRange range;
        int32_t timeout;
        bool failData;
        DownloadResult expected;
        int32_t status;  // -1: not checked
        bool data;       // body bytes reach OnData
    };
    // Neighbouring rows separate similar failures: a stall before the reply is TimedOut, while a
    // stall inside the body is Failed with status 200 already reported. A range answered with the
    // whole body (200) or with the wrong part (206) fails before any byte reaches OnData. The
    // 5000000000-byte row does not fit in 32 bits, where it would turn into 705032704.
    const Case cases[] = {
        {"whole body", "/data?size=1000", {}, 20000, false, Success, 200, true},
        {"empty body", "/data?size=0", {}, 20000, false, Success, 200, false},
        {"not found", "/data?status=404", {}, 20000, false, NotFound, 404, false},
        {"not modified", "/data?status=304", {}, 20000, false, NotModified, 304, false},
        {"forbidden", "/data?status=403", {}, 20000, false, Forbidden, 403, false},
        {"bad request", "/data?status=400", {}, 20000, false, BadRequest, 400, false},
        {"server error", "/data?status=500", {}, 20000, false, Failed, 500, false},
        {"other 2xx", "/data?status=202&size=10", {}, 20000, false, Success, 202, true},
        {"body cut short", "/data?size=100&cut=60", {}, 20000, false, Incomplete, 200, true},
        {"body past 4 GiB cut short",
         "/data?size=5000000000&cut=1000",
         {},
         20000,
         false,
         Incomplete,
         200,
         true},
        {"stall before reply", "/data?size=10&stall_before=-1", {}, 400, false, TimedOut, -1, false},
        {"stall inside body", "/data?size=100000&stall_after=1000", {}, 1500, false, Failed, 200, true},
        {"caller refuses data", "/data?size=1000", {}, 20000, true, WriteFailed, 200, true},
        {"range served", "/data?size=100000", {0, 16383}, 20000, false, Success, 206, true},
        {"range ignored", "/data?size=1000&ignore_range=1", {10, 19}, 20000, false, Failed, 200, false},
        {"range misplaced", "/data?size=1000&bad_range=1", {10, 19}, 20000, false, Failed, 206, false},
        {"range not satisfiable", "/data?size=10", {100, 200}, 20000, false, Failed, 416, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Recorder rec;
        rec.range = c.range;
        rec.timeout = c.timeout;
        rec.failData = c.failData;
        Run(rec, s_peer->Url(c.path));
        EXPECT_EQ(rec.result, c.expected);
        if (c.status >= 0) {
            EXPECT_EQ(rec.status, c.status);
        }
        // Checked both ways: failing rows such as the cut body must still have delivered
        // something, and error replies must have delivered nothing.
        EXPECT_EQ(rec.Count("OnData") > 0, c.data);
        EXPECT_EQ(rec.Completions(), 1);
        if (c.expected == Success) {
            // A negative first stands for no range, so the pattern is then checked from offset 0;
            // otherwise from the first byte asked for.
            EXPECT_TRUE(IsPattern(rec.body, c.range.first < 0 ? 0 : c.range.first));
        }
    }
}

TEST_F(UrlTest, ClosedPortCannotConnect) {
    Recorder rec;
    // The test counts on nothing listening on loopback port 1, so the connection is refused and
    // there is no reply to report a status from.
    Run(rec, "http://127.0.0.1:1/data");
    EXPECT_EQ(rec.result, CannotConnect);
    EXPECT_EQ(rec.Count("OnData"), 0);
    EXPECT_EQ(rec.Count("OnStatusCode"), 0);
}

TEST_F(UrlTest, UnresolvableHostNameNotResolved) {
    // A 64-character label cannot be put into a DNS query, so the lookup fails on this machine without a
    // packet leaving it.
    Recorder rec;
    // DNS allows 63 characters in a label, so 64 is the shortest one that fails.
    Run(rec, "http://" + std::string(64, 'a') + ".test/data");
    EXPECT_EQ(rec.result, NameNotResolved);
    EXPECT_EQ(rec.Count("OnStatusCode"), 0);
}

// Pins down a split over three threads: the caller describes the request, the transfer thread
// reports its start and completion, and a separate reader delivers status, header values and body.
TEST_F(UrlTest, CallOrderAndThreads) {
    Recorder rec;
    Run(rec, s_peer->Url("/data?size=50000"));
    ASSERT_EQ(rec.result, Success);
    EXPECT_EQ(rec.body.size(), 50000u);
    EXPECT_EQ(rec.contentLength, 50000);
    EXPECT_EQ(rec.lastModified, "Wed, 21 Oct 2015 07:28:00 GMT");
    auto events = rec.Events();
    // The base GetMethod asks WantsContent on the caller's thread while the request is described.
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().name, "WantsContent");
    EXPECT_EQ(events.front().thread, std::this_thread::get_id());
    // With the describing call removed, the front event is OnResponseStarted, and its thread
    // serves as the transfer thread's id below.
    events.erase(events.begin());
    // Start, status, last-modified, content length, at least one piece of data and completion make
    // six.
    ASSERT_GE(events.size(), 6u);
    EXPECT_EQ(events.front().name, "OnResponseStarted");
    EXPECT_EQ(events.back().name, "OnComplete");
    EXPECT_EQ(rec.Count("OnComplete"), 1);
    std::vector<std::string> reply;
    for (const auto& e : events) {
        // The number of OnData calls depends on how the body is split and WantsContent may be
        // asked again, so both are left out and the rest can be compared as one exact sequence.
        if (e.name != "OnData" && e.name != "WantsContent") reply.push_back(e.name);
    }
    EXPECT_EQ(reply, (std::vector<std::string>{"OnResponseStarted", "OnStatusCode", "OnLastModified",
                                               "OnContentLength", "OnComplete"}));
    const auto caller = std::this_thread::get_id();
    const auto transfer = events.front().thread;
    std::thread::id reader;
    for (const auto& e : events) {
        if (e.name == "OnResponseStarted" || e.name == "OnComplete") {
            EXPECT_EQ(e.thread, transfer) << e.name;
        }
        // The reader's id is known only once this loop has met OnStatusCode, so the reader's calls
        // are compared in a second pass.
        if (e.name == "OnStatusCode") reader = e.thread;
    }
    for (const auto& e : events) {
        if (e.name == "OnStatusCode" || e.name == "OnLastModified" || e.name == "OnContentLength" ||
            e.name == "OnData") {
            EXPECT_EQ(e.thread, reader) << e.name;
        }
    }
    EXPECT_NE(transfer, caller);
    EXPECT_NE(reader, caller);
    EXPECT_NE(reader, transfer);
    // With this limit the 50000 bytes need at least four pieces, as three hold no more than 49248.
    EXPECT_LE(rec.maxPiece, 16416u);
}

TEST_F(UrlTest, HeadCompletesWithoutData) {
    Recorder rec;
    rec.wantsContent = false;
    // In 32 bits this length would turn into 1705032704, and as a HEAD reply has no body the large
    // size costs nothing to send.
    Run(rec, s_peer->Url("/data?size=6000000000"));
    EXPECT_EQ(rec.result, Success);
    EXPECT_EQ(rec.Count("OnData"), 0);
    EXPECT_EQ(rec.contentLength, 6000000000LL);  // sizes are 64-bit
    const auto log = s_peer->Log(true);
    // The log was not emptied before the request and may hold entries of earlier tests, so only
    // the last entry is looked at.
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().method, "HEAD");
}

TEST_F(UrlTest, RequestHeadersArriveAsHeaders) {
    // The server is shared by the suite; emptying its log first lets the size check below count
    // this request alone.
    s_peer->Log(true);
    Recorder rec;
    // Having post data is enough to make the request a POST. contentType is left unset, so the
    // text/html expected below is the layer's default.
    rec.post = std::string(30, 'x');
    rec.ifModifiedSince = "Tue, 20 Oct 2015 07:28:00 GMT";
    rec.range = {0, 16383};
    rec.authorization = "Bearer token-1";
    rec.useHeaders = true;
    rec.headers = {{"X-One", "1"}, {"X-Two", "two words"}};
    Run(rec, s_peer->Url("/data?size=100000"));
    EXPECT_EQ(rec.result, Success);
    const auto log = s_peer->Log(true);
    ASSERT_EQ(log.size(), 1u);
    const auto& req = log[0];
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.Header("Content-Type"), "text/html");
    EXPECT_EQ(req.Header("Content-Length"), "30");
    EXPECT_EQ(req.bodyLength, 30);
    EXPECT_EQ(req.Header("If-Modified-Since"), "Tue, 20 Oct 2015 07:28:00 GMT");
    // Both ends are inclusive, so this asks for 16384 bytes.
    EXPECT_EQ(req.Header("Range"), "bytes=0-16383");
    EXPECT_EQ(req.Header("Authorization"), "Bearer token-1");
    EXPECT_EQ(req.Header("X-One"), "1");
    EXPECT_EQ(req.Header("X-Two"), "two words");
    EXPECT_EQ(req.Header("User-Agent"), "Veltrane Web Client");
    // Nothing beyond what the request describes (and Host).
    const std::set<std::string> described = {
        "host",          "user-agent", "content-type", "content-length",    "range",
        "authorization", "x-one",      "x-two",        "if-modified-since", "cookie"};
    // Header names are case-insensitive, so they are lowered before the lookup. "cookie" is
    // allowed because the session keeps cookies that other tests have set.
    for (const auto& [name, value] : req.headers) {
        std::string lower = name;
        // The cast to unsigned char is needed because tolower is undefined for negative values,
        // which a plain char can hold.
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(described.count(lower), 1u) << name << ": " << value;
    }
}

TEST_F(UrlTest, WholeRangeSendsNoRangeHeader) {
    s_peer->Log(true);
    Recorder rec;
    // The recorder's untouched range means the whole resource, and with no post data the base rule
    // gives GET.
    Run(rec, s_peer->Url("/data?size=10"));
    const auto log = s_peer->Log(true);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_FALSE(log[0].Has("Range"));
    EXPECT_EQ(log[0].method, "GET");
}

TEST_F(UrlTest, IfModifiedSinceAnsweredNotModified) {
    Recorder rec;
    // The same moment the server reports as Last-Modified, so nothing is newer.
    // RequestHeadersArriveAsHeaders sends a time one day earlier and gets the full reply.
    rec.ifModifiedSince = "Wed, 21 Oct 2015 07:28:00 GMT";
    Run(rec, s_peer->Url("/data?size=10"));
    EXPECT_EQ(rec.result, NotModified);
    EXPECT_EQ(rec.status, 304);
}

TEST_F(UrlTest, ErrorPageNeverReachesOnData) {
    Recorder rec;
    // With 0, the first piece of the error page to reach OnData would raise cancel, so a leak
    // would show in the body and possibly in the result.
    rec.cancelAfter = 0;  // a cancel would once have overwritten the status result
    Run(rec, s_peer->Url("/data?status=404"));
    EXPECT_EQ(rec.result, NotFound);
    EXPECT_TRUE(rec.body.empty());
}

// A request that cannot start is reported by the return value alone; OnComplete must not report it
// a second time.
TEST_F(UrlTest, StartFailuresCallNothingLater) {
    struct Case {
        const char* what;
        std::string url;
        ByteRange range;
        HeaderMap headers;
    };
    // The range rows cover an end before the start and a negative start with an end given. In the
    // header rows, a line break in "1\r\nX-B: 2" would put a second header on the wire, and a name
    // with a space is not a valid header name.
    const Case cases[] = {
        {"empty url", "", {}, {}},
        {"not a url", "no scheme here", {}, {}},
        {"other scheme", "ftp://127.0.0.1/x", {}, {}},
        {"host too long", "http://" + std::string(1100, 'a') + "/", {}, {}},
        {"path too long", s_peer->Url("/" + std::string(1100, 'p')), {}, {}},
        {"reversed range", s_peer->Url("/data?size=100"), {10, 5}, {}},
        {"negative first", s_peer->Url("/data?size=100"), {-1, 5}, {}},
        {"header injection", s_peer->Url("/data"), {}, {{"X-A", "1\r\nX-B: 2"}}},
        {"blank line in value", s_peer->Url("/data"), {}, {{"X-A", "1\r\n\r\nbody"}}},
        {"bad header name", s_peer->Url("/data"), {}, {{"X A", "1"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Recorder rec;
        rec.range = c.range;
        rec.headers = c.headers;
        rec.useHeaders = !c.headers.empty();
        EXPECT_FALSE(DownloadURLDirect(c.url, &rec));
        EXPECT_EQ(rec.Completions(), 0);
    }
}

TEST_F(UrlTest, BlockingRequestWaitsBeforeReturning) {
    Recorder rec;
    rec.blocking = true;
    // No WaitDone is needed here: IsBlocking answers true, so the layer calls Wait itself before
    // it returns.
    ASSERT_TRUE(DownloadURLDirect(s_peer->Url("/data?size=20000"), &rec));
    // Wait has returned, so the completion is already there.
    EXPECT_EQ(rec.Completions(), 1);
    EXPECT_EQ(rec.result, Success);
    const auto names = rec.Names();
    // Being last, this also shows that no callback came after the caller was let go.
    EXPECT_EQ(names.back(), "WaitReturned");
}

TEST_F(UrlTest, HttpPostCallbackHoldsReplyStatusAndResult) {
    s_peer->Log(true);
    HttpPostCallback post(std::string(30, 'b'));
    // The result is read straight after this call, which works because the POST callback blocks
    // until completion. /echo sends the request back as text, so the reply can be searched for the
    // headers that went out.
    ASSERT_TRUE(DownloadURLDirect(s_peer->Url("/echo"), &post));
    EXPECT_EQ(post.Result(), Success);
    EXPECT_EQ(post.StatusCode(), 200);
    EXPECT_NE(post.Reply().find("POST /echo HTTP/1.1"), std::string::npos);
    EXPECT_NE(post.Reply().find("Content-Type: text/html"), std::string::npos);
    EXPECT_NE(post.Reply().find("Content-Length: 30"), std::string::npos);
    // The echoed body comes last, so the final 30 bytes must be the ones posted.
    EXPECT_EQ(post.Reply().substr(post.Reply().size() - 30), std::string(30, 'b'));
    EXPECT_EQ(post.BytesReceived(), static_cast<int32_t>(post.Reply().size()));
    EXPECT_EQ(post.GetTimeout(), 60000);
}

TEST_F(UrlTest, CancelWhileWaitingForData) {
    Recorder rec;
    // Returns while the transfer is still running. With the default time-out of 20 s the stall
    // does not end the request soon, so a quick end has to come from the cancel.
    ASSERT_TRUE(DownloadURLDirect(s_peer->Url("/data?size=100000&stall_after=1000"), &rec));
    // The first bytes are in and the server stalls; the reader is waiting for more.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Polls until data has arrived, so that the cancel hits a reader in the middle of the body and
    // not a request still connecting.
    while (rec.Count("OnData") == 0) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no data came";
        std::this_thread::yield();
    }
    // Taken before the flag is raised, so the measured time covers the whole reaction.
    const auto cancelled = std::chrono::steady_clock::now();
    rec.cancel = true;
    ASSERT_TRUE(rec.WaitDone(std::chrono::seconds(20)));
    const auto took = std::chrono::steady_clock::now() - cancelled;
    EXPECT_EQ(rec.result, Cancelled);
    // Noticed within one 100 ms wait slice (with room for a loaded machine), not at the no-data time-out.
    EXPECT_LT(took, std::chrono::milliseconds(300));
}

// A server that sends a little at a time restarts the no-data timer with every byte; the head must still be
// complete within the time-out and the body keep above the rate floor, or the request ends TimedOut.
TEST_F(UrlTest, DrippingServerCannotHoldARequest) {
    struct Case {
        const char* what;
        const char* path;
    };
    // Each row keeps some data moving, so a timer that restarts on every arrival would not fire.
    // The first must be stopped by the limit on the head, the second by the rate floor.
    const Case cases[] = {
        {"one header line at a time", "/data?size=100&drip_head=100"},
        {"one body byte at a time", "/data?size=100000&drip_body=100"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Recorder rec;
        rec.timeout = 1000;
        Run(rec, s_peer->Url(c.path));
        EXPECT_EQ(rec.result, TimedOut);
    }
    // The blocking POST returns as well.
    auto post = std::async(std::launch::async, [this] {
        HttpPostCallback callback("version query");
        callback.SetTimeout(1000);
        // A refused start comes back as Failed, which the final check tells apart from the
        // expected TimedOut.
        if (!DownloadURLDirect(s_peer->Url("/data?size=100000&drip_body=100"), &callback)) return Failed;
        return callback.Result();
    });
    // The limit lies well above the 1000 ms set and below the callback's default of 60000 ms, so a
    // time-out setting that is ignored shows up here.
    ASSERT_EQ(post.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(post.get(), TimedOut);
}

// A body that takes longer to upload than the time-out is not a reply that never came.
TEST_F(UrlTest, SlowUploadDoesNotCountAgainstTheReply) {
    Recorder rec;
    rec.timeout = 2000;
    // Read by the server in 512 KiB pieces, one every 50 ms: about 4 s, and what the sockets buffer at the
    // end is read well within the time-out.
    rec.post = std::string(40u << 20, 'u');
    // 40 MiB is 80 pieces of 512 KiB, and 80 times 50 ms is 4 s, twice the time-out of 2000 ms.
    // Success is possible only if the wait for the reply does not include the upload.
    Run(rec, s_peer->Url("/data?size=10&slow_read=50"));
    EXPECT_EQ(rec.result, Success);
    EXPECT_EQ(rec.body.size(), 10u);
}

// A range reply is held to its own Content-Range: nothing past it reaches OnData, and less is never Success.
TEST_F(UrlTest, RangeReplyIsHeldToItsContentRange) {
    struct Case {
        const char* what;
        const char* path;
        DownloadResult expected;
    };
    // With a Content-Length, a size that does not fit the range is known from the head and gives
    // Failed. A chunked reply announces no length, so a shortage shows only when the body ends and
    // gives Incomplete.
    const Case cases[] = {
        {"exact, chunked", "/data?size=100000&chunked=1", Success},
        {"length ten times the range", "/data?size=100000&send_len=1000", Failed},
        {"endless chunked body", "/data?size=100000&endless=1", Failed},
        {"length shorter than the range", "/data?size=100000&send_len=50", Failed},
        {"chunked body shorter than the range", "/data?size=100000&send_len=50&chunked=1", Incomplete},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Recorder rec;
        // Inclusive at both ends: 1099 - 1000 + 1 = 100 bytes.
        rec.range = {1000, 1099};
        Run(rec, s_peer->Url(c.path));
        EXPECT_EQ(rec.result, c.expected);
        // Applies to the failing rows too: they may have delivered part of the range, but no byte
        // beyond it and none from a wrong offset.
        EXPECT_LE(rec.body.size(), 100u);
        EXPECT_TRUE(IsPattern(rec.body, 1000));
        if (c.expected == Success) {
            EXPECT_EQ(rec.body.size(), 100u);
        }
    }
}

TEST_F(UrlTest, LargeBodyWithSlowConsumerArrivesWhole) {
    Recorder rec;
    // Twenty pieces at 30 ms each hold the consumer back for about 0.6 s, during which the server
    // can run ahead and the transfer has to wait without losing data.
    rec.slowPieces = 20;
    // The extra 7 bytes make the size odd, so the body cannot end exactly on a power-of-two buffer
    // boundary.
    const int64_t size = 24 * 1024 * 1024 + 7;
    Run(rec, s_peer->Url("/data?size=" + std::to_string(size)));
    EXPECT_EQ(rec.result, Success);
    ASSERT_EQ(static_cast<int64_t>(rec.body.size()), size);
    EXPECT_TRUE(IsPattern(rec.body, 0));
}

TEST_F(UrlTest, ChunkedBodyArrivesWhole) {
    Recorder rec;
    // There is no announced length to compare with here, so completeness rests on the chunked
    // coding's own end mark.
    Run(rec, s_peer->Url("/data?size=50000&chunked=1"));
    EXPECT_EQ(rec.result, Success);
    EXPECT_EQ(rec.body.size(), 50000u);
    EXPECT_TRUE(IsPattern(rec.body, 0));
}

TEST_F(UrlTest, ChunkedBodyCutShortFails) {
    Recorder rec;
    // Short, so that the stall after 20000 of 50000 bytes ends the request quickly. The test
    // leaves open which failure is reported and only rules out Success.
    rec.timeout = 400;
    Run(rec, s_peer->Url("/data?size=50000&chunked=1&stall_after=20000"));
    EXPECT_NE(rec.result, Success);
}

TEST_F(UrlTest, RedirectIsFollowed) {
    Recorder rec;
    const std::string target = s_peer->Url("/data?size=300");
    Run(rec, s_peer->Url("/data?redirect=" + target));
    EXPECT_EQ(rec.result, Success);
    // status keeps the last value handed to OnStatusCode, so this is the target's reply and not
    // the redirect's.
    EXPECT_EQ(rec.status, 200);
    EXPECT_EQ(rec.body.size(), 300u);
}

TEST_F(UrlTest, HttpsVerifiedAgainstTheConfiguredAuthority) {
    Recorder rec;
    Run(rec, s_peer->TlsUrl("/data?size=4000"));
    EXPECT_EQ(rec.result, Success);
    EXPECT_TRUE(IsPattern(rec.body, 0));
    EXPECT_EQ(rec.body.size(), 4000u);
}

TEST_F(UrlTest, HttpsWithUntrustedAuthorityFails) {
    testing_support::TempDir other;
    HttpPeer stranger(other.path().string());  // its own authority, not the configured one
    Recorder rec;
    // The server is up and reachable, so it is the certificate check that has to end the request
    // before any body byte is delivered.
    Run(rec, stranger.TlsUrl("/data?size=10"));
    EXPECT_EQ(rec.result, Failed);
    EXPECT_EQ(rec.Count("OnData"), 0);
}

TEST_F(UrlTest, HttpsRedirectNeverDropsToHttp) {
    Recorder rec;
    // The plain HTTP target is one the server answers normally, so the failure comes from the
    // change of scheme and not from the target.
    Run(rec, s_peer->TlsUrl("/data?redirect=" + s_peer->Url("/data?size=10")));
    EXPECT_EQ(rec.result, Failed);
    EXPECT_EQ(rec.Count("OnData"), 0);
}

TEST_F(UrlTest, CookieIsSentAndKeptBySession) {
    s_peer->Log(true);
    Recorder first;
    first.cookie = {"sid", "abc123"};
    Run(first, s_peer->Url("/data?size=1"));
    Recorder second;
    // Sets no cookie of its own; what it sends comes from the session that the first request left
    // behind.
    Run(second, s_peer->Url("/data?size=2"));
    Recorder without;
    without.disableCookies = true;
    Run(without, s_peer->Url("/data?size=3"));
    const auto log = s_peer->Log(true);
    ASSERT_EQ(log.size(), 3u);
    // The exact match needs a session without other cookies for this host, so tests that set
    // further cookies belong after this one.
    EXPECT_EQ(log[0].Header("Cookie"), "sid=abc123");
    EXPECT_EQ(log[1].Header("Cookie"), "sid=abc123");
    EXPECT_FALSE(log[2].Has("Cookie"));
}

// A cookie with a name is set for the URL before sending, empty data included, even by a request that
// itself sends no cookies.
TEST_F(UrlTest, CookieIsSetEvenByARequestThatSendsNone) {
    s_peer->Log(true);
    Recorder setter;
    setter.disableCookies = true;
    setter.cookie = {"quiet", "kept"};
    Run(setter, s_peer->Url("/data?size=1"));
    Recorder empty;
    empty.cookie = {"blank", ""};
    Run(empty, s_peer->Url("/data?size=1"));
    Recorder later;
    Run(later, s_peer->Url("/data?size=2"));
    const auto log = s_peer->Log(true);
    ASSERT_EQ(log.size(), 3u);
    EXPECT_FALSE(log[0].Has("Cookie"));
    // Searched for and not compared whole, because the session may also hold cookies from the test
    // before.
    EXPECT_NE(log[1].Header("Cookie").find("quiet=kept"), std::string::npos);
    const std::string sent = log[2].Header("Cookie");
    EXPECT_NE(sent.find("quiet=kept"), std::string::npos) << sent;
    // A cookie with empty data must still be stored and sent, not treated as missing or as a
    // deletion.
    EXPECT_NE(sent.find("blank"), std::string::npos) << sent;
}

TEST_F(UrlTest, ProxySessionUsesEnvironmentProxyAndDirectDoesNot) {
    s_peer->Log(true);
    ::setenv("http_proxy", s_peer->Base().c_str(), 1);
    Recorder proxied;
    proxied.direct = false;
    // The server does not listen on this address, so Success is possible only if the request went
    // through the proxy named in the environment.
    Run(proxied, "http://127.0.0.2:9/data?size=5");
    Recorder direct;
    direct.direct = true;
    // Sent while http_proxy is still set; otherwise this would not show that a direct request
    // ignores it.
    Run(direct, s_peer->Url("/data?size=6"));
    ::unsetenv("http_proxy");
    EXPECT_EQ(proxied.result, Success);
    EXPECT_EQ(direct.result, Success);
    const auto log = s_peer->Log(true);
    ASSERT_EQ(log.size(), 2u);
    // A client sends a proxy the absolute URL and an origin server only the path, so the logged
    // target shows which way each request went.
    EXPECT_EQ(log[0].target, "http://127.0.0.2:9/data?size=5");
    EXPECT_EQ(log[1].target, "/data?size=6");
}

TEST_F(UrlTest, ManyConcurrentRequestsEachCompleteOnce) {
    constexpr int kCount = 24;
    // Held by pointer because a Recorder, with its mutex and atomic, cannot be moved, and its
    // address must stay valid while the vector grows and transfers run.
    std::vector<std::unique_ptr<Recorder>> recs;
    for (int i = 0; i < kCount; ++i) {
        recs.push_back(std::make_unique<Recorder>());
        // Each request gets 1000 bytes from a different start, so a body handed to the wrong
        // recorder fails the pattern check below.
        recs.back()->range = {i, i + 999};
        ASSERT_TRUE(DownloadURLDirect(s_peer->Url("/data?size=100000"), recs.back().get()));
    }
    for (int i = 0; i < kCount; ++i) {
        ASSERT_TRUE(recs[i]->WaitDone(std::chrono::seconds(30)));
        EXPECT_EQ(recs[i]->result, Success);
        EXPECT_EQ(recs[i]->body.size(), 1000u);
        EXPECT_TRUE(IsPattern(recs[i]->body, i));
        EXPECT_EQ(recs[i]->Completions(), 1);
    }
}

}  // namespace
