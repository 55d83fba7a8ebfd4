// Streaming end to end: entry points, the request queue, storage units and FileStack_Streaming over the
// stand-in file server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "foundation/file/File.h"
#include "foundation/file/FileErrorState.h"
#include "foundation/file/FileLayer.h"
#include "foundation/file/Inode.h"
#include "peers/file_server/FilePeer.h"
#include "streaming/api/Streaming.h"
#include "streaming/api/StreamingRequest.h"
#include "streaming/filesystem/FileStackStreaming.h"
#include "streaming/manifest/ManifestInfo.h"
#include "streaming/storage/BlockPool.h"
#include "streaming/support/ServedFiles.h"
#include "support/FaultInjection.h"
#include "support/Gate.h"
#include "support/TempDir.h"
#include "tessary/StreamingHooks.h"
#include "tessary/TessaryConfig.h"

namespace {

namespace File = Veltrane::File;
namespace Storage = Veltrane::Storage;
using Storage::BlockPool;

// The storage keeps track of what is present in blocks of 16 KiB, so most offsets in these tests
// are multiples of it.
constexpr uint32_t kBlock = 16384;
// 656594 bytes: 40 whole blocks and a last one of 1234 bytes, 41 in all. The odd end brings the
// short last block into each test that touches the whole file.
constexpr uint64_t kSize = 40 * kBlock + 1234;

// Used to show that starting and stopping leave the working folder as it was; a failure gives an
// empty string.
std::string Cwd() {
    char buffer[4096];
    return ::getcwd(buffer, sizeof buffer) ? buffer : "";
}

// Looks through the calling thread's error chain for an entry with this text and these flags
// together. Errors raised on other threads are not in it, and old entries stay until
// ClearThreadErrorState.
bool HasText(const std::string& text, uint32_t flags) {
    for (auto* e = File::GetThreadErrorState()->chain; e != nullptr; e = e->next) {
        if (text == e->text && e->flags == flags) return true;
    }
    return false;
}

// Waits (with a deadline) until the condition holds.
template <class Condition>
bool Eventually(Condition condition) {
    // The condition is tested before the deadline, so one that already holds succeeds without any
    // wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

// One temporary folder is what the file server serves, the other is the client's local store. Each
// test writes a manifest and starts streaming itself, since many need their own servers or their
// own files.
class StreamingTest : public ::testing::Test {
protected:
    // The server needs its folder from the start: m_served is declared before m_peer and so is
    // built first and destroyed last.
    StreamingTest() : m_peer(m_served.path().string()) {}

    void SetUp() override {
        File::ClearThreadErrorState();
        // The bytes that reads are compared with, whether they come from the server or from disk.
        m_data = testing_support::SourceBytes(kSize, 11);
        // The last two numbers must agree with md5size and splitsize of the manifest's transport
        // "t". At 65536 bytes a part, the 656594 bytes make 11 parts.
        testing_support::WriteServedFiles((m_served.path() / "cdn").string(), "files/data.bin", m_data, 4096,
                                          65536);
        // Served in one piece, to match the transport "flat" with its split size of 0.
        testing_support::WriteServedFiles((m_served.path() / "cdn").string(), "files/small.bin",
                                          m_data.substr(0, 100), 4096, 0);
        m_base = File::GetFullPathNative(m_local.path().c_str());
    }
    // Stops streaming even when a test has failed half-way, and takes back a shortened request
    // wait so that it does not reach the next test. Tests that already shut down come through here
    // a second time.
    void TearDown() override {
        ShutdownStreaming();
        Veltrane::Streaming::SetRequestWaitForTesting(0);
    }
    // Builds a manifest with one server, one path, two transports and three entries. The last
    // entry has size 0 and no name or path: it stands for a folder, which the tests on file
    // information and listings rely on.
    std::string Manifest(const std::string& location) const {
        return "version=2\n"
               "server=main\n\tlocation=" +
               location +
               "\n\tmaxretry=2\n"
               "serverpath=sp\n\tpath=files/\n"
               "transport=t\n\tmd5size=4096\n\tsplitsize=65536\n"
               "transport=flat\n\tmd5size=4096\n\tsplitsize=0\n"
               "file=pkg/data.bin\n\tname=data.bin\n\tsize=" +
               std::to_string(kSize) +
               "\n\tpath=sp\n\ttransportitem=t\n"
               "file=pkg/deep/small.bin\n\tname=small.bin\n\tsize=100\n\tpath=sp\n\ttransportitem=flat\n"
               "file=pkg/emptyfolder\n\tsize=0\n";
    }
    // With no argument the server's good folder is used; other tests pass an address whose prefix
    // makes the server misbehave. A failed assertion in here ends this helper only, not the test
    // that called it.
    void Start(const std::string& location = {}) {
        // The unnamed stream is closed at the end of the statement, so the manifest is complete on
        // disk before it is loaded.
        std::ofstream(m_local / "streaming.mfil")
            << Manifest(location.empty() ? m_peer.Url("/cdn/") : location);
        ASSERT_TRUE(InitializeStreaming((m_local / "streaming.mfil").c_str(), m_base.c_str()));
    }
    // Gives nullptr if the open fails, and the caller has to close what it gets.
    File::StreamRecord* OpenData(uint32_t flags = File::OPEN_READ) {
        File::StreamRecord* stream = nullptr;
        EXPECT_TRUE(File::Open((m_base + "/pkg/data.bin").c_str(), flags, &stream));
        return stream;
    }
    // The count goes in as the bytes wanted and comes back as the bytes read, and the text is cut
    // to that. A read across the end of the file thus succeeds with a shorter text.
    bool ReadAt(File::StreamRecord* stream, int64_t offset, int32_t count, std::string* out) {
        out->assign(static_cast<size_t>(count), '\0');
        int32_t got = count;
        if (!File::ReadAt(&got, stream, out->data(), offset)) return false;
        out->resize(static_cast<size_t>(got));
        return true;
    }

    testing_support::TempDir m_served;
    testing_support::TempDir m_local;
    testing_support::FilePeer m_peer;
    std::string m_data;
    std::string m_base;
};

// Four threads read random pieces through one stream, then the whole file is requested. At the end
// the file on disk is opened without the streaming layer, to show that it is complete by itself.
TEST_F(StreamingTest, ReadsFromSeveralThreadsAndCompletesThePartialFile) {
    const std::string cwd = Cwd();
    Start();
    EXPECT_EQ(Cwd(), cwd);
    File::StreamRecord* stream = OpenData();
    ASSERT_NE(stream, nullptr);
    EXPECT_TRUE(IsStreamingFile(stream));
    // The answer is 0 while any part is missing and 1 when all of the range is on disk; nothing
    // has been fetched yet.
    EXPECT_EQ(IsStreamingDataLocal(stream, 0, kSize), 0);
    std::atomic<int> failures{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&, t] {
            // Seeded with the thread's number, so the offsets are the same in every run.
            std::mt19937 random(static_cast<uint32_t>(t));
            for (int i = 0; i < 40; ++i) {
                const int64_t offset = random() % static_cast<int64_t>(kSize);
                // From 1 to 49152 bytes, so a piece touches up to four blocks and often starts and
                // ends inside one.
                const auto count = static_cast<int32_t>(1 + random() % (3 * kBlock));
                std::string out;
                // Comparing with substr would accept a short read, since it cuts the expected text
                // to what came. The length is therefore checked too: the count, or what remains up
                // to the end of the file.
                if (!ReadAt(stream, offset, count, &out) ||
                    out != m_data.substr(static_cast<size_t>(offset), out.size()) ||
                    out.size() !=
                        std::min<size_t>(static_cast<size_t>(count), kSize - static_cast<size_t>(offset)))
                    ++failures;
            }
        });
    }
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(failures.load(), 0);
    int32_t status = 0;
    // The random pieces may have left gaps; this fetches what is missing and returns when it is
    // written.
    ASSERT_TRUE(RequestStreamingData(stream, 0, kSize, &status, 0));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(IsStreamingDataLocal(stream, 0, kSize), 1);
    std::string all;
    // Asks for 100 bytes more than there are and must get exactly the file.
    ASSERT_TRUE(ReadAt(stream, 0, static_cast<int32_t>(kSize) + 100, &all));
    EXPECT_EQ(all, m_data);
    EXPECT_TRUE(File::Close(stream));
    ShutdownStreaming();
    // Opened after the close and the shutdown, so the streaming layer is no longer using the file.
    auto file =
        Storage::PartialFile::Open(File::GetStackWithoutStreaming(), m_base + "/pkg/data.bin", kSize, 0);
    ASSERT_TRUE(file);
    EXPECT_TRUE(file->IsFullyPresent());
    std::string onDisk(kSize, '\0');
    ASSERT_TRUE(file->Read(onDisk.data(), 0, static_cast<int64_t>(kSize)));
    EXPECT_EQ(onDisk, m_data);
}

