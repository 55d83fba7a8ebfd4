// Captures the qmch::log records a test causes, for checks of exact log lines.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/log/Log.h"

namespace testing_support {

// Only one capture can work at a time, because the sink registry is shared by the process: making
// a second one drops the first one's sink, and destroying either clears the registry.
class LogCapture {
public:
    LogCapture() {
        Reset();
        qmch::log::EnableLogging();
        qmch::log::AddSink(std::make_unique<Sink>(*this));
    }
    // The sink holds a reference to this object, so it has to leave the registry before the
    // members are destroyed. Copying is ruled out for the same reason.
    ~LogCapture() { Reset(); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Each record as its level letter, a blank and the message.
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_lines;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(m_lock);
        m_lines.clear();
    }

private:
    class Sink : public qmch::log::Sink {
    public:
        explicit Sink(LogCapture& owner) : m_owner(owner) {}
        void Write(const qmch::log::Entry& entry) override {
            // Records may come from threads other than the one reading Lines, so both sides take
            // the lock.
            std::lock_guard<std::mutex> lock(m_owner.m_lock);
            m_owner.m_lines.push_back(std::string(1, qmch::log::LevelLetter(entry.level)) + " " +
                                      entry.message);
        }

    private:
        LogCapture& m_owner;
    };

    static void Reset() {
        qmch::log::Shutdown();
        qmch::log::LogSinkRegistry::Instance().Clear();
    }

    std::mutex m_lock;
    std::vector<std::string> m_lines;
};

}  // namespace testing_support
