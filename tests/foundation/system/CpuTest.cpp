// Tests of processor counting: topology records, the record limit and the cpuid vendor paths.
#include "foundation/system/Cpu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/thread/Cpu.h"

namespace {

using namespace Veltrane::System;

// What FakeTopology hands out. It is a plain function without state of its own, so the tests steer
// it through these globals.
std::vector<ProcessorRecord> g_records;
bool g_available = true;

// Copies the records even when it reports failure, so a refusal is carried by the return value
// alone.
bool FakeTopology(std::vector<ProcessorRecord>& records) {
    records = g_records;
    return g_available;
}

// Each set bit of the mask is one logical processor: 0x0C stands for processors 2 and 3.
ProcessorRecord Record(ProcessorRelationship relationship, unsigned long long mask) {
    return {relationship, std::bitset<kMaxProcessors>(mask)};
}

class CpuTopologyTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_records.clear();
        g_available = true;
        SetTopologySource(&FakeTopology);
    }
    void TearDown() override {
        // The computed figures outlive a test, so the fake source is removed first and the count
        // repeated after; the other order would leave fake figures behind for later tests.
        SetTopologySource(nullptr);
        CountLogicalProcessors();
    }
};

TEST_F(CpuTopologyTest, CountsLogicalProcessorsCoresAndPackages) {
    // Two packages of two cores with two threads each, plus records that are neither.
    using R = ProcessorRelationship;
    // Four core masks of two bits each give 8 logical processors. The cache and NUMA masks would
    // add 12 more if they were counted by mistake.
    g_records = {
        Record(R::ProcessorCore, 0x03),    Record(R::ProcessorCore, 0x0C), Record(R::Cache, 0x0F),
        Record(R::ProcessorPackage, 0x0F), Record(R::ProcessorCore, 0x30), Record(R::ProcessorCore, 0xC0),
        Record(R::ProcessorPackage, 0xF0), Record(R::NumaNode, 0xFF)};
    EXPECT_EQ(CountLogicalProcessors(), 1);
    const ProcessorFigures f = GetProcessorFigures();
    EXPECT_EQ(f.logicalProcessors, 8u);
    EXPECT_EQ(f.cores, 4u);
    EXPECT_EQ(f.packages, 2u);
    // The expected value depends on the host: a machine with 16 processors online gives 16, one
    // with 4 gives 8.
    EXPECT_EQ(GetProcessorCount(), std::max(8u, platform::cpu::OnlineCount()));
}

TEST_F(CpuTopologyTest, PackageCountIsAtLeastOne) {
    // There is no package record here, yet the figure must not be 0.
    g_records = {Record(ProcessorRelationship::ProcessorCore, 0x1)};
    EXPECT_EQ(CountLogicalProcessors(), 1);
    EXPECT_EQ(GetProcessorFigures().packages, 1u);
}

TEST_F(CpuTopologyTest, TooManyRecordsOrNoneFallBackToTheSystemCount) {
    // A successful count comes first, so the failures below start from existing figures and not
    // from a blank state.
    g_records = {Record(ProcessorRelationship::ProcessorCore, 0x1)};
    ASSERT_EQ(CountLogicalProcessors(), 1);

    // One record over the limit refuses the whole list; the records that would fit are not counted
    // either.
    g_records.assign(kMaxProcessorRecords + 1, Record(ProcessorRelationship::ProcessorCore, 0x1));
    EXPECT_EQ(CountLogicalProcessors(), 0);
    EXPECT_EQ(GetProcessorCount(), std::max(1u, platform::cpu::OnlineCount()));

    g_records.assign(kMaxProcessorRecords, Record(ProcessorRelationship::ProcessorCore, 0x1));
    EXPECT_EQ(CountLogicalProcessors(), 1) << "exactly the limit still fits";

    // The records are still the list that was just accepted, so the 0 can only come from the
    // source reporting failure. The next step swaps this round: the source succeeds but has no
    // records.
    g_available = false;
    EXPECT_EQ(CountLogicalProcessors(), 0);
    g_available = true;
    g_records.clear();
    EXPECT_EQ(CountLogicalProcessors(), 0);
}

