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
        if (m_owner.load(std::memory_order_relaxed) == self) {
            ++m_depth;
            return;
        }
        uint32_t expected = kFree;
        if (!m_state.compare_exchange_strong(expected, kHeld, std::memory_order_acquire,
                                             std::memory_order_relaxed)) {
            EnterContended();
        }
        m_owner.store(self, std::memory_order_relaxed);
        m_depth = 1;
    }
    void Leave() {
        if (--m_depth > 0) return;
        m_owner.store(nullptr, std::memory_order_relaxed);
        if (m_state.exchange(kFree, std::memory_order_release) == kContended) m_state.notify_one();
    }
    // True when entered: always for the owner, never while another thread holds it.
    [[nodiscard]] bool TryEnter() {
        const void* self = CurrentThreadMarker();
        if (m_owner.load(std::memory_order_relaxed) == self) {
            ++m_depth;
            return true;
        }
        uint32_t expected = kFree;
        if (!m_state.compare_exchange_strong(expected, kHeld, std::memory_order_acquire,
                                             std::memory_order_relaxed)) {
            return false;
        }
        m_owner.store(self, std::memory_order_relaxed);
        m_depth = 1;
        return true;
    }
    // True when the calling thread holds the section.
    [[nodiscard]] bool HeldByCurrentThread() const {
        return m_owner.load(std::memory_order_relaxed) == CurrentThreadMarker();
    }

    void lock() { Enter(); }
    void unlock() { Leave(); }
    bool try_lock() { return TryEnter(); }

private:
    static constexpr uint32_t kFree = 0, kHeld = 1, kContended = 2;
    void EnterContended();

    std::atomic<uint32_t> m_state{kFree};
    std::atomic<const void*> m_owner{nullptr};
    uint32_t m_depth = 0;  // touched only by the owner
};

// The section when it was entered, null when another thread holds it.
CriticalSection* TryEnter(CriticalSection& section);

// Enters a section for the lifetime of the guard.
class ScopedLock {
public:
    explicit ScopedLock(CriticalSection& section) : m_section(section) { m_section.Enter(); }
    ~ScopedLock() { m_section.Leave(); }
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

private:
    CriticalSection& m_section;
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

    CriticalSection& Get() { return m_section; }
    void Enter() { m_section.Enter(); }
    void Leave() { m_section.Leave(); }
    [[nodiscard]] bool TryEnter() { return m_section.TryEnter(); }
    void lock() { Enter(); }
    void unlock() { Leave(); }
    bool try_lock() { return TryEnter(); }
    void Delete() {}

private:
    CriticalSection m_section;
};

// An unnamed event. Auto-reset (the default): a successful wait consumes the signal and one waiter is
// released per Set. Manual-reset: stays signalled until Reset and releases every waiter.
class Event {
public:
    explicit Event(bool manualReset = false, bool initiallySignalled = false)
        : manual(manualReset), m_signalled(initiallySignalled) {}
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void Set();
    void Reset();
    // True when signalled within the time-out (milliseconds, INFINITE to wait for ever; 0 only polls).
    [[nodiscard]] bool Wait(uint32_t timeoutMs);

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    const bool manual;
    bool m_signalled;
};

// A new auto-reset event, not signalled.
std::unique_ptr<Event> CreateEvent();
// The same, also stored in the caller's handle (replacing what it held); answers the event.
Event* CreateEvent(std::unique_ptr<Event>& handle);

// True when the event was signalled within the time-out; a null event answers false.
[[nodiscard]] bool WaitEvent(Event* event, uint32_t timeoutMs);
// Signals the event; false for a null event.
[[nodiscard]] bool SetEvent(Event* event);
// Clears a (manual-reset) event; false for a null event.
[[nodiscard]] bool ResetEvent(Event* event);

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