// The server goes away while a reader is busy. Blocks already on disk must still be readable, and
// those not yet fetched must fail within a limited time.
TEST_F(StreamingTest, ServersStoppedMidReadFailReadsButKeepWhatArrived) {
    Start();
    // In milliseconds; without it the request at the end would wait through far longer time-outs.
    Veltrane::Streaming::SetRequestWaitForTesting(200);
    File::StreamRecord* stream = OpenData();
    ASSERT_NE(stream, nullptr);
    int32_t status = -1;
    // Puts blocks 0 to 9 on disk before the server is stopped.
    ASSERT_TRUE(RequestStreamingData(stream, 0, 10 * kBlock, &status, 0));
    std::thread reader([&] {
        std::string out;
        // The results are ignored, because each read may fall before or after the stop; what
        // counts is that the thread ends. The reads stay within blocks 20 and 21.
        for (int i = 0; i < 20; ++i) (void)ReadAt(stream, 20 * kBlock + i * 1000, 5000, &out);
    });
    m_peer.Kill();
    reader.join();
    std::string out;
    // Bytes 100 to 82019 lie within the first ten blocks, so the read needs no server.
    EXPECT_TRUE(ReadAt(stream, 100, 5 * kBlock, &out));
    EXPECT_EQ(out, m_data.substr(100, 5 * kBlock));
    File::ClearThreadErrorState();
    // Blocks 35 and 36 were not asked for before, so there is nothing on disk to answer with.
    EXPECT_FALSE(ReadAt(stream, 35 * kBlock, 2 * kBlock, &out));
    // Every wake of the waiter after a failed fetch counts; after the fourth it gives up (true, status 1).
    status = -1;
    EXPECT_TRUE(RequestStreamingData(stream, 30 * kBlock, 4 * kBlock, &status, 0));
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(File::Close(stream));
}

// The file names servers "a" and "b", and the draw is fixed on "a". Whatever way "a" fails, the
// read must go on to "b", and it fails only if both do.
TEST_F(StreamingTest, AFailingDrawnServerFailsOverToTheFileOtherServers) {
    struct Case {
        const char* label;
        std::string drawn;  // the prefix of the server the draw falls on
        std::string other;  // the prefix of the file's other server
        bool served;
    } cases[] = {{"an error status", "/status503", "", true},
                 {"a corrupt chunk", "/corrupt", "", true},
                 {"a reply cut short", "/cut100", "", true},
                 {"both failing", "/status503", "/status404", false}};
    for (const Case& c : cases) {
        // Removes the partial file of the former case, whose blocks would otherwise answer the
        // read without any request.
        std::filesystem::remove_all(m_local / "pkg");
        // A third server, "unlisted", is in the manifest but not among the file's valid servers.
        const std::string manifest =
            "version=2\n"
            "server=a\n\tlocation=" +
            m_peer.Url(c.drawn + "/cdn/") + "\n\tmaxretry=2\n" +
            "server=b\n\tlocation=" + m_peer.Url(c.other + "/cdn/") + "\n\tmaxretry=2\n" +
            "server=unlisted\n\tlocation=" + m_peer.Url("/unlisted/cdn/") +
            "\n"
            "serverpath=sp\n\tpath=files/\n"
            "transport=t\n\tmd5size=4096\n\tsplitsize=65536\n"
            "file=pkg/data.bin\n\tname=data.bin\n\tsize=" +
            std::to_string(kSize) + "\n\tpath=sp\n\ttransportitem=t\n\tvalidserver=a\n\tvalidserver=b\n";
        std::ofstream(m_local / "streaming.mfil") << manifest;
        ASSERT_TRUE(InitializeStreaming((m_local / "streaming.mfil").c_str(), m_base.c_str())) << c.label;
        // Every draw falls on "a", the first of the file's servers.
        Veltrane::Streaming::GetManifest()->m_random.SetSource([] { return 0u; });
        File::StreamRecord* stream = OpenData();
        ASSERT_NE(stream, nullptr) << c.label;
        // With true the log is also emptied, so it holds only the requests of the read that
        // follows.
        m_peer.Log(true);
        std::string out;
        File::ClearThreadErrorState();
        EXPECT_EQ(ReadAt(stream, 5 * kBlock + 3, 2 * kBlock, &out), c.served) << c.label;
        if (c.served) {
            EXPECT_EQ(out, m_data.substr(5 * kBlock + 3, 2 * kBlock)) << c.label;
        }
        const auto log = m_peer.Log();
        ASSERT_FALSE(log.empty()) << c.label;
        // The drawn server is asked first (its two tries), the other after it, a server the file does not
        // name never.
        EXPECT_EQ(log.front().target.rfind(c.drawn + "/cdn/", 0), 0u) << c.label << " " << log.front().target;
        bool otherAsked = false;
        for (const auto& request : log) {
            EXPECT_EQ(request.target.find("/unlisted/"), std::string::npos) << c.label;
            // An empty prefix is no trouble here: "/cdn/" at the start does not match
            // "/status503/cdn/".
            otherAsked = otherAsked || request.target.rfind(c.other + "/cdn/", 0) == 0;
        }
        EXPECT_TRUE(otherAsked) << c.label;
        EXPECT_TRUE(File::Close(stream));
        // Needed in each round, since a start while streaming is running would keep the former
        // manifest.
        ShutdownStreaming();
    }
}