TEST(Cpu, SystemCountIsAtLeastOneAndAtLeastTheLogicalCount) {
    const uint32_t n = GetProcessorCount();
    EXPECT_GE(n, 1u);
    EXPECT_GE(n, GetProcessorFigures().logicalProcessors);
    std::vector<ProcessorRecord> records;
    // The comparison is made only where the system can supply its topology.
    if (SystemTopology(records)) {
        size_t logical = 0;
        for (const auto& r : records) {
            // Only core masks are summed, because package and cache masks cover the same
            // processors again. A core with two threads adds 2.
            if (r.relationship == ProcessorRelationship::ProcessorCore) logical += r.processors.count();
        }
        EXPECT_EQ(logical, platform::cpu::SystemProcessors().size());
    }
}

// A machine described by its cpuid answers and processor sets.
struct FakeMachine final : CpuProbe {
    // The vendor must be at least 12 characters long, since Cpuid copies that many bytes from it.
    std::string vendor = "GenuineIntel";
    uint32_t maxBasic = 0xB, maxExtended = 0x80000008u;
    Registers leaf1, leaf4, leaf80000008;
    // The system list is the whole machine and the process list the part the process may use.
    // apicIds is indexed by processor number.
    std::vector<uint32_t> system, process, apicIds;
    std::vector<uint32_t> current;  // where the calling thread may run
    // Every RunOn call in order, including the one that restores the thread, so a test can replay
    // the walk.
    std::vector<std::vector<uint32_t>> moves;

    uint32_t MaxLeaf(uint32_t base) override { return base ? maxExtended : maxBasic; }
    // The subleaf is ignored. An unknown leaf returns false and leaves the output untouched.
    bool Cpuid(uint32_t leaf, uint32_t, Registers& out) override {
        if (leaf == 0) {
            out = {};
            // Leaf 0 spreads the vendor name over ebx, edx and ecx in that order: "Genu", "ineI",
            // "ntel".
            std::memcpy(&out.ebx, vendor.data(), 4);
            std::memcpy(&out.edx, vendor.data() + 4, 4);
            std::memcpy(&out.ecx, vendor.data() + 8, 4);
        } else if (leaf == 1) {
            // The APIC id fills the top byte of ebx. Pinned to processor 5 with 4 << 16 in leaf 1,
            // the answer is 0x05040000.
            out = leaf1;
            // The APIC id of the processor the thread runs on (only meaningful when pinned to one).
            if (current.size() == 1) out.ebx = (out.ebx & 0x00FFFFFF) | (apicIds[current[0]] << 24);
        } else if (leaf == 4) {
            out = leaf4;
        } else if (leaf == 0x80000008u) {
            out = leaf80000008;
        } else {
            return false;
        }
        return true;
    }
    uint32_t SystemProcessorCount() override { return static_cast<uint32_t>(system.size()); }
    std::vector<uint32_t> SystemProcessors() override { return system; }
    std::vector<uint32_t> ProcessProcessors() override { return process; }
    std::vector<uint32_t> ThreadProcessors() override { return current; }
    bool RunOn(const std::vector<uint32_t>& processors) override {
        current = processors;
        moves.push_back(processors);
        return true;
    }
};

// Two packages, two cores each, two threads per core: APIC id = package << 2 | core << 1 | thread.
FakeMachine IntelTwoByTwoByTwo() {
    FakeMachine m;
    // Equal lists describe a process free to use the whole machine, which the walk needs; the
    // restricted case below breaks this.
    m.system = m.process = m.current = {0, 1, 2, 3, 4, 5, 6, 7};
    m.apicIds = {0, 1, 2, 3, 4, 5, 6, 7};
    m.leaf1.ebx = 4u << 16;  // logical processors per package
    // The field starts at bit 26 and holds 1, meaning two cores. Four logical processors over two
    // cores leave two threads per core, so the lowest APIC id bit is the thread.
    m.leaf4.eax = 1u << 26;  // cores per package - 1
    return m;
}

