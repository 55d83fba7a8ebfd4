// Pool workers hand over with two auto-reset events: ready (waiting for a job) and start (job or stop).
#include "foundation/thread/ThreadPool.h"

#include <mutex>
#include <new>

#include "foundation/module/Using.h"

namespace Veltrane {

namespace {
constexpr const char* kWorkerName = "Veltrane Thread Pool Worker";

// The pool of jobs run without one. Its own lock: making the pool takes the pool's lock and then the
// thread lock.
std::mutex g_defaultPoolLock;
ThreadPool* g_defaultPool = nullptr;

// Made on first use (1 worker, no limit, all processors).
ThreadPool* DefaultPool() {
    std::lock_guard<std::mutex> lock(g_defaultPoolLock);
    if (g_defaultPool == nullptr) {
        ThreadPool* pool = nullptr;
        if (ThreadPool::Create(pool, 1, 0, Thread::Affinity{Thread::AFFINITY_ALL_PROCESSORS, 0})) {
            g_defaultPool = pool;
        }
    }
    return g_defaultPool;
}

void DestroyDefaultPool() {
    ThreadPool* pool = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_defaultPoolLock);
        pool = g_defaultPool;
        g_defaultPool = nullptr;
    }
    if (pool != nullptr) ThreadPool::Destroy(pool);
}

// Ends before the thread module, whose records the workers hold.
Using::Registration g_registration("Veltrane::ThreadPool", &DestroyDefaultPool, {"Veltrane::Thread"});
}  // namespace

bool ThreadPool::Create(ThreadPool*& out, int32_t count, int32_t limit, const Thread::Affinity& affinity) {
    out = nullptr;
    auto* pool = new (std::nothrow) ThreadPool;
    if (pool == nullptr) return false;
    pool->m_affinity = affinity;
    {
        std::lock_guard<std::mutex> lock(pool->m_lock);
        pool->m_count = count > 0 ? count : 1;  // the count is also the running flag
        pool->m_limit = limit > 0 ? limit : 0;
        for (int32_t i = 0; i < count; ++i) {
            Worker* worker = StartWorker(pool);
            if (worker == nullptr) break;
            pool->m_free.push_back(worker);
            pool->m_all.push_back(worker);
        }
    }
    out = pool;
    return true;
}

ThreadPool::Worker* ThreadPool::StartWorker(ThreadPool* pool) {
    auto* worker = new (std::nothrow) Worker;
    if (worker == nullptr) return nullptr;
    worker->pool = pool;
    if (!Thread::Create(worker->record, &WorkerMain, worker, kWorkerName)) {
        // A worker without a thread would never become ready.
        delete worker;
        return nullptr;
    }
    (void)Thread::SetAffinity(pool->m_affinity, worker->record);
    (void)Thread::GetPriority(worker->record, worker->priority);
    (void)Thread::GetAffinity(worker->record, worker->affinity);
    worker->record->worker = worker;
    return worker;
}

void ThreadPool::DestroyWorker(Worker* worker) {
    if (worker->record != nullptr) {
        // An idle worker takes the start event without a job and ends; a busy one finishes its job first.
        worker->start.Set();
        (void)worker->ready.Wait(Lock::INFINITE);
        worker->start.Set();
        (void)Thread::Wait(worker->record);
        (void)Thread::Release(worker->record);
    }
    delete worker;
}

bool ThreadPool::Run(ThreadPool* pool, Thread::EntryFunction entry, void* argument,
                     Thread::ThreadRecord*& out) {
    out = nullptr;
    if (entry == nullptr) return false;
    if (pool == nullptr) pool = DefaultPool();
    if (pool == nullptr) return false;

    Worker* worker = nullptr;
    {
        std::lock_guard<std::mutex> lock(pool->m_lock);
        if (pool->m_count == 0) return false;
        if (!pool->m_free.empty()) {
            worker = pool->m_free.back();
            pool->m_free.pop_back();
        } else {
            if (pool->m_limit != 0 && static_cast<int32_t>(pool->m_all.size()) >= pool->m_limit) return false;
            worker = StartWorker(pool);
            if (worker == nullptr) return false;
            pool->m_all.push_back(worker);
        }
    }

    (void)worker->ready.Wait(Lock::INFINITE);
    Thread::ThreadRecord* job = nullptr;
    if (!Thread::detail::NewJobRecord(job, entry, argument, worker,
                                      worker->record->threadId.load(std::memory_order_acquire))) {
        // Give the worker back as it was: free and ready.
        {
            std::lock_guard<std::mutex> lock(pool->m_lock);
            pool->m_free.push_back(worker);
        }
        worker->ready.Set();
        return false;
    }
    worker->record->worker = worker;
    worker->job = job;
    worker->entry = entry;
    worker->argument = argument;
    out = job;
    worker->start.Set();
    return true;
}

bool ThreadPool::RunAndRelease(ThreadPool* pool, Thread::EntryFunction entry, void* argument) {
    Thread::ThreadRecord* job = nullptr;
    if (!Run(pool, entry, argument, job)) return false;
    (void)Thread::Release(job);
    return true;
}

void* ThreadPool::WorkerMain(void* argument) {
    auto* worker = static_cast<Worker*>(argument);
    worker->ready.Set();
    (void)worker->start.Wait(Lock::INFINITE);
    while (worker->job != nullptr) {
        Thread::ThreadRecord* job = worker->job;
        job->state.store(Thread::STATE_RUNNING, std::memory_order_release);
        const uint64_t changes = Thread::detail::SchedulingChangeCount();
        job->result = worker->entry(worker->argument);
        // The worker's own priority and affinity come back, unless nothing can have changed them.
        if (Thread::detail::SchedulingChangeCount() != changes) {
            (void)Thread::SetPriority(worker->record, worker->priority);
            if (worker->affinity.mode >= 0) (void)Thread::SetAffinity(worker->affinity, worker->record);
        }
        worker->job = nullptr;
        worker->entry = nullptr;
        worker->argument = nullptr;
        // Back on the free list before the job counts as finished, so that whoever waited for the job
        // finds the worker usable for the next one.
        {
            std::lock_guard<std::mutex> lock(worker->pool->m_lock);
            worker->pool->m_free.push_back(worker);
        }
        job->state.store(Thread::STATE_FINISHED, std::memory_order_release);
        job->state.notify_all();
        (void)Thread::Release(job);
        worker->ready.Set();
        (void)worker->start.Wait(Lock::INFINITE);
    }
    worker->ready.Set();
    return nullptr;
}

void ThreadPool::Destroy(ThreadPool* pool) {
    if (pool == nullptr) return;
    std::vector<Worker*> workers;
    {
        std::lock_guard<std::mutex> lock(pool->m_lock);
        pool->m_free.clear();
        pool->m_count = 0;
        workers = pool->m_all;
    }
    for (Worker* worker : workers) DestroyWorker(worker);
    {
        std::lock_guard<std::mutex> lock(pool->m_lock);
        pool->m_free.clear();
        pool->m_all.clear();
    }
    delete pool;
}

int32_t ThreadPool::WorkerCount() {
    std::lock_guard<std::mutex> lock(m_lock);
    return static_cast<int32_t>(m_all.size());
}

}  // namespace Veltrane
