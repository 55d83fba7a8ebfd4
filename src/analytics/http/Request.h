// The request and response interfaces of the analytics upload.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace qma::analytics::http {

// The outcome of a finished transfer, handed to a response handler.
class Response {
public:
    virtual ~Response() = default;
    // The HTTP status of the reply; 0 when no reply was read.
    virtual long GetStatusCode() const = 0;
};

using ResponseHandler = std::function<void(const Response&)>;

// One HTTP exchange: configured on the reporting thread, sent once on the "Analytics" thread.
class Request {
public:
    virtual void Prepare() = 0;
    virtual void DisableRedirects() = 0;
    virtual void AddHeader(const std::string& name, const std::string& value) = 0;
    // Copies the bytes; the body's content type becomes "text/plain".
    virtual void SetBody(const void* bytes, std::size_t length) = 0;
    // One attempt; the handler, when given, receives the result.
    virtual void Send(const ResponseHandler& handler) = 0;
    virtual ~Request() = default;
};

}  // namespace qma::analytics::http