// The server answers each request with an error. The request must give up in the end, and the
// number of tries must be held down by the pauses between rounds.
TEST_F(StreamingTest, AFailingFetchBacksOffInsteadOfSpinning) {
    Start(m_peer.Url("/status503/cdn/"));
    Veltrane::Streaming::SetRequestWaitForTesting(250);
    File::StreamRecord* stream = OpenData();
    ASSERT_NE(stream, nullptr);
    m_peer.Log(true);
    const auto start = std::chrono::steady_clock::now();
    int32_t status = -1;
    EXPECT_TRUE(RequestStreamingData(stream, 0, kBlock, &status, 0));
    EXPECT_EQ(status, 1);  // given up after the fourth wake
    // The bound on requests follows the time that really passed, so a slow machine does not break
    // the test. After 1000 ms it allows 2 * (10 + 2) = 24 requests.
    const auto elapsedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count();
    // Each failed round asks the server maxretry (2) times and then pauses for 100 ms.
    EXPECT_LE(m_peer.Log().size(), static_cast<size_t>(2 * (elapsedMs / 100 + 2)));
    EXPECT_TRUE(File::Close(stream));
}

// Goes through the answers of a request: fetched, already there, a file that is not streamed, and
// a range that was marked remote again.
TEST_F(StreamingTest, RequestStatusTable) {
    Start();
    File::StreamRecord* stream = OpenData();
    ASSERT_NE(stream, nullptr);
    int32_t status = -1;
    ASSERT_TRUE(RequestStreamingData(stream, 0, kBlock, &status, 0));
    EXPECT_EQ(status, 0);
    // Already local: answered at once, nothing queued, the status left alone.
    status = -1;
    // The log is emptied here so that the check below shows that no request went out for data
    // already on disk.
    m_peer.Log(true);
    EXPECT_TRUE(RequestStreamingData(stream, 10, 100, &status, 0));
    EXPECT_EQ(status, -1);
    EXPECT_TRUE(m_peer.Log().empty());
    // A file that is not streamed.
    std::ofstream(m_local / "plain.txt") << "plain";
    File::StreamRecord* plain = nullptr;
    ASSERT_TRUE(File::Open((m_local / "plain.txt").c_str(), File::OPEN_READ, &plain));
    EXPECT_FALSE(IsStreamingFile(plain));
    // A plain file counts as fully local, so callers need not ask first what kind of file they
    // have.
    EXPECT_EQ(IsStreamingDataLocal(plain, 0, 5), 1);
    EXPECT_TRUE(RequestStreamingData(plain, 0, 5, &status, 0));
    EXPECT_EQ(status, 0);
    // It has no record of blocks that could be cleared.
    EXPECT_FALSE(MarkStreamingDataRemote(plain, 0, 5));
    EXPECT_TRUE(File::Close(plain));
    // Marked remote, the range is fetched again.
    EXPECT_TRUE(MarkStreamingDataRemote(stream, 0, 1));
    // One byte was marked, and the block that holds it must be fetched again.
    EXPECT_EQ(IsStreamingDataLocal(stream, 0, 1), 0);
    // An empty range is local even in a block that is missing.
    EXPECT_EQ(IsStreamingDataLocal(stream, 0, 0), 1);
    EXPECT_TRUE(RequestStreamingData(stream, 0, 1, &status, 0));
    EXPECT_EQ(IsStreamingDataLocal(stream, 0, 1), 1);
    EXPECT_TRUE(File::Close(stream));
}

// The data arrives but cannot be written to disk. The request has to learn of it as a failure, not
// run into its time-out.
TEST_F(StreamingTest, AFailedWriteBehindFailsTheRequest) {
    Start();
    File::StreamRecord* stream = OpenData();
    ASSERT_NE(stream, nullptr);
    testing_support::FailingWrites fullDisk;
    // Armed after the open, so that creating the partial file is not what fails.
    fullDisk.Arm(1);
    // A failure that never reached the waiter ends its waits as given up (status 1) within seconds, not
    // at the hour-long time-out.
    Veltrane::Streaming::SetRequestWaitForTesting(2000);
    // Three outcomes must be told apart: true with 0 means the data is there, true with 1 that the
    // request gave up, false with 2 that it failed.
    int32_t status = -1;
    EXPECT_FALSE(RequestStreamingData(stream, 0, 3 * kBlock, &status, 0))
        << "the failed write-behind was not reported to the request (status " << status << ")";
    EXPECT_EQ(status, 2) << "1 means the request gave up waiting: the write failure never woke it";
    fullDisk.Disarm();
    // Blocks whose write failed must not be marked as present, or later reads would take wrong
    // bytes from disk.
    EXPECT_EQ(IsStreamingDataLocal(stream, 0, 3 * kBlock), 0);
    EXPECT_TRUE(File::Close(stream));
}

