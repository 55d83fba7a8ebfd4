// A sink of analytics events: every value of an event is offered to it by name, then it dispatches.
#pragma once

#include <cstdint>
#include <string>

#include "analytics/sink/SessionRecord.h"

namespace qma::analytics {

class RequestProcessor;

// The flags every sink is given by the facade.
struct SinkOptions {
    bool enabled = false;
    bool packetLogging = false;
    bool responseHandling = false;
};

// Every operation does nothing by default; a sink overrides what it takes.
class Sink {
public:
    virtual ~Sink() = default;
    virtual void SetOptions(const SinkOptions&) {}
    virtual void BeginEvent(const std::string&) {}
    virtual void AddInt(const std::string&, int32_t) {}
    virtual void AddInt64(const std::string&, uint64_t) {}
    virtual void AddBool(const std::string&, bool) {}
    virtual void AddString(const std::string&, const std::string&) {}
    virtual void AddCustomVariables(const CustomVariables&) {}
    virtual void SetContext(const SessionRecord&) {}
    virtual void Dispatch(RequestProcessor&) {}
};

}  // namespace qma::analytics
