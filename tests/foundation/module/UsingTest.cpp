// Tests of the module use registry: counting, edges, the shut-down sweep's order and cycle reports.
#include "foundation/module/Using.h"

#include "foundation/crash/Debug.h"
#include "foundation/memory/Memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Veltrane::Using::GlobalUse;
using Veltrane::Using::Registry;

// Shut-down callbacks are plain functions, so each records its module through a fixed table.
std::mutex g_logMutex;
std::vector<std::string> g_log;
Registry* g_current = nullptr;

const char* const kNames[] = {"A", "B", "C", "D"};

template <int I>
void Record() {
    std::lock_guard<std::mutex> lock(g_logMutex);
    g_log.push_back(kNames[I]);
}

std::string g_cycleText;
void CaptureCycle(const char* text) {
    g_cycleText += text;
}

class UsingTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_registry = std::make_unique<Registry>();
        m_registry->SetCycleHook(&CaptureCycle);
        g_current = m_registry.get();
        g_log.clear();
        g_cycleText.clear();
    }
    void TearDown() override { g_current = nullptr; }
    int Count(const char* name) const {
        const Registry::Module* m = m_registry->Find(name);
        return m ? m->useCount : -1000;
    }
    std::unique_ptr<Registry> m_registry;
};

TEST(UsingHash, StartsFromThePrimeAndNeverAnswersZero) {
    EXPECT_EQ(GlobalUse::HashName(""), 16777619u);
    EXPECT_EQ(GlobalUse::HashName("a"), 2231570422u);  // (16777619 ^ 'a') * 16777619, not standard FNV-1a
    EXPECT_NE(GlobalUse::HashName("a"), 0xe40c292cu);
    // The program's own names share slots, so lookups must probe.
    EXPECT_EQ(GlobalUse::HashName("Veltrane::Thread") & 63,
              GlobalUse::HashName("Veltrane::ThreadLocalStorage") & 63);
    EXPECT_EQ(GlobalUse::HashName("Veltrane::Time") & 63,
              GlobalUse::HashName("System_Tessary::IOStackManager") & 63);
}

TEST_F(UsingTest, UserShutsDownBeforeTheModuleItUsesDuringTheLastRelease) {
    m_registry->Register("A", &Record<0>);
    m_registry->Register("B", &Record<1>);
    m_registry->AddDependency("A", "B");
    m_registry->Release("B");
    EXPECT_TRUE(g_log.empty()) << "B is still used by A";
    EXPECT_EQ(Count("B"), 1);
    m_registry->Release("A");
    EXPECT_EQ(g_log, (std::vector<std::string>{"A", "B"}));
}

TEST_F(UsingTest, UsedModuleStaysUpUntilItsLastUserShutsDown) {
    m_registry->Register("A", &Record<0>);
    m_registry->Register("C", &Record<2>);
    m_registry->Register("B", &Record<1>);
    m_registry->AddDependency("A", "B");
    m_registry->AddDependency("C", "B");
    m_registry->Release("B");
    m_registry->Release("A");
    EXPECT_EQ(g_log, (std::vector<std::string>{"A"}));
    m_registry->Release("C");
    EXPECT_EQ(g_log, (std::vector<std::string>{"A", "C", "B"}));
}

TEST_F(UsingTest, SameEdgeTwiceCountsOnce) {
    m_registry->Register("A", &Record<0>);
    m_registry->Register("B", &Record<1>);
    m_registry->AddDependency("A", "B");
    m_registry->AddDependency("A", "B");
    EXPECT_EQ(Count("B"), 2);
    EXPECT_EQ(m_registry->Find("A")->numUses, 1);
    m_registry->Release("B");
    m_registry->Release("A");
    EXPECT_EQ(g_log, (std::vector<std::string>{"A", "B"}));
}

TEST_F(UsingTest, ReleaseOfUnknownNameCreatesItAndShutsItDownAtOnce) {
    m_registry->Release("never");
    const Registry::Module* m = m_registry->Find("never");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->useCount, -1);
    EXPECT_EQ(m->callback, nullptr) << "its do-nothing callback has run";
}

TEST_F(UsingTest, CallbackRunsOnceEvenWhenReleasedBelowZeroAgain) {
    m_registry->Register("A", &Record<0>);
    m_registry->Release("A");
    m_registry->Release("A");
    m_registry->Use("A");
    m_registry->Release("A");
    EXPECT_EQ(g_log, (std::vector<std::string>{"A"}));
    EXPECT_EQ(Count("A"), -1);
}

TEST_F(UsingTest, RegistrationWithoutCallbackKeepsTheModulesOwn) {
    m_registry->Register("A", &Record<0>);
    m_registry->Register("A", nullptr);  // a second user's plain use
    m_registry->Release("A");
    EXPECT_TRUE(g_log.empty());
    m_registry->Release("A");
    EXPECT_EQ(g_log, (std::vector<std::string>{"A"}));
}

