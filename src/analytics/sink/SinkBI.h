// The routing sink "BI": hands an event to the message sink of its name and dispatches only when enabled.
#pragma once

#include <memory>

#include "analytics/sink/Sink.h"
#include "analytics/sink/SinkRegistry.h"

namespace qma::analytics {

class SinkBI : public Sink {
public:
    explicit SinkBI(std::shared_ptr<const SinkRegistry> messageSinks)
        : m_messageSinks(std::move(messageSinks)) {}

    void SetOptions(const SinkOptions& options) override { m_options = options; }
    void BeginEvent(const std::string& name) override;
    void AddInt(const std::string& name, int32_t value) override;
    void AddInt64(const std::string& name, uint64_t value) override;
    void AddBool(const std::string& name, bool value) override;
    void AddString(const std::string& name, const std::string& value) override;
    void SetContext(const SessionRecord& session) override;
    void Dispatch(RequestProcessor& processor) override;

private:
    // Disabled until SetOptions: a sink nobody configured never sends.
    SinkOptions m_options;
    std::shared_ptr<const SinkRegistry> m_messageSinks;
    std::shared_ptr<Sink> m_current;
};

}  // namespace qma::analytics
