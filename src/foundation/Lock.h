// Synchronisation wrappers with Windows semantics: critical sections, once-only set-up, events, interlocked.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>

namespace Veltrane::Lock {

// Time-out that never expires.
constexpr uint32_t INFINITE = 0xFFFFFFFFu;

// A critical section: recursive, so the owner may enter again (and must leave as often as it entered).
// Also a standard Lockable, so std::lock_guard and std::unique_lock work on it.
class CriticalSection {
public:
    CriticalSection() = default;
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

    void Enter() { mutex_.lock(); }
    void Leave() { mutex_.unlock(); }
    // True when entered: always for the owner, never while another thread holds it.
    bool TryEnter() { return mutex_.try_lock(); }

    void lock() { Enter(); }
    void unlock() { Leave(); }
    bool try_lock() { return TryEnter(); }

private:
    std::recursive_mutex mutex_;
};

// The section when it was entered, null when another thread holds it.
CriticalSection* TryEnter(CriticalSection& section);

// Enters a section for the lifetime of the guard.
class ScopedLock {
public:
    explicit ScopedLock(CriticalSection& section) : section_(section) { section_.Enter(); }
    ~ScopedLock() { section_.Leave(); }
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

private:
    CriticalSection& section_;
};

// Once-only guard: zero at load, so it works from static initialisers in any order.
struct OnceFlag {
    std::atomic<uint8_t> done{0};
    std::atomic<uint32_t> entries{0};
};

// Runs init(argument) exactly once per flag. Callers that arrive while it runs return only after it has
// finished (they wait in 1 ms sleeps, not on a kernel object).
void CallOnce(OnceFlag& flag, void (*init)(void*), void* argument);

template <class F>
void CallOnce(OnceFlag& flag, F&& init) {
    auto* f = &init;
    CallOnce(
        flag, [](void* arg) { (**static_cast<decltype(f)*>(arg))(); }, &f);
}

// A critical section built on first use, so it can live in constinit storage and be used during static
// initialisation and destruction. Never destroyed implicitly: Delete() ends it.
class LazyCriticalSection {
public:
    constexpr LazyCriticalSection() = default;
    LazyCriticalSection(const LazyCriticalSection&) = delete;
    LazyCriticalSection& operator=(const LazyCriticalSection&) = delete;

    CriticalSection& Get();
    void Enter() { Get().Enter(); }
    void Leave() { Get().Leave(); }
    bool TryEnter() { return Get().TryEnter(); }
    void lock() { Enter(); }
    void unlock() { Leave(); }
    bool try_lock() { return TryEnter(); }

    // Destroys the section if it was built; a later Get() builds a new one. Only when no thread uses it.
    void Delete();

private:
    static void Build(void* self);

    OnceFlag once_;
    alignas(CriticalSection) unsigned char storage_[sizeof(CriticalSection)]{};
};

// An unnamed event. Auto-reset (the default): a successful wait consumes the signal and one waiter is
// released per Set. Manual-reset: stays signalled until Reset and releases every waiter.
class Event {
public:
    explicit Event(bool manualReset = false, bool initiallySignalled = false)
        : manual_(manualReset), signalled_(initiallySignalled) {}
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void Set();
    void Reset();
    // True when signalled within the time-out (milliseconds, INFINITE to wait for ever; 0 only polls).
    bool Wait(uint32_t timeoutMs);

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    const bool manual_;
    bool signalled_;
};

// A new auto-reset event, not signalled.
std::unique_ptr<Event> CreateEvent();
// The same, also stored in the caller's handle (replacing what it held); answers the event.
Event* CreateEvent(std::unique_ptr<Event>& handle);

// True when the event was signalled within the time-out; a null event answers false.
bool WaitEvent(Event* event, uint32_t timeoutMs);
// Signals the event; false for a null event.
bool SetEvent(Event* event);
// Clears a (manual-reset) event; false for a null event.
bool ResetEvent(Event* event);

// Interlocked operations: full-barrier atomic read-modify-write on a plain integer.
template <class T>
requires std::is_integral_v<T> T Increment(T& target) {
    return std::atomic_ref<T>(target).fetch_add(1, std::memory_order_seq_cst) + 1;
}

template <class T>
requires std::is_integral_v<T> T Decrement(T& target) {
    return std::atomic_ref<T>(target).fetch_sub(1, std::memory_order_seq_cst) - 1;
}

// True when the target held `expected` and now holds `newValue`; otherwise the target is unchanged.
template <class T>
requires(std::is_integral_v<T> || std::is_pointer_v<T>) bool CompareExchange(T expected, T newValue,
                                                                             T& target) {
    return std::atomic_ref<T>(target).compare_exchange_strong(expected, newValue, std::memory_order_seq_cst);
}

}  // namespace Veltrane::Lock
