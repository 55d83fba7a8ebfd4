// The analytics facade.
#include "analytics/report/AnalyticsManager.h"

#include <cstdlib>

#include "analytics/report/Collaborators.h"
#include "analytics/sink/Instance.h"
#include "analytics/sink/ProtobufSink.h"
#include "analytics/sink/SinkBI.h"
#include "foundation/log/Log.h"

namespace qma::analytics {

namespace {

// Wires the analytics parts together for the life of one manager. Two registries hold factories:
// one makes a sink for each message name, the other makes the BI sink, which is handed the first
// registry. The processor, the sink types and the opt-out are published as the process-wide
// instance, and the destructor withdraws that instance before it lets go of the parts.
qmch::log::LogSource g_source("Analytics", qmch::log::LEVEL_DEBUG);

constexpr size_t kMaxValueBytes = 256;

template <typename T>
void RegisterMessage(SinkRegistry& registry, const char* name, const std::string& url) {
    // protobuf builds a type's reflection on first use; build it here, before reports come from several
    // threads, so that its lazy set-up never runs on two of them at once.
    (void)T::descriptor();
    (void)T().GetTypeName();
    // The factory holds its own copy of the URL and makes a new sink at each call.
    registry.Register(name, [url] { return std::make_shared<ProtobufSink<T>>(url); });
}

}  // namespace

bool ReadAnalyticsEnabled() {
    std::optional<UserRegistryValue> value =
        GetCollaborators().readUserRegistryValue("Quillmarch", "AnalyticsEnabled");
    if (!value) return true;
    switch (value->type) {
        case UserRegistryValue::Type::String: {
            std::string text = value->text.substr(0, kMaxValueBytes - 1);
            // Text that does not start with a number reads as 0, so "no" and an empty string both
            // turn analytics off; "0x10" gives 16 and leaves it on.
            return std::strtol(text.c_str(), nullptr, 0) != 0;
        }
        case UserRegistryValue::Type::Dword:
            return value->dword != 0;
        default:
            return false;
    }
}

AnalyticsManager::AnalyticsManager(std::chrono::milliseconds drainLimit) {
    // Read once; a later change of the setting has no effect on this manager.
    m_enabled = ReadAnalyticsEnabled();
    m_sinkTypes = std::make_shared<SinkRegistry>();
    m_messageSinks = std::make_shared<SinkRegistry>();
    m_processor = std::make_shared<AnalyticsEventProcessor>(drainLimit);

    auto instance = std::make_shared<Instance>();
    instance->processor = m_processor;
    instance->sinkTypes = m_sinkTypes;
    instance->options.enabled = m_enabled;
    if (!InstallInstance(instance)) {
        QMCH_LOG(g_source, 4) << "An Analytics instance already exists";
        std::abort();
    }

    // The address is fixed here, so collaborators must be set before the manager is built.
    const std::string url = MakeSubmitUrl(GetCollaborators());
    RegisterMessage<QMCH::BI::BootstrapperSelfPatch>(*m_messageSinks, MESSAGE_SELF_PATCH, url);
    RegisterMessage<QMCH::BI::BootstrapperInstallReport>(*m_messageSinks, MESSAGE_INSTALL_REPORT, url);
    RegisterMessage<QMCH::BI::BootstrapperSession>(*m_messageSinks, MESSAGE_SESSION, url);
    RegisterMessage<QMCH::BI::BootstrapperError>(*m_messageSinks, MESSAGE_ERROR, url);
    RegisterMessage<QMCH::BI::SessionGenerate>(*m_messageSinks, MESSAGE_SESSION_GENERATE, url);
    // The factory below shares ownership of the message registry, so it stays valid for as long as
    // that factory exists.
    std::shared_ptr<const SinkRegistry> messageSinks = m_messageSinks;
    m_sinkTypes->Register(SINK_TYPE_BI, [messageSinks] { return std::make_shared<SinkBI>(messageSinks); });
}

AnalyticsManager::~AnalyticsManager() {
    // The instance goes first, so that new reports do not find a processor that is shutting down.
    // The registries are released after the processor, whose queued events may still need them.
    ClearInstance();
    m_processor.reset();
    m_messageSinks.reset();
    m_sinkTypes.reset();
}

}  // namespace qma::analytics
