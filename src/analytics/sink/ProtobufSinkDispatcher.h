// A message sink that serialises its message and queues it as a POST to the submit URL.
#pragma once

#include <string>

#include "analytics/sink/Sink.h"

namespace qma::analytics {

class ProtobufSinkDispatcher : public Sink {
public:
    explicit ProtobufSinkDispatcher(std::string submitUrl) : m_submitUrl(std::move(submitUrl)) {}

    void Dispatch(RequestProcessor& processor) override;

    virtual bool IsReady() const = 0;
    // The message's wire bytes; false when it cannot be serialised.
    [[nodiscard]] virtual bool Serialize(std::string& bytes) const = 0;
    // The message type's full name, "QMCH.BI.<Message>".
    virtual std::string GetTypeName() const = 0;
    virtual std::string GetDebugText() const = 0;
    virtual bool WantsResponse() const = 0;
    virtual bool LogsPacket() const = 0;

    const std::string& GetSubmitUrl() const { return m_submitUrl; }

protected:
    // Message sinks carry the routing sink's flags; until given them they send nothing.
    bool IsEnabled() const { return m_options.enabled; }
    SinkOptions m_options;

private:
    std::string m_submitUrl;
};

}  // namespace qma::analytics
