// Synchronisation wrappers with Windows semantics: critical sections, once-only set-up, events, interlocked.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <type_traits>

namespace Veltrane::Lock {

// Time-out that never expires.
constexpr uint32_t INFINITE = 0xFFFFFFFFu;

// A marker unique to the calling thread.
inline const void* CurrentThreadMarker() {
    static thread_local char marker;
    return &marker;
}

// A critical section: recursive, so the owner may enter again (and must leave as often as it entered).
// Constant-initialised and trivially destroyed, so it works in static storage from the first static
// initialiser to the last exit-time destructor. Waiters sleep on the lock word (futex), they do not spin.
// Also a standard Lockable, so std::lock_guard and std::unique_lock work on it.
class CriticalSection {
public:
    constexpr CriticalSection() = default;
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

    void Enter() {
        const void* self = CurrentThreadMarker();
        if (owner_.load(std::memory_order_relaxed) == self) {
            ++depth_;
            return;
        }
        uint32_t expected = kFree;
        if (!state_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire,
                                            std::memory_order_relaxed)) {
            EnterContended();
        }
        owner_.store(self, std::memory_order_relaxed);
        depth_ = 1;
    }
    void Leave() {
        if (--depth_ > 0) return;
        owner_.store(nullptr, std::memory_order_relaxed);
        if (state_.exchange(kFree, std::memory_order_release) == kContended) state_.notify_one();
    }
    // True when entered: always for the owner, never while another thread holds it.
    bool TryEnter() {
        const void* self = CurrentThreadMarker();
        if (owner_.load(std::memory_order_relaxed) == self) {
            ++depth_;
            return true;
        }
        uint32_t expected = kFree;
        if (!state_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire,
                                            std::memory_order_relaxed)) {
            return false;
        }
        owner_.store(self, std::memory_order_relaxed);
        depth_ = 1;
        return true;
    }
    // True when the calling thread holds the section.
    bool HeldByCurrentThread() const {
        return owner_.load(std::memory_order_relaxed) == CurrentThreadMarker();
    }

    void lock() { Enter(); }
    void unlock() { Leave(); }
    bool try_lock() { return TryEnter(); }

private:
    static constexpr uint32_t kFree = 0, kHeld = 1, kContended = 2;
    void EnterContended();

    std::atomic<uint32_t> state_{kFree};
    std::atomic<const void*> owner_{nullptr};
    uint32_t depth_ = 0;  // touched only by the owner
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

namespace detail {
void CallOnceSlow(OnceFlag& flag, void (*init)(void*), void* argument);
}

inline void CallOnce(OnceFlag& flag, void (*init)(void*), void* argument) {
    if (!flag.done.load(std::memory_order_acquire)) detail::CallOnceSlow(flag, init, argument);
}

template <class F>
void CallOnce(OnceFlag& flag, F&& init) {
    auto* f = &init;
    CallOnce(
        flag, [](void* arg) { (**static_cast<decltype(f)*>(arg))(); }, &f);
}

// The critical section of a module's static state. On Windows it needs a once-only set-up; ours needs
// none, so this is a plain section with the same interface, and Delete() (the lock layer's shut-down) has
// nothing to tear down.
class LazyCriticalSection {
public:
    constexpr LazyCriticalSection() = default;
    LazyCriticalSection(const LazyCriticalSection&) = delete;
    LazyCriticalSection& operator=(const LazyCriticalSection&) = delete;

    CriticalSection& Get() { return section_; }
    void Enter() { section_.Enter(); }
    void Leave() { section_.Leave(); }
    bool TryEnter() { return section_.TryEnter(); }
    void lock() { Enter(); }
    void unlock() { Leave(); }
    bool try_lock() { return TryEnter(); }
    void Delete() {}

private:
    CriticalSection section_;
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
