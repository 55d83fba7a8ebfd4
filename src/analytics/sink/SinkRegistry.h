// Factories of sinks by name: sink types ("BI") and message sinks (by message name).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "analytics/sink/Sink.h"

namespace qma::analytics {

class SinkRegistry {
public:
    using Factory = std::function<std::shared_ptr<Sink>()>;

    void Register(const std::string& name, Factory factory);
    // A new sink of that name; null when no factory has the name.
    std::shared_ptr<Sink> Make(const std::string& name) const;
    // The registered names, in no particular order.
    std::vector<std::string> Names() const;

private:
    mutable std::mutex m_lock;
    std::unordered_map<std::string, Factory> m_factories;
};

}  // namespace qma::analytics