// Three threads wait for a slow server when streaming is shut down. All of them must come back
// soon, with an answer.
TEST_F(StreamingTest, ShutdownWakesEveryWaiterAtOnce) {
    Start(m_peer.Url("/stall2000/cdn/"));
    File::StreamRecord* stream = OpenData();
    ASSERT_NE(stream, nullptr);
    std::atomic<int> answered{0};
    std::vector<std::thread> waiters;
    // One status for each thread, so no two threads write to the same one.
    std::vector<int32_t> statuses(3, -1);
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&, i] {
            // The ranges start at blocks 0, 10 and 20, so no request is covered by what another
            // one fetches.
            if (RequestStreamingData(stream, static_cast<uint64_t>(i) * 10 * kBlock, kBlock, &statuses[i], 0))
                ++answered;
        });
    }
    // Shutting down earlier could miss threads that have not yet queued their request, and the
    // test would not show that waiters are woken.
    ASSERT_TRUE(Eventually([] { return Veltrane::Streaming::GetQueue()->QueuedCount() == 3; }));
    const auto start = std::chrono::steady_clock::now();
    ShutdownStreaming();
    for (auto& waiter : waiters) waiter.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    // A request cut off by the shutdown returns true, as one that gave up does; the statuses are
    // printed to help if one did not.
    EXPECT_EQ(answered.load(), 3) << statuses[0] << statuses[1] << statuses[2];
    // The record outlives the layer: its reads fail, and its Close still frees it.
    std::string out;
    EXPECT_FALSE(ReadAt(stream, 0, 10, &out));
    EXPECT_TRUE(File::Close(stream));
}

TEST_F(StreamingTest, ShutdownCancelsFetchesInFlightAgainstAServerThatNeverAnswers) {
    // Ten tries of ten seconds for each of three parts: without a cancel the stop would wait minutes.
    std::ofstream(m_local / "streaming.mfil")
        << "version=2\nserver=main\n\tlocation=" + m_peer.Url("/stall600000/cdn/") +
               "\n\tmaxretry=10\nserverpath=sp\n\tpath=files/\n"
               "transport=t\n\tmd5size=4096\n\tsplitsize=65536\n"
               "file=pkg/data.bin\n\tname=data.bin\n\tsize=" +
               std::to_string(kSize) + "\n\tpath=sp\n\ttransportitem=t\n";
    // Unlike Start, this uses a manifest with ten tries, so that retries would keep the shutdown
    // waiting if they were not cancelled.
    ASSERT_TRUE(InitializeStreaming((m_local / "streaming.mfil").c_str(), m_base.c_str()));
    File::StreamRecord* stream = OpenData();
    ASSERT_NE(stream, nullptr);
    m_peer.Log(true);
    std::atomic<int> ended{0};
    // Both results start as the opposite of what is expected, so a call that did not set them
    // shows up. They are plain variables because they are read after the joins.
    bool requested = false;
    int32_t status = -1;
    bool read = true;
    // One fetch on the queue's worker, one on a reader's own thread.
    std::thread requester([&] {
        // Twelve blocks are 196608 bytes, exactly three parts of 65536. The reader below starts at
        // block 20, which is the start of the sixth part, and also covers three.
        requested = RequestStreamingData(stream, 0, 12 * kBlock, &status, 0);
        ++ended;
    });
    std::thread reader([&] {
        std::string out;
        read = ReadAt(stream, 20 * kBlock, static_cast<int32_t>(12 * kBlock), &out);
        ++ended;
    });
    // A request is logged when it comes in, not when it is answered, so the log grows although no
    // answer is sent.
    EXPECT_TRUE(
        testing_support::WaitUntil([&] { return m_peer.Log().size() >= 2; }, "both fetches to start"));
    std::atomic<bool> stopped{false};
    // On its own thread, so that the test can watch the stop and both fetches together and name
    // what did not end.
    std::thread stopper([&] {
        ShutdownStreaming();
        stopped = true;
    });
    EXPECT_TRUE(testing_support::WaitUntil([&] { return stopped.load() && ended.load() == 2; },
                                           "the stop and both fetches to end"));
    stopper.join();
    requester.join();
    reader.join();
    EXPECT_TRUE(requested);  // given up, not failed: the status says nothing came
    EXPECT_EQ(status, 1);
    EXPECT_FALSE(read);
    EXPECT_TRUE(File::Close(stream));
    // Streaming starts again afterwards and fetches as before.
    Start();
    // The earlier record was closed, so this is a new open against the working server.
    stream = OpenData();
    std::string out;
    // Shows that the cancel of the former run does not carry over into the new one.
    ASSERT_TRUE(ReadAt(stream, 0, 1000, &out));
    EXPECT_EQ(out, m_data.substr(0, 1000));
    EXPECT_TRUE(File::Close(stream));
}

// The queue can still be reached after the shutdown, and a request pushed then has no worker left
// to serve it. It must be answered on the spot.
TEST_F(StreamingTest, ARequestPushedAfterTheQueueStoppedIsGivenUpAtOnce) {
    Start();
    ShutdownStreaming();
    auto* request = new Veltrane::Streaming::StreamingRequest(0, kBlock, 0);
    // The test's own reference keeps the request valid for the checks after Push; the Release at
    // the end gives it back.
    request->AddRef();
    Veltrane::Streaming::GetQueue()->Push(request);
    EXPECT_EQ(request->m_state.load(), Veltrane::Streaming::REQUEST_GIVEN_UP);
    EXPECT_TRUE(request->Wait(0));  // woken, not left to its time-out
    request->Release();
}

