// Shared pieces of the analytics tests: a facade pointed at the stand-in collection service.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "analytics/report/AnalyticsManager.h"
#include "analytics/report/Collaborators.h"
#include "analytics/report/Reports.h"
#include "foundation/log/Log.h"
#include "peers/capture_server/CapturePeer.h"
#include "support/LogCapture.h"

namespace testing_support {

// Collaborators pointing at a capture peer, with a settable "AnalyticsEnabled" value.
inline qma::analytics::Collaborators CollaboratorsFor(
    const CapturePeer& peer, std::optional<qma::analytics::UserRegistryValue> enabled = std::nullopt) {
    qma::analytics::Collaborators c;
    c.collectionHost = "127.0.0.1";
    c.collectionPort = peer.Port();
    c.readUserRegistryValue = [enabled](const std::string& key, const std::string& name) {
        if (key != "Quillmarch" || name != "AnalyticsEnabled")
            return std::optional<qma::analytics::UserRegistryValue>();
        return enabled;
    };
    c.getOrCreateUserUUID = [] { return std::string("3f1c2b7e-0d4a-4c1e-9b2f-5a6d7e8f9a0b"); };
    c.currentStateName = [] { return std::string("STATE_CHECK_AGENT"); };
    c.getRegionForLocale = [](const std::string&) { return std::string("EU"); };
    return c;
}

// Resets the report state and the collaborators around each test.
struct ReportStateGuard {
    ReportStateGuard() { qma::analytics::ResetReportState(); }
    ~ReportStateGuard() {
        qma::analytics::ResetReportState();
        qma::analytics::SetCollaborators({});
    }
};

}  // namespace testing_support
