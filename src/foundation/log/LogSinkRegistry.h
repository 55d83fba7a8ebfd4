// The process-wide list of log sinks, and turning logging on and off.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "foundation/log/Entry.h"
#include "foundation/log/Sink.h"

namespace qmch::log {

class Mutex {
public:
    virtual void Lock() = 0;
    virtual void Unlock() = 0;
    virtual ~Mutex() = default;
};

class LogMutex : public Mutex {
public:
    void Lock() override { m_mutex.lock(); }
    void Unlock() override { m_mutex.unlock(); }

private:
    std::mutex m_mutex;
};

// Records are handed to every sink under one lock, so lines of different threads never mix and appear
// in the order their statements ended. The registry lives for the whole process (it is never destroyed),
// so statements on other threads stay safe during and after Shutdown.
class LogSinkRegistry {
public:
    static LogSinkRegistry& Instance();

    // Starts the sink, then adds it.
    void AddSink(std::unique_ptr<Sink> sink);
    void Dispatch(const Entry& entry);
    // Stops and deletes every sink.
    void Clear();

private:
    LogSinkRegistry() = default;

    LogMutex m_mutex;
    std::vector<std::unique_ptr<Sink>> m_sinks;
};

void AddSink(std::unique_ptr<Sink> sink);

void EnableLogging();
[[nodiscard]] bool IsLoggingEnabled();

// When logging is enabled: disables it and stops and deletes every sink (the file sink flushes and closes
// its file). Later statements go nowhere.
void Shutdown();

}  // namespace qmch::log
