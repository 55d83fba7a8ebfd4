// The analytics request over one libcurl easy handle.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "analytics/http/Request.h"

namespace qma::analytics::http {

constexpr int METHOD_GET = 0;
constexpr int METHOD_POST = 1;

// Bounds of one transfer: a collection service that accepts and never answers must not hold the
// "Analytics" thread, and with it the program's exit.
constexpr std::chrono::milliseconds kConnectTimeout{5000};
constexpr std::chrono::milliseconds kTransferTimeout{15000};

// "Bootstrapper/" and the program's version text.
const std::string& GetUserAgent();

// Shared with the event processor: a transfer still running after the deadline (steady clock, in
// milliseconds since its epoch) is abandoned. The processor sets it when it starts to drain at shut-down.
struct AbortDeadline {
    std::atomic<int64_t> steadyMs{INT64_MAX};
};

class AnalyticsResponse : public Response {
public:
    explicit AnalyticsResponse(long status) : m_status(status) {}
    long GetStatusCode() const override { return m_status; }

private:
    long m_status;
};

class AnalyticsRequest : public Request {
public:
    // method: METHOD_GET or METHOD_POST; any other number gives the method text "Unknown HTTP Request".
    AnalyticsRequest(std::string url, int method, std::shared_ptr<const AbortDeadline> deadline = nullptr);
    ~AnalyticsRequest() override;
    AnalyticsRequest(const AnalyticsRequest&) = delete;
    AnalyticsRequest& operator=(const AnalyticsRequest&) = delete;

    void Prepare() override {}
    void DisableRedirects() override { m_followRedirects = false; }
    void AddHeader(const std::string& name, const std::string& value) override;
    void SetBody(const void* bytes, std::size_t length) override;
    void Send(const ResponseHandler& handler) override;

    const std::string& GetMethodText() const { return m_method; }

private:
    void* m_curl;  // CURL*
    bool m_followRedirects = false;
    std::string m_url;
    std::string m_method;
    std::unordered_map<std::string, std::string> m_headers;
    std::vector<char> m_body;
    std::string m_contentType;
    std::shared_ptr<const AbortDeadline> m_deadline;
};

}  // namespace qma::analytics::http
