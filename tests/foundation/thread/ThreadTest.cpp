/*
 * Follows a thread record from Create through Wait to Release, and checks names, priorities,
 * processor affinity and module registration along the way. The threads run small entry functions
 * that either note what they see in a probe or stop at a gate, which lets a test inspect a record
 * while its thread is known to be alive. Creator and thread each hold a reference to the record,
 * so the lifetime tests compare LiveRecordCount with a base value read beforehand. Tests that
 * depend on that base or on the main record call Initialize first.
 */
#include "foundation/module/Using.h"
#include "foundation/system/Cpu.h"
#include "foundation/thread/Thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "platform/thread/Clock.h"
#include "platform/thread/Thread.h"
#include "support/Gate.h"

namespace {

using Veltrane::Thread::Affinity;
using Veltrane::Thread::ThreadRecord;
namespace vt = Veltrane::Thread;

using testing_support::Gate;

// Waits, yielding, for a count that another thread changes after its last observable step.
bool EventuallyEquals(uint32_t (*read)(), uint32_t expected) {
    // Bounded, so a record that is never freed makes the test fail rather than hang.
    for (int i = 0; i < 2000000; ++i) {
        if (read() == expected) return true;
        platform::clock::Sleep(0);
    }
    return read() == expected;
}

TEST(Thread, MainRecordAndSecondInitializeChangesNothing) {
    vt::Initialize();
    ThreadRecord* main = vt::GetCurrent();
    ASSERT_NE(main, nullptr);
    EXPECT_STREQ(main->Name(), "Main");
    // The main thread was not started by Create, so there is no creator holding a second
    // reference.
    EXPECT_EQ(main->refCount.load(), 1);
    EXPECT_EQ(main->state.load(), vt::STATE_RUNNING);
    EXPECT_EQ(main->threadId.load(), platform::thread::CurrentId());
    const uint32_t live = vt::LiveRecordCount();
    vt::Initialize();
    EXPECT_EQ(vt::GetCurrent(), main);
    EXPECT_EQ(vt::LiveRecordCount(), live);
    EXPECT_FALSE(vt::Wait(main));  // the main thread cannot be waited for
}

TEST(Thread, ThreadsNotStartedHereHaveNoRecord) {
    vt::Initialize();
    // Starts non-null, so a null afterwards can only have come from GetCurrent.
    ThreadRecord* seen = reinterpret_cast<ThreadRecord*>(1);
    // Joining at once makes the write to `seen` complete before it is checked.
    std::thread([&] { seen = vt::GetCurrent(); }).join();
    EXPECT_EQ(seen, nullptr);
}

// Filled in by RecordProbe on the new thread and read only after Wait, so plain fields are enough.
struct Probe {
    ThreadRecord* current = nullptr;
    uint32_t id = 0;
    std::string kernelName;
};

void* RecordProbe(void* argument) {
    auto* probe = static_cast<Probe*>(argument);
    probe->current = vt::GetCurrent();
    probe->id = platform::thread::CurrentId();
    probe->kernelName = platform::thread::GetName(probe->id);
    return reinterpret_cast<void*>(uintptr_t{7});
}

// The record must keep all 22 characters of the name, although Linux keeps only 15 for a thread.
TEST(Thread, CreateNamesTheThreadAndKeepsTheWholeName) {
    Probe probe;
    ThreadRecord* record = nullptr;
    ASSERT_TRUE(vt::Create(record, &RecordProbe, &probe, "StreamingProcessThread"));
    ASSERT_NE(record, nullptr);
    EXPECT_STREQ(record->Name(), "StreamingProcessThread");
    // The id is already known when Create returns; it is saved here to compare with the one the
    // thread reads for itself.
    const uint32_t id = record->threadId.load();
    ASSERT_TRUE(vt::Wait(record));
    EXPECT_EQ(probe.current, record);
    EXPECT_EQ(probe.id, id);
    // The first 15 characters of the name, which is the most the kernel stores besides the
    // terminating null.
    EXPECT_EQ(probe.kernelName, "StreamingProces");
    EXPECT_EQ(record->result, reinterpret_cast<void*>(uintptr_t{7}));
    EXPECT_FALSE(vt::IsAlive(record));
    EXPECT_TRUE(vt::Wait(record));  // a finished record answers at once
    EXPECT_TRUE(vt::Release(record));
}

TEST(Thread, CreateWithoutNameOrEntry) {
    // A dummy that Create must replace with null when it refuses the missing entry function.
    ThreadRecord* record = reinterpret_cast<ThreadRecord*>(1);
    EXPECT_FALSE(vt::Create(record, nullptr, nullptr, "x"));
    EXPECT_EQ(record, nullptr);
    Probe probe;
    ASSERT_TRUE(vt::Create(record, &RecordProbe, &probe, nullptr, 64 * 1024));
    // A null name reads back as an empty string, so Name() can be used here without a null check.
    EXPECT_STREQ(record->Name(), "");
    EXPECT_TRUE(vt::Wait(record));
    EXPECT_TRUE(vt::Release(record));
    EXPECT_FALSE(vt::Release(nullptr));
}

// Lets a test decide when the thread ends: it stays alive until the gate opens.
void* PassGate(void* argument) {
    static_cast<Gate*>(argument)->Pass();
    return nullptr;
}

// The creator lets go while the thread is still running, so the thread's own release has to free
// the record.
TEST(Thread, RecordFreedAfterBothReleasesCreatorFirst) {
    vt::Initialize();
    const uint32_t base = vt::LiveRecordCount();
    Gate gate;
    ThreadRecord* record = nullptr;
    ASSERT_TRUE(vt::Create(record, &PassGate, &gate, "Analytics"));
    // One reference for the creator and one for the thread. The closed gate keeps the thread from
    // dropping its own, so the value cannot change during the check.
    EXPECT_EQ(record->refCount.load(), 2);
    EXPECT_EQ(vt::LiveRecordCount(), base + 1);
    ASSERT_TRUE(vt::Release(record));
    EXPECT_EQ(vt::LiveRecordCount(), base + 1);  // the thread still holds it
    gate.Open();
    // Polled because the thread drops its reference some time after passing the gate. It also
    // keeps `gate` on the stack until the thread is done with it.
    EXPECT_TRUE(EventuallyEquals(&vt::LiveRecordCount, base));
}

TEST(Thread, RecordFreedAfterBothReleasesThreadFirst) {
    vt::Initialize();
    const uint32_t base = vt::LiveRecordCount();
    Gate gate;
    // Opened in advance, so the thread runs straight through and finishes first.
    gate.Open();
    ThreadRecord* record = nullptr;
    ASSERT_TRUE(vt::Create(record, &PassGate, &gate, "Bootstrapper"));
    ASSERT_TRUE(vt::Wait(record));
    // Wait returns only once the thread has given up its reference, leaving the creator's.
    EXPECT_EQ(record->refCount.load(), 1);
    EXPECT_EQ(vt::LiveRecordCount(), base + 1);
    ASSERT_TRUE(vt::Release(record));
    // No polling here: the last reference is dropped by this thread, so the record is gone when
    // Release returns.
    EXPECT_EQ(vt::LiveRecordCount(), base);
}

TEST(Thread, ConcurrentWaitersAllReturn) {
    Gate gate;
    ThreadRecord* record = nullptr;
    ASSERT_TRUE(vt::Create(record, &PassGate, &gate, "Debug Crash Thread"));
    std::atomic<int> returned{0};
    // The two waits may begin before or after the thread ends; both must return true either way.
    std::thread a([&] { returned += vt::Wait(record) ? 1 : 0; });
    std::thread b([&] { returned += vt::Wait(record) ? 1 : 0; });
    gate.Open();
    a.join();
    b.join();
    EXPECT_EQ(returned.load(), 2);
    // Waiting does not use up the creator's reference, so there is still one to release.
    EXPECT_TRUE(vt::Release(record));
}

struct PriorityProbe {
    Gate started;
    Gate finish;
};

// Opening `started` tells the test that the thread is running, and `finish` keeps it alive, so
// priority and affinity calls reach a live thread.
void* HoldUntilFinished(void* argument) {
    auto* probe = static_cast<PriorityProbe*>(argument);
    probe->started.Open();
    probe->finish.Pass();
    return nullptr;
}

// After the refused values the levels only go down, from normal through below normal to idle,
// because raising a priority again would need privilege.
TEST(Thread, PriorityLevelsAndTheirInverse) {
    PriorityProbe probe;
    ThreadRecord* record = nullptr;
    ASSERT_TRUE(vt::Create(record, &HoldUntilFinished, &probe, "Veltrane Log Thread"));
    probe.started.Pass();

    // Not a level, so a GetPriority that reported success without storing anything would be
    // noticed.
    int32_t level = -7;
    EXPECT_TRUE(vt::GetPriority(record, level));
    EXPECT_EQ(level, vt::PRIORITY_NORMAL);
    EXPECT_FALSE(vt::SetPriority(record, -1));
    EXPECT_FALSE(vt::SetPriority(record, 7));

    // A priority that no level maps to leaves the level untouched.
    ASSERT_TRUE(platform::thread::SetNice(record->threadId.load(), 1));
    EXPECT_FALSE(vt::GetPriority(record, level));
    EXPECT_EQ(level, vt::PRIORITY_NORMAL);

    // Lowering priority needs no privilege.
    EXPECT_TRUE(vt::SetPriority(record, vt::PRIORITY_BELOW_NORMAL));
    EXPECT_TRUE(vt::GetPriority(record, level));
    EXPECT_EQ(level, vt::PRIORITY_BELOW_NORMAL);
    EXPECT_TRUE(vt::SetPriority(record, vt::PRIORITY_IDLE));
    EXPECT_TRUE(vt::GetPriority(record, level));
    EXPECT_EQ(level, vt::PRIORITY_IDLE);

    probe.finish.Open();
    ASSERT_TRUE(vt::Wait(record));
    EXPECT_FALSE(vt::SetPriority(record, vt::PRIORITY_NORMAL));  // finished
    EXPECT_TRUE(vt::Release(record));
}

// Processor 0 cannot be assumed, since a process may be confined to some of the processors. If the
// calling thread may run only on 2 and 3, the result is 2; if none is usable, it is -1.
int FirstUsableProcessor() {
    for (int p = 0; p < static_cast<int>(Veltrane::System::GetProcessorCount()); ++p) {
        if (platform::thread::IsAffine(platform::thread::CurrentId(), p)) return p;
    }
    return -1;
}

TEST(Thread, AffinityValidationLeavesTheRecordUnchanged) {
    PriorityProbe probe;
    ThreadRecord* record = nullptr;
    ASSERT_TRUE(vt::Create(record, &HoldUntilFinished, &probe, "Affinity"));
    probe.started.Pass();
    const int count = static_cast<int>(Veltrane::System::GetProcessorCount());

    // Values that no valid affinity has, so a successful read must overwrite them.
    Affinity out{-5, -5};
    EXPECT_FALSE(vt::GetAffinity(record, out));  // nothing stored yet
    EXPECT_TRUE(vt::SetAffinity(Affinity{vt::AFFINITY_ALL_PROCESSORS, 0}, record));
    ASSERT_TRUE(vt::GetAffinity(record, out));
    EXPECT_EQ(out.mode, vt::AFFINITY_ALL_PROCESSORS);

    // Valid processors run from 0 to count - 1: with 8 of them, 8 is the first one refused. The
    // last two entries have a mode that is neither of the two known ones.
    const Affinity invalid[] = {
        {vt::AFFINITY_ONE_PROCESSOR, count}, {vt::AFFINITY_ONE_PROCESSOR, -1}, {2, 0}, {-1, 0}};
    for (const Affinity& a : invalid) {
        EXPECT_FALSE(vt::SetAffinity(a, record)) << a.mode << "/" << a.processor;
        // Read back after each refusal, to show that the affinity stored earlier is still in
        // place.
        ASSERT_TRUE(vt::GetAffinity(record, out));
        EXPECT_EQ(out.mode, vt::AFFINITY_ALL_PROCESSORS);
    }

    const int p = FirstUsableProcessor();
    ASSERT_GE(p, 0);
    EXPECT_TRUE(vt::SetAffinity(Affinity{vt::AFFINITY_ONE_PROCESSOR, p}, record));
    ASSERT_TRUE(vt::GetAffinity(record, out));
    EXPECT_EQ(out.mode, vt::AFFINITY_ONE_PROCESSOR);
    EXPECT_EQ(out.processor, p);
    EXPECT_TRUE(platform::thread::IsAffine(record->threadId.load(), p));
    // Skipped when p is the last processor, as there is no next one to ask about.
    if (p + 1 < count) {
        EXPECT_FALSE(platform::thread::IsAffine(record->threadId.load(), p + 1));
    }

    // Must come before the wait, which would otherwise never return.
    probe.finish.Open();
    ASSERT_TRUE(vt::Wait(record));
    EXPECT_TRUE(vt::Release(record));
}

}  // namespace

