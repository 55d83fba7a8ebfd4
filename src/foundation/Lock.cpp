// Critical sections, once-only set-up and events.
#include "foundation/Lock.h"

#include <chrono>

#include "platform/Cpu.h"

namespace Veltrane::Lock {

CriticalSection* TryEnter(CriticalSection& section) {
    return section.TryEnter() ? &section : nullptr;
}

// The thread whose fetch_add returns 0 runs init; the others see 1 or more and sleep until done is
// set. So init must not call CallOnce on the same flag, or it would wait for itself.
void CallOnce(OnceFlag& flag, void (*init)(void*), void* argument) {
    if (flag.done.load(std::memory_order_acquire)) return;
    if (flag.entries.fetch_add(1, std::memory_order_acq_rel) == 0) {
        init(argument);
        // The release store pairs with the acquire loads of done, so a caller that sees 1 also
        // sees what init wrote.
        flag.done.store(1, std::memory_order_release);
        return;
    }
    while (!flag.done.load(std::memory_order_acquire)) platform::cpu::SleepMilliseconds(1);
}

void LazyCriticalSection::Build(void* self) {
    new (static_cast<LazyCriticalSection*>(self)->storage_) CriticalSection();
}

CriticalSection& LazyCriticalSection::Get() {
    CallOnce(once_, &Build, this);
    return *std::launder(reinterpret_cast<CriticalSection*>(storage_));
}

// Clearing done before entries matters: a Get() that claims entry 0 must find done already 0 and
// build again.
void LazyCriticalSection::Delete() {
    if (!once_.done.load(std::memory_order_acquire)) return;
    std::launder(reinterpret_cast<CriticalSection*>(storage_))->~CriticalSection();
    once_.done.store(0, std::memory_order_relaxed);
    once_.entries.store(0, std::memory_order_release);
}

// The flag changes under the mutex, so a waiter between its test and its sleep cannot miss the
// signal.
void Event::Set() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        signalled_ = true;
    }
    if (manual_) {
        cond_.notify_all();
    } else {
        cond_.notify_one();
    }
}

void Event::Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    signalled_ = false;
}

// The predicate absorbs spurious wake-ups. A time-out of 0 gives a deadline already reached, so
// the flag is just tested.
bool Event::Wait(uint32_t timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (timeoutMs == INFINITE) {
        cond_.wait(lock, [this] { return signalled_; });
    } else if (!cond_.wait_until(lock,
                                 std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs),
                                 [this] { return signalled_; })) {
        return false;
    }
    // Still under the mutex, so one auto-reset waiter takes the signal and the others find it
    // cleared.
    if (!manual_) signalled_ = false;
    return true;
}

std::unique_ptr<Event> CreateEvent() {
    return std::make_unique<Event>();
}

// The event held before is destroyed here, so no thread may still be waiting on it.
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
