// HTTP and named-pipe transports to the agent.
#include "agent/transport/Transport.h"

#include <curl/curl.h>

#include <cstdarg>
#include <cstring>
#include <deque>

#include "foundation/log/Log.h"
#include "foundation/process/NamedPipe.h"

namespace Agent {
namespace {

size_t AppendToReply(char* data, size_t size, size_t count, void* user) {
    auto* response = static_cast<AgentResponse*>(user);
    const size_t bytes = size * count;
    const uint64_t total = static_cast<uint64_t>(response->body.Size()) + bytes;
    if (total > 0xFFFFFFFFu) return 0;
    const uint32_t old = response->body.Size();
    if (!response->body.Resize(static_cast<uint32_t>(total))) return 0;
    if (bytes != 0) std::memcpy(response->body.Data() + old, data, bytes);
    return bytes;
}

int AbortOnCancel(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* cancel = static_cast<const std::atomic<bool>*>(user);
    return cancel != nullptr && cancel->load() ? 1 : 0;
}

class ClientDispatcher : public Veltrane::NamedPipe::Dispatcher {
public:
    ClientDispatcher(std::string message, AgentResponse& response, std::string pipeName)
        : m_response(response), m_pipeName(std::move(pipeName)) {
        m_outgoing.push_back(std::move(message));
    }

    void OnData(const char* chunk, uint32_t length, bool complete) override {
        m_received.append(chunk, length);
        if (!complete) return;
        m_valid = ParsePipeReply(m_received, m_response);
        m_open = false;
    }
    void GetNextMessage(std::string& message) override {
        if (m_outgoing.empty()) {
            message.clear();
            return;
        }
        message = std::move(m_outgoing.front());
        m_outgoing.pop_front();
    }
    bool HasMessage() override { return m_open; }
    std::string GetPipeName() override { return m_pipeName; }
    void LogError(const char*, ...) override {}

    bool Valid() const { return m_valid; }

private:
    bool m_open = true;
    bool m_valid = false;
    std::string m_received;
    std::deque<std::string> m_outgoing;
    AgentResponse& m_response;
    std::string m_pipeName;
};

}  // namespace

std::string MakePipeName(const std::string& agentPath, uint16_t port, bool withPort) {
    const bool drive =
        agentPath.size() >= 2 && agentPath[1] == ':' &&
        ((agentPath[0] >= 'A' && agentPath[0] <= 'Z') || (agentPath[0] >= 'a' && agentPath[0] <= 'z'));
    std::string name("\\\\.\\pipe");
    name.append(agentPath, drive ? 2 : 0, std::string::npos);
    if (withPort) {
        name.push_back('.');
        name.append(std::to_string(port));
    }
    name.append(".pipe");
    return name;
}

std::string BuildCurlUrl(const AgentRequest& request) {
    if (request.host.empty()) return request.path;
    return "http://" + request.host + ":" + std::to_string(request.port) + request.path;
}

int SendCurlRequest(AgentRequest& request, AgentResponse& response, const CurlLimits& limits) {
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return -1;
    if (request.url.empty()) request.url = BuildCurlUrl(request);
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 0L);
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "quelth-agent/1.0");
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, limits.connectTimeoutMs);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, limits.stallSeconds);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, AbortOnCancel);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, limits.cancel);
    curl_slist* headers = nullptr;
    for (const auto& [name, value] : request.headers)
        headers = curl_slist_append(headers, (name + ": " + value).c_str());
    if (request.bodyLength != 0) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.bodyLength));
        headers = curl_slist_append(headers, "Content-Type: text/plain");
    }
    if (headers != nullptr) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendToReply);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
    CURLcode result = CURLE_OK;
    for (int attempt = 0; attempt < 3; ++attempt) {
        response.status = 0;
        (void)response.body.Resize(0);
        result = curl_easy_perform(curl);
        // Only a request that never reached the agent is sent again: a repeated POST could act twice.
        if (result != CURLE_COULDNT_CONNECT) break;
        if (limits.cancel != nullptr && limits.cancel->load()) break;
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (result == CURLE_OK) response.status = static_cast<int32_t>(status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return static_cast<int>(result);
}

std::string SerializePipeRequest(const AgentRequest& request) {
    std::string message;
    message += request.method;
    message.push_back('\0');
    message += request.path;
    message.push_back('\0');
    for (const auto& [name, value] : request.headers) message += name + ":" + value + "\n";
    message.push_back('\0');
    if (request.bodyLength != 0) message.append(request.body, request.bodyLength);
    message.push_back('\0');
    return message;
}

bool ParsePipeReply(const std::string& message, AgentResponse& response) {
    if (message.size() < 4) return false;
    const auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(message[i])); };
    response.status = static_cast<int32_t>(byte(0) | (byte(1) << 8) | (byte(2) << 16) | (byte(3) << 24));
    size_t length = message.size() - 4;
    if (length > 0 && message.back() == '\0') --length;
    if (length > 0xFFFFFFFFu || !response.body.Resize(static_cast<uint32_t>(length))) return false;
    if (length != 0) std::memcpy(response.body.Data(), message.data() + 4, length);
    return true;
}

int SendPipeRequest(AgentRequest& request, AgentResponse& response) {
    const std::string message = SerializePipeRequest(request);
    int result = -1;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (attempt == 1) request.useSecondPipeName = !request.useSecondPipeName;
        const std::string& name = request.useSecondPipeName ? request.secondPipeName : request.firstPipeName;
        response.status = 0;
        (void)response.body.Resize(0);
        ClientDispatcher dispatcher(message, response, name);
        try {
            result = Veltrane::NamedPipe::Transact(dispatcher) == 0 && dispatcher.Valid() ? 0 : -1;
        } catch (const std::exception&) {
            result = -1;  // a name that cannot be a socket path
        }
        if (result == 0) break;
    }
    return result;
}

int SendRequest(AgentRequest& request, AgentResponse& response, const CurlLimits& limits) {
    switch (request.transportMode) {
        case 0:
            return SendCurlRequest(request, response, limits) == 0 ? 1 : 2;
        case 1:
            return SendPipeRequest(request, response) == 0 ? 1 : 2;
        case 2:
            if (SendCurlRequest(request, response, limits) == 0) return 1;
            return SendPipeRequest(request, response) == 0 ? 1 : 2;
        case 3:
            if (SendPipeRequest(request, response) == 0) return 1;
            return SendCurlRequest(request, response, limits) == 0 ? 1 : 2;
        default:
            return 0;
    }
}

}  // namespace Agent