// Before the first open the answers come from the manifest alone; after it, a partial file lies on
// disk whose real size and presence must not show through.
TEST_F(StreamingTest, LayerSharesRecordsAndAnswersByManifest) {
    Start();
    const std::string path = m_base + "/pkg/data.bin";
    File::FileInfo info{};
    ASSERT_TRUE(File::GetFileInfo(path.c_str(), &info));
    EXPECT_EQ(info.size, kSize);
    // There is no local file yet, so there is no time to report; after the open it is no longer 0.
    EXPECT_EQ(info.lastWriteTime, 0);
    EXPECT_EQ(info.attributes, 0x20u);
    EXPECT_EQ(info.type, 1u);
    // An entry with size 0 and no name is a folder, type 2, where a file has type 1.
    EXPECT_EQ(File::GetFileType((m_base + "/pkg/emptyfolder").c_str()), 2u);
    ASSERT_TRUE(File::GetFileInfo((m_base + "/pkg/emptyfolder").c_str(), &info));
    EXPECT_EQ(info.type, 2u);

    File::StreamRecord* first = OpenData();
    File::StreamRecord* second = OpenData();
    ASSERT_NE(first, nullptr);
    // Both opens give the same record, so it is counted once but needs two closes.
    EXPECT_EQ(first, second);
    EXPECT_EQ(FileStack_Streaming::OpenRecordCount(), 1u);
    // With the partial file on disk (longer than the data), the size by path stays the manifest's.
    ASSERT_TRUE(File::GetFileInfo(path.c_str(), &info));
    EXPECT_EQ(info.size, kSize);
    EXPECT_NE(info.lastWriteTime, 0);
    // The block bitmap and the trailer follow the data, which makes the file on disk longer than
    // the manifest says.
    EXPECT_GT(std::filesystem::file_size(path), kSize);
    const File::FileInfo* byStream = File::GetStreamInfo(first);
    EXPECT_EQ(byStream->size, kSize);
    char byte = 0;
    // Reading and moving by a current position are refused; the tests read these streams by giving
    // an offset.
    EXPECT_FALSE(File::Read(1, first, &byte));
    EXPECT_FALSE(File::SetPosition(first, 0, File::WHENCE_BEGIN));
    // Writes go to the local store.
    const std::string piece = m_data.substr(kBlock, kBlock);
    // A whole block is written at its own boundary, after which the block counts as present
    // without a fetch.
    EXPECT_TRUE(File::WriteBlockAt(static_cast<int32_t>(kBlock), first, piece.data(), kBlock));
    EXPECT_EQ(IsStreamingDataLocal(first, kBlock, kBlock), 1);
    // Delete refuses an open file and removes nothing.
    EXPECT_FALSE(File::Delete(path.c_str()));
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_TRUE(File::Close(first));
    // The first close gives back one of the two opens, so the record stays.
    EXPECT_EQ(FileStack_Streaming::OpenRecordCount(), 1u);
    EXPECT_TRUE(File::Close(second));
    EXPECT_EQ(FileStack_Streaming::OpenRecordCount(), 0u);
    // With the last close the delete goes through and also takes the lock file along.
    EXPECT_TRUE(File::Delete(path.c_str()));
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(std::filesystem::exists(path + ".lock"));
    EXPECT_FALSE(File::Delete(path.c_str()));  // nothing left to remove
}

// In this form the record of present blocks is kept in a ".meta" file beside the data, so the data
// file has exactly the size of the manifest. The default form appends it to the data.
TEST_F(StreamingTest, SplitFormWhenAskedFor) {
    Start();
    File::StreamRecord* stream = OpenData(File::OPEN_READ | File::OPEN_SPLIT_PARTIAL);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(std::filesystem::file_size(m_base + "/pkg/data.bin"), kSize);
    EXPECT_TRUE(std::filesystem::exists(m_base + "/pkg/data.bin.meta"));
    std::string out;
    ASSERT_TRUE(ReadAt(stream, 5, 100, &out));
    EXPECT_EQ(out, m_data.substr(5, 100));
    EXPECT_TRUE(File::Close(stream));
}

// Handed to the enumeration as user data: the names found with a mark for folders, and the number
// of entries after which to stop.
struct Listed {
    std::vector<std::pair<std::string, bool>> entries;
    size_t stopAfter = 1000;
};
bool Collect(const File::DirectoryEntry* entry) {
    auto* listed = static_cast<Listed*>(entry->userData);
    listed->entries.emplace_back(entry->name, entry->isDirectory != 0);
    // False ends the enumeration. With stopAfter at 2 the second entry is still stored and then
    // the listing stops.
    return listed->entries.size() < listed->stopAfter;
}

// A folder's listing joins what is on disk with what the manifest names, each name once.
TEST_F(StreamingTest, ListingMergesDiskAndManifest) {
    Start();
    std::filesystem::create_directories(m_local.path() / "pkg");
    std::ofstream(m_local / "pkg/data.bin") << "x";  // the same name as a manifest file
    std::ofstream(m_local / "pkg/Zlocal.txt") << "z";
    Listed listed;
    EXPECT_TRUE(File::EnumerateDirectory((m_base + "/pkg").c_str(), &listed, &Collect, 0));
    // "data.bin" is in both places and appears once. Capital letters sort before small ones, so
    // "Zlocal.txt" comes first, and "deep" is a folder only because a manifest file lies below it.
    EXPECT_EQ(listed.entries,
              (std::vector<std::pair<std::string, bool>>{
                  {"Zlocal.txt", false}, {"data.bin", false}, {"deep", true}, {"emptyfolder", true}}));
    Listed onlyManifest;
    // This folder is not on disk at all; the manifest alone gives its content.
    EXPECT_TRUE(File::EnumerateDirectory((m_base + "/pkg/deep").c_str(), &onlyManifest, &Collect, 0));
    EXPECT_EQ(onlyManifest.entries, (std::vector<std::pair<std::string, bool>>{{"small.bin", false}}));
    Listed stopped;
    stopped.stopAfter = 2;
    // A listing that the callback cuts short returns false, just as one of an unknown folder does.
    EXPECT_FALSE(File::EnumerateDirectory((m_base + "/pkg").c_str(), &stopped, &Collect, 0));
    EXPECT_EQ(stopped.entries.size(), 2u);
    Listed none;
    EXPECT_FALSE(File::EnumerateDirectory((m_base + "/nowhere").c_str(), &none, &Collect, 0));
}

