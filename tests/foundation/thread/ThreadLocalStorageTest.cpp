#include "foundation/thread/ThreadLocalStorage.h"

#include <gtest/gtest.h>

#include "support/Gate.h"

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "foundation/thread/Thread.h"
#include "platform/thread/Thread.h"

namespace {

namespace tls = Veltrane::ThreadLocalStorage;
namespace vt = Veltrane::Thread;

// Values are counted ints so that every creation and destruction is visible, and a double destruction
// shows up as a count above the creations (and, under the sanitizers, as a double free).
std::atomic<int> g_made{0};
std::atomic<int> g_destroyed{0};

void* MakeValue() {
    ++g_made;
    return new int(0);
}

void DestroyValue(void* value) {
    ++g_destroyed;
    delete static_cast<int*>(value);
}

class ThreadLocalStorageTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_made = 0;
        g_destroyed = 0;
    }
};

tls::Slot g_slot;

void* UseSlotAndReturn(void*) {
    int* value = static_cast<int*>(tls::Get(g_slot, &MakeValue, &DestroyValue));
    *value += 1;
    // The same value on every later call of this thread.
    return tls::Get(g_slot, &MakeValue, &DestroyValue) == value ? value : nullptr;
}

TEST_F(ThreadLocalStorageTest, ValueOfAThreadStartedHereIsDestroyedWhenItEnds) {
    vt::ThreadRecord* record = nullptr;
    ASSERT_TRUE(vt::Create(record, &UseSlotAndReturn, nullptr, "Streaming Storage Thread"));
    ASSERT_TRUE(vt::Wait(record));
    EXPECT_NE(record->result, nullptr);
    EXPECT_EQ(g_made.load(), 1);
    EXPECT_EQ(g_destroyed.load(), 1);
    (void)vt::Release(record);
}

TEST_F(ThreadLocalStorageTest, ValuesAreCreatedLazilyPerThread) {
    int* mine = static_cast<int*>(tls::Get(g_slot, &MakeValue, &DestroyValue));
    ASSERT_NE(mine, nullptr);
    int* theirs = nullptr;
    std::thread([&] { theirs = static_cast<int*>(tls::Get(g_slot, &MakeValue, &DestroyValue)); }).join();
    EXPECT_NE(theirs, mine);
    EXPECT_EQ(tls::Get(g_slot, &MakeValue, &DestroyValue), mine);
    EXPECT_EQ(g_made.load(), 2);
    EXPECT_EQ(g_destroyed.load(), 1);  // the other thread's, when it ended
    (void)tls::Set(g_slot, nullptr);
    DestroyValue(mine);
}

TEST_F(ThreadLocalStorageTest, ForeignThreadValuesAreAllDestroyedAtThreadEnd) {
    // More values than the historical 16 pending entries: none may be lost.
    static tls::Slot slots[24];
    std::thread([] {
        for (tls::Slot& slot : slots) ASSERT_NE(tls::Get(slot, &MakeValue, &DestroyValue), nullptr);
    }).join();
    EXPECT_EQ(g_made.load(), 24);
    EXPECT_EQ(g_destroyed.load(), 24);
}

TEST_F(ThreadLocalStorageTest, ValueReplacedOrClearedByItsUserIsNotDestroyedAgain) {
    std::thread([] {
        void* first = tls::Get(g_slot, &MakeValue, &DestroyValue);
        (void)tls::Set(g_slot, nullptr);
        DestroyValue(first);                                         // the user's own clean-up
        void* second = tls::Get(g_slot, &MakeValue, &DestroyValue);  // a new value after a null
        EXPECT_NE(second, nullptr);
        void* third = MakeValue();
        (void)tls::Set(g_slot, third);
        DestroyValue(second);
    }).join();
    EXPECT_EQ(g_made.load(), 3);
    EXPECT_EQ(g_destroyed.load(), 3);
}

void* DestroyThenGetAgain(void* argument) {
    auto* seen = static_cast<std::vector<int>*>(argument);
    tls::Get(g_slot, &MakeValue, &DestroyValue);
    tls::RunSlotDestructors();
    seen->push_back(g_destroyed.load());
    // Not the destroyed value: a fresh one.
    tls::Get(g_slot, &MakeValue, &DestroyValue);
    seen->push_back(g_made.load());
    return nullptr;
}

