// Pipe names, the pipe message format, URLs and transport modes.
#include <gtest/gtest.h>

#include <cstring>

#include "agent/transport/Transport.h"

namespace {

// Checks the byte and text forms that the agent transport builds and accepts, mostly against
// literals. Pipe requests are serialized and compared byte for byte, raw pipe replies are parsed
// into a response, and the last test makes sends that must fail. Request and response objects are
// reused within a test, so each later step starts from what the earlier ones left and must replace
// it.
template <size_t N>
std::string Bytes(const char (&text)[N]) {
    // N counts the terminator of the literal, so N - 1 drops only that one and keeps the zero
    // bytes written inside the text.
    return std::string(text, N - 1);
}

std::string Body(const Agent::AgentResponse& response) {
    return std::string(reinterpret_cast<const char*>(response.body.Data()), response.body.Size());
}

TEST(AgentTransport, PipeNamesFromTheAgentPath) {
    EXPECT_EQ("\\\\.\\pipe/ProgramData/Quillmarch/Agent/Agent.exe.1120.pipe",
              Agent::MakePipeName("C:/ProgramData/Quillmarch/Agent/Agent.exe", 1120, true));
    EXPECT_EQ("\\\\.\\pipe/ProgramData/Quillmarch/Agent/Agent.exe.pipe",
              Agent::MakePipeName("C:/ProgramData/Quillmarch/Agent/Agent.exe", 1120, false));
    // A POSIX path keeps its first characters: only a real drive prefix is dropped.
    EXPECT_EQ("\\\\.\\pipe/opt/Quillmarch/Agent/Agent.exe.7.pipe",
              Agent::MakePipeName("/opt/Quillmarch/Agent/Agent.exe", 7, true));
}

TEST(AgentTransport, PipeRequestBytes) {
    Agent::AgentRequest request;
    request.method = "GET";
    request.path = "/game";
    request.headers["pid"] = "4321";
    request.headers["Authorization"] = "abc";
    const std::string get = Agent::SerializePipeRequest(request);
    // Zero bytes end the method, the path, the header block and the body, so an empty body still
    // adds the last one. Authorization comes before pid although it was set second.
    EXPECT_EQ(Bytes("GET\0/game\0Authorization:abc\npid:4321\n\0\0"), get);
    const std::string body = "{\"uid\":\"VLTQ\"}";
    request.method = "POST";
    request.SetBody(body);
    // The explicit length matters: a string built from "\0" alone would be empty and the closing
    // zero would be lost.
    EXPECT_EQ(Bytes("POST\0/game\0Authorization:abc\npid:4321\n\0") + body + std::string("\0", 1),
              Agent::SerializePipeRequest(request));
}

TEST(AgentTransport, PipeReplies) {
    Agent::AgentResponse response;
    // The first four bytes hold the status, low byte first: 94 01 00 00 below is 0x194, which is
    // 404.
    EXPECT_TRUE(Agent::ParsePipeReply(std::string("\xc8\0\0\0", 4), response));
    EXPECT_EQ(200, response.status);
    EXPECT_EQ(0u, response.body.Size());
    EXPECT_TRUE(Agent::ParsePipeReply(std::string("\x94\x01\0\0{}\0", 7), response));
    EXPECT_EQ(404, response.status);
    EXPECT_EQ("{}", Body(response));
    // Only one trailing zero is removed, so four body bytes leave three.
    EXPECT_TRUE(Agent::ParsePipeReply(std::string("\xc8\0\0\0{}\0\0", 8), response));
    EXPECT_EQ(std::string("{}\0", 3), Body(response));
    EXPECT_FALSE(Agent::ParsePipeReply(std::string("\xc8\0\0", 3), response));
    EXPECT_FALSE(Agent::ParsePipeReply(std::string(), response));
}

TEST(AgentTransport, UrlsAndModes) {
    Agent::AgentRequest request;
    request.host = "127.0.0.1";
    request.port = 1120;
    request.path = "/game";
    EXPECT_EQ("http://127.0.0.1:1120/game", Agent::BuildCurlUrl(request));
    request.host.clear();
    EXPECT_EQ("/game", Agent::BuildCurlUrl(request));

    Agent::AgentResponse response;
    request.transportMode = 9;
    // An unknown mode gives 0, distinct from the 2 that the failed sends below give.
    EXPECT_EQ(0, Agent::SendRequest(request, response));
    // Nothing listens on port 1 of the loopback address, and no pipe has these names.
    request.host = "127.0.0.1";
    request.port = 1;
    request.url.clear();
    request.firstPipeName = "\\\\.\\pipe/nonexistent/Agent.exe.1.pipe";
    request.secondPipeName = "\\\\.\\pipe/nonexistent/Agent.exe.pipe";
    for (int mode : {0, 1, 2, 3}) {
        request.transportMode = mode;
        request.url.clear();
        EXPECT_EQ(2, Agent::SendRequest(request, response)) << mode;
        EXPECT_EQ(0, response.status);
    }
}

}  // namespace
