/*
 * Starts real threads and checks what can be seen of them from inside and from outside: ids,
 * names, results, per-thread values and scheduling. Data goes to a thread through a struct on the
 * test's stack, so each test joins its thread before that struct goes out of scope. Atomics carry
 * what must be seen while both threads still run.
 */
#include "platform/thread/Cpu.h"
#include "platform/thread/Thread.h"

#include <gtest/gtest.h>

#include "support/Gate.h"

#include <atomic>
#include <cstring>
#include <string>

namespace {

using namespace platform::thread;

TEST(PlatformThread, KernelNameIsCutTo15BytesOnASequenceBoundary) {
    struct Case {
        const char* name;
        std::size_t length;
    };
    // The fourth name has 27 bytes and is cut to 15. In the fifth the two-byte character takes
    // bytes 15 and 16, so the cut moves back to 14.
    const Case cases[] = {
        {"", 0},
        {"Main", 4},
        {"123456789012345", 15},
        {"Veltrane Thread Pool Worker", 15},
        // "é" is two bytes; the 15-byte cut would fall between them.
        {"12345678901234\xC3\xA9xyz", 14},
        {nullptr, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(KernelNameLength(c.name), c.length) << (c.name ? c.name : "null");
}

struct Named {
    std::atomic<uint32_t> id{0};
    std::string seen;
};

// Runs on the new thread: it names itself, reads the name back and returns a fixed value that Join
// must hand over.
void* NameSelf(void* argument) {
    auto* named = static_cast<Named*>(argument);
    const uint32_t id = CurrentId();
    (void)SetName(id, "Streaming Storage Thread");
    named->seen = GetName(id);
    named->id = id;
    return reinterpret_cast<void*>(uintptr_t{42});
}

TEST(PlatformThread, StartNameAndJoinWithResult) {
    Named named;
    Handle h = 0;
    ASSERT_TRUE(Start(h, &NameSelf, &named, 0));
    void* result = nullptr;
    ASSERT_TRUE(Join(h, &result));
    EXPECT_EQ(result, reinterpret_cast<void*>(uintptr_t{42}));
    // The first 15 bytes of the longer name.
    EXPECT_EQ(named.seen, "Streaming Stora");
    EXPECT_NE(named.id.load(), CurrentId());
}

TEST(PlatformThread, NamesAnotherThreadById) {
    std::atomic<uint32_t> id{0};
    std::atomic<bool> go{false};
    struct Args {
        std::atomic<uint32_t>* id;
        std::atomic<bool>* go;
    } args{&id, &go};
    Handle h = 0;
    ASSERT_TRUE(Start(
        h,
        [](void* a) -> void* {
            auto* shared = static_cast<Args*>(a);
            shared->id->store(CurrentId());
            shared->id->notify_all();
            // Holds the thread alive while it is named from outside; if go is already true, this
            // returns at once.
            shared->go->wait(false);
            return nullptr;
        },
        &args, 256 * 1024));
    ASSERT_TRUE(testing_support::WaitUntil([&] { return id.load() != 0; }, "the thread to publish its id"));
    EXPECT_TRUE(SetName(id, "Policy Handler Thread"));
    EXPECT_EQ(GetName(id), "Policy Handler ");
    // Must precede Join, which would otherwise wait for a thread that is still waiting itself.
    go = true;
    go.notify_all();
    ASSERT_TRUE(Join(h, nullptr));
}

void DestroyCounted(void* value) {
    static_cast<std::atomic<int>*>(value)->fetch_add(1);
}

TEST(PlatformThread, KeyDestructorRunsAtThreadEndForNonNullValues) {
    uint32_t key = 0;
    ASSERT_TRUE(CreateKey(key, &DestroyCounted));
    std::atomic<int> destroyed{0};
    struct Args {
        uint32_t key;
        std::atomic<int>* counter;
    } args{key, &destroyed};
    Handle h = 0;
    ASSERT_TRUE(Start(
        h,
        [](void* a) -> void* {
            auto* shared = static_cast<Args*>(a);
            (void)SetKey(shared->key, shared->counter);
            // The value is returned as well, to show that the thread read back its own pointer.
            return GetKey(shared->key);
        },
        &args, 0));
    void* result = nullptr;
    ASSERT_TRUE(Join(h, &result));
    EXPECT_EQ(result, &destroyed);
    // Join returns after the thread's destructors have run, so the count is final.
    EXPECT_EQ(destroyed.load(), 1);
    EXPECT_EQ(GetKey(key), nullptr);  // values are per thread
    EXPECT_TRUE(DeleteKey(key));
}

TEST(PlatformThread, NiceAndAffinityOfTheCallingThread) {
    const uint32_t self = CurrentId();
    // 99 lies outside the valid range, so the checks below fail if GetNice leaves it untouched.
    int nice = 99;
    ASSERT_TRUE(GetNice(self, nice));
    EXPECT_GE(nice, -20);
    EXPECT_LE(nice, 19);
    EXPECT_GE(static_cast<int>(platform::cpu::OnlineCount()), 1);
    EXPECT_FALSE(SetAffinity(self, 1 << 20, static_cast<int>(platform::cpu::OnlineCount())));
    EXPECT_FALSE(IsAffine(self, -1));
}

}  // namespace
