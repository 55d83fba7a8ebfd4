// Server lists: moving averages, scores, adding and shuffling servers, and the multi-server download with
// its stall fail-over, against the stand-in HTTP server.
#include <gtest/gtest.h>

#include "support/Gate.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/process/ProcessQuery.h"
#include "foundation/url/URLServerList.h"
#include "peers/http_server/HttpPeer.h"

namespace {

using namespace Veltrane::URL;
using testing_support::HttpPeer;

TEST(MovingAverage, AveragesOnlyTheLastTwentySamples) {
    MovingAverage avg;
    avg.Add(4);
    avg.Add(8);
    EXPECT_DOUBLE_EQ(avg.Mean(), 6);
    MovingAverage longer;
    // Count() goes on to 25 while the mean covers only the last 20 samples: (6 + 25) / 2 = 15.5.
    for (int i = 1; i <= 25; ++i) longer.Add(i);
    EXPECT_EQ(longer.Count(), 25);
    EXPECT_DOUBLE_EQ(longer.Mean(), (6 + 25) / 2.0);  // samples 6..25
}

TEST(ServerScore, FollowsTheFormula) {
    // A latency or throughput of zero adds no sample, so that average stays empty instead of
    // holding a measured zero.
    auto server = [](double tries, double failures, double stalls, double latencyNs, double throughput) {
        ServerStats s;
        s.tries = tries;
        s.failures = failures;
        s.stalls = stalls;
        if (latencyNs > 0) s.latency.Add(latencyNs);
        if (throughput > 0) s.throughput.Add(throughput);
        return s;
    };
    struct Case {
        const char* what;
        ServerStats stats;
        double best;
        double expected;
    };
    // The expected values are 100 times four factors, each from 0.1 to 1.1: the share of tries
    // that did not fail, closeness to zero latency, the share that did not stall, and throughput
    // against the best. An untried server gets 1.1 in all four, 146.41. The second row is 1.0 *
    // 0.6 * 1.1 * 1.1 * 100 = 72.6.
    const Case cases[] = {
        {"untried", server(0, 0, 0, 0, 0), 0, 146.41},
        {"10 tries, 1 failure, half a second, best throughput", server(10, 1, 0, 5e8, 1000), 1000, 72.6},
        {"latency past a second counts as one", server(1, 0, 0, 3e9, 1000), 1000,
         0.1 * 100 * 1.1 * 1.1 * 1.1},
        {"no throughput yet counts as the best", server(2, 0, 0, 0, 0), 0, 1.1 * 100 * 1.1 * 1.1 * 1.1},
        {"throughput but no best", server(2, 0, 0, 0, 500), 0, 1.1 * 100 * 1.1 * 1.1 * 0.1},
        {"half the best, all stalled", server(4, 0, 4, 0, 500), 1000, 1.1 * 100 * 1.1 * 0.1 * 0.6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_NEAR(ServerList::Score(c.stats, c.best, 1000.0), c.expected, 1e-9);
    }
}

// A resolver that answers from a table and counts its lookups.
struct FakeDns {
    std::map<std::string, std::vector<std::string>> table;
    std::vector<std::string> asked;
    // The returned function points back at this object, so the FakeDns must outlive the list that
    // uses it. The tests declare it before the list for that reason.
    ServerList::Resolver Resolver() {
        return [this](const std::string& host, std::vector<std::string>& out) {
            // Noted before the table is searched, so failed lookups are counted too.
            asked.push_back(host);
            auto it = table.find(host);
            if (it == table.end()) return false;
            out.insert(out.end(), it->second.begin(), it->second.end());
            return true;
        };
    }
};

TEST(ServerListAdd, OneEntryPerAddressPlusTheName) {
    FakeDns dns;
    dns.table["files.example"] = {"10.0.0.1", "10.0.0.2"};
    ServerList list(dns.Resolver());
    list.AddServer("http://files.example/base/");
    list.AddServer("http://files.example/base/");  // nothing new
    const auto servers = list.Snapshot();
    // Two addresses plus the name make three entries. Address entries come first and keep the
    // original name in host; the entry for the name itself needs none and leaves it empty.
    ASSERT_EQ(servers.size(), 3u);
    EXPECT_EQ(servers[0].url, "http://10.0.0.1/base/");
    EXPECT_EQ(servers[0].host, "files.example");
    EXPECT_EQ(servers[1].url, "http://10.0.0.2/base/");
    EXPECT_EQ(servers[1].host, "files.example");
    EXPECT_EQ(servers[2].url, "http://files.example/base/");
    EXPECT_EQ(servers[2].host, "");
    for (const auto& s : servers) {
        EXPECT_EQ(s.weight, 100);
        EXPECT_EQ(s.tries, 0);
        EXPECT_EQ(s.latency.Count(), 0);
    }
}

TEST(ServerListAdd, PortsSchemesAndAddressesAreUnderstood) {
    FakeDns dns;
    dns.table["cdn.example"] = {"10.1.1.1"};
    ServerList list(dns.Resolver());
    list.AddServer("https://cdn.example:8443/x/");
    list.AddServer("http://192.0.2.7:81/y/");     // already an address: no lookup
    list.AddServer("http://unknown.example/z/");  // lookup fails: the URL alone
    const auto servers = list.Snapshot();
    ASSERT_EQ(servers.size(), 4u);
    EXPECT_EQ(servers[0].url, "https://10.1.1.1:8443/x/");
    // The port stays with the name, because host is what goes into the Host header of a request
    // made to the bare address.
    EXPECT_EQ(servers[0].host, "cdn.example:8443");
    EXPECT_EQ(servers[1].url, "https://cdn.example:8443/x/");
    EXPECT_EQ(servers[2].url, "http://192.0.2.7:81/y/");
    EXPECT_EQ(servers[2].host, "");
    EXPECT_EQ(servers[3].url, "http://unknown.example/z/");
    // The literal address is absent from the lookups, and the failed name was asked for only once.
    EXPECT_EQ(dns.asked, (std::vector<std::string>{"cdn.example", "unknown.example"}));
}

TEST(ServerListAdd, ForPathSplitsAfterTheLastSlash) {
    FakeDns dns;
    ServerList list(dns.Resolver());
    std::string path;
    // The base keeps its trailing slash and the file name comes back through path, so joining the
    // two gives the original URL again.
    list.AddServerForPath("http://192.0.2.1/a/b/file.bin", path);
    EXPECT_EQ(path, "file.bin");
    const auto servers = list.Snapshot();
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_EQ(servers[0].url, "http://192.0.2.1/a/b/");
}

TEST(ServerListAdd, LocalhostThroughTheSystemLookup) {
    // With no resolver given, the list uses the system's lookup. Exactly two entries are expected,
    // the IPv4 loopback address and the name.
    ServerList list;
    list.AddServer("http://localhost:8/files/");
    const auto servers = list.Snapshot();
    ASSERT_EQ(servers.size(), 2u);
    EXPECT_EQ(servers[0].url, "http://127.0.0.1:8/files/");
    EXPECT_EQ(servers[0].host, "localhost:8");
    EXPECT_EQ(servers[1].url, "http://localhost:8/files/");
}

TEST(ServerListShuffle, OrdersByScoreTimesWeight) {
    // One draw per server, in the order added. An untried server scores 146.41, so the products
    // are 1464.1 for the first, 7320.5 for the third and 14494.59 for the fourth. The second
    // scores 100 * 0.1 * 1.1 * 0.1 * 1.1 = 1.21, and times 90 that is only 108.9, which puts it
    // last.
    std::deque<uint32_t> weights = {10, 90, 50, 199};  // 199 % 100 = 99
    ServerList list({}, [&] {
        uint32_t w = weights.front();
        weights.pop_front();
        return w;
    });
    for (const char* url :
         {"http://192.0.2.1/", "http://192.0.2.2/", "http://192.0.2.3/", "http://192.0.2.4/"})
        list.AddServer(url);
    {
        // Records() gives access to the live entries, so the list's mutex is held while they are
        // changed. Snapshot() is what the tests use for reading.
        std::lock_guard<std::recursive_mutex> lock(list.Mutex());
        auto& r = list.Records();
        r[1].tries = 10;  // a poor server: every try failed and stalled
        r[1].failures = 10;
        r[1].stalls = 10;
    }
    list.Shuffle();
    const auto servers = list.Snapshot();
    ASSERT_EQ(servers.size(), 4u);
    EXPECT_EQ(servers[0].url, "http://192.0.2.4/");
    EXPECT_EQ(servers[0].weight, 99);
    EXPECT_EQ(servers[1].url, "http://192.0.2.3/");
    EXPECT_EQ(servers[2].url, "http://192.0.2.1/");
    EXPECT_EQ(servers[3].url, "http://192.0.2.2/");  // weight 90 cannot make up for its score
    for (size_t i = 1; i < servers.size(); ++i) {
        EXPECT_GE(ServerList::Score(servers[i - 1], 0, 1000) * servers[i - 1].weight,
                  ServerList::Score(servers[i], 0, 1000) * servers[i].weight);
    }
}

TEST(ServerListShuffle, KeepsOrderWhileAnotherThreadHoldsTheLock) {
    // Every draw is 0, so a shuffle that did run would show in the weights, which start at 100.
    ServerList list({}, [] { return 0u; });
    list.AddServer("http://192.0.2.1/");
    list.AddServer("http://192.0.2.2/");
    std::mutex m;
    std::condition_variable cv;
    bool held = false, release = false;
    // The lock has to be held by a second thread: the mutex is recursive, so this thread could
    // simply take it again. Waiting on cv gives up only m, and the list stays locked until release
    // is set.
    std::thread holder([&] {
        std::lock_guard<std::recursive_mutex> lock(list.Mutex());
        std::unique_lock<std::mutex> l(m);
        held = true;
        cv.notify_all();
        EXPECT_TRUE(cv.wait_for(l, testing_support::kTestDeadline, [&] { return release; }))
            << "the test never released the list";
    });
    {
        // Shuffle() must not run before the holder has the list, or it would get the lock and
        // change the weights.
        std::unique_lock<std::mutex> l(m);
        ASSERT_TRUE(cv.wait_for(l, testing_support::kTestDeadline, [&] { return held; }))
            << "the holder never took the list";
    }
    list.Shuffle();  // would set every weight to 0
    {
        std::lock_guard<std::mutex> l(m);
        release = true;
    }
    cv.notify_all();
    // Joining makes sure the list is unlocked again before its entries are read.
    holder.join();
    for (const auto& s : list.Snapshot()) EXPECT_EQ(s.weight, 100);
}

// A caller of DownloadURL: collects the body and counts completions.
class Collector : public DownloadCallback {
public:
    bool blocking = true;
    ByteRange range;
    bool OnData(const char* data, size_t length) override {
        // The callbacks may come from another thread than the test's, so body, result and the
        // count change under the mutex.
        std::lock_guard<std::mutex> lock(m_mutex);
        body.append(data, length);
        return true;
    }
    void OnComplete(DownloadResult r) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        result = r;
        ++m_completions;
        // Notified while the lock is held, so a waiter cannot return and destroy a Collector on
        // its stack between the count and the notification.
        m_cv.notify_all();
    }
    bool IsBlocking() override { return blocking; }
    ByteRange GetRange() override { return range; }
    bool UseDirectConnection() override { return true; }
    // Bounded, so a completion that never arrives ends in a failed check and not in a hanging
    // test.
    void Wait() override { WaitDone(std::chrono::seconds(60)); }
    bool WaitDone(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The predicate looks at the count, so a completion that came before the wait is seen as
        // well.
        return m_cv.wait_for(lock, limit, [this] { return m_completions > 0; });
    }
    int Completions() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_completions;
    }
    std::string body;
    DownloadResult result = Success;

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_completions = 0;
};

class MultiServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // A proxy setting from the environment could otherwise divert requests meant for the local
        // peer.
        for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            ::unsetenv(name);
        s_peer = new HttpPeer();
    }
    static void TearDownTestSuite() {
        delete s_peer;
        s_peer = nullptr;
    }

    // A list with a fixed shuffle order: the servers in the order added.
    static ServerList* MakeList(std::vector<std::string> bases, FakeDns* dns = nullptr) {
        // The queue is shared with the generator because it is filled after the list is built and
        // must live as long as the list does.
        auto weights = std::make_shared<std::deque<uint32_t>>();
        auto* list = new ServerList(dns ? dns->Resolver() : ServerList::Resolver(), [weights] {
            if (weights->empty()) return 0u;
            uint32_t w = weights->front();
            weights->pop_front();
            return w;
        });
        // This reference belongs to the test, which gives it back with Release() at its end.
        list->AddRef();
        for (const auto& b : bases) list->AddServer(b);
        // Runs after the servers are added, since Size() also counts the entries made for resolved
        // addresses. The weights 99, 98, 97 and so on keep untried servers, which score alike, in
        // the order added. There is one weight per entry, enough for a single shuffle; later draws
        // give 0.
        for (size_t i = 0; i < list->Size(); ++i) weights->push_back(static_cast<uint32_t>(99 - i));
        return list;
    }

    static ServerStats Stats(ServerList* list, const std::string& url) {
        for (auto& s : list->Snapshot()) {
            if (s.url == url) return s;
        }
        // An unknown URL fails the test and yields empty statistics, so the caller can go on
        // without a special case.
        ADD_FAILURE() << "no server " << url;
        return {};
    }

    // Attempts the caller no longer sees hold a reference to the list until they complete.
    static bool WaitUntilOnlyOwner(ServerList* list) {
        for (int i = 0; i < 1000; ++i) {
            // Release() returns the count that is left, so taking and dropping a reference reads
            // it. A result of 1 means only the test's own remains. The limit is 1000 rounds of 10
            // ms, about ten seconds.
            list->AddRef();
            if (list->Release() == 1) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    static HttpPeer* s_peer;
};

HttpPeer* MultiServerTest::s_peer = nullptr;

TEST_F(MultiServerTest, OneServerBehavesLikeDirectWithStatistics) {
    const std::string base = s_peer->Url("/");
    ServerList* list = MakeList({base});
    Collector c;
    ASSERT_TRUE(DownloadURL(list, "data?size=5000", &c));
    // The collector is blocking, so the download has completed by the time DownloadURL returns and
    // no wait is needed.
    EXPECT_EQ(c.Completions(), 1);
    EXPECT_EQ(c.result, Success);
    EXPECT_EQ(c.body.size(), 5000u);
    const ServerStats s = Stats(list, base);
    EXPECT_EQ(s.tries, 1);
    EXPECT_EQ(s.stalls, 0);
    EXPECT_EQ(s.failures, 0);
    EXPECT_EQ(s.latency.Count(), 1);
    EXPECT_GT(s.latency.Mean(), 0);
    EXPECT_EQ(s.throughput.Count(), 1);
    EXPECT_GT(list->BestThroughput(), 0);
    // With a single server, the list's best throughput is that server's own peak.
    EXPECT_DOUBLE_EQ(list->BestThroughput(), s.peakThroughput);
    list->Release();
}

TEST_F(MultiServerTest, StalledServerIsLeftForTheNext) {
    const std::string slow = s_peer->Url("/stall1500/");
    const std::string fast = s_peer->Url("/");
    // The stalling server is added first and gets the higher weight, so it is tried before the
    // fast one.
    ServerList* list = MakeList({slow, fast});
    Collector c;
    // Both ends are included: 4099 - 100 + 1 = 4000 bytes.
    c.range = {100, 4099};
    ASSERT_TRUE(DownloadURL(list, "data?size=100000", &c));
    EXPECT_EQ(c.Completions(), 1);
    EXPECT_EQ(c.result, Success);
    // Only the second server's bytes: the first, answering late, never adds to the body.
    ASSERT_EQ(c.body.size(), 4000u);
    // Each byte is checked against its offset in the whole file, from 100 to 4099, so data from
    // the wrong position or from both servers mixed would be noticed.
    for (size_t i = 0; i < c.body.size(); ++i) {
        ASSERT_EQ(static_cast<unsigned char>(c.body[i]),
                  HttpPeer::PatternByte(100 + static_cast<int64_t>(i)));
    }
    // The abandoned attempt is still running when DownloadURL returns. Its statistics are settled
    // only after it has dropped its reference to the list, so they are read after this wait.
    ASSERT_TRUE(WaitUntilOnlyOwner(list));
    const ServerStats first = Stats(list, slow);
    EXPECT_EQ(first.latency.Count(), 1);  // it did answer, late
    EXPECT_EQ(first.tries, 1);
    EXPECT_EQ(first.stalls, 1);
    EXPECT_EQ(first.failures, 0);  // it ended Cancelled
    EXPECT_EQ(first.throughput.Count(), 0);
    const ServerStats second = Stats(list, fast);
    EXPECT_EQ(second.tries, 1);
    EXPECT_EQ(second.stalls, 0);
    EXPECT_EQ(second.throughput.Count(), 1);
    // Checked again now that the late answer is in: it must not have completed the caller a second
    // time.
    EXPECT_EQ(c.Completions(), 1);
    list->Release();
}

TEST_F(MultiServerTest, ServerThatCannotStartIsPassedAtOnce) {
    const std::string broken = "ftp://192.0.2.5/";  // no request can start there
    const std::string fast = s_peer->Url("/");
    ServerList* list = MakeList({broken, fast});
    Collector c;
    ASSERT_TRUE(DownloadURL(list, "data?size=100", &c));
    EXPECT_EQ(c.result, Success);
    EXPECT_EQ(c.body.size(), 100u);
    // An attempt that cannot start still counts as a try.
    EXPECT_EQ(Stats(list, broken).tries, 1);
    EXPECT_EQ(Stats(list, broken).stalls, 0);  // not waited for: it never had a request out
    EXPECT_EQ(Stats(list, fast).tries, 1);
    ASSERT_TRUE(WaitUntilOnlyOwner(list));
    list->Release();
}

TEST_F(MultiServerTest, FailuresCountOnlyForTheirResults) {
    struct Case {
        const char* prefix;
        DownloadResult result;
        double failures;
    };
    // 404, 403 and 500 count against the server. 400 and 304 do not, although they too end with a
    // result other than Success.
    const Case cases[] = {
        {"/status404/", NotFound, 1},   {"/status403/", Forbidden, 1},   {"/status500/", Failed, 1},
        {"/status400/", BadRequest, 0}, {"/status304/", NotModified, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.prefix);
        const std::string base = s_peer->Url(k.prefix);
        // A new list for each case, so the counts start from zero.
        ServerList* list = MakeList({base});
        Collector c;
        ASSERT_TRUE(DownloadURL(list, "data?size=10", &c));
        EXPECT_EQ(c.result, k.result);
        const ServerStats s = Stats(list, base);
        EXPECT_EQ(s.failures, k.failures);
        EXPECT_EQ(s.throughput.Count(), 0);
        list->Release();
    }
}

TEST_F(MultiServerTest, AddressEntriesSendTheirHostName) {
    FakeDns dns;
    dns.table["files.stand-in"] = {"127.0.0.1"};
    const std::string named = "http://files.stand-in:" + std::to_string(s_peer->port()) + "/";
    ServerList* list = MakeList({named}, &dns);
    ASSERT_EQ(list->Size(), 2u);
    // Called only to empty the log that the suite's tests share, so the single entry expected
    // below is this request.
    s_peer->Log(true);
    Collector c;
    ASSERT_TRUE(DownloadURL(list, "/data?size=10", &c));  // a leading "/" joins with one slash too
    EXPECT_EQ(c.result, Success);
    const auto log = s_peer->Log(true);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].target, "/data?size=10");
    EXPECT_EQ(log[0].Header("Host"), "files.stand-in:" + std::to_string(s_peer->port()));
    list->Release();
}

