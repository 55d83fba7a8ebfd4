// Named-pipe exchanges against the stand-in server: pieces, message order, busy peers, failures, peer checks.
#include "foundation/process/NamedPipe.h"

#include <gtest/gtest.h>

#include "support/Gate.h"

#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "peers/pipe_server/PipeServer.h"
#include "platform/net/Pipe.h"
#include "platform/process/Proc.h"
#include "support/TempDir.h"

namespace {

using Veltrane::NamedPipe::Transact;
using Veltrane::NamedPipe::TransactOptions;

// One OnData call as it came in, with its own bytes and flag, kept apart from the joined reply so
// that a test can check where a reply was cut and not just what it says.
struct Piece {
    std::string bytes;
    bool complete;
};

// Stands in for the caller of an exchange. Transact takes messages through HasMessage and
// GetNextMessage, hands reply bytes to OnData and reports failures to LogError; the public vectors
// keep what came back in the order it came. The queue is used up as messages are taken, so a
// second exchange needs a new object.
class RecordingDispatcher : public Veltrane::NamedPipe::Dispatcher {
public:
    // The messages are copied into the queue, so the vector a test passes in stays whole and can
    // be compared with server.requests() afterwards.
    RecordingDispatcher(std::string name, std::vector<std::string> messages)
        : m_name(std::move(name)), m_queue(messages.begin(), messages.end()) {}

    // Joins chunks until one is marked complete. A 40000-byte reply grows m_current to 16384,
    // 32768 and 40000 bytes, and the third call moves it to replies. Copying by length keeps zero
    // bytes, and an empty chunk marked complete still records an empty reply. A reply that breaks
    // off stays in m_current and never shows up in replies.
    void OnData(const char* chunk, uint32_t length, bool complete) override {
        pieces.push_back({std::string(chunk, length), complete});
        m_current.append(chunk, length);
        if (complete) {
            replies.push_back(m_current);
            m_current.clear();
        }
    }
    // Needs a true HasMessage first: front() and pop_front() on an empty deque are undefined.
    void GetNextMessage(std::string& message) override {
        message = m_queue.front();
        m_queue.pop_front();
    }
    bool HasMessage() override { return !m_queue.empty(); }
    std::string GetPipeName() override { return m_name; }
    // The text is cut at 1023 characters and still ends in a zero, so comparing a whole error text
    // works only below that length.
    void LogError(const char* format, ...) override {
        char text[1024];
        va_list args;
        va_start(args, format);
        std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
        errors.emplace_back(text);
    }

    std::vector<Piece> pieces;
    std::vector<std::string> replies;
    std::vector<std::string> errors;

private:
    std::string m_name;
    std::deque<std::string> m_queue;
    std::string m_current;
};

// Bytes that repeat after 251 positions, a length that does not divide 16384. Byte 16384 therefore
// sits at position 69 of the cycle and not at 0, and a 16 KiB piece that is lost, doubled or
// swapped changes the text. Sums above 255 wrap in the cast, but 251 neighbouring values stay
// distinct.
std::string Pattern(size_t size, char seed) {
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>(seed + i % 251);
    return text;
}

// Ties the two ends together: the server binds m_socketPath while Transact is given just kName,
// and both lead to the same socket because the name is mapped under the root set here.
class NamedPipeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Must come before the path is worked out, since the path starts with the root.
        platform::pipe::SetRootForTesting(m_root.path().c_str());
        ASSERT_EQ(platform::pipe::SocketPathForName(kName, m_socketPath), 0u);
    }
    // The override would otherwise reach later tests. TearDown runs before the members are
    // destroyed, so the root is dropped while m_root still exists.
    void TearDown() override { platform::pipe::SetRootForTesting(nullptr); }

    const std::string kName = "\\\\.\\pipe\\veltrane-test.pipe";
    testing_support::TempDir m_root;
    std::string m_socketPath;
};

