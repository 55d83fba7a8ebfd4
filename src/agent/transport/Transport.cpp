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

// The reply as it arrives: grown geometrically, bounded.
struct ReplySink {
    // Holds at most limit bytes, because AppendToReply refuses a chunk before adding it; the
    // subtraction there relies on this.
    std::string bytes;
    uint32_t limit = MAX_REPLY_BYTES;
    bool tooLarge = false;
};

// Called by libcurl for each piece of the body, with the sink as user pointer. Comparing with the
// room left avoids a sum that could wrap: with a limit of 100 and 90 bytes held, a chunk of 10
// fits and one of 11 is refused. Returning fewer bytes than were offered makes libcurl end the
// transfer with a write error, and tooLarge lets SendCurlRequest log the real reason.
size_t AppendToReply(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<ReplySink*>(user);
    const size_t bytes = size * count;
    if (bytes > sink->limit - sink->bytes.size()) {
        sink->tooLarge = true;
        return 0;
    }
    sink->bytes.append(data, bytes);
    return bytes;
}

// Copies the collected bytes into the response. False means that the size does not fit the 32-bit
// length or that Resize failed; an empty reply succeeds with an empty body.
bool TakeBody(const std::string& bytes, AgentResponse& response) {
    if (bytes.size() > 0xFFFFFFFFu || !response.body.Resize(static_cast<uint32_t>(bytes.size())))
        return false;
    if (!bytes.empty()) std::memcpy(response.body.Data(), bytes.data(), bytes.size());
    return true;
}

// libcurl calls this once the connection stands but before the request goes out, so a refused peer
// sees neither headers nor body. With no check set, the peer is accepted. The abort code is not a
// connect failure, so SendCurlRequest does not retry it.
int CheckPeer(void* user, char*, char*, int primaryPort, int) {
    const auto* limits = static_cast<const CurlLimits*>(user);
    if (!limits->checkPeer || limits->checkPeer(static_cast<uint16_t>(primaryPort)))
        return CURL_PREREQFUNC_OK;
    QMCH_LOG(qmch::log::GetMainSource(), qmch::log::LEVEL_WARNING)
        << "Agent request not sent: the process on port " << primaryPort << " is not our agent";
    return CURL_PREREQFUNC_ABORT;
}

// A nonzero result makes libcurl abort the transfer. Without a cancel flag the transfer runs on
// until it ends or hits a time limit.
int AbortOnCancel(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* cancel = static_cast<const std::atomic<bool>*>(user);
    return cancel != nullptr && cancel->load() ? 1 : 0;
}

// Carries one request and collects its one reply. The response is held by reference and must
// outlive the dispatcher; it is filled only when the reply is complete.
class ClientDispatcher : public Veltrane::NamedPipe::Dispatcher {
public:
    ClientDispatcher(std::string message, AgentResponse& response, std::string pipeName, uint32_t maxReply)
        : m_response(response), m_pipeName(std::move(pipeName)), m_maxReply(maxReply) {
        m_outgoing.push_back(std::move(message));
    }

    // Chunks gather until one is marked complete, and only then is the whole parsed. With a
    // maximum of 100 the total may reach 105 bytes. Both an oversized and a completed reply close
    // the exchange, so later chunks are ignored.
    void OnData(const char* chunk, uint32_t length, bool complete) override {
        if (!m_open) return;
        // Status (4 bytes), body and its final NUL.
        if (length > static_cast<uint64_t>(m_maxReply) + 5 - m_received.size()) {
            QMCH_LOG(qmch::log::GetMainSource(), qmch::log::LEVEL_ERROR)
                << "Agent reply on " << m_pipeName << " is larger than " << m_maxReply << " bytes";
            m_valid = false;
            m_open = false;
            return;
        }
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
    // Stays true after the request has been handed out, until the reply is complete or refused;
    // GetNextMessage then gives an empty string.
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
    uint32_t m_maxReply;
};

}  // namespace

// Drops a drive prefix, since the colon is not wanted in the name: C:\Agent\Agent.exe with port
// 1120 gives \\.\pipe\Agent\Agent.exe.1120.pipe, or the same without .1120 when withPort is false.
// A path without a drive is appended whole.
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