// Like the archive library's stack manager: its shut-down releases a use it took of another module.
void ReleaseBFromShutdown() {
    Record<0>();
    g_current->Release("B");
}

TEST_F(UsingTest, ShutdownCallbackMayReleaseAnotherModule) {
    m_registry->Register("B", &Record<1>);
    m_registry->Register("A", &ReleaseBFromShutdown);
    m_registry->Use("B");
    m_registry->Release("B");
    m_registry->Release("A");
    EXPECT_EQ(g_log, (std::vector<std::string>{"A", "B"}));
}

// A shut-down that waits for a thread which itself uses the registry (a worker ending its work).
void JoinThreadThatUsesTheRegistry() {
    std::thread([] {
        g_current->Use("worker");
        g_current->Release("worker");
    }).join();
    Record<0>();
}

TEST_F(UsingTest, ShutdownCallbackMayWaitForAThreadThatUsesTheRegistry) {
    m_registry->Register("A", &JoinThreadThatUsesTheRegistry);
    m_registry->Register("B", &Record<1>);
    m_registry->AddDependency("A", "B");
    m_registry->Release("B");
    m_registry->Release("A");
    EXPECT_EQ(g_log, (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(m_registry->Find("worker")->callback, nullptr);
}

TEST_F(UsingTest, CycleIsReportedWithTheModuleWhoseEdgeClosesIt) {
    m_registry->Register("A", &Record<0>);
    m_registry->Register("B", &Record<1>);
    m_registry->Register("C", &Record<2>);
    m_registry->AddDependency("A", "B");
    m_registry->AddDependency("B", "C");
    EXPECT_EQ(g_cycleText, "");
    m_registry->AddDependency("C", "A");
    // The walk from C comes back to C over B's edge.
    EXPECT_EQ(g_cycleText, "Cycle involving B\n");
    g_cycleText.clear();
    m_registry->Use("B");
    EXPECT_EQ(g_cycleText, "Cycle involving A\n");
}

TEST_F(UsingTest, NamesOfEqualHashStayDistinctModules) {
    // Two names found to share one 32-bit hash.
    ASSERT_EQ(GlobalUse::HashName("M468299"), GlobalUse::HashName("M1475212"));
    m_registry->Register("M468299", &Record<0>);
    m_registry->Register("M1475212", &Record<1>);
    EXPECT_NE(m_registry->Find("M468299"), m_registry->Find("M1475212"));
    m_registry->Release("M1475212");
    EXPECT_EQ(g_log, (std::vector<std::string>{"B"}));
    EXPECT_EQ(Count("M468299"), 1);
    EXPECT_STREQ(m_registry->Find("M1475212")->name, "M1475212");
}

TEST_F(UsingTest, RegistersFromManyThreadsAtOnce) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([this, t] {
            const std::string user = "user" + std::to_string(t);
            const std::string used = "used" + std::to_string(t % 4);
            for (int i = 0; i < 200; ++i) {
                m_registry->Use(user.c_str());
                m_registry->AddDependency(user.c_str(), used.c_str());
                m_registry->Use("shared");
                m_registry->Release("shared");
            }
        });
    }
    for (auto& t : threads) t.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(Count(("user" + std::to_string(t)).c_str()), 200);
    for (int u = 0; u < 4; ++u) EXPECT_EQ(Count(("used" + std::to_string(u)).c_str()), 2);
}

// The program's own registrations, in a static-initialisation order, then released in reverse.
const char* const kModules[] = {
    "Veltrane::Debug",
    "Veltrane::Memory",
    "Veltrane::Inode",
    "Veltrane::File",
    "Veltrane::Log",
    "Veltrane::Time",
    "Veltrane::Thread",
    "Veltrane::ThreadLocalStorage",
    "Veltrane::AllocatorStacks",
    "Veltrane::Using::GlobalUse",
    "Veltrane::Tessary",
    "System_Tessary::IOStackManager",
};
constexpr int kModuleCount = sizeof(kModules) / sizeof(kModules[0]);
std::vector<std::string> g_order;

template <int I>
void Shut() {
    g_order.push_back(kModules[I]);
    // The stack manager's shut-down gives back the use of Memory it took when it registered.
    if (std::strcmp(kModules[I], "System_Tessary::IOStackManager") == 0)
        g_current->Release("Veltrane::Memory");
}

struct ProgramRegistration {
    int module;  // index into kModules
    std::vector<const char*> uses;
};

