/*
 * Exercises ThreadPool by comparing what a job notes down on its worker with what the submitter
 * sees through the ThreadRecord. RunJob fills in a Job and can stop at a gate, so a test can pin a
 * worker while it checks limits, waiting or destruction. Run hands back a record that the test
 * waits on and then releases; RunAndRelease hands back none, so its test watches the count of live
 * records instead. The test of the default pool passes null as the pool, while the others build
 * one with MakePool and destroy it at the end.
 */
#include "foundation/thread/ThreadPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "foundation/thread/ThreadLocalStorage.h"
#include "platform/thread/Clock.h"
#include "platform/thread/Thread.h"
#include "support/Gate.h"

namespace {

using Veltrane::ThreadPool;
using Veltrane::Thread::ThreadRecord;
namespace vt = Veltrane::Thread;

using testing_support::Gate;

// What a job saw, and a gate that holds it until the test lets it finish.
struct Job {
    Gate started;
    Gate finish;
    // Must be set before the job is submitted: RunJob reads it once, right after opening
    // `started`.
    std::atomic<bool> holds{false};
    // The worker writes this and the two fields below before it opens `started`. Tests read them
    // only after passing that gate or after Wait has returned, so they need not be atomic.
    ThreadRecord* current = nullptr;
    uint32_t threadId = 0;
    std::string kernelName;
    std::atomic<bool> done{false};
};

// Opens `started` only after the identity fields are filled, so a test that has passed the gate
// can read them while the job is still held. `done` is set last, after any hold.
void* RunJob(void* argument) {
    auto* job = static_cast<Job*>(argument);
    job->current = vt::GetCurrent();
    job->threadId = platform::thread::CurrentId();
    job->kernelName = platform::thread::GetName(job->threadId);
    job->started.Open();
    if (job->holds) job->finish.Pass();
    job->done = true;
    // A recognisable non-null value, which a test compares with the record's result to show that
    // it travels from the job to the record.
    return reinterpret_cast<void*>(uintptr_t{99});
}

// Polls because the count is changed by another thread that signals nothing afterwards. The number
// of rounds is bounded, so a record that is never freed fails the test instead of hanging it.
bool EventuallyEquals(uint32_t (*read)(), uint32_t expected) {
    for (int i = 0; i < 2000000; ++i) {
        if (read() == expected) return true;
        platform::clock::Sleep(0);
    }
    return read() == expected;
}

// Uses EXPECT_TRUE because ASSERT_TRUE returns without a value, which does not compile in a
// function returning a pointer. The pool belongs to the caller, who must destroy it.
ThreadPool* MakePool(int32_t count, int32_t limit) {
    ThreadPool* pool = nullptr;
    EXPECT_TRUE(ThreadPool::Create(pool, count, limit, vt::Affinity{vt::AFFINITY_ALL_PROCESSORS, 0}));
    return pool;
}

TEST(ThreadPool, JobSeesItsOwnRecordOnANamedWorker) {
    ThreadPool* pool = MakePool(1, 0);
    ASSERT_NE(pool, nullptr);
    // Lives on the test's stack, so the job must have finished before the test returns.
    Job job;
    ThreadRecord* record = nullptr;
    ASSERT_TRUE(ThreadPool::Run(pool, &RunJob, &job, record));
    ASSERT_NE(record, nullptr);
    ASSERT_TRUE(vt::Wait(record));
    EXPECT_TRUE(job.done);
    EXPECT_EQ(job.current, record);
    // The job's record has no name of its own; the name the kernel shows belongs to the worker
    // thread.
    EXPECT_STREQ(record->Name(), "");
    EXPECT_EQ(record->result, reinterpret_cast<void*>(uintptr_t{99}));
    EXPECT_EQ(record->threadId.load(), job.threadId);  // the worker's id
    EXPECT_EQ(job.kernelName, "Veltrane Thread");
    EXPECT_FALSE(vt::IsAlive(record));
    (void)vt::Release(record);
    ThreadPool::Destroy(pool);
}

// With one worker at most, Run in the second and third rounds succeeds only if the worker could
// take a job again once Wait had returned.
TEST(ThreadPool, WaitOnAJobLeavesTheWorkerUsable) {
    ThreadPool* pool = MakePool(1, 1);
    for (int i = 0; i < 3; ++i) {
        Job job;
        ThreadRecord* record = nullptr;
        ASSERT_TRUE(ThreadPool::Run(pool, &RunJob, &job, record));
        ASSERT_TRUE(vt::Wait(record));
        EXPECT_TRUE(job.done);
        // Waiting again on a finished record succeeds as well; it stays valid until it is
        // released.
        EXPECT_TRUE(vt::Wait(record));
        (void)vt::Release(record);
    }
    EXPECT_EQ(pool->WorkerCount(), 1);
    ThreadPool::Destroy(pool);
}

TEST(ThreadPool, WaitOnAJobDoesNotWaitForTheWorkersNextJob) {
    ThreadPool* pool = MakePool(1, 1);
    Job first;
    first.holds = true;
    ThreadRecord* a = nullptr;
    ASSERT_TRUE(ThreadPool::Run(pool, &RunJob, &first, a));
    first.started.Pass();
    std::atomic<bool> waited{false};
    // Waits on its own thread, so that a Wait which hung would not stop the test from submitting
    // the second job.
    std::thread waiter([&] {
        waited = vt::Wait(a);
        waited.notify_all();
    });
    first.finish.Open();
    // The next job takes the same worker (the limit is 1) and is held there.
    Job second;
    // Keeps the worker busy, so a Wait on the first record that depended on the worker becoming
    // idle could not return.
    second.holds = true;
    // Run refuses while the first job still occupies the only worker, so the loop repeats the call
    // until it is accepted.
    ThreadRecord* b = nullptr;
    while (!ThreadPool::Run(pool, &RunJob, &second, b)) platform::clock::Sleep(0);
    second.started.Pass();
    // Equal ids prove that both jobs ran on the same worker, without which the rest would show
    // nothing.
    EXPECT_EQ(second.threadId, first.threadId);
    // Returns although the worker's next job still runs.
    ASSERT_TRUE(
        testing_support::WaitUntil([&] { return waited.load(); }, "the wait for the first job to return"));
    waiter.join();
    EXPECT_TRUE(first.done);
    EXPECT_TRUE(vt::IsAlive(b));
    second.finish.Open();
    EXPECT_TRUE(vt::Wait(b));
    (void)vt::Release(a);
    (void)vt::Release(b);
    ThreadPool::Destroy(pool);
}

TEST(ThreadPool, PoolAtItsLimitRefusesAJob) {
    ThreadPool* pool = MakePool(1, 1);
    Job busy;
    busy.holds = true;
    ThreadRecord* record = nullptr;
    ASSERT_TRUE(ThreadPool::Run(pool, &RunJob, &busy, record));
    // Makes sure the only worker is occupied before the refusals are tested.
    busy.started.Pass();
    Job refused;
    // Starts as a non-null dummy, so the null check below proves that a refused Run clears its
    // output.
    ThreadRecord* none = reinterpret_cast<ThreadRecord*>(1);
    EXPECT_FALSE(ThreadPool::Run(pool, &RunJob, &refused, none));
    EXPECT_EQ(none, nullptr);
    EXPECT_FALSE(ThreadPool::RunAndRelease(pool, &RunJob, &refused));
    busy.finish.Open();
    ASSERT_TRUE(vt::Wait(record));
    (void)vt::Release(record);
    EXPECT_FALSE(refused.done);
    ThreadPool::Destroy(pool);
}

// Null selects the default pool, which the test leaves running. Each job is held until all three
// have started, so one worker cannot run them in turn.
TEST(ThreadPool, DefaultPoolGrowsBeyondOneWorker) {
    Job jobs[3];
    ThreadRecord* records[3] = {};
    for (int i = 0; i < 3; ++i) {
        jobs[i].holds = true;
        ASSERT_TRUE(ThreadPool::Run(nullptr, &RunJob, &jobs[i], records[i]));
    }
    // All three run at once, so each has a worker of its own.
    for (Job& job : jobs) job.started.Pass();
    EXPECT_NE(jobs[0].threadId, jobs[1].threadId);
    EXPECT_NE(jobs[1].threadId, jobs[2].threadId);
    EXPECT_NE(jobs[0].threadId, jobs[2].threadId);
    for (int i = 0; i < 3; ++i) {
        jobs[i].finish.Open();
        ASSERT_TRUE(vt::Wait(records[i]));
        (void)vt::Release(records[i]);
    }
}

TEST(ThreadPool, RunAndReleaseFreesTheJobRecordWhenTheJobEnds) {
    ThreadPool* pool = MakePool(1, 0);
    // Read after the pool is made, so the worker's own record is already included and only the
    // job's record comes and goes.
    const uint32_t base = vt::LiveRecordCount();
    Job job;
    ASSERT_TRUE(ThreadPool::RunAndRelease(pool, &RunJob, &job));
    job.started.Pass();
    EXPECT_TRUE(EventuallyEquals(&vt::LiveRecordCount, base));
    EXPECT_TRUE(job.done);
    ThreadPool::Destroy(pool);
}

// At namespace scope so that the capture-free lambdas below can reach it.
std::atomic<int> g_workerValuesDestroyed{0};
Veltrane::ThreadLocalStorage::Slot g_workerSlot;

TEST(ThreadPool, DestroyEndsIdleWorkers) {
    // Comes before the base count is read, so whatever it sets up is not mistaken for a record
    // left by the pool.
    vt::Initialize();
    const uint32_t base = vt::LiveRecordCount();
    ThreadPool* pool = MakePool(2, 0);
    EXPECT_EQ(pool->WorkerCount(), 2);
    // Each of the two idle workers has a record of its own.
    EXPECT_EQ(vt::LiveRecordCount(), base + 2);
    // The job leaves a thread-local value on its worker; it is destroyed only when the worker's thread ends.
    ThreadRecord* record = nullptr;
    ASSERT_TRUE(ThreadPool::Run(
        pool,
        [](void*) -> void* {
            return Veltrane::ThreadLocalStorage::Get(
                g_workerSlot, [] { return static_cast<void*>(new int(1)); },
                [](void* v) {
                    delete static_cast<int*>(v);
                    ++g_workerValuesDestroyed;
                });
        },
        nullptr, record));
    ASSERT_TRUE(vt::Wait(record));
    (void)vt::Release(record);
    EXPECT_EQ(g_workerValuesDestroyed.load(), 0);
    ThreadPool::Destroy(pool);
    // Checked without polling: Destroy may return only when the worker threads have ended and
    // their thread-local values and records are gone.
    EXPECT_EQ(g_workerValuesDestroyed.load(), 1);
    EXPECT_EQ(vt::LiveRecordCount(), base);
}

TEST(ThreadPool, DestroyDuringARunningJobWaitsForIt) {
    ThreadPool* pool = MakePool(1, 0);
    Job job;
    job.holds = true;
    ThreadRecord* record = nullptr;
    ASSERT_TRUE(ThreadPool::Run(pool, &RunJob, &job, record));
    job.started.Pass();
    std::atomic<bool> destroyed{false};
    // Needs no atomic, as the test reads it only after joining the thread that writes it.
    bool doneWhenDestroyed = false;
    // Destroy blocks while the job is held, so it runs on a second thread and leaves the test free
    // to open the gate.
    std::thread destroyer([&] {
        ThreadPool::Destroy(pool);
        doneWhenDestroyed = job.done;
        destroyed = true;
    });
    EXPECT_FALSE(destroyed.load());
    job.finish.Open();
    destroyer.join();
    EXPECT_TRUE(doneWhenDestroyed);
    // The record outlives its pool, because the test still holds a reference to it.
    EXPECT_FALSE(vt::IsAlive(record));
    (void)vt::Release(record);
}

// The limit of one worker makes both jobs run on the same thread; otherwise the second could see a
// priority that was never changed.
TEST(ThreadPool, PriorityChangedByAJobIsRestoredForTheNext) {
    ThreadPool* pool = MakePool(1, 1);
    ThreadRecord* record = nullptr;
    ASSERT_TRUE(ThreadPool::Run(
        pool,
        [](void*) -> void* {
            // Carries the bool out as a pointer: true becomes 1, so a non-null result means the
            // change succeeded.
            return reinterpret_cast<void*>(uintptr_t{vt::SetPriority(vt::GetCurrent(), vt::PRIORITY_LOWEST)});
        },
        nullptr, record));
    ASSERT_TRUE(vt::Wait(record));
    EXPECT_NE(record->result, nullptr);
    (void)vt::Release(record);
    ASSERT_TRUE(ThreadPool::Run(
        pool,
        [](void*) -> void* {
            // No priority level, so a failed GetPriority shows up as a mismatch below.
            int32_t level = -1;
            (void)vt::GetPriority(vt::GetCurrent(), level);
            return reinterpret_cast<void*>(static_cast<intptr_t>(level));
        },
        nullptr, record));
    ASSERT_TRUE(vt::Wait(record));
    // Restoring needs privilege on Linux once the worker's priority was lowered.
    const auto level = static_cast<int32_t>(reinterpret_cast<intptr_t>(record->result));
    int nice = 0;
    // Finds out by trying: going from nice 0 to -1 needs privilege on Linux. If that fails, the &&
    // stops there and this thread's priority stays as it was.
    const bool privileged = platform::thread::SetNice(platform::thread::CurrentId(), -1) &&
                            platform::thread::SetNice(platform::thread::CurrentId(), 0) &&
                            platform::thread::GetNice(platform::thread::CurrentId(), nice);
    EXPECT_EQ(level, privileged ? vt::PRIORITY_NORMAL : vt::PRIORITY_LOWEST);
    (void)vt::Release(record);
    ThreadPool::Destroy(pool);
}

}  // namespace
