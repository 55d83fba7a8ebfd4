// One analytics event: offers each value to its sinks by name and dispatches them when it ends.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "analytics/sink/Instance.h"
#include "analytics/sink/Sink.h"

namespace qma::analytics {

class Logger {
public:
    // Starts with one sink of every registered type (the defaults) while the facade exists.
    Logger();
    // Dispatches every sink while the facade exists.
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Replaces the default sinks with one sink of `type`; an unknown type is logged and changes nothing.
    void SetSinkType(const std::string& type);

    void BeginEvent(const std::string& name);
    void AddInt(const std::string& name, int32_t value);
    void AddInt64(const std::string& name, uint64_t value);
    void AddBool(const std::string& name, bool value);
    void AddString(const std::string& name, const std::string& value);
    void AddCustomVariables(const CustomVariables& variables);
    void SetContext(const SessionRecord& session);

private:
    std::vector<std::shared_ptr<Sink>> m_sinks;
    bool m_defaults = true;
};

}  // namespace qma::analytics