TEST_F(UsingTest, ProgramTableShutsDownUsersBeforeWhatTheyUse) {
    static constexpr Veltrane::Using::ShutdownCallback shutdowns[] = {
        &Shut<0>, &Shut<1>, &Shut<2>, &Shut<3>, &Shut<4>,  &Shut<5>,
        &Shut<6>, &Shut<7>, &Shut<8>, &Shut<9>, &Shut<10>, &Shut<11>};
    const ProgramRegistration table[] = {
        {0, {}},
        {1, {"Veltrane::Debug"}},
        {2, {"Veltrane::Memory"}},
        {3, {"Veltrane::Memory", "Veltrane::ThreadLocalStorage", "Veltrane::Inode"}},
        {4, {"Veltrane::Time"}},
        {5, {}},
        {6, {"Veltrane::Memory"}},
        {7, {"Veltrane::Thread", "Veltrane::Memory"}},
        {8, {"Veltrane::Memory"}},
        {9, {"Veltrane::File", "Veltrane::Memory"}},
        {10,
         {"Veltrane::Memory", "Veltrane::File", "Veltrane::ThreadLocalStorage",
          "System_Tessary::IOStackManager"}},
    };
    g_order.clear();
    std::vector<const char*> releases;
    for (const ProgramRegistration& r : table) {
        // Plain uses (AllocatorStacks, the registry itself) have do-nothing callbacks in the program; here
        // they record too, so their place in the order is checked as well.
        m_registry->Register(kModules[r.module], shutdowns[r.module]);
        for (const char* used : r.uses) m_registry->AddDependency(kModules[r.module], used);
        releases.push_back(kModules[r.module]);
    }
    // Extra uses: the first allocation's use of Memory, two other initialisers' uses of File, the string
    // table's second use of the registry itself.
    for (const char* extra :
         {"Veltrane::Memory", "Veltrane::File", "Veltrane::File", "Veltrane::Using::GlobalUse"}) {
        m_registry->Use(extra);
        releases.push_back(extra);
    }
    // At run time the archive library builds its first IO stack: the manager registers and uses Memory.
    m_registry->Register(kModules[11], shutdowns[11]);
    m_registry->Use("Veltrane::Memory");
    releases.push_back(kModules[11]);
    EXPECT_EQ(g_cycleText, "");

    for (auto it = releases.rbegin(); it != releases.rend(); ++it) m_registry->Release(*it);

    ASSERT_EQ(static_cast<int>(g_order.size()), kModuleCount)
        << "every module shuts down exactly once: " << ::testing::PrintToString(g_order);
    auto pos = [](const char* name) {
        return std::find(g_order.begin(), g_order.end(), name) - g_order.begin();
    };
    for (const ProgramRegistration& r : table) {
        for (const char* used : r.uses) {
            EXPECT_LT(pos(kModules[r.module]), pos(used)) << kModules[r.module] << " uses " << used;
        }
    }
    EXPECT_EQ(g_order[g_order.size() - 2], "Veltrane::Memory");
    EXPECT_EQ(g_order.back(), "Veltrane::Debug");
    for (int m = 0; m < kModuleCount; ++m) EXPECT_LE(Count(kModules[m]), 0) << kModules[m];
}

// The program's own registrations as this test program links them: each module's own use plus one for
// every module that declares it uses it, and the number of modules it uses itself.
TEST(UsingProcess, ProgramRegistrationsHoldTheirUsesAndEdges) {
    struct Expected {
        const char* name;
        int useCount;
        int numUses;
    };
    // Memory: its registration, the allocator stack once built, and one for each of the six modules that
    // use it.
    static constexpr Expected kExpected[] = {
        {"Veltrane::Debug", 2, 0},
        {"Veltrane::Memory", 8, 1},
        {"Veltrane::Inode", 2, 1},
        {"Veltrane::File", 2, 3},
        {"Veltrane::Log", 1, 2},
        {"Veltrane::Time", 2, 0},
        {"Veltrane::Thread", 5, 1},
        {"Veltrane::ThreadLocalStorage", 2, 2},
        {"Veltrane::AllocatorStacks", 1, 1},
        {"Veltrane::Using::GlobalUse", 1, 2},
        {"Veltrane::URL", 1, 1},
        {"Veltrane::ThreadPool", 1, 1},
    };
    void* block = nullptr;  // builds the allocator stack, which takes its use of Memory
    ASSERT_TRUE(Veltrane::Memory::Allocate(16, 0, &block, "UsingTest"));
    Veltrane::Memory::Free(block);
    for (const Expected& e : kExpected) {
        const Registry::Module* m = Veltrane::Using::ProcessRegistry().Find(e.name);
        ASSERT_NE(m, nullptr) << e.name;
        EXPECT_EQ(m->useCount, e.useCount) << e.name;
        EXPECT_EQ(m->numUses, e.numUses) << e.name;
    }
}

TEST(UsingProcess, CrashReportingShutsDownThroughItsOwnCallback) {
    const Registry::Module* debug = Veltrane::Using::ProcessRegistry().Find("Veltrane::Debug");
    ASSERT_NE(debug, nullptr);
    EXPECT_EQ(debug->callback, &Veltrane::Debug::Shutdown);
}

}  // namespace
