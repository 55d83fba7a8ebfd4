// Shared pieces of the analytics tests: a facade pointed at the stand-in collection service, and a log
// sink that keeps what analytics logged.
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

namespace testing_support {

// Keeps the messages of every record logged while it is installed.
class LogCapture {
public:
    LogCapture() {
        qmch::log::EnableLogging();
        qmch::log::AddSink(std::make_unique<Forward>(m_state));
    }
    ~LogCapture() { qmch::log::LogSinkRegistry::Instance().Clear(); }

    std::vector<std::string> Messages() const {
        std::lock_guard<std::mutex> lock(m_state->lock);
        return m_state->messages;
    }
    size_t Count(const std::string& prefix) const {
        size_t n = 0;
        for (const auto& m : Messages()) n += m.rfind(prefix, 0) == 0 ? 1 : 0;
        return n;
    }
    // Records that begin with `prefix`, written at `level` on the source `source`.
    size_t CountAt(const std::string& prefix, qmch::log::Level level, const std::string& source) const {
        std::lock_guard<std::mutex> lock(m_state->lock);
        size_t n = 0;
        for (const auto& e : m_state->entries) {
            n += e.message.rfind(prefix, 0) == 0 && e.level == level && e.source == source ? 1 : 0;
        }
        return n;
    }

private:
    struct State {
        mutable std::mutex lock;
        std::vector<std::string> messages;
        std::vector<qmch::log::Entry> entries;
    };
    class Forward : public qmch::log::Sink {
    public:
        explicit Forward(std::shared_ptr<State> state) : m_state(std::move(state)) {}
        void Write(const qmch::log::Entry& entry) override {
            std::lock_guard<std::mutex> lock(m_state->lock);
            m_state->messages.push_back(entry.message);
            m_state->entries.push_back(entry);
        }

    private:
        std::shared_ptr<State> m_state;
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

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
