// Building and dispatching one analytics event.
#include "analytics/sink/Logger.h"

#include "foundation/log/Log.h"

namespace qma::analytics {

namespace {
// Fans one event out to a set of sinks and queues the result when the Logger goes out of scope.
// The constructor makes the sinks from the current instance, the Begin, Add and SetContext calls
// pass each value to every sink, and the destructor dispatches them. Each step that needs the
// instance acquires it anew, so an event whose instance is gone by the end is dropped silently.
qmch::log::LogSource g_source("Analytics", qmch::log::LEVEL_DEBUG);
}

Logger::Logger() {
    std::shared_ptr<const Instance> instance = AcquireInstance();
    if (!instance || !instance->sinkTypes) return;
    for (const std::string& type : instance->sinkTypes->Names()) {
        std::shared_ptr<Sink> sink = instance->sinkTypes->Make(type);
        // Names is a snapshot and a factory may yield null; the forwarding methods call through
        // the pointers unchecked, so null must not get into the list.
        if (!sink) continue;
        // The defaults get the facade's flags too, so the opt-out holds whatever happens next.
        sink->SetOptions(instance->options);
        m_sinks.push_back(std::move(sink));
    }
}

Logger::~Logger() {
    // The local reference keeps the processor alive through the whole dispatch, even if
    // ClearInstance runs on another thread meanwhile.
    std::shared_ptr<const Instance> instance = AcquireInstance();
    if (instance && instance->processor) {
        for (const auto& sink : m_sinks) sink->Dispatch(*instance->processor);
    }
}

// Call this before BeginEvent: the new sink is not told of an event or of values given earlier.
void Logger::SetSinkType(const std::string& type) {
    std::shared_ptr<const Instance> instance = AcquireInstance();
    if (!instance) return;
    std::shared_ptr<Sink> sink = instance->sinkTypes ? instance->sinkTypes->Make(type) : nullptr;
    if (!sink) {
        QMCH_LOG(g_source, 4) << "Unable to set sink type on logger, sink type unknown. type=" << type;
        // The event was meant for that type alone: the defaults must not send it instead.
        if (m_defaults) m_sinks.clear();
        return;
    }
    // Only the first successful call replaces the defaults, after dispatching what they have
    // gathered. Later calls find m_defaults false and add a further sink beside the chosen one.
    if (m_defaults) {
        if (instance->processor) {
            for (const auto& old : m_sinks) old->Dispatch(*instance->processor);
        }
        m_sinks.clear();
        m_defaults = false;
    }
    sink->SetOptions(instance->options);
    m_sinks.push_back(std::move(sink));
}

// Must come before the values and the context, because the routing sink picks its message sink
// here and ignores values while it has none.
void Logger::BeginEvent(const std::string& name) {
    for (const auto& sink : m_sinks) sink->BeginEvent(name);
}

void Logger::AddInt(const std::string& name, int32_t value) {
    for (const auto& sink : m_sinks) sink->AddInt(name, value);
}

void Logger::AddInt64(const std::string& name, uint64_t value) {
    for (const auto& sink : m_sinks) sink->AddInt64(name, value);
}

void Logger::AddBool(const std::string& name, bool value) {
    for (const auto& sink : m_sinks) sink->AddBool(name, value);
}

void Logger::AddString(const std::string& name, const std::string& value) {
    for (const auto& sink : m_sinks) sink->AddString(name, value);
}

void Logger::AddCustomVariables(const CustomVariables& variables) {
    for (const auto& sink : m_sinks) sink->AddCustomVariables(variables);
}

void Logger::SetContext(const SessionRecord& session) {
    for (const auto& sink : m_sinks) sink->SetContext(session);
}

}  // namespace qma::analytics
