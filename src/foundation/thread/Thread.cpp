// Named threads over the platform layer, their shared records, and the "Main" record.
#include "foundation/thread/Thread.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "foundation/lock/Lock.h"
#include "foundation/memory/Memory.h"
#include "foundation/module/Using.h"
#include "foundation/system/Cpu.h"
#include "foundation/thread/ThreadLocalStorage.h"
#include "platform/crash/Signals.h"
#include "platform/thread/Clock.h"

namespace Veltrane::Thread {

namespace {

// Level -> nice value; the inverse of this table reads a thread's level back.
constexpr int kNiceByLevel[] = {19, 10, 5, 0, -5, -10, -20};

Lock::OnceFlag g_initOnce;
std::atomic<bool> g_initialized{false};

ThreadLocalStorage::Slot g_currentSlot;  // each thread's record, no destructor

// Guards the live set and the main record. Never destroyed: threads may still be ending while the process
// exits.
constinit Lock::LazyCriticalSection g_threadLock;

ThreadRecord* g_liveHead = nullptr;
uint32_t g_liveCount = 0;
ThreadRecord* g_mainRecord = nullptr;
std::atomic<uintptr_t> g_entryReturn{0};

void* CurrentSlotValue() {
    const int32_t inverted = g_currentSlot.invertedIndex.load(std::memory_order_acquire);
    return inverted == 0 ? nullptr : platform::thread::GetKey(static_cast<uint32_t>(~inverted));
}

void Register(ThreadRecord* record) {
    Lock::ScopedLock lock(g_threadLock.Get());
    record->prevLive = nullptr;
    record->nextLive = g_liveHead;
    if (g_liveHead != nullptr) g_liveHead->prevLive = record;
    g_liveHead = record;
    ++g_liveCount;
}

void Unregister(ThreadRecord* record) {
    Lock::ScopedLock lock(g_threadLock.Get());
    if (record->prevLive != nullptr) {
        record->prevLive->nextLive = record->nextLive;
    } else if (g_liveHead == record) {
        g_liveHead = record->nextLive;
    }
    if (record->nextLive != nullptr) record->nextLive->prevLive = record->prevLive;
    record->prevLive = record->nextLive = nullptr;
    --g_liveCount;
}

// The record and its name are one block.
ThreadRecord* NewRecord(EntryFunction entry, void* argument, const char* name) {
    if (name == nullptr) name = "";
    const std::size_t nameLength = std::strlen(name);
    void* block = nullptr;
    if (!Memory::Allocate(sizeof(ThreadRecord) + nameLength + 1, 0, &block) || block == nullptr)
        return nullptr;
    auto* record = new (block) ThreadRecord;
    std::memcpy(reinterpret_cast<char*>(record + 1), name, nameLength + 1);
    record->entry = entry;
    record->argument = argument;
    Register(record);
    return record;
}

void FreeRecord(ThreadRecord* record) {
    Unregister(record);
    record->~ThreadRecord();
    Memory::Free(record);
}

// The one call site of every thread's entry function. Never inlined nor cloned, so that its return address
// is the same for every entry, and learned by calling it once with NoteEntryReturn.
#if defined(__clang__)
__attribute__((noinline))
#else
__attribute__((noipa))
#endif
void* RunEntry(EntryFunction entry, void* argument) {
    void* result = entry(argument);
    asm volatile("" ::: "memory");  // keeps the entry a real call, not a tail call
    return result;
}

__attribute__((noinline)) void* NoteEntryReturn(void*) {
    g_entryReturn.store(reinterpret_cast<uintptr_t>(__builtin_return_address(0)), std::memory_order_release);
    asm volatile("" ::: "memory");
    return nullptr;
}

void* Trampoline(void* argument) {
    auto* record = static_cast<ThreadRecord*>(argument);
    // An alternate signal stack, so that a stack overflow on this thread still gets a crash report.
    platform::crash::PrepareThread();
    (void)ThreadLocalStorage::Set(g_currentSlot, record);
    const uint32_t id = platform::thread::CurrentId();
    if (record->Name()[0] != '\0') SetDebuggerName(record->Name(), id);
    record->threadId.store(id, std::memory_order_release);
    record->threadId.notify_all();
    while (record->state.load(std::memory_order_acquire) == STATE_CREATED) platform::clock::Sleep(1);

    void* result = RunEntry(record->entry, record->argument);
    record->result = result;
    ThreadLocalStorage::RunSlotDestructors();
    record->state.store(STATE_FINISHED, std::memory_order_release);
    record->state.notify_all();
    // From here on the record may be freed; nothing on this thread may find it again.
    (void)ThreadLocalStorage::Set(g_currentSlot, nullptr);
    (void)Release(record);
    return result;
}

bool HasRecord() {
    return CurrentSlotValue() != nullptr;
}

bool Initialized() {
    return g_initialized.load(std::memory_order_acquire);
}

constexpr ThreadLocalStorage::detail::ThreadHooks kSlotHooks{&Initialize, &HasRecord, &Initialized};

void InitializeOnce(void*) {
    ThreadLocalStorage::detail::SetThreadHooks(&kSlotHooks);
    RunEntry(&NoteEntryReturn, nullptr);
    g_threadLock.Get();
    (void)ThreadLocalStorage::Allocate(g_currentSlot, nullptr);
    ThreadRecord* main = NewRecord(nullptr, nullptr, "Main");
    if (main != nullptr) {
        main->threadId.store(platform::thread::CurrentId(), std::memory_order_relaxed);
        main->state.store(STATE_RUNNING, std::memory_order_relaxed);
        main->refCount.store(1, std::memory_order_relaxed);
        {
            Lock::ScopedLock lock(g_threadLock.Get());
            g_mainRecord = main;
        }
        (void)ThreadLocalStorage::Set(g_currentSlot, main);
    }
    g_initialized.store(true, std::memory_order_release);
}

// Counted once: the count reads the processor topology, and affinity is restored after every pool job.
int ProcessorCount() {
    static const int count = [] {
        const uint32_t n = System::GetProcessorCount();
        return n > 0 ? static_cast<int>(n) : 1;
    }();
    return count;
}

bool ValidAffinity(int32_t mode, int32_t processor, int count) {
    if (mode == AFFINITY_ALL_PROCESSORS) return true;
    return mode == AFFINITY_ONE_PROCESSOR && processor >= 0 && processor < count;
}

// Static initialisation runs on the main thread: it makes that thread the owner of the "Main" record even
// when another thread is the first to use a thread-local slot.
struct MainThreadInitializer {
    MainThreadInitializer() { Initialize(); }
} g_mainThreadInitializer;

Using::Registration g_registration("Veltrane::Thread", &Shutdown, {"Veltrane::Memory"});

}  // namespace

namespace detail {

bool IsInitialized() {
    return Initialized();
}

bool CallingThreadHasRecord() {
    return HasRecord();
}

uintptr_t EntryReturnAddress() {
    return g_entryReturn.load(std::memory_order_acquire);
}

std::atomic<uint64_t> g_schedulingChanges{0};

uint64_t SchedulingChangeCount() {
    return g_schedulingChanges.load(std::memory_order_acquire);
}

bool NewJobRecord(ThreadRecord*& out, EntryFunction entry, void* argument, WorkerLink* worker,
                  uint32_t threadId) {
    out = NewRecord(entry, argument, nullptr);
    if (out == nullptr) return false;
    out->worker = worker;
    // Priority and affinity of a job apply to the worker thread that runs it.
    out->threadId.store(threadId, std::memory_order_relaxed);
    out->state.store(STATE_RUNNING, std::memory_order_release);
    return true;
}

}  // namespace detail

void Initialize() {
    Lock::CallOnce(g_initOnce, &InitializeOnce, nullptr);
}

bool Create(ThreadRecord*& out, EntryFunction entry, void* argument, const char* name, uint32_t stackSize) {
    Initialize();
    out = nullptr;
    if (entry == nullptr) return false;
    ThreadRecord* record = NewRecord(entry, argument, name);
    if (record == nullptr) return false;
    record->state.store(STATE_RUNNING, std::memory_order_release);
    platform::thread::Handle handle = 0;
    if (!platform::thread::Start(handle, &Trampoline, record, stackSize)) {
        FreeRecord(record);
        return false;
    }
    record->handle = handle;
    record->hasHandle = true;
    // The thread publishes its kernel id (after naming itself) before it runs the entry, so callers can
    // rely on the record's id once Create returns.
    record->threadId.wait(0, std::memory_order_acquire);
    out = record;
    return true;
}

bool Release(ThreadRecord* record) {
    if (record == nullptr) return false;
    const int32_t count = record->refCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (count > 0) return true;
    if (count < 0) return false;
    if (record->hasHandle) {
        std::lock_guard<std::mutex> lock(record->joinLock);
        if (!record->joined) (void)platform::thread::Detach(record->handle);
        record->joined = true;
    }
    FreeRecord(record);
    return true;
}

ThreadRecord* GetCurrent() {
    auto* record = static_cast<ThreadRecord*>(CurrentSlotValue());
    if (record != nullptr && record->worker != nullptr && record->worker->job != nullptr) {
        return record->worker->job;
    }
    return record;
}

bool IsAlive(const ThreadRecord* record) {
    return record != nullptr && record->state.load(std::memory_order_acquire) >= 0;
}

bool Wait(ThreadRecord* record) {
    if (record == nullptr) return true;
    if (!record->hasHandle) {
        if (!IsAlive(record)) return true;
        if (record->worker == nullptr) return false;  // the main thread's record: nothing to wait on
        // A pool job: its own state, so that waiting for one job never waits for another.
        int32_t state = record->state.load(std::memory_order_acquire);
        while (state != STATE_FINISHED) {
            record->state.wait(state, std::memory_order_acquire);
            state = record->state.load(std::memory_order_acquire);
        }
        return true;
    }
    // A finished state may still leave the thread ending; the join makes "waited" mean "gone".
    std::lock_guard<std::mutex> lock(record->joinLock);
    if (record->joined) return true;
    if (!platform::thread::Join(record->handle, nullptr)) return false;
    record->joined = true;
    return true;
}

bool SetPriority(ThreadRecord* record, int32_t level) {
    if (level < PRIORITY_IDLE || level > PRIORITY_TIME_CRITICAL || !IsAlive(record)) return false;
    detail::g_schedulingChanges.fetch_add(1, std::memory_order_acq_rel);
    return platform::thread::SetNice(record->threadId.load(std::memory_order_acquire), kNiceByLevel[level]);
}

bool GetPriority(ThreadRecord* record, int32_t& level) {
    if (!IsAlive(record)) return false;
    int nice = 0;
    if (!platform::thread::GetNice(record->threadId.load(std::memory_order_acquire), nice)) return false;
    for (int32_t i = PRIORITY_IDLE; i <= PRIORITY_TIME_CRITICAL; ++i) {
        if (platform::thread::EffectiveNice(kNiceByLevel[i]) == nice) {
            level = i;
            return true;
        }
    }
    return false;
}

bool SetAffinity(const Affinity& affinity, ThreadRecord* record) {
    if (!IsAlive(record)) return false;
    const int count = ProcessorCount();
    if (!ValidAffinity(affinity.mode, affinity.processor, count)) return false;
    const int processor = affinity.mode == AFFINITY_ONE_PROCESSOR ? affinity.processor : -1;
    detail::g_schedulingChanges.fetch_add(1, std::memory_order_acq_rel);
    if (!platform::thread::SetAffinity(record->threadId.load(std::memory_order_acquire), processor, count)) {
        return false;
    }
    record->affinityMode.store(affinity.mode, std::memory_order_relaxed);
    record->affinityProcessor.store(affinity.processor, std::memory_order_relaxed);
    return true;
}

bool GetAffinity(ThreadRecord* record, Affinity& out) {
    if (record == nullptr) return false;
    const Affinity stored{record->affinityMode.load(std::memory_order_relaxed),
                          record->affinityProcessor.load(std::memory_order_relaxed)};
    if (!ValidAffinity(stored.mode, stored.processor, ProcessorCount())) return false;
    out = stored;
    return true;
}

void SetDebuggerName(const char* name, uint32_t threadId) {
    (void)platform::thread::SetName(threadId, name);
}

void Shutdown() {
    ThreadRecord* main = nullptr;
    {
        Lock::ScopedLock lock(g_threadLock.Get());
        main = g_mainRecord;
        g_mainRecord = nullptr;
    }
    if (main != nullptr) {
        ThreadLocalStorage::RunSlotDestructors();
        // Leave no thread pointing at the freed record.
        if (CurrentSlotValue() == main) {
            (void)ThreadLocalStorage::Set(g_currentSlot, nullptr);
        }
        main->state.store(STATE_FINISHED, std::memory_order_release);
        FreeRecord(main);
    }

    // Records nobody released: report them, the way the file layer reports its leaked streams.
    Lock::ScopedLock lock(g_threadLock.Get());
    for (ThreadRecord* r = g_liveHead; r != nullptr; r = r->nextLive) {
        char detail[512];
        std::snprintf(detail, sizeof detail,
                      "threadHandle=%08" PRIXPTR ", threadId=%d, threadFunc=%08" PRIXPTR
                      ", threadParam=%08" PRIXPTR ", name=\"%s\"",
                      static_cast<uintptr_t>(r->handle), static_cast<int>(r->threadId.load()),
                      reinterpret_cast<uintptr_t>(r->entry), reinterpret_cast<uintptr_t>(r->argument),
                      r->Name());
        char line[640];
        std::snprintf(line, sizeof line, "Leaked %s %08" PRIXPTR " {%s}\n", "Veltrane::Thread::ThreadRecord",
                      reinterpret_cast<uintptr_t>(r), detail);
        std::fputs(line, stderr);
        std::fflush(stderr);
    }
}

uint32_t LiveRecordCount() {
    Lock::ScopedLock lock(g_threadLock.Get());
    return g_liveCount;
}

}  // namespace Veltrane::Thread