// Follows the entry points through their states: before any start, after failed starts, while
// running and after the shutdown. The working folder must be the same at the end of each.
TEST_F(StreamingTest, StartUpRulesAndTexts) {
    const std::string cwd = Cwd();
    // Without a stream there is nothing to fetch, so the range counts as local, while a request
    // for it is refused.
    EXPECT_EQ(IsStreamingDataLocal(nullptr, 0, 10), 1);
    EXPECT_FALSE(RequestStreamingData(nullptr, 0, 10, nullptr, 0));
    // With no working folder given it is taken from the manifest's own place, and a web address
    // does not name a local folder.
    EXPECT_FALSE(InitializeStreaming("http://127.0.0.1:1/m.mfil", nullptr));
    EXPECT_TRUE(HasText("InitializeStreaming - Failed to change working directory", 1));
    File::ClearThreadErrorState();
    EXPECT_FALSE(InitializeStreaming((m_local / "missing.mfil").c_str(), m_base.c_str()));
    EXPECT_TRUE(HasText("InitializeStreaming - Could not load manifest", 20));
    // A manifest that cannot be loaded leaves an empty one behind, so no path is taken for a
    // streamed file.
    EXPECT_TRUE(Veltrane::Streaming::GetManifest()->m_files.empty());
    EXPECT_EQ(Cwd(), cwd);

    Start();
    EXPECT_EQ(Veltrane::Tessary::GetTessaryConfig().streamingEnabled, 1);
    EXPECT_TRUE(IsStreamingPath((m_base + "/pkg/data.bin").c_str()));
    // A path in the right folder is not enough; the manifest has to name the file.
    EXPECT_FALSE(IsStreamingPath((m_base + "/pkg/other.bin").c_str()));
    // A second start while running changes nothing.
    EXPECT_TRUE(InitializeStreaming("/nonexistent/other.mfil", nullptr));
    EXPECT_TRUE(IsStreamingPath((m_base + "/pkg/data.bin").c_str()));
    File::StreamRecord* stream = OpenData();
    // The archive library asks through its own hook, which now leads to the streaming layer.
    EXPECT_TRUE(Veltrane::Tessary::IsStreamingFile(stream));
    EXPECT_TRUE(File::Close(stream));
    ShutdownStreaming();
    EXPECT_FALSE(IsStreamingPath((m_base + "/pkg/data.bin").c_str()));
    // The shutdown also takes the layer out of the current file stack.
    EXPECT_EQ(File::FindLayer(File::GetCurrentStack(), &FileStack_Streaming::GetTable()), nullptr);
    // The archive library's flag stays as the start-up left it; its hooks are back to the defaults.
    EXPECT_EQ(Veltrane::Tessary::GetTessaryConfig().streamingEnabled, 1);
    EXPECT_EQ(Veltrane::Tessary::IsStreamingDataLocal(nullptr, 0, 1), 1);
    EXPECT_EQ(Cwd(), cwd);
}

TEST_F(StreamingTest, WithoutAWorkingFolderNamesAreRelativeToTheManifest) {
    const std::string cwd = Cwd();
    std::filesystem::create_directories(m_local.path() / "sub");
    std::ofstream(m_local / "sub/streaming.mfil") << Manifest(m_peer.Url("/cdn/"));
    // With nullptr as the working folder, "pkg/data.bin" is looked up below "sub", where the
    // manifest lies, and not below the folder the process runs in.
    ASSERT_TRUE(InitializeStreaming((m_local / "sub/streaming.mfil").c_str(), nullptr));
    EXPECT_TRUE(IsStreamingPath((m_base + "/sub/pkg/data.bin").c_str()));
    EXPECT_FALSE(IsStreamingPath((cwd + "/pkg/data.bin").c_str()));
    EXPECT_EQ(Cwd(), cwd);
}

// Counts the requests to the server to show how a read is cut up: the unaligned head by itself,
// the whole blocks after it together.
TEST_F(StreamingTest, MixedReadFetchesTheHeadThroughThePoolAndTheRestInBlocks) {
    Start(m_peer.Url("/cdn/"));
    File::StreamRecord* stream = nullptr;
    ASSERT_TRUE(File::Open((m_base + "/pkg/data.bin").c_str(), File::OPEN_READ, &stream));
    m_peer.Log(true);
    std::string out;
    // From the middle of block 1 to the end of block 3: block 1 alone, then blocks 2 and 3 whole.
    ASSERT_TRUE(ReadAt(stream, kBlock + 100, static_cast<int32_t>(3 * kBlock - 100), &out));
    EXPECT_EQ(out, m_data.substr(kBlock + 100, 3 * kBlock - 100));
    // Block 1 takes one request. Blocks 2 and 3 end at byte 65536, so they lie in a single part of
    // the file and take one more.
    EXPECT_EQ(m_peer.Log(true).size(), 2u);
    // Returns when the three blocks are on disk, so the read after it must do without the server.
    // The status may be left out.
    ASSERT_TRUE(RequestStreamingData(stream, kBlock, 3 * kBlock, nullptr, 0));
    m_peer.Log(true);
    ASSERT_TRUE(ReadAt(stream, kBlock, static_cast<int32_t>(3 * kBlock), &out));
    EXPECT_TRUE(m_peer.Log().empty());
    // A read that starts at the end of the file fails; one that starts ten bytes before it returns
    // those ten.
    EXPECT_FALSE(ReadAt(stream, static_cast<int64_t>(kSize), 10, &out));
    ASSERT_TRUE(ReadAt(stream, static_cast<int64_t>(kSize) - 10, 100, &out));
    EXPECT_EQ(out, m_data.substr(kSize - 10));
    EXPECT_TRUE(File::Close(stream));
}

// The file's last block is short; from a block boundary to the file's end it is fetched with the blocks
// before it in one request (served in one piece here), and written with them.
TEST_F(StreamingTest, AReadToTheFileEndFetchesTheShortLastBlockWithTheRest) {
    // Served with a split size of 0, since parts would break the read into several requests.
    testing_support::WriteServedFiles((m_served.path() / "cdn").string(), "files/flat.bin", m_data, 4096, 0);
    std::ofstream(m_local / "streaming.mfil")
        << Manifest(m_peer.Url("/cdn/")) +
               "file=pkg/flat.bin\n\tname=flat.bin\n\tsize=" + std::to_string(kSize) +
               "\n\tpath=sp\n\ttransportitem=flat\n";
    ASSERT_TRUE(InitializeStreaming((m_local / "streaming.mfil").c_str(), m_base.c_str()));
    File::StreamRecord* stream = nullptr;
    ASSERT_TRUE(File::Open((m_base + "/pkg/flat.bin").c_str(), File::OPEN_READ, &stream));
    // From byte 606208 to the end are 50386 bytes: blocks 37, 38 and 39 and the 1234 bytes of
    // block 40.
    const int64_t from = 37 * kBlock;
    const auto count = static_cast<int32_t>(kSize - static_cast<uint64_t>(from));
    m_peer.Log(true);
    std::string out;
    ASSERT_TRUE(ReadAt(stream, from, count, &out));
    EXPECT_EQ(out, m_data.substr(static_cast<size_t>(from)));
    EXPECT_EQ(m_peer.Log(true).size(), 1u);
    // The read returns its data before the blocks are written, so the test waits for the disk
    // before it expects a read without a request.
    testing_support::WaitUntil(
        [&] {
            return IsStreamingDataLocal(stream, static_cast<uint64_t>(from), static_cast<uint64_t>(count)) ==
                   1;
        },
        "the blocks to be written");
    // The short block by itself, now taken from disk.
    ASSERT_TRUE(ReadAt(stream, kSize - 1234, 1234, &out));
    EXPECT_EQ(out, m_data.substr(kSize - 1234));
    EXPECT_TRUE(m_peer.Log().empty());
    EXPECT_TRUE(File::Close(stream));
}

