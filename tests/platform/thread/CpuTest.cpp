// Tests of the processor facts the OS layer reports.
#include "platform/thread/Cpu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace {

using namespace platform::cpu;

TEST(PlatformCpu, CountsAndSetsAgree) {
    EXPECT_GE(OnlineCount(), 1u);
    const std::vector<uint32_t> system = SystemProcessors();
    EXPECT_EQ(system.size(), OnlineCount());
    const std::vector<uint32_t> process = ProcessAffinity();
    ASSERT_FALSE(process.empty());
    for (uint32_t c : process) {
        // A process may be confined to some of the processors, so its set need only lie within the
        // system's.
        EXPECT_TRUE(std::find(system.begin(), system.end(), c) != system.end()) << c;
    }
    std::vector<LogicalProcessor> topology;
    // The topology may be unavailable; the test then makes no claims about it.
    if (ReadTopology(topology)) {
        EXPECT_EQ(topology.size(), system.size());
        for (const LogicalProcessor& p : topology) EXPECT_GE(p.package, 0);
    }
}

TEST(PlatformCpu, ThreadAffinityCanBeNarrowedAndRestored) {
    const std::vector<uint32_t> before = ThreadAffinity();
    ASSERT_FALSE(before.empty());
    // Takes a processor from the current set, since one outside it might not be permitted.
    ASSERT_TRUE(SetThreadAffinity({before.back()}));
    EXPECT_EQ(ThreadAffinity(), std::vector<uint32_t>{before.back()});
    // The full set must come back, because later tests may run on this same thread.
    ASSERT_TRUE(SetThreadAffinity(before));
    EXPECT_EQ(ThreadAffinity(), before);
    EXPECT_FALSE(SetThreadAffinity({})) << "an empty set is refused";
}

TEST(PlatformCpu, CpuidReportsAVendor) {
#if defined(__x86_64__) || defined(__i386__)
    ASSERT_GE(CpuidMaxLeaf(0), 1u);
    CpuidResult r;
    ASSERT_TRUE(Cpuid(0, 0, r));
    char vendor[13] = {};
    // Leaf 0 gives the vendor text in the order EBX, EDX, ECX, four bytes each. The array's
    // thirteenth byte stays zero and ends the text for strlen.
    std::memcpy(vendor, &r.ebx, 4);
    std::memcpy(vendor + 4, &r.edx, 4);
    std::memcpy(vendor + 8, &r.ecx, 4);
    EXPECT_EQ(std::strlen(vendor), 12u);
    EXPECT_FALSE(Cpuid(CpuidMaxLeaf(0) + 1, 0, r)) << "a leaf past the highest is refused";
#else
    GTEST_SKIP() << "cpuid exists only on x86";
#endif
}

}  // namespace
