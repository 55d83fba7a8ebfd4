// Named threads with shared, reference-counted records; the calling thread's record; priority, affinity.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/thread/Thread.h"

namespace Veltrane::Thread {

// Takes the pointer-sized argument given to Create, answers the thread's pointer-sized result.
using EntryFunction = void* (*)(void* argument);

// Priority levels, lowest to highest.
constexpr int32_t PRIORITY_IDLE = 0;
constexpr int32_t PRIORITY_LOWEST = 1;
constexpr int32_t PRIORITY_BELOW_NORMAL = 2;
constexpr int32_t PRIORITY_NORMAL = 3;
constexpr int32_t PRIORITY_ABOVE_NORMAL = 4;
constexpr int32_t PRIORITY_HIGHEST = 5;
constexpr int32_t PRIORITY_TIME_CRITICAL = 6;

// Record states.
constexpr int32_t STATE_CREATED = 0;
constexpr int32_t STATE_RUNNING = 1;
constexpr int32_t STATE_FINISHED = -1;

// Affinity modes: one processor, or all of them.
constexpr int32_t AFFINITY_ONE_PROCESSOR = 0;
constexpr int32_t AFFINITY_ALL_PROCESSORS = 1;

struct Affinity {
    int32_t mode;
    int32_t processor;
};

struct ThreadRecord;

// What a record knows of the pool worker that runs it: the job it is running now (null between jobs).
struct WorkerLink {
    ThreadRecord* job = nullptr;
};

// One per started thread, pool job and the main thread. It starts with two references, the creator's and
// the thread's; the second Release frees it. The name is stored right behind the record, in the same block.
struct ThreadRecord {
    platform::thread::Handle handle = 0;
    bool hasHandle = false;                 // false for the main thread's and pool jobs' records
    bool joined = false;                    // guarded by joinLock
    std::atomic<uint32_t> threadId{0};      // a job's record carries its worker's id
    std::atomic<int32_t> affinityMode{-1};  // -1 until SetAffinity stored a pair
    std::atomic<int32_t> affinityProcessor{-1};
    void* argument = nullptr;
    EntryFunction entry = nullptr;
    std::atomic<int32_t> state{STATE_CREATED};
    std::atomic<int32_t> refCount{2};
    void* result = nullptr;            // the entry's answer; read it after Wait
    WorkerLink* worker = nullptr;      // set on a pool worker's record and on its jobs' records
    ThreadRecord* prevLive = nullptr;  // the set of live records, under the thread lock
    ThreadRecord* nextLive = nullptr;
    std::mutex joinLock;

    const char* Name() const { return reinterpret_cast<const char*>(this + 1); }
};

// Once per process; later calls return at once. Creates the locks, the current-thread slot and the "Main"
// record of the calling thread.
void Initialize();

// Starts entry(argument) on a new thread named name (null for none); stack size 0 is the default. True with
// the record in out; false with out null. The kernel is given the name cut to its 15 bytes; the record keeps
// it whole.
[[nodiscard]] bool Create(ThreadRecord*& out, EntryFunction entry, void* argument, const char* name,
                          uint32_t stackSize = 0);

// Drops one reference; the last one frees the record. False for a null record or one already freed.
bool Release(ThreadRecord* record);

// The calling thread's record; inside a pool job, the job's record; null for threads not started here.
ThreadRecord* GetCurrent();

[[nodiscard]] bool IsAlive(const ThreadRecord* record);

// Waits without time-out for a thread (or a pool job) to finish; true at once for a finished job. False
// when the record cannot be waited for (the main thread's).
bool Wait(ThreadRecord* record);

// Levels PRIORITY_IDLE to PRIORITY_TIME_CRITICAL; raising priority needs privilege and answers false
// without it. GetPriority writes the level only when the thread's priority is one of the table's.
[[nodiscard]] bool SetPriority(ThreadRecord* record, int32_t level);
[[nodiscard]] bool GetPriority(ThreadRecord* record, int32_t& level);

// Valid: mode AFFINITY_ONE_PROCESSOR with 0 <= processor < the processor count, or
// AFFINITY_ALL_PROCESSORS. Anything else, or a failing system call, answers false and leaves the record as
// it was. GetAffinity copies the stored pair when it is valid.
[[nodiscard]] bool SetAffinity(const Affinity& affinity, ThreadRecord* record);
[[nodiscard]] bool GetAffinity(ThreadRecord* record, Affinity& out);

// Names the thread of that id for debuggers and system tools.
void SetDebuggerName(const char* name, uint32_t threadId);

// The shutdown callback of "Veltrane::Thread".
void Shutdown();

// The number of records not yet freed (diagnostics and tests).
uint32_t LiveRecordCount();

}  // namespace Veltrane::Thread

// Shared with the thread-local storage, the pool and the stack walker.
namespace Veltrane::Thread::detail {
[[nodiscard]] bool IsInitialized();
[[nodiscard]] bool CallingThreadHasRecord();
// The return address of the call to a thread's entry function: stack walks of threads started here stop
// at it. Known once the module is initialised; 0 before.
uintptr_t EntryReturnAddress();
// A pool job's record: no name, two references, running, linked to the worker that runs it.
[[nodiscard]] bool NewJobRecord(ThreadRecord*& out, EntryFunction entry, void* argument, WorkerLink* worker,
                                uint32_t threadId);
// Counts every priority and affinity change made through this library, so that a pool worker whose job
// changed neither can skip putting its own back.
uint64_t SchedulingChangeCount();
}  // namespace Veltrane::Thread::detail
