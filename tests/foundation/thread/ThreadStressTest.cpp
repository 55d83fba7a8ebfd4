// Many threads at once through creation, release, thread-local first use and the pool; the sanitizer
// builds check that nothing races, leaks or is freed twice.
#include <gtest/gtest.h>

#include "support/Gate.h"

#include <atomic>
#include <thread>
#include <vector>

#include "foundation/thread/ThreadLocalStorage.h"
#include "foundation/thread/ThreadPool.h"

namespace {

namespace tls = Veltrane::ThreadLocalStorage;
namespace vt = Veltrane::Thread;
using Veltrane::ThreadPool;

// Made and destroyed values are counted apart, so both a missing and a doubled call show up.
std::atomic<int> g_made{0};
std::atomic<int> g_destroyed{0};
tls::Slot g_firstUse;

// Runs on the thread whose first Get finds no value in the slot; Destroy below frees the value
// when that thread ends.
void* Make() {
    ++g_made;
    return new int(1);
}

void Destroy(void* value) {
    ++g_destroyed;
    delete static_cast<int*>(value);
}

// Eight std::threads and eight threads from Create race to use one slot for the first time. The
// slot must be set up once, yet each thread gets its own value, hence 16 made and 16 destroyed.
TEST(ThreadStress, ConcurrentFirstUseOfASlotAllocatesItOnce) {
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    std::vector<vt::ThreadRecord*> records(8, nullptr);
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&go] {
            testing_support::WaitUntil([&go] { return go.load(); }, "the start signal");
            ASSERT_NE(tls::Get(g_firstUse, &Make, &Destroy), nullptr);
        });
        ASSERT_TRUE(vt::Create(
            records[i],
            [](void* g) -> void* {
                // Returns at once if `go` is already true, so a thread that starts late cannot
                // miss the signal.
                static_cast<std::atomic<bool>*>(g)->wait(false);
                return tls::Get(g_firstUse, &Make, &Destroy);
            },
            &go, "First use"));
    }
    // Stored before the notification, since a woken waiter checks the value again and would go
    // back to sleep on false.
    go = true;
    go.notify_all();
    for (auto& t : threads) t.join();
    for (vt::ThreadRecord* r : records) {
        ASSERT_TRUE(vt::Wait(r));
        // Only compared with null: the value it points to was destroyed when its thread ended.
        EXPECT_NE(r->result, nullptr);
        (void)vt::Release(r);
    }
    EXPECT_EQ(g_made.load(), 16);
    EXPECT_EQ(g_destroyed.load(), 16);
}

// Four creators start 50 threads each, 200 in all, which is the number of runs expected at the
// end.
TEST(ThreadStress, CreateAndReleaseFromManyThreads) {
    vt::Initialize();
    const uint32_t base = vt::LiveRecordCount();
    std::vector<std::thread> creators;
    std::atomic<int> ran{0};
    for (int c = 0; c < 4; ++c) {
        creators.emplace_back([&ran, c] {
            for (int i = 0; i < 50; ++i) {
                vt::ThreadRecord* r = nullptr;
                ASSERT_TRUE(vt::Create(
                    r,
                    [](void* counter) -> void* {
                        ++*static_cast<std::atomic<int>*>(counter);
                        return vt::GetCurrent();
                    },
                    &ran, "Worker"));
                // Half are waited for before the release, half released while they may still run.
                if ((i + c) % 2 == 0) {
                    // The parity alternates between creators: creator 0 waits on even rounds and
                    // creator 1 on odd ones, so waiting and early releases overlap.
                    ASSERT_TRUE(vt::Wait(r));
                    EXPECT_EQ(r->result, r);
                }
                ASSERT_TRUE(vt::Release(r));
            }
        });
    }
    for (auto& t : creators) t.join();
    // Threads released without a wait may still run after the creators are joined. This also keeps
    // `ran` alive until the last of them has used it.
    testing_support::WaitUntil([&] { return vt::LiveRecordCount() == base; },
                               "every thread record to be freed");
    EXPECT_EQ(vt::LiveRecordCount(), base);
    EXPECT_EQ(ran.load(), 200);
}

// Six submitters make 600 attempts on at most four workers, so refusals are expected and skipped.
// Only accepted jobs are counted.
TEST(ThreadStress, ManySubmittersOnePoolWithALimit) {
    ThreadPool* pool = nullptr;
    ASSERT_TRUE(ThreadPool::Create(pool, 2, 4, vt::Affinity{vt::AFFINITY_ALL_PROCESSORS, 0}));
    std::atomic<int> accepted{0};
    std::atomic<int> ran{0};
    std::vector<std::thread> submitters;
    for (int s = 0; s < 6; ++s) {
        submitters.emplace_back([&] {
            for (int i = 0; i < 100; ++i) {
                vt::ThreadRecord* job = nullptr;
                if (!ThreadPool::Run(
                        pool,
                        [](void* counter) -> void* {
                            ++*static_cast<std::atomic<int>*>(counter);
                            return nullptr;
                        },
                        &ran, job)) {
                    continue;  // at the limit
                }
                ++accepted;
                // Waits on about a third of the jobs; the others are released while they may still
                // run, so Destroy has to cover them.
                if (i % 3 == 0) {
                    EXPECT_TRUE(vt::Wait(job));
                }
                (void)vt::Release(job);
            }
        });
    }
    for (auto& t : submitters) t.join();
    // Must be read before Destroy, after which the pool may no longer be used.
    EXPECT_LE(pool->WorkerCount(), 4);
    ThreadPool::Destroy(pool);  // waits for every job still running
    EXPECT_GT(accepted.load(), 0);
    // Equality shows that no accepted job was lost and that no refused job ran.
    EXPECT_EQ(ran.load(), accepted.load());
}

}  // namespace
