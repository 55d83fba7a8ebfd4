// Thread-local variables created on first use, whose values are destroyed when their thread ends.
#pragma once

#include <atomic>
#include <cstdint>

namespace Veltrane::ThreadLocalStorage {

using Factory = void* (*)();
using Destructor = void (*)(void* value);

// A static object of its user, zero at load. The index is stored inverted so that 0 reads as "not
// allocated", also after a failed allocation.
struct Slot {
    std::atomic<int32_t> invertedIndex{0};
    Destructor destructor = nullptr;
};

// The most slots the process may allocate.
constexpr uint32_t kMaxSlots = 128;

// Allocates the slot's index and enters it in the slot list; false (slot left unallocated) when the system
// or the list has no room.
[[nodiscard]] bool Allocate(Slot& slot, Destructor destructor);

// The calling thread's value: made by factory (and kept with destructor) when the thread has none yet,
// the slot being allocated on first use. Null when the slot cannot be allocated; a later call tries again.
void* Get(Slot& slot, Factory factory, Destructor destructor);

// Sets the calling thread's value. On a thread not started by Veltrane::Thread a value with a destructor is
// remembered so that it is destroyed when that thread ends. False when the slot is not allocated.
[[nodiscard]] bool Set(Slot& slot, void* value);

// Destroys the calling thread's values in every slot that has a destructor, and clears them, so that a
// later Get makes a new value instead of answering a destroyed one.
void RunSlotDestructors();

// Destroys the remembered values of a thread not started here (see Set).
void RunThreadDestructors(uint32_t threadId);

// Runs when any thread not started here ends, once Veltrane::Thread::Initialize has run.
void OnThreadExit();

// The shutdown callback of "Veltrane::ThreadLocalStorage": destroys every remembered value of every thread.
void Shutdown();

namespace detail {
// What the slots need to know of the thread module, which sits above them: given by that module when it
// starts. Before then no thread has a record and the thread module has nothing to start.
struct ThreadHooks {
    void (*initialize)();
    bool (*callingThreadHasRecord)();
    bool (*isInitialized)();
};
void SetThreadHooks(const ThreadHooks* hooks);
}  // namespace detail

}  // namespace Veltrane::ThreadLocalStorage
