// Critical sections, once-only set-up and events.
#include "foundation/lock/Lock.h"

#include <chrono>

#include "platform/thread/Clock.h"

namespace Veltrane::Lock {

CriticalSection* TryEnter(CriticalSection& section) {
    return section.TryEnter() ? &section : nullptr;
}

void CriticalSection::EnterContended() {
    // Mark the word contended before sleeping, so the holder's Leave knows to wake someone.
    uint32_t seen = m_state.exchange(kContended, std::memory_order_acquire);
    while (seen != kFree) {
        m_state.wait(kContended, std::memory_order_relaxed);
        seen = m_state.exchange(kContended, std::memory_order_acquire);
    }
}

namespace detail {
void CallOnceSlow(OnceFlag& flag, void (*init)(void*), void* argument) {
    if (flag.done.load(std::memory_order_acquire)) return;
    if (flag.entries.fetch_add(1, std::memory_order_acq_rel) == 0) {
        init(argument);
        flag.done.store(1, std::memory_order_release);
        return;
    }
    while (!flag.done.load(std::memory_order_acquire)) platform::clock::Sleep(1);
}
}  // namespace detail

void Event::Set() {
    // Notified under the lock: a waiter that wakes may free the event at once, so nothing here may touch
    // it after the lock is let go.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_signalled = true;
    if (manual) {
        m_cond.notify_all();
    } else {
        m_cond.notify_one();
    }
}

void Event::Reset() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_signalled = false;
}

bool Event::Wait(uint32_t timeoutMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (timeoutMs == INFINITE) {
        m_cond.wait(lock, [this] { return m_signalled; });
    } else if (!m_cond.wait_until(lock,
                                  std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs),
                                  [this] { return m_signalled; })) {
        return false;
    }
    if (!manual) m_signalled = false;
    return true;
}

std::unique_ptr<Event> CreateEvent() {
    return std::make_unique<Event>();
}

Event* CreateEvent(std::unique_ptr<Event>& handle) {
    handle = CreateEvent();
    return handle.get();
}

bool WaitEvent(Event* event, uint32_t timeoutMs) {
    return event && event->Wait(timeoutMs);
}

bool SetEvent(Event* event) {
    if (!event) return false;
    event->Set();
    return true;
}

bool ResetEvent(Event* event) {
    if (!event) return false;
    event->Reset();
    return true;
}

}  // namespace Veltrane::Lock
