// Process list queries (is the agent running, other copies of us) and system facts (computer name, DNS).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Veltrane::Process {

// Bytes of a process name buffer, terminator included.
constexpr int32_t kProcessNameCapacity = 260;

// The executable name of the update agent.
constexpr const char* kAgentExecutableName = "Agent.exe";

// The processes running at the moment Take was called.
class ProcessSnapshot {
public:
    ProcessSnapshot() = default;

    // Reads the process list; false when it cannot be read (the snapshot is then empty).
    [[nodiscard]] bool Take();
    [[nodiscard]] bool IsValid() const { return m_valid; }

private:
    friend bool FirstProcess(ProcessSnapshot&, uint32_t*, char*);
    friend bool NextProcess(ProcessSnapshot&, uint32_t*, char*);
    [[nodiscard]] bool Current(uint32_t* processId, char* name) const;

    struct Entry {
        uint32_t processId;
        std::string name;
    };
    std::vector<Entry> m_entries;
    size_t m_next = 0;
    bool m_valid = false;
};

// The first process of the snapshot: its id and executable name (UTF-8, in a buffer of kProcessNameCapacity
// bytes). False when the snapshot is not valid or empty.
[[nodiscard]] bool FirstProcess(ProcessSnapshot& snapshot, uint32_t* processId, char* name);
// The next one; false after the last.
[[nodiscard]] bool NextProcess(ProcessSnapshot& snapshot, uint32_t* processId, char* name);

// True when a running process's executable name is "Agent.exe", compared without regard to case.
[[nodiscard]] bool IsAgentRunning();

// Adds to count the running processes, other than this one, whose executable name equals executableName
// without regard to case. False, with count unchanged, for a null name or an unreadable process list.
[[nodiscard]] bool CountOtherInstances(int32_t& count, const char* executableName);

}  // namespace Veltrane::Process

namespace Veltrane::System {

// Bytes of the computer name buffer.
constexpr size_t kComputerNameCapacity = 256;

// The system is newer than 5.1 (always, here).
[[nodiscard]] bool IsVersionAbove51();

// The machine-wide application data folder in UTF-8. False when capacity < 260 or it does not fit.
[[nodiscard]] bool GetCommonAppDataFolder(char* buffer, int32_t capacity);

// The computer name in UTF-8 into a buffer of kComputerNameCapacity bytes, or "<unknown>" when it cannot be
// read; answers buffer (null for a null buffer).
char* GetComputerName(char* buffer);

// Appends every IPv4 address of host as dotted text; false when the lookup fails.
[[nodiscard]] bool ResolveHostAddresses(const char* host, std::vector<std::string>& addresses);

}  // namespace Veltrane::System