// The file on disk has a valid look but a coarser grid. If its bitmap were used as it is, the bits
// would stand for the wrong ranges; the file has to be rebuilt instead.
TEST_F(StreamingTest, APartialFileNamingAnotherBlockSizeIsRebuiltAndServesTheRightBytes) {
    // A trailer of the right size and tag whose bitmap and block size describe 64 KiB blocks.
    std::filesystem::create_directories(m_local / "pkg");
    const std::string path = m_base + "/pkg/data.bin";
    // 11 blocks of 64 KiB, whose bitmap takes 2 bytes, all zero here: nothing is present.
    const uint64_t blocks64 = (kSize + 65535) / 65536;
    {
        std::string bytes(kSize, '\0');
        bytes += std::string((blocks64 + 7) / 8, '\0');
        std::string trailer = "ptv3";
        auto put = [&](uint64_t v, int n) {
            // Appends the lowest n bytes, the least significant first.
            for (int i = 0; i < n; ++i) trailer.push_back(static_cast<char>(v >> (8 * i)));
        };
        put(3, 4);
        put(0, 4);
        // The size of the data, which agrees with the manifest; the block size after it does not
        // fit the storage. With the tag and the two numbers before, the trailer has 24 bytes.
        put(kSize, 8);
        put(65536, 4);
        std::ofstream(path, std::ios::binary) << bytes << trailer;
    }
    Start();
    File::StreamRecord* stream = OpenData();
    ASSERT_NE(stream, nullptr);
    std::string out;
    // An unaligned piece goes through one pool buffer; then a queued request and a long aligned read.
    ASSERT_TRUE(ReadAt(stream, 3 * kBlock + 7, 1000, &out));
    EXPECT_EQ(out, m_data.substr(3 * kBlock + 7, 1000));
    ASSERT_TRUE(RequestStreamingData(stream, 8 * kBlock, 6 * kBlock, nullptr, 0));
    ASSERT_TRUE(ReadAt(stream, 0, static_cast<int32_t>(kSize), &out));
    EXPECT_EQ(out, m_data);
    // The writer puts what was read on disk (a close would drop writes still queued).
    EXPECT_TRUE(Eventually([&] { return IsStreamingDataLocal(stream, 0, kSize) == 1; }));
    EXPECT_TRUE(File::Close(stream));
    // The raw file is examined after the close and the shutdown, when the storage no longer
    // changes it.
    ShutdownStreaming();
    // Rebuilt on the storage's own grid: one bit per 16 KiB block, and the trailer says so.
    const uint64_t bitmap = (kSize + kBlock - 1) / kBlock / 8 + 1;
    std::ifstream in(path, std::ios::binary);
    const std::string raw((std::istreambuf_iterator<char>(in)), {});
    // 41 blocks need a bitmap of 41 / 8 + 1 = 6 bytes, followed by the 24 bytes of the trailer.
    ASSERT_EQ(raw.size(), kSize + bitmap + 24);
    // Finds the first wrong byte, so a failure names a position and does not print the whole file.
    size_t differs = 0;
    while (differs < kSize && raw[differs] == m_data[differs]) ++differs;
    EXPECT_EQ(differs, kSize) << "the data on disk differs from byte " << differs;
    // Forty blocks fill five bytes with ones; the last block is the lowest bit of the sixth.
    EXPECT_EQ(raw.substr(kSize, bitmap), std::string(bitmap - 1, '\xff') + '\x01');
    // 16384 is 0x4000, stored with the lowest byte first. The length is given because the text
    // begins with a zero byte.
    EXPECT_EQ(raw.substr(raw.size() - 4), std::string("\x00\x40\x00\x00", 4));
}

// With no transfer buffer free, a whole-block read can still go straight into the caller's memory,
// but then it must write to disk itself. Anything that needs a buffer fails at once.
TEST_F(StreamingTest, WithThePoolExhaustedDirectReadsWriteOnTheReadingThread) {
    Start();
    BlockPool& pool = Storage::GetBlockPool();
    // All 128 buffers are taken in two steps, since one handle covers 127 at most.
    const uint32_t most = pool.AcquireUpTo(128);
    const uint32_t last = pool.AcquireUpTo(1);
    ASSERT_EQ(BlockPool::CountOf(most), 127u);
    ASSERT_EQ(BlockPool::CountOf(last), 1u);
    File::StreamRecord* stream = OpenData();
    std::string out;
    ASSERT_TRUE(ReadAt(stream, 4 * kBlock, static_cast<int32_t>(2 * kBlock), &out));
    EXPECT_EQ(IsStreamingDataLocal(stream, 4 * kBlock, 2 * kBlock), 1);  // already written, by this thread
    EXPECT_FALSE(ReadAt(stream, 8 * kBlock + 1, 10, &out));              // an unaligned piece needs a buffer
    const std::shared_ptr<Storage::StorageUnit> unit = FileStack_Streaming::GetStreamUnit(stream);
    // This request is not queued; it is bound to the stream's storage unit and handed to the fetch
    // directly, so the result can be seen here.
    Veltrane::Streaming::StreamingRequest request(20 * kBlock, kBlock, 0);
    ASSERT_TRUE(request.m_binding.Assign(unit->GetKey(), false));
    // The fetch reports the lack of a buffer and does not wait, which leaves the waiting to its
    // caller.
    EXPECT_EQ(unit->FetchForRequest(&request), Storage::StorageUnit::FETCH_NO_BUFFER);
    request.m_binding.Reset();
    // The pool is shared by the whole process, so buffers kept here would be missing in later
    // tests.
    pool.Release(most);
    pool.Release(last);
    EXPECT_TRUE(File::Close(stream));
}

