// A small pool of named worker threads that run jobs, each job with a record of its own.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "foundation/lock/Lock.h"
#include "foundation/thread/Thread.h"

namespace Veltrane {

class ThreadPool {
public:
    struct Worker : Thread::WorkerLink {
        Thread::ThreadRecord* record = nullptr;  // the worker thread's own record
        ThreadPool* pool = nullptr;
        Lock::Event start;  // auto-reset: a job, or the request to stop, is there
        Lock::Event ready;  // auto-reset: the worker waits for a job
        Thread::EntryFunction entry = nullptr;
        void* argument = nullptr;
        // Read after the thread started, restored after every job.
        int32_t priority = Thread::PRIORITY_NORMAL;
        Thread::Affinity affinity{-1, -1};
    };

    // Starts count workers (all named "Veltrane Thread Pool Worker", given affinity); limit 0 means no
    // limit. Answers whether the pool was allocated.
    [[nodiscard]] static bool Create(ThreadPool*& out, int32_t count, int32_t limit,
                                     const Thread::Affinity& affinity);

    // Runs entry(argument) on a free worker, starting one when none is free and the limit allows. With no
    // pool, the default pool (made on first use: 1 worker, no limit, all processors). True with the job's
    // record (two references: the caller's and the worker's) in out; false, out null, when the pool is at
    // its limit, being destroyed, or a worker cannot be started.
    [[nodiscard]] static bool Run(ThreadPool* pool, Thread::EntryFunction entry, void* argument,
                                  Thread::ThreadRecord*& out);

    // Run, then releases the caller's reference of the job record.
    [[nodiscard]] static bool RunAndRelease(ThreadPool* pool, Thread::EntryFunction entry, void* argument);

    // Stops every worker, waiting for running jobs, and frees the pool.
    static void Destroy(ThreadPool* pool);

    static void* WorkerMain(void* worker);

    int32_t WorkerCount();

private:
    ThreadPool() = default;

    static Worker* StartWorker(ThreadPool* pool);
    static void DestroyWorker(Worker* worker);

    int32_t m_count = 0;  // also the running flag: 0 once destruction began
    int32_t m_limit = 0;
    std::mutex m_lock;
    std::vector<Worker*> m_free;
    std::vector<Worker*> m_all;
    Thread::Affinity m_affinity{Thread::AFFINITY_ALL_PROCESSORS, 0};
};

}  // namespace Veltrane
