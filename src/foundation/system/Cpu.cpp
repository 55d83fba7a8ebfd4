// Processor figures: the topology count, the system count and cpuid-based detection.
#include "foundation/system/Cpu.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <set>
#include <utility>

#include "platform/thread/Clock.h"
#include "platform/thread/Cpu.h"

namespace Veltrane::System {
namespace {

// Written by the counting functions at start-up; atomics so a late reader never sees a torn value.
std::atomic<uint32_t> g_logical{0};  // 0: not yet set, read as the system count
// Cores and packages start at 1, so a reader that comes before any count still gets usable
// figures.
std::atomic<uint32_t> g_cores{1};
std::atomic<uint32_t> g_packages{1};
// Null stands for SystemTopology. The release store in SetTopologySource pairs with the acquire
// load in CountLogicalProcessors.
std::atomic<TopologySource> g_source{nullptr};

// Floors the platform's answer at 1, so callers can divide by it or size a pool with it.
uint32_t SystemCount() {
    const uint32_t n = platform::cpu::OnlineCount();
    return n ? n : 1;
}

// Bits needed to count `members` distinct values.
uint32_t FieldWidth(uint32_t members) {
    // Finds the smallest width with 2^bits >= members: 1 gives 0, 2 gives 1, 6 gives 3.
    uint32_t bits = 0;
    while (bits < 32 && (uint64_t{1} << bits) < members) ++bits;
    return bits;
}

class RealProbe final : public CpuProbe {
public:
    uint32_t MaxLeaf(uint32_t base) override { return platform::cpu::CpuidMaxLeaf(base); }
    bool Cpuid(uint32_t leaf, uint32_t subleaf, Registers& out) override {
        platform::cpu::CpuidResult r;
        if (!platform::cpu::Cpuid(leaf, subleaf, r)) return false;
        out = {r.eax, r.ebx, r.ecx, r.edx};
        return true;
    }
    uint32_t SystemProcessorCount() override { return SystemCount(); }
    std::vector<uint32_t> SystemProcessors() override { return platform::cpu::SystemProcessors(); }
    std::vector<uint32_t> ProcessProcessors() override { return platform::cpu::ProcessAffinity(); }
    std::vector<uint32_t> ThreadProcessors() override { return platform::cpu::ThreadAffinity(); }
    bool RunOn(const std::vector<uint32_t>& processors) override {
        if (!platform::cpu::SetThreadAffinity(processors)) return false;
        platform::clock::Sleep(0);
        return true;
    }
};

// Distinct core-and-package combinations seen from the APIC ids; 1 when the process may not use every
// processor (the walk could not reach them all).
uint32_t IntelTopologyCount(CpuProbe& probe, const CpuProbe::Registers& leaf1,
                            const CpuProbe::Registers& leaf4) {
    std::vector<uint32_t> system = probe.SystemProcessors();
    std::vector<uint32_t> process = probe.ProcessProcessors();
    std::sort(system.begin(), system.end());
    std::sort(process.begin(), process.end());
    // Both lists are sorted first because the vector comparison is element by element and would
    // otherwise fail on order alone.
    if (system.empty() || system != process) return 1;

    // Leaf 1 holds the logical processors per package in EBX bits 16-23; leaf 4 holds the cores
    // per package, less one, in EAX bits 26-31. With 16 logical processors and a field of 7 there
    // are 8 cores, so 2 threads per core and 1 thread bit.
    const uint32_t logicalPerPackage = std::max<uint32_t>(1, (leaf1.ebx >> 16) & 0xFF);
    const uint32_t coresPerPackage = ((leaf4.eax >> 26) & 0x3F) + 1;
    const uint32_t logicalPerCore = std::max<uint32_t>(1, logicalPerPackage / coresPerPackage);
    const uint32_t threadBits = FieldWidth(logicalPerCore);

    // Must be read before the first RunOn, which replaces the thread's affinity; the walk ends by
    // restoring it.
    const std::vector<uint32_t> saved = probe.ThreadProcessors();
    std::set<uint32_t> corePackages;
    for (uint32_t cpu : system) {
        // A processor that cannot be reached or read adds nothing to the set, and the walk goes
        // on.
        if (!probe.RunOn({cpu})) continue;
        CpuProbe::Registers r;
        if (!probe.Cpuid(1, 0, r)) continue;
        // Cpuid describes the processor it runs on, so this value belongs to cpu only because
        // RunOn came first.
        const uint32_t apicId = (r.ebx >> 24) & 0xFF;
        // Dropping the thread bits leaves core and package together, so sibling threads collapse
        // into one entry: with 1 thread bit, ids 6 and 7 both become 3. The set therefore counts
        // cores across all packages.
        corePackages.insert(threadBits >= 32 ? 0 : apicId >> threadBits);
    }
    (void)probe.RunOn(saved.empty() ? process : saved);  // best effort: back to where the thread may run
    return corePackages.empty() ? 1 : static_cast<uint32_t>(corePackages.size());
}

}  // namespace

void SetTopologySource(TopologySource source) {
    g_source.store(source, std::memory_order_release);
}

bool SystemTopology(std::vector<ProcessorRecord>& records) {
    records.clear();
    std::vector<platform::cpu::LogicalProcessor> cpus;
    if (!platform::cpu::ReadTopology(cpus)) return false;
    std::map<std::pair<int32_t, int32_t>, size_t> cores;
    std::map<int32_t, size_t> packages;
    for (const auto& p : cpus) {
        if (p.cpu >= static_cast<uint32_t>(kMaxProcessors)) continue;
        // The maps hold indexes into records, not pointers, because push_back may move the
        // elements. try_emplace offers the index the next record would get and keeps the old one
        // for a known key. The package is part of the key since core numbers can repeat between
        // packages. Processors 0 and 1 on core 0 and 2 on core 1 of one package give three
        // records: core {0,1}, package {0,1,2}, core {2}.
        auto core = cores.try_emplace({p.package, p.core}, records.size());
        if (core.second) records.push_back({ProcessorRelationship::ProcessorCore, {}});
        records[core.first->second].processors.set(p.cpu);
        auto package = packages.try_emplace(p.package, records.size());
        if (package.second) records.push_back({ProcessorRelationship::ProcessorPackage, {}});
        records[package.first->second].processors.set(p.cpu);
    }
    return !records.empty();
}

ProcessorFigures GetProcessorFigures() {
    // A zero here falls back to the live system count. The three figures are loaded separately,
    // not as one snapshot.
    const uint32_t logical = g_logical.load(std::memory_order_relaxed);
    return {logical ? logical : SystemCount(), g_cores.load(std::memory_order_relaxed),
            g_packages.load(std::memory_order_relaxed)};
}

int CountLogicalProcessors() {
    TopologySource source = g_source.load(std::memory_order_acquire);
    if (!source) source = &SystemTopology;
    std::vector<ProcessorRecord> records;
    // Nothing is stored before the records are accepted, so a return of 0 leaves the earlier
    // figures in place.
    if (!source(records) || records.empty()) return 0;
    // The query has room for a fixed number of records and fails beyond it.
    if (records.size() > static_cast<size_t>(kMaxProcessorRecords)) return 0;
    uint32_t logical = 0, cores = 0, packages = 0;
    for (const ProcessorRecord& r : records) {
        // Only core records add to the logical count, because a package record names the same
        // processors again. Two cores of two threads in one package give 4 logical, 2 cores and 1
        // package.
        if (r.relationship == ProcessorRelationship::ProcessorCore) {
            logical += static_cast<uint32_t>(r.processors.count());
            ++cores;
        } else if (r.relationship == ProcessorRelationship::ProcessorPackage) {
            ++packages;
        }
    }
    g_logical.store(std::max<uint32_t>(logical, 1), std::memory_order_relaxed);
    g_cores.store(std::max<uint32_t>(cores, 1), std::memory_order_relaxed);
    g_packages.store(std::max<uint32_t>(packages, 1), std::memory_order_relaxed);
    return 1;
}

uint32_t GetProcessorCount() {
    const uint32_t n = SystemCount();
    // The result can be ignored: after a failed count the figures still hold the previous value or
    // fall back to the system count, and the larger number wins below.
    CountLogicalProcessors();
    return std::max(n, GetProcessorFigures().logicalProcessors);
}

CpuProbe& SystemCpuProbe() {
    // Built on the first call and shared by all later callers.
    static RealProbe probe;
    return probe;
}

void DetectCpu() {
    DetectCpu(SystemCpuProbe());
}

void DetectCpu(CpuProbe& probe) {
    uint32_t cores = 1;
    // Stored before any cpuid check, so the logical figure is refreshed even on the early return.
    // The package figure is not touched by detection.
    g_logical.store(probe.SystemProcessorCount(), std::memory_order_relaxed);

    const uint32_t maxBasic = probe.MaxLeaf(0);
    const uint32_t maxExtended = probe.MaxLeaf(0x80000000u);
    CpuProbe::Registers leaf0;
    // Without both leaf ranges and a readable leaf 0 the vendor is unknown, and the core figure is
    // set back to 1.
    if (maxBasic == 0 || maxExtended <= 0x80000000u || !probe.Cpuid(0, 0, leaf0)) {
        g_cores.store(cores, std::memory_order_relaxed);
        return;
    }
    char vendor[13] = {};
    // The vendor text is spread over EBX, EDX, ECX in that order. The thirteenth byte stays zero
    // and ends the text for strcmp.
    std::memcpy(vendor, &leaf0.ebx, 4);
    std::memcpy(vendor + 4, &leaf0.edx, 4);
    std::memcpy(vendor + 8, &leaf0.ecx, 4);

    if (std::strcmp(vendor, "GenuineIntel") == 0) {
        CpuProbe::Registers leaf1, leaf4;
        // The leaf range is checked before leaf 4 is read. A zero core field keeps the count at 1
        // and spares the thread the walk over the processors.
        if (maxBasic >= 4 && probe.Cpuid(4, 0, leaf4) && ((leaf4.eax >> 26) & 0x3F) != 0 &&
            probe.Cpuid(1, 0, leaf1)) {
            cores = IntelTopologyCount(probe, leaf1, leaf4);
        }
    } else if (std::strcmp(vendor, "AuthenticAMD") == 0) {
        CpuProbe::Registers leaf;
        // The low byte of ECX is the core count less one, so 7 means 8 cores.
        if (maxExtended >= 0x80000008u && probe.Cpuid(0x80000008u, 0, leaf) && (leaf.ecx & 0xFF) != 0) {
            cores = (leaf.ecx & 0xFF) + 1;
        }
    }
    // Other vendors ("CyrixInstead", "CentaurHauls", ...) keep one core.
    g_cores.store(cores, std::memory_order_relaxed);
}

}  // namespace Veltrane::System
