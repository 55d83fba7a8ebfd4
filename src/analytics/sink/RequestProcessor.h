// Where sinks create their requests and queue the sending.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "analytics/http/Request.h"

namespace qma::analytics {

class RequestProcessor {
public:
    // Queues a task for the sending thread.
    virtual void Post(std::function<void()> task) = 0;
    // method: http::METHOD_GET or http::METHOD_POST.
    virtual std::shared_ptr<http::Request> CreateRequest(const std::string& url, int method) = 0;
    virtual ~RequestProcessor() = default;
};

}  // namespace qma::analytics
