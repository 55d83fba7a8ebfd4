// Processor counts, /sys topology, cpuid and affinity on Linux.
#include "platform/thread/Cpu.h"

#include <pthread.h>
#include <sched.h>
#include <sys/single_threaded.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace platform::cpu {
namespace {

// On failure value keeps what it held, so callers have to test the answer before using it. The "e"
// in the mode opens the file close-on-exec, which keeps the descriptor out of programs started
// meanwhile.
bool ReadIntFile(const std::string& path, int32_t& value) {
    FILE* f = std::fopen(path.c_str(), "re");
    if (!f) return false;
    long v = 0;
    const bool ok = std::fscanf(f, "%ld", &v) == 1;
    std::fclose(f);
    if (ok) value = static_cast<int32_t>(v);
    return ok;
}

// Parses a kernel cpu list ("0-3,8,10-11").
bool ParseCpuList(const char* text, std::vector<uint32_t>& out) {
    // On a false answer out may hold the numbers parsed so far, which is why SystemProcessors
    // clears it before its fallback.
    out.clear();
    const char* p = text;
    while (*p && *p != '\n') {
        char* end = nullptr;
        errno = 0;
        // For "0-3,8" the first pass reads 0, sees the dash, reads 3 and appends 0, 1, 2, 3. The
        // second reads 8 with no dash, so last stays 8 and one number is appended.
        const unsigned long first = std::strtoul(p, &end, 10);
        if (end == p || errno) return false;
        unsigned long last = first;
        p = end;
        if (*p == '-') {
            ++p;
            last = std::strtoul(p, &end, 10);
            // errno was cleared before the first number, so it covers both conversions. The cap on
            // the span keeps a malformed range from filling memory.
            if (end == p || errno || last < first || last - first > 1u << 20) return false;
            p = end;
        }
        for (unsigned long c = first; c <= last; ++c) out.push_back(static_cast<uint32_t>(c));
        if (*p == ',') ++p;
    }
    return !out.empty();
}

// Size is in bytes, as CPU_ALLOC_SIZE gives it, and must be the size the set was allocated with.
std::vector<uint32_t> FromSet(const cpu_set_t* set, size_t size) {
    std::vector<uint32_t> cpus;
    const size_t count = size * 8;
    for (size_t c = 0; c < count; ++c) {
        if (CPU_ISSET_S(c, size, set)) cpus.push_back(static_cast<uint32_t>(c));
    }
    return cpus;
}

// Affinity of a thread (tid 0 = the caller), growing the set until the kernel accepts its size.
std::vector<uint32_t> GetAffinity(pid_t tid) {
    // The kernel answers EINVAL when the set is smaller than its own mask, so the size doubles
    // from 1024 up to 262144 processors. Other errors end the search at once with an empty list.
    for (size_t n = 1024; n <= 1u << 18; n *= 2) {
        cpu_set_t* set = CPU_ALLOC(n);
        if (!set) return {};
        const size_t size = CPU_ALLOC_SIZE(n);
        CPU_ZERO_S(size, set);
        if (sched_getaffinity(tid, size, set) == 0) {
            std::vector<uint32_t> cpus = FromSet(set, size);
            CPU_FREE(set);
            return cpus;
        }
        // Saved first because freeing the set may change errno, which decides whether to retry.
        const int err = errno;
        CPU_FREE(set);
        if (err != EINVAL) return {};
    }
    return {};
}

}  // namespace

uint32_t OnlineCount() {
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<uint32_t>(n) : 0;
}

// Prefers the kernel's list, since online numbers can have gaps: "0,2-3" gives 0, 2, 3. The
// fallback knows just the count and assumes numbering from 0.
std::vector<uint32_t> SystemProcessors() {
    std::vector<uint32_t> cpus;
    if (FILE* f = std::fopen("/sys/devices/system/cpu/online", "re")) {
        char line[4096];
        const bool ok = std::fgets(line, sizeof line, f) != nullptr;
        std::fclose(f);
        if (ok && ParseCpuList(line, cpus)) return cpus;
    }
    cpus.clear();
    for (uint32_t c = 0, n = OnlineCount(); c < n; ++c) cpus.push_back(c);
    return cpus;
}

// All or nothing: one unreadable processor empties out and fails the call, so a caller never works
// with a partial topology.
bool ReadTopology(std::vector<LogicalProcessor>& out) {
    out.clear();
    for (uint32_t cpu : SystemProcessors()) {
        const std::string base = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
        LogicalProcessor p;
        p.cpu = cpu;
        if (!ReadIntFile(base + "physical_package_id", p.package) || !ReadIntFile(base + "core_id", p.core)) {
            out.clear();
            return false;
        }
        out.push_back(p);
    }
    return !out.empty();
}

bool Cpuid(uint32_t leaf, uint32_t subleaf, CpuidResult& out) {
#if defined(__x86_64__) || defined(__i386__)
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid_count(leaf, subleaf, &a, &b, &c, &d)) return false;
    out = {a, b, c, d};
    return true;
#else
    (void)leaf;
    (void)subleaf;
    out = {};
    return false;
#endif
}

uint32_t CpuidMaxLeaf(uint32_t base) {
#if defined(__x86_64__) || defined(__i386__)
    // A maximum below base means that the range does not exist, so it is reported as 0 like a
    // missing cpuid instruction.
    const unsigned max = __get_cpuid_max(base, nullptr);
    return max >= base && max != 0 ? max : 0;
#else
    (void)base;
    return 0;
#endif
}

std::vector<uint32_t> ProcessAffinity() {
    // On Linux the process id is also the main thread's id, so this reads the main thread's mask.
    return GetAffinity(getpid());
}

std::vector<uint32_t> ThreadAffinity() {
    return GetAffinity(0);
}

bool SetThreadAffinity(const std::vector<uint32_t>& cpus) {
    if (cpus.empty()) return false;
    // The set is sized by the highest processor number, not by how many are listed: {2, 70} needs
    // room for 71 bits.
    uint32_t highest = 0;
    for (uint32_t c : cpus) highest = c > highest ? c : highest;
    cpu_set_t* set = CPU_ALLOC(highest + 1);
    if (!set) return false;
    const size_t size = CPU_ALLOC_SIZE(highest + 1);
    CPU_ZERO_S(size, set);
    for (uint32_t c : cpus) CPU_SET_S(c, size, set);
    const bool ok = pthread_setaffinity_np(pthread_self(), size, set) == 0;
    CPU_FREE(set);
    return ok;
}

bool SingleThreaded() {
    return __libc_single_threaded != 0;
}

}  // namespace platform::cpu