// Dropping the thread bit from APIC ids 0 to 7 leaves 0, 0, 1, 1, 2, 2, 3, 3, which is four
// distinct cores.
TEST(CpuDetect, IntelWalkCountsDistinctCoresAndRestoresAffinity) {
    FakeMachine m = IntelTwoByTwoByTwo();
    DetectCpu(m);
    EXPECT_EQ(GetProcessorFigures().cores, 4u);
    EXPECT_EQ(GetProcessorFigures().logicalProcessors, 8u);
    ASSERT_EQ(m.moves.size(), 9u) << "one move per processor, then back";
    // The fourth move pins the thread to processor 3 alone, so the walk goes in list order, one
    // processor at a time.
    EXPECT_EQ(m.moves[3], std::vector<uint32_t>{3});
    EXPECT_EQ(m.current, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7}));
    // Replaces the fake machine's figures, which would otherwise stay in place for later tests.
    CountLogicalProcessors();
}

// Each case alters the machine that gives 4 cores unchanged, so a result of 1 or 8 shows that the
// change took effect.
TEST(CpuDetect, VendorPathsAndTheirLimits) {
    struct Case {
        const char* what;
        void (*change)(FakeMachine&);
        uint32_t cores;
    } cases[] = {
        {"restricted process keeps one core",
         [](FakeMachine& m) {
             // Four of the eight processors are out of reach, so a walk could not see every core.
             m.process = {0, 1, 2, 3};
         },
         1},
        {"one core per package in leaf 4", [](FakeMachine& m) { m.leaf4.eax = 0; }, 1},
        {"no leaf 4", [](FakeMachine& m) { m.maxBasic = 3; }, 1},
        {"no basic leaves", [](FakeMachine& m) { m.maxBasic = 0; }, 1},
        {"no extended leaves", [](FakeMachine& m) { m.maxExtended = 0x80000000u; }, 1},
        {"AMD core field plus one",
         [](FakeMachine& m) {
             m.vendor = "AuthenticAMD";
             // The field holds the number of cores minus one, so 7 means 8.
             m.leaf80000008.ecx = 7;
         },
         8},
        {"AMD with a zero core field",
         [](FakeMachine& m) {
             m.vendor = "AuthenticAMD";
             m.leaf80000008.ecx = 0;
         },
         1},
        {"AMD without leaf 0x80000008",
         [](FakeMachine& m) {
             m.vendor = "AuthenticAMD";
             m.maxExtended = 0x80000004u;
             // The field stays filled although the highest extended leaf is too low; reading it
             // without checking that limit would give 8 instead of 1.
             m.leaf80000008.ecx = 7;
         },
         1},
        {"other vendor", [](FakeMachine& m) { m.vendor = "CentaurHauls"; }, 1},
        {"Cyrix", [](FakeMachine& m) { m.vendor = "CyrixInstead"; }, 1},
    };
    for (const Case& c : cases) {
        FakeMachine m = IntelTwoByTwoByTwo();
        c.change(m);
        DetectCpu(m);
        EXPECT_EQ(GetProcessorFigures().cores, c.cores) << c.what;
        // The logical count stays 8 even for the process restricted to four processors, as it
        // covers the whole system.
        EXPECT_EQ(GetProcessorFigures().logicalProcessors, 8u) << c.what;
        // A result of 1 could also come from a walk that found one core; an empty move list proves
        // the thread was never moved.
        if (c.cores == 1) {
            EXPECT_TRUE(m.moves.empty()) << c.what << ": no walk";
        }
    }
    CountLogicalProcessors();
}

TEST(CpuDetect, RunsOnTheRealMachine) {
    // Taken before detection, because the walk changes the affinity of this very thread.
    const std::vector<uint32_t> before = platform::cpu::ThreadAffinity();
    DetectCpu();
    // Core counts differ between hosts, so only the lower bound can be checked.
    EXPECT_GE(GetProcessorFigures().cores, 1u);
    EXPECT_EQ(platform::cpu::ThreadAffinity(), before) << "the walk restores the thread's processors";
    CountLogicalProcessors();
}

}  // namespace