TEST_F(MultiServerTest, FullUrlsAndMissingListsGoDirect) {
    ServerList* list = MakeList({"http://192.0.2.9/never/"});
    // A path that is itself a full URL bypasses the list, with the scheme recognised in either
    // case. The listed server's tries staying at 0 shows that it was not used.
    for (const std::string& path : {s_peer->Url("/data?size=3"),
                                    "HTTP://127.0.0.1:" + std::to_string(s_peer->port()) + "/data?size=3"}) {
        Collector c;
        ASSERT_TRUE(DownloadURL(list, path, &c));
        EXPECT_EQ(c.result, Success);
        EXPECT_EQ(c.body.size(), 3u);
    }
    EXPECT_EQ(Stats(list, "http://192.0.2.9/never/").tries, 0);
    // An https URL is not glued to a base either.
    Collector tls;
    // The return value only says that the request was started. The refused connection is reported
    // through the result.
    EXPECT_TRUE(DownloadURL(list, "https://127.0.0.1:1/x", &tls));
    EXPECT_EQ(tls.result, CannotConnect);
    EXPECT_EQ(Stats(list, "http://192.0.2.9/never/").tries, 0);
    list->Release();

    Collector none;
    ASSERT_TRUE(DownloadURL(nullptr, s_peer->Url("/data?size=4"), &none));
    EXPECT_EQ(none.body.size(), 4u);
    ServerList* empty = MakeList({});
    Collector c2;
    // With no server to supply a base, the relative path cannot start a request. The call returns
    // false and the callback gets no completion.
    EXPECT_FALSE(DownloadURL(empty, "data?size=4", &c2));  // a relative path is no URL
    EXPECT_EQ(c2.Completions(), 0);
    empty->Release();
}

TEST_F(MultiServerTest, NonBlockingCallerGetsOneCompletion) {
    const std::string base = s_peer->Url("/");
    ServerList* list = MakeList({base});
    Collector c;
    c.blocking = false;
    ASSERT_TRUE(DownloadURL(list, "data?size=2000", &c));
    // A non-blocking call may return before the data is in, so body and result are read only after
    // the completion.
    ASSERT_TRUE(c.WaitDone(std::chrono::seconds(30)));
    EXPECT_EQ(c.result, Success);
    EXPECT_EQ(c.body.size(), 2000u);
    list->Release();
}

}  // namespace