// A background request that finds every transfer buffer taken waits for the pool itself: nothing is
// fetched while the buffers are held, and the first buffer given back lets it go on, with no other push.
TEST_F(StreamingTest, ARequestWaitingForTheExhaustedPoolGoesOnWhenABufferIsFreed) {
    Start();
    BlockPool& pool = Storage::GetBlockPool();
    const uint32_t most = pool.AcquireUpTo(128);
    const uint32_t last = pool.AcquireUpTo(1);
    // Confirms that no buffer is left, otherwise the request could go ahead.
    ASSERT_EQ(pool.InUse(), 128u);
    File::StreamRecord* stream = OpenData();
    m_peer.Log(true);
    std::atomic<bool> finished{false};
    int32_t status = -1;
    std::thread requester([&] {
        EXPECT_TRUE(RequestStreamingData(stream, 3 * kBlock, 2 * kBlock, &status, 0));
        finished = true;
    });
    // From here on the request is in the queue, and the short sleep gives the worker time to fetch
    // if it wrongly would.
    testing_support::WaitUntil([] { return Veltrane::Streaming::GetQueue()->QueuedCount() == 1; },
                               "the request to be queued");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(finished.load());
    EXPECT_TRUE(m_peer.Log().empty());
    // One buffer is given back for a request of two blocks, so it has to be fetched in more than
    // one step.
    pool.Release(last);
    testing_support::WaitUntil([&] { return finished.load(); }, "the request to finish");
    requester.join();
    EXPECT_EQ(status, 0);
    // The request has returned with 0, so both blocks must be on disk without further waiting.
    EXPECT_EQ(IsStreamingDataLocal(stream, 3 * kBlock, 2 * kBlock), 1);
    pool.Release(most);
    std::string out;
    ASSERT_TRUE(ReadAt(stream, 3 * kBlock, static_cast<int32_t>(2 * kBlock), &out));
    EXPECT_EQ(out, m_data.substr(3 * kBlock, 2 * kBlock));
    EXPECT_TRUE(File::Close(stream));
}

// The file does not fit into the free buffers at once, so the request is split into several runs.
// It may report success only after the last of them is on disk.
TEST_F(StreamingTest, ARequestOfManyRunsIsSignalledAfterTheLastIsWritten) {
    Start();
    BlockPool& pool = Storage::GetBlockPool();
    // Of 128 buffers 6 stay free. A result of 0 would mean that no such run was available.
    const uint32_t held = pool.AcquireExact(122);  // leaves runs of at most 6 buffers
    ASSERT_NE(held, 0u);
    File::StreamRecord* stream = OpenData();
    int32_t status = -1;
    m_peer.Log(true);
    ASSERT_TRUE(RequestStreamingData(stream, 0, kSize, &status, 0));
    EXPECT_EQ(status, 0);
    // 41 blocks in runs of at most 6 cannot do with fewer than six requests; 41 / 6 is 6 in whole
    // numbers.
    EXPECT_GE(m_peer.Log().size(), static_cast<size_t>(41 / 6));
    EXPECT_EQ(IsStreamingDataLocal(stream, 0, kSize), 1);
    pool.Release(held);
    std::string out;
    ASSERT_TRUE(ReadAt(stream, 0, static_cast<int32_t>(kSize), &out));
    EXPECT_EQ(out, m_data);
    EXPECT_TRUE(File::Close(stream));
}

TEST(BlockPoolTest, HandlesAndRuns) {
    // A handle has the index of the first buffer in its low 7 bits and the length of the run above
    // them: 5 + 3 * 128 = 389.
    EXPECT_EQ(BlockPool::MakeHandle(5, 3), 5u | (3u << 7));
    EXPECT_EQ(BlockPool::IndexOf(BlockPool::MakeHandle(127, 1)), 127u);
    EXPECT_EQ(BlockPool::CountOf(BlockPool::MakeHandle(0, 127)), 127u);
    BlockPool pool;
    // The answer 0 means failure. It cannot be mixed up with a real handle, whose count is at
    // least 1 even when the index is 0.
    EXPECT_EQ(pool.AcquireExact(128), 0u);  // a run of 128 has no handle
    // Runs are given out from the lowest free index: 0 to 9, 10 to 29 and 30 to 127, which uses up
    // all 128.
    const uint32_t a = pool.AcquireExact(10);
    const uint32_t b = pool.AcquireExact(20);
    const uint32_t c = pool.AcquireExact(98);
    EXPECT_EQ(BlockPool::IndexOf(a), 0u);
    EXPECT_EQ(BlockPool::IndexOf(b), 10u);
    EXPECT_EQ(BlockPool::IndexOf(c), 30u);
    EXPECT_EQ(pool.AcquireUpTo(1), 0u);
    pool.Release(a);
    pool.Release(c);
    // Free now: 0-9 and 30-127; the longest run wins when none is long enough.
    const uint32_t longest = pool.AcquireUpTo(127);
    EXPECT_EQ(BlockPool::IndexOf(longest), 30u);
    EXPECT_EQ(BlockPool::CountOf(longest), 98u);
    // The size is in bytes and is rounded up to whole buffers: 49151 bytes take three. Buffers 30
    // to 32 now have a second use.
    const uint32_t used = pool.AddUse(3 * 16384 - 1, longest);
    EXPECT_EQ(BlockPool::CountOf(used), 3u);
    // Takes back the first use of the run: 33 to 127 become free, while 30 to 32 stay taken.
    pool.Release(longest);
    // The free run 0 to 9 is long enough, so the lowest index wins although a longer run exists;
    // this takes 0 to 4.
    EXPECT_EQ(BlockPool::IndexOf(pool.AcquireUpTo(5)), 0u);
    // Takes 5 to 8 and leaves buffer 9 alone between used ones, too short for the run of two that
    // follows.
    EXPECT_EQ(BlockPool::IndexOf(pool.AcquireExact(4)), 5u);
    EXPECT_EQ(BlockPool::IndexOf(pool.AcquireExact(2)), 33u);  // 30-32 keep the added use
}

}  // namespace