TEST_F(ThreadLocalStorageTest, RunSlotDestructorsLeavesNoDanglingValue) {
    std::vector<int> seen;
    vt::ThreadRecord* record = nullptr;
    ASSERT_TRUE(vt::Create(record, &DestroyThenGetAgain, &seen, "Bootstrapper"));
    ASSERT_TRUE(vt::Wait(record));
    (void)vt::Release(record);
    EXPECT_EQ(seen, (std::vector<int>{1, 2}));
    EXPECT_EQ(g_destroyed.load(), 2);  // the second value, when the thread ended
}

tls::Slot g_nested;
void DestroyAndTouchOther(void* value) {
    DestroyValue(value);
    // A destructor that uses another slot makes a value that must also be destroyed.
    tls::Get(g_nested, &MakeValue, &DestroyValue);
}

TEST_F(ThreadLocalStorageTest, DestructorsThatMakeValuesAreRunAgain) {
    static tls::Slot outer;
    std::thread([] { tls::Get(outer, &MakeValue, &DestroyAndTouchOther); }).join();
    vt::ThreadRecord* record = nullptr;
    ASSERT_TRUE(vt::Create(
        record, [](void*) -> void* { return tls::Get(outer, &MakeValue, &DestroyAndTouchOther); }, nullptr,
        "Nested"));
    ASSERT_TRUE(vt::Wait(record));
    (void)vt::Release(record);
    EXPECT_EQ(g_made.load(), 4);
    EXPECT_EQ(g_destroyed.load(), 4);
}

// In a child process: the slots it uses up stay used for the rest of the process.
TEST(ThreadLocalStorageLimits, SlotListIsBounded) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            static tls::Slot slots[tls::kMaxSlots + 1];
            uint32_t allocated = 0;
            for (tls::Slot& slot : slots) {
                if (tls::Allocate(slot, &DestroyValue)) ++allocated;
            }
            // The process's own slots (the current-thread slot among them) count towards the bound.
            tls::Slot& refused = slots[tls::kMaxSlots];
            const bool refusedStaysEmpty = refused.invertedIndex.load() == 0 &&
                                           tls::Get(refused, &MakeValue, &DestroyValue) == nullptr &&
                                           !tls::Set(refused, &refused);
            std::fprintf(stderr, "bounded=%d refused=%d made=%d\n", allocated < tls::kMaxSlots ? 1 : 0,
                         refusedStaysEmpty ? 1 : 0, g_made.load());
            std::fflush(stderr);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "bounded=1 refused=1 made=0");
}

// Shut-down runs in a child process: it ends the modules for the rest of the process.
TEST(ThreadLocalStorageShutdown, ShutdownDestroysEverythingAndLeavesNothingDangling) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            g_made = 0;
            g_destroyed = 0;
            vt::Initialize();
            tls::Get(g_slot, &MakeValue, &DestroyValue);  // the main thread's
            // A foreign thread that is still running at shut-down.
            std::atomic<bool> set{false};
            std::atomic<bool> done{false};
            std::thread other([&] {
                tls::Get(g_slot, &MakeValue, &DestroyValue);
                set = true;
                set.notify_all();
                testing_support::WaitUntil([&] { return done.load(); }, "the test to finish its shut-down");
                (void)tls::Set(g_slot, nullptr);  // its value was destroyed by the shut-down
            });
            ASSERT_TRUE(testing_support::WaitUntil([&] { return set.load(); },
                                                   "the foreign thread to set its value"));
            tls::Shutdown();
            const int afterLocal = g_destroyed.load();
            vt::Shutdown();
            const int afterThread = g_destroyed.load();
            const bool noCurrent = vt::GetCurrent() == nullptr;
            // A later use makes a new value instead of answering the destroyed one.
            int* fresh = static_cast<int*>(tls::Get(g_slot, &MakeValue, &DestroyValue));
            *fresh = 5;
            done = true;
            done.notify_all();
            other.join();
            std::fprintf(stderr, "local=%d thread=%d current=%d made=%d\n", afterLocal, afterThread,
                         noCurrent ? 0 : 1, g_made.load());
            std::fflush(stderr);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "local=1 thread=2 current=0 made=3");
}

}  // namespace
