// Thread-local slots over platform keys, with per-thread destructors for threads started here and others.
#include "foundation/thread/ThreadLocalStorage.h"

#include <vector>

#include "foundation/module/Using.h"
#include "foundation/thread/Lock.h"
#include "foundation/thread/Thread.h"
#include "platform/Thread.h"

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
constinit Lock::LazyCriticalSection s_localLock;

Slot* s_slots[kMaxSlots];
uint32_t s_slotCount = 0;
std::vector<PendingEntry>* s_pending = nullptr;  // made with the first entry

// A key whose only job is its destructor: set on every thread that has pending entries, so that the
// system calls OnThreadExit when such a thread ends.
bool s_exitKeyMade = false;
uint32_t s_exitKey = 0;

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

// Under s_localLock.
void RememberPending(uint32_t threadId, Slot& slot, void* value) {
    if (s_pending == nullptr) s_pending = new std::vector<PendingEntry>;
    for (PendingEntry& entry : *s_pending) {
        if (entry.threadId == threadId && entry.slot == &slot) {
            entry.value = value;
            return;
        }
    }
    s_pending->push_back(PendingEntry{threadId, &slot, value, slot.destructor});
    if (!s_exitKeyMade) s_exitKeyMade = platform::thread::CreateKey(s_exitKey, &ExitKeyDestructor);
    if (s_exitKeyMade) platform::thread::SetKey(s_exitKey, reinterpret_cast<void*>(uintptr_t{1}));
}

// Under s_localLock.
void ForgetPending(uint32_t threadId, const Slot& slot) {
    if (s_pending == nullptr) return;
    for (std::size_t i = 0; i < s_pending->size(); ++i) {
        if ((*s_pending)[i].threadId == threadId && (*s_pending)[i].slot == &slot) {
            (*s_pending)[i] = s_pending->back();
            s_pending->pop_back();
            return;
        }
    }
}

// Takes the pending entries of one thread (or of every thread, allThreads) out of the list; the calling
// thread's own values are cleared so that nothing refers to what is about to be destroyed.
std::vector<PendingEntry> TakePending(bool allThreads, uint32_t threadId) {
    std::vector<PendingEntry> taken;
    const uint32_t self = platform::thread::CurrentId();
    Lock::ScopedLock lock(s_localLock.Get());
    if (s_pending == nullptr) return taken;
    for (std::size_t i = 0; i < s_pending->size();) {
        PendingEntry& entry = (*s_pending)[i];
        if (allThreads || entry.threadId == threadId) {
            if (entry.threadId == self) platform::thread::SetKey(KeyOf(*entry.slot), nullptr);
            taken.push_back(entry);
            // The last entry takes the removed one's place and is examined next.
            entry = s_pending->back();
            s_pending->pop_back();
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

Using::Registration s_registration("Veltrane::ThreadLocalStorage", &Shutdown,
                                   {"Veltrane::Thread", "Veltrane::Memory"});

}  // namespace

bool Allocate(Slot& slot, Destructor destructor) {
    Lock::ScopedLock lock(s_localLock.Get());
    if (IsAllocated(slot)) return true;
    if (s_slotCount == kMaxSlots) return false;
    uint32_t key = 0;
    if (!platform::thread::CreateKey(key, nullptr)) return false;
    slot.destructor = destructor;
    s_slots[s_slotCount++] = &slot;
    slot.invertedIndex.store(static_cast<int32_t>(~key), std::memory_order_release);
    return true;
}

void* Get(Slot& slot, Factory factory, Destructor destructor) {
    if (IsAllocated(slot)) {
        if (void* value = platform::thread::GetKey(KeyOf(slot))) return value;
    } else {
        Thread::Initialize();
        Lock::ScopedLock lock(s_localLock.Get());
        if (!IsAllocated(slot) && !Allocate(slot, destructor)) return nullptr;
    }
    void* value = factory != nullptr ? factory() : nullptr;
    Set(slot, value);
    return value;
}

bool Set(Slot& slot, void* value) {
    if (!IsAllocated(slot)) return false;
    if (!platform::thread::SetKey(KeyOf(slot), value)) return false;
    if (slot.destructor != nullptr && !Thread::detail::CallingThreadHasRecord()) {
        const uint32_t self = platform::thread::CurrentId();
        Lock::ScopedLock lock(s_localLock.Get());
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
            Lock::ScopedLock lock(s_localLock.Get());
            for (uint32_t i = 0; i < s_slotCount; ++i) {
                Slot& slot = *s_slots[i];
                if (slot.destructor == nullptr) continue;
                void* value = platform::thread::GetKey(KeyOf(slot));
                if (value == nullptr) continue;
                platform::thread::SetKey(KeyOf(slot), nullptr);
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
    if (!Thread::detail::IsInitialized()) return;
    RunThreadDestructors(platform::thread::CurrentId());
}

void Shutdown() {
    RunPending(true, 0);
}

}  // namespace Veltrane::ThreadLocalStorage
