// Native threads and thread-local keys: start, join, names, priority, affinity, ids.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform::thread {

// An opaque native thread; valid from a successful Start until it is joined or detached.
using Handle = std::uintptr_t;
using Entry = void* (*)(void* argument);

// The kernel keeps at most this many bytes of a thread's name.
constexpr std::size_t kKernelNameMax = 15;

// Starts entry(argument) on a new thread. A stack size of 0 keeps the system's default. On failure answers
// false and leaves errno set.
[[nodiscard]] bool Start(Handle& out, Entry entry, void* argument, std::size_t stackSize);

// Waits for the thread to end and reclaims it; result (optional) receives the entry's answer. Once only.
[[nodiscard]] bool Join(Handle thread, void** result);

// Lets the system reclaim the thread when it ends; for threads that are never joined.
[[nodiscard]] bool Detach(Handle thread);

Handle Self();

// The kernel's id of the calling thread.
[[nodiscard]] uint32_t CurrentId();

// The length of the prefix of name that the kernel is given: at most kKernelNameMax bytes, never cutting a
// UTF-8 sequence in two.
std::size_t KernelNameLength(const char* name);

// Names the thread with the given id (a thread of this process), cut to KernelNameLength.
[[nodiscard]] bool SetName(uint32_t threadId, const char* name);

// The kernel's name of a thread of this process; empty when the thread does not exist.
std::string GetName(uint32_t threadId);

// Scheduling niceness of one thread, relative to the process's own niceness when it started (so a program
// started under `nice` still sees its threads at their normal level). The kernel's value is kept within
// -20 to 19. Raising priority (a negative step) needs privilege and answers false without it.
[[nodiscard]] bool SetNice(uint32_t threadId, int relativeNice);
[[nodiscard]] bool GetNice(uint32_t threadId, int& relativeNice);

// The relative niceness a thread has after SetNice(relativeNice), once the kernel's range has cut it.
int EffectiveNice(int relativeNice);

// Limits a thread to one processor, or (processor -1) to processors 0 .. count-1.
[[nodiscard]] bool SetAffinity(uint32_t threadId, int processor, int count);

// Whether the thread may run on the given processor.
[[nodiscard]] bool IsAffine(uint32_t threadId, int processor);

// Thread-local keys. A key's destructor (may be null) runs on a thread's non-null value when the thread
// ends; it does not run on the main thread at process exit. Create answers false when the process has run
// out of keys.
[[nodiscard]] bool CreateKey(uint32_t& key, void (*destructor)(void*));
[[nodiscard]] bool DeleteKey(uint32_t key);
void* GetKey(uint32_t key);
[[nodiscard]] bool SetKey(uint32_t key, void* value);

}  // namespace platform::thread