// Returns 0 once a reply was received in full, whatever its HTTP status, otherwise the libcurl
// error code, or -1 when no handle could be made. On failure the response keeps status 0 and an
// empty body.
int SendCurlRequest(AgentRequest& request, AgentResponse& response, const CurlLimits& limits) {
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return -1;
    // A URL already present wins over host, port and path; a built one stays in the request for
    // later sends.
    if (request.url.empty()) request.url = BuildCurlUrl(request);
    // A 404 or 500 still counts as a completed transfer, so the caller gets its status and body.
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 0L);
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    // The asterisk matches every host, so proxy settings from the environment cannot divert
    // requests meant for the agent.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "quelth-agent/1.0");
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    // A redirect is handed back as the reply, so the request cannot be led to another address.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for time-outs, which matters in a program with several
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, limits.connectTimeoutMs);
    // Together with the next option this ends a transfer that stays below one byte per second for
    // stallSeconds.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, limits.stallSeconds);
    // libcurl calls the progress function only when this is 0; otherwise the cancel flag would go
    // unread during a transfer.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, AbortOnCancel);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, limits.cancel);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, limits.totalTimeoutMs);
    curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, CheckPeer);
    curl_easy_setopt(curl, CURLOPT_PREREQDATA, &limits);
    curl_slist* headers = nullptr;
    for (const auto& [name, value] : request.headers)
        headers = curl_slist_append(headers, (name + ": " + value).c_str());
    if (request.bodyLength != 0) {
        // libcurl keeps the pointer and does not copy the body, so request.body must stay valid
        // until the transfer is over.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.bodyLength));
        headers = curl_slist_append(headers, "Content-Type: text/plain");
    }
    if (headers != nullptr) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    ReplySink sink;
    sink.limit = limits.maxReplyBytes;
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendToReply);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    CURLcode result = CURLE_OK;
    for (int attempt = 0; attempt < 3; ++attempt) {
        response.status = 0;
        (void)response.body.Resize(0);
        sink.bytes.clear();
        result = curl_easy_perform(curl);
        // Only a request that never reached the agent is sent again: a repeated POST could act twice.
        if (result != CURLE_COULDNT_CONNECT) break;
        // Without this check a cancel between two refused connections would still start another
        // attempt.
        if (limits.cancel != nullptr && limits.cancel->load()) break;
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (sink.tooLarge) {
        QMCH_LOG(qmch::log::GetMainSource(), qmch::log::LEVEL_ERROR)
            << "Agent reply to " << request.method << " " << request.path << " is larger than "
            << limits.maxReplyBytes << " bytes";
    }
    if (result == CURLE_OK && !TakeBody(sink.bytes, response)) result = CURLE_OUT_OF_MEMORY;
    if (result == CURLE_OK) response.status = static_cast<int32_t>(status);
    // The list is still in use during the transfer, so it can be freed only after the last
    // attempt.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return static_cast<int>(result);
}

// Method, path, header block and body each end in a NUL, even when empty: GET on /a without
// headers or body becomes GET, NUL, /a, NUL, NUL, NUL. Header lines have no space after the colon,
// unlike those sent over HTTP.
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

// The first four bytes are the status, lowest byte first: 0x94 0x01 0x00 0x00 gives 148 + 256 =
// 404. One closing NUL is dropped if present, and four bytes alone make a valid reply with an
// empty body.
bool ParsePipeReply(const std::string& message, AgentResponse& response) {
    if (message.size() < 4) return false;
    // The step through unsigned char stops bytes of 0x80 and above from being sign-extended and
    // spoiling the upper bits.
    const auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(message[i])); };
    response.status = static_cast<int32_t>(byte(0) | (byte(1) << 8) | (byte(2) << 16) | (byte(3) << 24));
    size_t length = message.size() - 4;
    if (length > 0 && message.back() == '\0') --length;
    if (length > 0xFFFFFFFFu || !response.body.Resize(static_cast<uint32_t>(length))) return false;
    if (length != 0) std::memcpy(response.body.Data(), message.data() + 4, length);
    return true;
}

// Tries the pipe name the request currently selects, then the other one. Returns 0 for a parsed
// reply, whatever its status, and -1 when both names failed or the cancel flag was set first.
int SendPipeRequest(AgentRequest& request, AgentResponse& response, const CurlLimits& limits) {
    const std::string message = SerializePipeRequest(request);
    Veltrane::NamedPipe::TransactOptions options;
    options.busyWaitMilliseconds = static_cast<uint32_t>(limits.connectTimeoutMs);
    options.stallMilliseconds = static_cast<uint32_t>(limits.stallSeconds * 1000);
    options.cancel = limits.cancel;
    int result = -1;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (limits.cancel != nullptr && limits.cancel->load()) break;
        // The switch is written to the request and stays there, so sending the same request again
        // begins with the name tried last.
        if (attempt == 1) request.useSecondPipeName = !request.useSecondPipeName;
        const std::string& name = request.useSecondPipeName ? request.secondPipeName : request.firstPipeName;
        response.status = 0;
        (void)response.body.Resize(0);
        ClientDispatcher dispatcher(message, response, name, limits.maxReplyBytes);
        try {
            result = Veltrane::NamedPipe::Transact(dispatcher, options) == 0 && dispatcher.Valid() ? 0 : -1;
        } catch (const std::exception&) {
            result = -1;  // a name that cannot be a socket path
        }
        if (result == 0) break;
    }
    return result;
}

// Returns 1 when a reply arrived, 2 when the chosen transports failed and 0 for an unknown mode,
// where nothing is sent. The combined modes turn to the second transport only if the first brought
// no reply; a 500 over HTTP is a reply and does not lead to the pipe.
int SendRequest(AgentRequest& request, AgentResponse& response, const CurlLimits& limits) {
    switch (request.transportMode) {
        case TRANSPORT_HTTP:
            return SendCurlRequest(request, response, limits) == 0 ? 1 : 2;
        case TRANSPORT_PIPE:
            return SendPipeRequest(request, response, limits) == 0 ? 1 : 2;
        case TRANSPORT_HTTP_THEN_PIPE:
            if (SendCurlRequest(request, response, limits) == 0) return 1;
            return SendPipeRequest(request, response, limits) == 0 ? 1 : 2;
        case TRANSPORT_PIPE_THEN_HTTP:
            if (SendPipeRequest(request, response, limits) == 0) return 1;
            return SendCurlRequest(request, response, limits) == 0 ? 1 : 2;
        default:
            return 0;
    }
}

}  // namespace Agent
