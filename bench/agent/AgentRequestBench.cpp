// One request round trip to the stand-in agent through the client's transports, each beside the bare loop
// over the same peer (libcurl for HTTP, a message-mode socket for the pipe).
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "agent/transport/Transport.h"
#include "foundation/process/Process.h"
#include "platform/net/Pipe.h"

namespace {

namespace fs = std::filesystem;

// The stand-in agent in a folder of its own, serving GET /game for the whole run.
class Peer {
public:
    Peer() {
        std::random_device random;
        folder = fs::temp_directory_path() / ("veltrane-bench-agent-" + std::to_string(random()));
        fs::create_directories(folder);
        agent = (folder / "Agent.exe").string();
        fs::copy_file(VELTRANE_STANDIN_AGENT, agent, fs::copy_options::overwrite_existing);
        // The temporary stream closes at the end of this statement, so the script is complete on
        // disk before Launch.
        std::ofstream(folder / "Agent.script")
            << R"({"lifetime_ms":600000,"rules":[{"method":"GET","path":"/game","times":-1,"reply":{"VLTQMTBTS":{"link":"/game/VLTQMTBTS"}}}]})";
        Veltrane::Process::LaunchOptions options;
        options.arguments = {"--locale=enUS"};
        started = Veltrane::Process::Launch(agent.c_str(), options);
        // Polls every 10 ms for at most ten seconds. A failed launch skips the wait altogether.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (started && !fs::exists(folder / "Agent.dat") && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // If the file never appeared, the read fails and port keeps its 0.
        std::ifstream in(folder / "Agent.dat");
        in >> port;
        // The request log would grow with every round trip; one line per request is the stand-in's cost too.
    }
    // Sends DELETE /agent before the folder goes. The outcome is ignored, because a peer that did
    // not start has nothing to answer with.
    ~Peer() {
        Agent::AgentRequest request = Request("DELETE", "/agent", 0);
        Agent::AgentResponse response;
        (void)Agent::SendCurlRequest(request, response);
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
    // Builds a request for either transport: both pipe names are filled in whatever the mode, and
    // only transportMode differs between the HTTP and the pipe benchmark. It needs the port, so it
    // is of use only after the constructor has read it.
    Agent::AgentRequest Request(const char* method, const char* path, int mode) const {
        Agent::AgentRequest request;
        request.method = method;
        request.path = path;
        request.host = "127.0.0.1";
        request.port = port;
        // BM_HttpBareCurl appends the same two headers by hand; change both places together, or
        // the two sides no longer send the same request.
        request.headers["Authorization"] = std::string(32, '0');
        request.headers["pid"] = "1";
        request.firstPipeName = Agent::MakePipeName(agent, port, true);
        request.secondPipeName = Agent::MakePipeName(agent, port, false);
        request.transportMode = mode;
        return request;
    }

    fs::path folder;
    // Full path of the copied program; the pipe names are made from it and the port.
    std::string agent;
    bool started = false;
    uint16_t port = 0;
};

// The peer starts at the first call, is shared by the four benchmarks and is destroyed at program
// exit. A failed start is therefore not retried: the later benchmarks skip as well.
Peer& ThePeer() {
    static Peer peer;
    return peer;
}

// libcurl takes a return value other than the byte count as a write error and aborts the transfer.
// Without a callback it would print the body to stdout.
size_t Discard(char*, size_t size, size_t count, void*) {
    return size * count;
}

void BM_HttpRoundTrip(benchmark::State& state) {
    Peer& peer = ThePeer();
    if (!peer.started || peer.port == 0) {
        state.SkipWithError("stand-in agent did not start");
        return;
    }
    // Each iteration works on its own copy, so nothing SendRequest may do to its argument carries
    // over. The copy is part of the measured time.
    const Agent::AgentRequest prototype = peer.Request("GET", "/game", 0);
    Agent::AgentResponse response;
    for (auto _ : state) {
        Agent::AgentRequest request = prototype;
        if (Agent::SendRequest(request, response) != 1 || response.status != 200)
            state.SkipWithError("request failed");
    }
}
// Much of a round trip is spent waiting for another process, which this thread's CPU time would
// not show; hence real time, here and for the other three.
BENCHMARK(BM_HttpRoundTrip)->UseRealTime();

// Baseline: the same GET with a fresh libcurl easy handle each time, as the transport makes one.
void BM_HttpBareCurl(benchmark::State& state) {
    Peer& peer = ThePeer();
    if (!peer.started || peer.port == 0) {
        state.SkipWithError("stand-in agent did not start");
        return;
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(peer.port) + "/game";
    for (auto _ : state) {
        // A new handle has no cached connection, so each iteration opens a new TCP connection.
        CURL* curl = curl_easy_init();
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_PROXY, "");
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
        curl_slist* headers = curl_slist_append(nullptr, "Authorization: 00000000000000000000000000000000");
        // libcurl does not copy the header list, so it must live until curl_easy_perform has
        // returned and is freed only after that.
        headers = curl_slist_append(headers, "pid: 1");
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        if (curl_easy_perform(curl) != CURLE_OK) state.SkipWithError("request failed");
        curl_slist_free_all(headers);
        curl_easy_cleanup(curl);
    }
}
BENCHMARK(BM_HttpBareCurl)->UseRealTime();

void BM_PipeRoundTrip(benchmark::State& state) {
    Peer& peer = ThePeer();
    if (!peer.started || peer.port == 0) {
        state.SkipWithError("stand-in agent did not start");
        return;
    }
    // Mode 1 takes the pipe, where BM_HttpRoundTrip passes 0; the rest of the request is built
    // alike.
    const Agent::AgentRequest prototype = peer.Request("GET", "/game", 1);
    Agent::AgentResponse response;
    for (auto _ : state) {
        Agent::AgentRequest request = prototype;
        if (Agent::SendRequest(request, response) != 1 || response.status != 200)
            state.SkipWithError("request failed");
    }
}
BENCHMARK(BM_PipeRoundTrip)->UseRealTime();

// Baseline: connect, send the same message, read the whole reply, over the same socket path.
void BM_PipeBareSocket(benchmark::State& state) {
    Peer& peer = ThePeer();
    if (!peer.started || peer.port == 0) {
        state.SkipWithError("stand-in agent did not start");
        return;
    }
    const Agent::AgentRequest request = peer.Request("GET", "/game", 1);
    // Serialized once, before the loop, so the baseline times only connect, send and receive.
    const std::string message = Agent::SerializePipeRequest(request);
    std::string socketPath;
    if (platform::pipe::SocketPathForName(request.firstPipeName, socketPath) != 0) {
        state.SkipWithError("no socket path");
        return;
    }
    std::string reply;
    for (auto _ : state) {
        // Declared inside the loop, so no connection is carried from one iteration to the next.
        platform::pipe::Connection connection;
        // The chain stops at the first call that returns non-zero, so nothing is sent or read on a
        // connection that failed.
        if (platform::pipe::Connect(socketPath, 20000, connection) != 0 ||
            platform::pipe::SendMessage(connection, message.data(), message.size(), 60000) != 0 ||
            platform::pipe::ReceiveMessage(connection, reply, 60000) != 0) {
            state.SkipWithError("exchange failed");
        }
    }
}
BENCHMARK(BM_PipeBareSocket)->UseRealTime();

}  // namespace
