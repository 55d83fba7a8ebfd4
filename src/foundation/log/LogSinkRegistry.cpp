// The log sink registry.
#include "foundation/log/LogSinkRegistry.h"

#include <atomic>

namespace qmch::log {

namespace {

std::atomic<bool> g_enabled{false};

// A guard in place of Mutex's Lock/Unlock pair.
class Locked {
public:
    explicit Locked(Mutex& mutex) : m_mutex(mutex) { m_mutex.Lock(); }
    ~Locked() { m_mutex.Unlock(); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    Mutex& m_mutex;
};

}  // namespace

LogSinkRegistry& LogSinkRegistry::Instance() {
    // Made once, thread-safely, and never destroyed: statements may run during static destruction.
    static LogSinkRegistry* const instance = new LogSinkRegistry();
    return *instance;
}

void LogSinkRegistry::AddSink(std::unique_ptr<Sink> sink) {
    if (!sink) return;
    sink->Start();
    Locked lock(m_mutex);
    m_sinks.push_back(std::move(sink));
}

void LogSinkRegistry::Dispatch(const Entry& entry) {
    Locked lock(m_mutex);
    for (const auto& sink : m_sinks) sink->Log(entry);
}

void LogSinkRegistry::Clear() {
    std::vector<std::unique_ptr<Sink>> removed;
    Locked lock(m_mutex);
    for (const auto& sink : m_sinks) sink->Stop();
    removed.swap(m_sinks);
    // Deleted under the lock: a sink's destructor may still write (the file sink flushes).
    removed.clear();
}

void AddSink(std::unique_ptr<Sink> sink) {
    LogSinkRegistry::Instance().AddSink(std::move(sink));
}

void EnableLogging() {
    g_enabled.store(true, std::memory_order_release);
}

bool IsLoggingEnabled() {
    return g_enabled.load(std::memory_order_acquire);
}

void Shutdown() {
    if (!g_enabled.exchange(false, std::memory_order_acq_rel)) return;
    LogSinkRegistry::Instance().Clear();
}

}  // namespace qmch::log
