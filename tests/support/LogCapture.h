// Test helper: keeps the qmch::log records written while it lives, for checks of exact log lines. It starts
// logging afresh (no other sink) and ends it when it goes.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/log/Log.h"

namespace testing_support {

class LogCapture {
public:
    LogCapture() {
        Reset();
        qmch::log::EnableLogging();
        qmch::log::AddSink(std::make_unique<Forward>(m_state));
    }
    ~LogCapture() { Reset(); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Each record as its level letter, a blank and the message.
    std::vector<std::string> Lines() const {
        std::vector<std::string> lines;
        for (const qmch::log::Entry& e : Entries()) {
            lines.push_back(std::string(1, qmch::log::LevelLetter(e.level)) + " " + e.message);
        }
        return lines;
    }
    std::vector<std::string> Messages() const {
        std::vector<std::string> messages;
        for (const qmch::log::Entry& e : Entries()) messages.push_back(e.message);
        return messages;
    }
    std::vector<qmch::log::Entry> Entries() const {
        std::lock_guard<std::mutex> lock(m_state->lock);
        return m_state->entries;
    }
    // Records whose message is `message`.
    size_t CountOf(const std::string& message) const {
        const std::vector<std::string> messages = Messages();
        return static_cast<size_t>(std::count(messages.begin(), messages.end(), message));
    }
    // Records whose message begins with `prefix`.
    size_t Count(const std::string& prefix) const {
        size_t n = 0;
        for (const auto& m : Messages()) n += m.rfind(prefix, 0) == 0 ? 1 : 0;
        return n;
    }
    // Records that begin with `prefix`, written at `level` on the source `source`.
    size_t CountAt(const std::string& prefix, qmch::log::Level level, const std::string& source) const {
        size_t n = 0;
        for (const auto& e : Entries()) {
            n += e.message.rfind(prefix, 0) == 0 && e.level == level && e.source == source ? 1 : 0;
        }
        return n;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(m_state->lock);
        m_state->entries.clear();
    }

private:
    // Shared with the sink, which the registry may hold a moment longer than the capture lives.
    struct State {
        std::mutex lock;
        std::vector<qmch::log::Entry> entries;
    };
    class Forward : public qmch::log::Sink {
    public:
        explicit Forward(std::shared_ptr<State> state) : m_state(std::move(state)) {}
        void Write(const qmch::log::Entry& entry) override {
            std::lock_guard<std::mutex> lock(m_state->lock);
            m_state->entries.push_back(entry);
        }

    private:
        std::shared_ptr<State> m_state;
    };

    static void Reset() {
        qmch::log::Shutdown();
        qmch::log::LogSinkRegistry::Instance().Clear();
    }

    std::shared_ptr<State> m_state = std::make_shared<State>();
};

}  // namespace testing_support
