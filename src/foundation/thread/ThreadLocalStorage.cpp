// Thread-local slots over platform keys, with per-thread destructors for threads started here and others.
#include "foundation/thread/ThreadLocalStorage.h"

#include <atomic>
#include <vector>

#include "foundation/lock/Lock.h"
#include "foundation/module/Using.h"
#include "platform/thread/Thread.h"

namespace Veltrane::ThreadLocalStorage {

namespace {

// A value set on a thread not started here, destroyed when that thread ends (or at shutdown).
struct PendingEntry {
    uint32_t threadId;
    Slot* slot;
    void* value;
    Destructor destructor;
};

// Guards slot allocation, the slot list and the pending list. Never destroyed: threads may still end
// while the process exits.
constinit Lock::LazyCriticalSection g_localLock;

Slot* g_slots[kMaxSlots];
uint32_t g_slotCount = 0;
std::vector<PendingEntry>* g_pending = nullptr;  // made with the first entry

// A key whose only job is its destructor: set on every thread that has pending entries, so that the
// system calls OnThreadExit when such a thread ends.
bool g_exitKeyMade = false;
uint32_t g_exitKey = 0;

// How many rounds of destruction to run when destructors make new values.
constexpr int kDestructorRounds = 4;

void ExitKeyDestructor(void*) {
    OnThreadExit();
}

uint32_t KeyOf(const Slot& slot) {
    return static_cast<uint32_t>(~slot.invertedIndex.load(std::memory_order_acquire));
}

bool IsAllocated(const Slot& slot) {
    return slot.invertedIndex.load(std::memory_order_acquire) != 0;
}

// Under g_localLock.
void RememberPending(uint32_t threadId, Slot& slot, void* value) {
    if (g_pending == nullptr) g_pending = new std::vector<PendingEntry>;
    for (PendingEntry& entry : *g_pending) {
        if (entry.threadId == threadId && entry.slot == &slot) {
            entry.value = value;
            return;
        }
    }
    g_pending->push_back(PendingEntry{threadId, &slot, value, slot.destructor});
    if (!g_exitKeyMade) g_exitKeyMade = platform::thread::CreateKey(g_exitKey, &ExitKeyDestructor);
    if (g_exitKeyMade) (void)platform::thread::SetKey(g_exitKey, reinterpret_cast<void*>(uintptr_t{1}));
}

// Under g_localLock.
void ForgetPending(uint32_t threadId, const Slot& slot) {
    if (g_pending == nullptr) return;
    for (std::size_t i = 0; i < g_pending->size(); ++i) {
        if ((*g_pending)[i].threadId == threadId && (*g_pending)[i].slot == &slot) {
            (*g_pending)[i] = g_pending->back();
            g_pending->pop_back();
            return;
        }
    }
}

// Takes the pending entries of one thread (or of every thread, allThreads) out of the list; the calling
// thread's own values are cleared so that nothing refers to what is about to be destroyed.
std::vector<PendingEntry> TakePending(bool allThreads, uint32_t threadId) {
    std::vector<PendingEntry> taken;
    const uint32_t self = platform::thread::CurrentId();
    Lock::ScopedLock lock(g_localLock.Get());
    if (g_pending == nullptr) return taken;
    for (std::size_t i = 0; i < g_pending->size();) {
        PendingEntry& entry = (*g_pending)[i];
        if (allThreads || entry.threadId == threadId) {
            if (entry.threadId == self) (void)platform::thread::SetKey(KeyOf(*entry.slot), nullptr);
            taken.push_back(entry);
            // The last entry takes the removed one's place and is examined next.
            entry = g_pending->back();
            g_pending->pop_back();
        } else {
            ++i;
        }
    }
    return taken;
}

void RunPending(bool allThreads, uint32_t threadId) {
    for (int round = 0; round < kDestructorRounds; ++round) {
        const std::vector<PendingEntry> taken = TakePending(allThreads, threadId);
        if (taken.empty()) return;
        // Outside the lock: a destructor may use other slots, or wait for a thread that does.
        for (const PendingEntry& entry : taken) entry.destructor(entry.value);
    }
}

Using::Registration g_registration("Veltrane::ThreadLocalStorage", &Shutdown,
                                   {"Veltrane::Thread", "Veltrane::Memory"});

std::atomic<const detail::ThreadHooks*> g_threadHooks{nullptr};

void InitializeThreads() {
    if (const detail::ThreadHooks* hooks = g_threadHooks.load(std::memory_order_acquire)) hooks->initialize();
}

bool CallingThreadHasRecord() {
    const detail::ThreadHooks* hooks = g_threadHooks.load(std::memory_order_acquire);
    return hooks != nullptr && hooks->callingThreadHasRecord();
}

bool ThreadsInitialized() {
    const detail::ThreadHooks* hooks = g_threadHooks.load(std::memory_order_acquire);
    return hooks != nullptr && hooks->isInitialized();
}

}  // namespace

void detail::SetThreadHooks(const ThreadHooks* hooks) {
    g_threadHooks.store(hooks, std::memory_order_release);
}

bool Allocate(Slot& slot, Destructor destructor) {
    Lock::ScopedLock lock(g_localLock.Get());
    if (IsAllocated(slot)) return true;
    if (g_slotCount == kMaxSlots) return false;
    uint32_t key = 0;
    if (!platform::thread::CreateKey(key, nullptr)) return false;
    slot.destructor = destructor;
    g_slots[g_slotCount++] = &slot;
    slot.invertedIndex.store(static_cast<int32_t>(~key), std::memory_order_release);
    return true;
}

void* Get(Slot& slot, Factory factory, Destructor destructor) {
    if (IsAllocated(slot)) {
        if (void* value = platform::thread::GetKey(KeyOf(slot))) return value;
    } else {
        InitializeThreads();
        Lock::ScopedLock lock(g_localLock.Get());
        if (!IsAllocated(slot) && !Allocate(slot, destructor)) return nullptr;
    }
    void* value = factory != nullptr ? factory() : nullptr;
    (void)Set(slot, value);
    return value;
}

bool Set(Slot& slot, void* value) {
    if (!IsAllocated(slot)) return false;
    if (!platform::thread::SetKey(KeyOf(slot), value)) return false;
    if (slot.destructor != nullptr && !CallingThreadHasRecord()) {
        const uint32_t self = platform::thread::CurrentId();
        Lock::ScopedLock lock(g_localLock.Get());
        // One entry per thread and slot, kept up to date, so that a value replaced or cleared by its user
        // is never destroyed a second time.
        if (value != nullptr) {
            RememberPending(self, slot, value);
        } else {
            ForgetPending(self, slot);
        }
    }
    return true;
}

void RunSlotDestructors() {
    const uint32_t self = platform::thread::CurrentId();
    for (int round = 0; round < kDestructorRounds; ++round) {
        struct Doomed {
            void* value;
            Destructor destructor;
        };
        std::vector<Doomed> doomed;
        {
            Lock::ScopedLock lock(g_localLock.Get());
            for (uint32_t i = 0; i < g_slotCount; ++i) {
                Slot& slot = *g_slots[i];
                if (slot.destructor == nullptr) continue;
                void* value = platform::thread::GetKey(KeyOf(slot));
                if (value == nullptr) continue;
                (void)platform::thread::SetKey(KeyOf(slot), nullptr);
                ForgetPending(self, slot);
                doomed.push_back(Doomed{value, slot.destructor});
            }
        }
        if (doomed.empty()) return;
        for (const Doomed& d : doomed) d.destructor(d.value);
    }
}

void RunThreadDestructors(uint32_t threadId) {
    RunPending(false, threadId);
}

void OnThreadExit() {
    if (!ThreadsInitialized()) return;
    RunThreadDestructors(platform::thread::CurrentId());
}

void Shutdown() {
    RunPending(true, 0);
}

}  // namespace Veltrane::ThreadLocalStorage
