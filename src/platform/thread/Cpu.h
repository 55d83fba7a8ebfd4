// Processor facts from the OS: counts, topology, cpuid, affinity, and the short waits that spin loops use.
#pragma once

#include <cstdint>
#include <vector>

namespace platform::cpu {

// Processors online (the count the OS reports for the whole machine); 0 when it cannot tell.
[[nodiscard]] uint32_t OnlineCount();

// One online logical processor and where it sits.
struct LogicalProcessor {
    uint32_t cpu = 0;     // the OS's processor number
    int32_t package = 0;  // physical package (socket) id
    int32_t core = 0;     // core id, unique within its package
};

// Reads the topology of every online processor; false when the OS does not describe it.
[[nodiscard]] bool ReadTopology(std::vector<LogicalProcessor>& out);

// The registers one cpuid leaf answers.
struct CpuidResult {
    uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};

// Runs cpuid for a leaf (and sub-leaf); false when the processor lacks the leaf or the instruction.
[[nodiscard]] bool Cpuid(uint32_t leaf, uint32_t subleaf, CpuidResult& out);

// The highest leaf of a range: base 0 for the basic leaves, 0x80000000 for the extended ones; 0 when none.
[[nodiscard]] uint32_t CpuidMaxLeaf(uint32_t base);

// Processors the system has (online), and processors the process, or the calling thread, may run on.
std::vector<uint32_t> SystemProcessors();
std::vector<uint32_t> ProcessAffinity();
std::vector<uint32_t> ThreadAffinity();

// Restricts the calling thread to the given processors; false (and unchanged) when the OS refuses.
[[nodiscard]] bool SetThreadAffinity(const std::vector<uint32_t>& cpus);

// True while the process has never had a second thread (it then cannot race with itself); once false it
// stays false.
[[nodiscard]] bool SingleThreaded();

}  // namespace platform::cpu