// Replies of any size arrive as 16 KiB pieces; only the last one is marked complete.
TEST_F(NamedPipeTest, RepliesArriveInPiecesOfSixteenKiB) {
    struct Case {
        size_t size;
        std::vector<size_t> pieces;
    };
    // The sizes lie on both sides of the 16384 boundary. A whole multiple gets no empty piece at
    // its end (65536 is exactly four), yet an empty reply still yields one empty piece, as there
    // would be nothing to mark complete without it. 40000 leaves 40000 - 2 * 16384 = 7232 for the
    // last.
    const Case cases[] = {
        {0, {0}},
        {1, {1}},
        {16383, {16383}},
        {16384, {16384}},
        {16385, {16384, 1}},
        {40000, {16384, 16384, 7232}},
        {65536, {16384, 16384, 16384, 16384}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        // A new server for each case on the same path. The handler reads c by reference, which
        // works because the server is destroyed at the end of the loop body, before c moves on.
        pipe_standin::PipeServer server(m_socketPath, 4, [&](const std::string&, std::string& reply) {
            reply = Pattern(c.size, 'a');
            return true;
        });
        ASSERT_TRUE(server.ok());
        server.Start();
        RecordingDispatcher dispatcher(kName, {"GET"});
        EXPECT_EQ(Transact(dispatcher), 0);
        EXPECT_TRUE(dispatcher.errors.empty());
        // Fatal on a mismatch, because the loop below indexes both lists by the expected count.
        ASSERT_EQ(dispatcher.pieces.size(), c.pieces.size());
        for (size_t i = 0; i < c.pieces.size(); ++i) {
            EXPECT_EQ(dispatcher.pieces[i].bytes.size(), c.pieces[i]);
            EXPECT_EQ(dispatcher.pieces[i].complete, i + 1 == c.pieces.size());
        }
        ASSERT_EQ(dispatcher.replies.size(), 1u);
        EXPECT_EQ(dispatcher.replies[0], Pattern(c.size, 'a'));
    }
}

// Every message goes whole, in order, over one connection, each followed by its own reply.
TEST_F(NamedPipeTest, MessagesGoWholeAndInOrderOverOneConnection) {
    pipe_standin::PipeServer server(m_socketPath, 4, [](const std::string& request, std::string& reply) {
        // The reply carries the length and the first eight bytes of what arrived: "first" gives
        // "re:5:first" and the empty message gives "re:0:". A message that was split, joined or
        // cut at its zero byte would change the number.
        reply = "re:" + std::to_string(request.size()) + ":" + request.substr(0, 8);
        return true;
    });
    ASSERT_TRUE(server.ok());
    server.Start();
    // The last one is larger than a socket's default send buffer.
    const std::vector<std::string> messages = {"first", std::string("se\0nd", 5), "", Pattern(100000, 'x'),
                                               Pattern(300000, 'y')};
    RecordingDispatcher dispatcher(kName, messages);
    EXPECT_EQ(Transact(dispatcher), 0);
    // The streamed front() is evaluated just when the check fails, so it is not reached on an
    // empty list.
    EXPECT_TRUE(dispatcher.errors.empty()) << dispatcher.errors.front();
    // The server works on its own while Transact blocks this thread. Waiting for the connection to
    // end makes the list of requests final before it is compared.
    ASSERT_TRUE(server.WaitForConnectionsDone(1));
    EXPECT_EQ(server.requests(), messages);
    ASSERT_EQ(dispatcher.replies.size(), messages.size());
    for (size_t i = 0; i < messages.size(); ++i) {
        EXPECT_EQ(dispatcher.replies[i],
                  "re:" + std::to_string(messages[i].size()) + ":" + messages[i].substr(0, 8));
    }
}

// A message goes as one socket message or not at all: up to the limit it arrives whole, beyond it the
// exchange fails with a text that says why, before anything reaches the server.
TEST_F(NamedPipeTest, MessageAboveTheLimitFailsClearlyAndSendsNothing) {
    pipe_standin::PipeServer server(m_socketPath, 4, [](const std::string& request, std::string& reply) {
        reply = std::to_string(request.size());
        return true;
    });
    ASSERT_TRUE(server.ok());
    server.Start();
    // Up to the limit, as far as this system lets a socket buffer grow (root may always grow it; others up
    // to twice net.core.wmem_max).
    const std::string large = Pattern(3u << 20, 'l');
    // Stays 0 when the file cannot be read, which sends a run without root to the failing branch
    // below.
    long long bufferLimit = 0;
    std::ifstream("/proc/sys/net/core/wmem_max") >> bufferLimit;
    // The message has 3145728 bytes, and 4096 more are allowed for, so without root wmem_max must
    // be above 1574912. A limit of 212992, for instance, doubles to 425984 and is too small.
    const bool systemAllows =
        platform::proc::IsRoot() || 2 * bufferLimit > static_cast<long long>(large.size()) + 4096;
    RecordingDispatcher fits(kName, {large});
    // Both outcomes are definite, so the test also says something on a system with small buffers
    // instead of being skipped.
    if (systemAllows) {
        EXPECT_EQ(Transact(fits), 0);
        ASSERT_TRUE(fits.errors.empty()) << fits.errors.front();
        ASSERT_EQ(fits.replies.size(), 1u);
        EXPECT_EQ(fits.replies[0], std::to_string(large.size()));
    } else {
        EXPECT_EQ(Transact(fits), -1);
        ASSERT_EQ(fits.errors.size(), 1u);
        EXPECT_NE(fits.errors[0].find("is larger than the pipe carries"), std::string::npos)
            << fits.errors[0];
    }

    // One byte past the limit, then a size far past it. The braces make the second element a
    // size_t, since the list needs a single type.
    for (const size_t size : {platform::pipe::kMaxMessageSize + 1, size_t{8u << 20}}) {
        SCOPED_TRACE(size);
        // The "after" message would fit. It must stay unsent, because the exchange ends at the
        // first message that fails.
        RecordingDispatcher tooLarge(kName, {std::string(size, 'z'), "after"});
        EXPECT_EQ(Transact(tooLarge), -1);
        ASSERT_EQ(tooLarge.errors.size(), 1u);
        EXPECT_NE(tooLarge.errors[0].find("a message of " + std::to_string(size) +
                                          " bytes is larger than the pipe carries"),
                  std::string::npos)
            << tooLarge.errors[0];
        EXPECT_TRUE(tooLarge.replies.empty());
    }
    // Three exchanges were opened: the one that may fit and the two that are too large. The
    // refused ones connect as well, so all three have to end before the requests are counted.
    ASSERT_TRUE(server.WaitForConnectionsDone(3));
    EXPECT_EQ(server.requests().size(), systemAllows ? 1u : 0u) << "nothing of an oversized message arrives";
}

TEST_F(NamedPipeTest, MissingServerFailsToOpen) {
    RecordingDispatcher dispatcher(kName, {"GET"});
    EXPECT_EQ(Transact(dispatcher), -1);
    ASSERT_EQ(dispatcher.errors.size(), 1u);
    // No server was bound in this test, so the socket path does not exist. The compared text
    // includes its closing line feed.
    EXPECT_EQ(dispatcher.errors[0], "Could not open pipe (" + kName + "). Last error: 2\n");
}

// With nothing to send no connection is made, and the call fails where the pipe would be set up.
TEST_F(NamedPipeTest, NothingToSendMakesNoConnection) {
    // The server is up and listening, so the failure below cannot come from a missing pipe.
    pipe_standin::PipeServer server(m_socketPath, 4, [](const std::string&, std::string&) { return true; });
    ASSERT_TRUE(server.ok());
    server.Start();
    RecordingDispatcher dispatcher(kName, {});
    EXPECT_EQ(Transact(dispatcher), -1);
    ASSERT_EQ(dispatcher.errors.size(), 1u);
    EXPECT_EQ(dispatcher.errors[0], "SetNamedPipeHandleState failed (" + kName + "). Last error: 6\n");
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(NamedPipeTest, UnusableNameIsReportedAndThrown) {
    // Three ways to fail the conversion: an empty name, one of 9 + 251 = 260 units, which is one
    // too many, and a byte that is not valid UTF-8.
    const std::string names[] = {"", "\\\\.\\pipe\\" + std::string(251, 'a'), "\\\\.\\pipe\\bad\xff"};
    for (const std::string& name : names) {
        SCOPED_TRACE(name.size());
        RecordingDispatcher dispatcher(name, {"GET"});
        // The error is logged and then thrown, so a caller sees both; the log is checked after the
        // catch block.
        try {
            Transact(dispatcher);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "failed to convert char to wchar string");
        }
        ASSERT_EQ(dispatcher.errors.size(), 1u);
        EXPECT_EQ(dispatcher.errors[0],
                  "Unable to convert pipename (" + name + ") to wide character string.\n");
    }
    // 259 code units (a letter outside the BMP counts two) still fit.
    std::string fits = "\\\\.\\pipe\\" + std::string(248, 'a') + "\xf0\x9f\x98\x80";
    // The prefix has 9 units, the letters 248 and the last character 2, which makes 259, though
    // the name takes 261 bytes. Getting as far as the open error shows that the conversion
    // accepted it.
    RecordingDispatcher dispatcher(fits, {"GET"});
    EXPECT_EQ(Transact(dispatcher), -1);
    ASSERT_EQ(dispatcher.errors.size(), 1u);
    EXPECT_EQ(dispatcher.errors[0].rfind("Could not open pipe (", 0), 0u);
}

// A busy pipe is waited for (20000 ms) and opened as soon as the server takes the waiting client.
TEST_F(NamedPipeTest, BusyPipeIsOpenedOnceFree) {
    // With 0 as the second argument there is room for a single waiting client. Start is held back
    // until the hook below, so nobody is accepted before then.
    pipe_standin::PipeServer server(m_socketPath, 0, [](const std::string& request, std::string& reply) {
        reply = "ok " + request;
        return true;
    });
    ASSERT_TRUE(server.ok());
    // The only slot is taken and the server does not accept yet: the pipe is busy.
    platform::pipe::Connection blocker;
    // This succeeds although Start has not run, because a constructed server is already listening.
    ASSERT_EQ(platform::pipe::Connect(m_socketPath, 0, blocker), 0u);

    uint32_t waited = 0;
    TransactOptions options;
    // Runs after the pipe was found busy and before the wait begins, so the slot is freed at a
    // known moment and the test needs no sleep. The blocker closes first so that the server is not
    // held up by a client with nothing to say.
    options.beforeBusyWait = [&](uint32_t ms) {
        waited = ms;
        blocker.Close();
        server.Start();
    };
    RecordingDispatcher dispatcher(kName, {"ping"});
    EXPECT_EQ(Transact(dispatcher, options), 0);
    // Shows that the hook ran, which means the pipe really was busy, and that the default wait was
    // used.
    EXPECT_EQ(waited, 20000u);
    EXPECT_TRUE(dispatcher.errors.empty());
    ASSERT_EQ(dispatcher.replies.size(), 1u);
    EXPECT_EQ(dispatcher.replies[0], "ok ping");
}

TEST_F(NamedPipeTest, PipeThatStaysBusyTimesOut) {
    pipe_standin::PipeServer server(m_socketPath, 0, [](const std::string&, std::string&) { return true; });
    ASSERT_TRUE(server.ok());
    platform::pipe::Connection blocker;
    ASSERT_EQ(platform::pipe::Connect(m_socketPath, 0, blocker), 0u);
    TransactOptions options;
    // A short wait keeps the test quick; nobody accepts during it, so it has to run out.
    options.busyWaitMilliseconds = 50;
    uint32_t waited = 0;
    options.beforeBusyWait = [&](uint32_t ms) { waited = ms; };
    RecordingDispatcher dispatcher(kName, {"ping"});
    EXPECT_EQ(Transact(dispatcher, options), -1);
    EXPECT_EQ(waited, 50u);
    ASSERT_EQ(dispatcher.errors.size(), 1u);
    // The wording is fixed and does not follow busyWaitMilliseconds: the wait here was 50 ms.
    EXPECT_EQ(dispatcher.errors[0], "Could not open pipe (" + kName + "): 20 second wait timed out.\n");
    blocker.Close();
    server.Start();
}

// A peer that goes away instead of answering fails the read; replies already complete were delivered.
TEST_F(NamedPipeTest, PeerClosingMidExchangeFailsTheRead) {
    pipe_standin::PipeServer server(m_socketPath, 4, [](const std::string& request, std::string& reply) {
        // Returning false makes the server drop the connection without a reply, so the client has
        // sent "two" and is reading when the end comes.
        if (request != "one") return false;
        reply = Pattern(20000, 'r');
        return true;
    });
    ASSERT_TRUE(server.ok());
    server.Start();
    RecordingDispatcher dispatcher(kName, {"one", "two", "three"});
    EXPECT_EQ(Transact(dispatcher), -1);
    ASSERT_EQ(dispatcher.replies.size(), 1u);
    EXPECT_EQ(dispatcher.replies[0], Pattern(20000, 'r'));
    ASSERT_EQ(dispatcher.errors.size(), 1u);
    EXPECT_EQ(dispatcher.errors[0], "Read from pipe (" + kName + ") failed. Last error: 109\n");
    ASSERT_TRUE(server.WaitForConnectionsDone(1));
    // "two" arrived although it failed, and "three" was never sent. The extra parentheses keep the
    // macro from splitting the list at its comma.
    EXPECT_EQ(server.requests(), (std::vector<std::string>{"one", "two"}));
}

// A peer that never answers does not hold the caller for ever.
TEST_F(NamedPipeTest, StalledPeerFailsTheRead) {
    // These three are declared before the server so that they outlive it: its handler uses them by
    // reference from another thread.
    std::mutex lock;
    std::condition_variable cv;
    bool release = false;
    pipe_standin::PipeServer server(m_socketPath, 4, [&](const std::string&, std::string&) {
        std::unique_lock<std::mutex> guard(lock);
        // The condition is tested before sleeping, so a release that comes early is not missed,
        // and the deadline keeps a failed test from hanging.
        EXPECT_TRUE(cv.wait_for(guard, testing_support::kTestDeadline, [&] { return release; }))
            << "the test never released the server";
        return false;
    });
    ASSERT_TRUE(server.ok());
    server.Start();
    TransactOptions options;
    options.stallMilliseconds = 100;
    RecordingDispatcher dispatcher(kName, {"ping"});
    EXPECT_EQ(Transact(dispatcher, options), -1);
    ASSERT_EQ(dispatcher.errors.size(), 1u);
    EXPECT_EQ(dispatcher.errors[0], "Read from pipe (" + kName + ") failed. Last error: 1460\n");
    {
        // The flag changes under the mutex. Otherwise the handler could test it, miss the change
        // and the notification, and sleep until the deadline.
        std::lock_guard<std::mutex> guard(lock);
        release = true;
    }
    cv.notify_all();
}

// A server of another user gets nothing: the client drops the connection before its first byte.
TEST_F(NamedPipeTest, ServerOfAnotherUserIsRefusedBeforeAnythingIsSent) {
    if (!platform::proc::IsRoot()) GTEST_SKIP() << "needs root to run a server as another user";
    const char* bin = std::getenv("VELTRANE_TEST_BINARY_DIR");
    // Fatal, because building a string from a null pointer further down is undefined.
    ASSERT_NE(bin, nullptr);
    const std::string control = m_root / "control.sock";
    platform::pipe::Listener controlListener;
    // The control socket listens before the child is spawned, so the child can connect to it as
    // soon as it runs.
    ASSERT_EQ(controlListener.Bind(control), 0u);
    ASSERT_EQ(controlListener.Listen(1), 0u);

    platform::proc::SpawnRequest request;
    request.path = std::string(bin) + "/tests/peers/pipe_server/pipe_server";
    request.arguments = {m_socketPath, control, "65534", "65534"};
    int32_t pid = 0;
    ASSERT_EQ(platform::proc::Spawn(request, &pid), 0u);
    platform::pipe::Connection server;
    ASSERT_EQ(controlListener.Accept(30000, server), 0u);
    std::string note;
    // Waits until the pipe is ready. A client that came earlier could find no socket and fail with
    // the code of MissingServerFailsToOpen instead of the refusal meant here.
    ASSERT_EQ(platform::pipe::ReceiveMessage(server, note, 30000), 0u);
    ASSERT_EQ(note, "ready");

    RecordingDispatcher dispatcher(kName, {"Authorization:secret\n"});
    EXPECT_EQ(Transact(dispatcher), -1);
    ASSERT_EQ(dispatcher.errors.size(), 1u);
    EXPECT_EQ(dispatcher.errors[0], "Could not open pipe (" + kName + "). Last error: 5\n");
    EXPECT_TRUE(dispatcher.replies.empty());

    // The client's error shows just that it gave up. That no byte left it can be told by the other
    // side alone, so the server reports its own count.
    ASSERT_EQ(platform::pipe::ReceiveMessage(server, note, 30000), 0u);
    EXPECT_EQ(note, "received 0");
    int code = -1;
    EXPECT_TRUE(platform::proc::WaitForExit(pid, 30000, &code));
    EXPECT_EQ(code, 0);
}

// Pipe names map to one socket path per name, whatever the case or separators, within the address limit.
TEST_F(NamedPipeTest, PipeNamesMapToShortStablePaths) {
    std::string a, b, c, d;
    // The first two names differ in case and separators and must meet in one path; the third lacks
    // the number and must not. The fourth is long enough to put the length limit to the test.
    ASSERT_EQ(
        platform::pipe::SocketPathForName("\\\\.\\pipe/ProgramData/Quillmarch/Agent/Agent.exe.1120.pipe", a),
        0u);
    ASSERT_EQ(platform::pipe::SocketPathForName(
                  "\\\\.\\PIPE\\programdata\\quillmarch\\agent\\agent.exe.1120.pipe", b),
              0u);
    ASSERT_EQ(platform::pipe::SocketPathForName("\\\\.\\pipe/ProgramData/Quillmarch/Agent/Agent.exe.pipe", c),
              0u);
    ASSERT_EQ(platform::pipe::SocketPathForName("\\\\.\\pipe\\" + std::string(240, 'z'), d), 0u);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    // b is left out because it was just found equal to a.
    for (const std::string& path : {a, c, d}) {
        EXPECT_LE(path.size(), platform::pipe::kMaxSocketPath);
        EXPECT_EQ(path.rfind(m_root.path().string() + "/", 0), 0u) << path;
    }
    // The last part of the name stays readable in lower case, and a dash divides it from what
    // follows.
    EXPECT_NE(a.find("agent.exe.1120.pipe-"), std::string::npos) << a;

    // A root that leaves no room for the name is refused rather than cut.
    const std::string deep = "/" + std::string(100, 'r');
    // This root has 101 characters before any name is added. TearDown takes it off again.
    platform::pipe::SetRootForTesting(deep.c_str());
    std::string e;
    EXPECT_EQ(platform::pipe::SocketPathForName("\\\\.\\pipe\\x", e), 3u);
}

// Only a folder that is ours alone holds the sockets.
TEST_F(NamedPipeTest, RuntimeFolderMustBePrivate) {
    // Takes off the root from SetUp, so that the environment decides.
    platform::pipe::SetRootForTesting(nullptr);
    // An optional tells an unset variable from an empty one, so the last step can put back either
    // state.
    const std::optional<std::string> saved = platform::proc::GetEnvironment("XDG_RUNTIME_DIR");
    const std::string privateDir = m_root / "private";
    const std::string openDir = m_root / "open";
    std::filesystem::create_directory(privateDir);
    std::filesystem::create_directory(openDir);
    // The rights are set outright because create_directory is subject to the umask: 0700 for one
    // folder, 0777 for the other.
    std::filesystem::permissions(privateDir, std::filesystem::perms::owner_all);
    std::filesystem::permissions(openDir, std::filesystem::perms::all);
    (void)platform::proc::SetEnvironment("XDG_RUNTIME_DIR", privateDir.c_str());
    EXPECT_EQ(platform::pipe::RuntimeRoot(), privateDir);
    (void)platform::proc::SetEnvironment("XDG_RUNTIME_DIR", openDir.c_str());
    // Says just that the open folder is not used, and leaves open which one is taken instead.
    EXPECT_NE(platform::pipe::RuntimeRoot(), openDir);
    (void)platform::proc::SetEnvironment("XDG_RUNTIME_DIR", saved ? saved->c_str() : nullptr);
}

}  // namespace
