// The analytics facade: reads the user's opt-out, builds the sinks and the sending thread, and is the
// process-wide instance while it lives.
#pragma once

#include <chrono>
#include <memory>

#include "analytics/sink/AnalyticsEventProcessor.h"
#include "analytics/sink/SinkRegistry.h"

namespace qma::analytics {

// The message names and their sinks.
constexpr const char* MESSAGE_SELF_PATCH = "BootstrapperSelfPatch";
constexpr const char* MESSAGE_INSTALL_REPORT = "BootstrapperInstallReport";
constexpr const char* MESSAGE_SESSION = "BootstrapperSession";
constexpr const char* MESSAGE_ERROR = "BootstrapperError";
constexpr const char* MESSAGE_SESSION_GENERATE = "SessionGenerate";
constexpr const char* SINK_TYPE_BI = "BI";

class AnalyticsManager {
public:
    // A second facade while one lives is a programming error: it is logged and the process stops.
    explicit AnalyticsManager(std::chrono::milliseconds drainLimit = kDefaultDrainLimit);
    // Sends what is still queued (within the drain limit) and ends the "Analytics" thread.
    ~AnalyticsManager();
    AnalyticsManager(const AnalyticsManager&) = delete;
    AnalyticsManager& operator=(const AnalyticsManager&) = delete;

    bool IsEnabled() const { return m_enabled; }

private:
    std::shared_ptr<SinkRegistry> m_sinkTypes;
    std::shared_ptr<SinkRegistry> m_messageSinks;
    std::shared_ptr<AnalyticsEventProcessor> m_processor;
    bool m_enabled = true;
};

// Whether the user allows analytics: the per-user "AnalyticsEnabled" of the key "Quillmarch". Absent or
// unreadable: allowed. A string is read as a C integer (sign, "0x" hexadecimal, leading 0 octal), a DWORD
// as it is; any other type counts as 0.
bool ReadAnalyticsEnabled();

}  // namespace qma::analytics
