// Processor counting for the thread library and the archive library: counts, topology and cpuid detection.
#pragma once

#include <bitset>
#include <cstdint>
#include <vector>

namespace Veltrane::System {

// Processors one record can name.
constexpr int kMaxProcessors = 1024;

// The topology query answers at most this many records; more and it fails.
constexpr int kMaxProcessorRecords = 64;

enum class ProcessorRelationship { ProcessorCore, NumaNode, Cache, ProcessorPackage };

// One topology record: a core, a package (or another grouping) and the logical processors in it.
struct ProcessorRecord {
    ProcessorRelationship relationship = ProcessorRelationship::ProcessorCore;
    std::bitset<kMaxProcessors> processors;
};

// Fills the records of the machine; false when the topology is unavailable.
using TopologySource = bool (*)(std::vector<ProcessorRecord>& records);

// Replaces the topology source (null: the system's). For tests.
void SetTopologySource(TopologySource source);

// The system's topology: one record per core and per package, from the OS's description of each processor.
[[nodiscard]] bool SystemTopology(std::vector<ProcessorRecord>& records);

// The process-wide figures the counting functions write.
struct ProcessorFigures {
    uint32_t logicalProcessors;  // starts as the system's count, at least 1
    uint32_t cores;              // starts at 1
    uint32_t packages;           // at least 1
};
ProcessorFigures GetProcessorFigures();

// The number of processors to spread threads over: the larger of the system's count and the logical
// count from the topology (refreshed by this call).
uint32_t GetProcessorCount();

// Refreshes the figures from the topology source: 1 when refreshed, 0 when unavailable (including more
// than kMaxProcessorRecords records).
int CountLogicalProcessors();

// What DetectCpu reads of the machine; replaceable so every vendor path can be exercised.
class CpuProbe {
public:
    struct Registers {
        uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
    };
    virtual ~CpuProbe() = default;
    // The highest leaf of a range (0 basic, 0x80000000 extended); 0 when none.
    virtual uint32_t MaxLeaf(uint32_t base) = 0;
    [[nodiscard]] virtual bool Cpuid(uint32_t leaf, uint32_t subleaf, Registers& out) = 0;
    virtual uint32_t SystemProcessorCount() = 0;
    virtual std::vector<uint32_t> SystemProcessors() = 0;
    virtual std::vector<uint32_t> ProcessProcessors() = 0;
    virtual std::vector<uint32_t> ThreadProcessors() = 0;
    // Moves the calling thread to the given processors and lets the scheduler move it there.
    [[nodiscard]] virtual bool RunOn(const std::vector<uint32_t>& processors) = 0;
};

// The probe over the real processor and OS.
CpuProbe& SystemCpuProbe();

// Refreshes the logical and core figures from cpuid (vendor-specific core counts; the Intel path walks
// every processor's APIC id). Meant for systems whose topology query is missing.
void DetectCpu();
void DetectCpu(CpuProbe& probe);

}  // namespace Veltrane::System