namespace {

TEST(Thread, ModulesAreRegisteredWithTheirUses) {
    const auto& registry = Veltrane::Using::ProcessRegistry();
    const auto* thread = registry.Find("Veltrane::Thread");
    const auto* local = registry.Find("Veltrane::ThreadLocalStorage");
    ASSERT_NE(thread, nullptr);
    ASSERT_NE(local, nullptr);
    // A lower bound, because other modules add their own uses to the count.
    EXPECT_GE(thread->useCount, 1);
    EXPECT_NE(thread->callback, nullptr);
    EXPECT_EQ(thread->numUses, 1);  // Memory
    EXPECT_EQ(local->numUses, 2);   // Thread and Memory
    // The thread-local part holds the thread module alive until it has shut down.
    EXPECT_GE(thread->useCount, 2);
}

}  // namespace

namespace {

// In a child process: shut-down ends the module for the rest of the process.
TEST(ThreadShutdown, ReportsRecordsNobodyReleasedAndForgetsTheMainRecord) {
    // Runs the test binary afresh for the child instead of only forking, since a forked child
    // would inherit locks but not the other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            vt::Initialize();
            ThreadRecord* leaked = nullptr;
            if (!vt::Create(
                    leaked, [](void*) -> void* { return nullptr; }, nullptr, "Leaky Worker Thread")) {
                // The exit codes tell failures apart: 2 if Create failed, 3 if the main record is
                // still current after Shutdown. _Exit skips static destructors and exit handlers,
                // so nothing else runs once Shutdown has written its report.
                std::_Exit(2);
            }
            (void)vt::Wait(leaked);
            vt::Shutdown();
            std::_Exit(vt::GetCurrent() == nullptr ? 0 : 3);
        },
        ::testing::ExitedWithCode(0),
        "Leaked Veltrane::Thread::ThreadRecord [0-9A-F]+ \\{threadHandle=[0-9A-F]+, threadId=[0-9]+, "
        "threadFunc=[0-9A-F]+, threadParam=00000000, name=\"Leaky Worker Thread\"\\}");
}

}  // namespace
