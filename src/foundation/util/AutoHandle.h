// Owner of one event or one thread record, closed when the owner goes away.
#pragma once

#include <memory>

#include "foundation/lock/Lock.h"
#include "foundation/thread/Thread.h"

namespace Veltrane::Util {

// Closing an event destroys it; closing a thread record releases the creator's reference (the thread
// itself keeps running and releases its own).
class AutoHandle {
public:
    AutoHandle() = default;
    explicit AutoHandle(std::unique_ptr<Lock::Event> event) : m_event(std::move(event)) {}
    explicit AutoHandle(Thread::ThreadRecord* thread) : m_thread(thread) {}
    ~AutoHandle() { Close(); }
    AutoHandle(AutoHandle&& other) noexcept;
    AutoHandle& operator=(AutoHandle&& other) noexcept;
    AutoHandle(const AutoHandle&) = delete;
    AutoHandle& operator=(const AutoHandle&) = delete;

    void Close();

    Lock::Event* Event() const { return m_event.get(); }
    Thread::ThreadRecord* ThreadRecord() const { return m_thread; }
    [[nodiscard]] bool IsOpen() const { return m_event != nullptr || m_thread != nullptr; }

private:
    std::unique_ptr<Lock::Event> m_event;
    Thread::ThreadRecord* m_thread = nullptr;
};

}  // namespace Veltrane::Util
