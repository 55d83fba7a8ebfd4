// The log sink registry.
#include "foundation/log/LogSinkRegistry.h"

#include <atomic>

namespace qmch::log {

namespace {

std::atomic<bool> g_enabled{false};

// A guard in place of Mutex's Lock/Unlock pair.
class Locked {
public:
    explicit Locked(Mutex& mutex) : mutex_(mutex) { mutex_.Lock(); }
    ~Locked() { mutex_.Unlock(); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    Mutex& mutex_;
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
    Locked lock(mutex_);
    sinks_.push_back(std::move(sink));
}

void LogSinkRegistry::Dispatch(const Entry& entry) {
    Locked lock(mutex_);
    for (const auto& sink : sinks_) sink->Log(entry);
}

void LogSinkRegistry::Clear() {
    std::vector<std::unique_ptr<Sink>> removed;
    Locked lock(mutex_);
    for (const auto& sink : sinks_) sink->Stop();
    removed.swap(sinks_);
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
