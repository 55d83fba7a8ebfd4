// Process list walks, instance counts and system facts, answered from /proc and the C library.
#include "foundation/process/ProcessQuery.h"

#include <cstring>

#include "foundation/text/String.h"
#include "platform/error/Win32Error.h"
#include "platform/process/Proc.h"

namespace Veltrane::Process {
namespace {

// Copies a name into a kProcessNameCapacity buffer, never cutting a UTF-8 sequence in two.
void CopyName(const std::string& name, char* out) {
    size_t n = name.size();
    if (n > static_cast<size_t>(kProcessNameCapacity - 1)) {
        // name[n] is the first byte left out. While it is a continuation byte the cut moves back
        // to the start of that character: with a three-byte character at offsets 258 to 260, n
        // goes from 259 to 258 and the whole character is dropped.
        n = kProcessNameCapacity - 1;
        while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
    }
    std::memcpy(out, name.data(), n);
    out[n] = '\0';
}

}  // namespace

bool ProcessSnapshot::Take() {
    // The old list and position go first, so a failed Take leaves no entries from an earlier one.
    m_entries.clear();
    m_next = 0;
    std::vector<platform::proc::ProcessEntry> list;
    m_valid = platform::proc::ListProcesses(list);
    if (!m_valid) return false;
    m_entries.reserve(list.size());
    for (platform::proc::ProcessEntry& e : list) {
        m_entries.push_back({static_cast<uint32_t>(e.processId), std::move(e.name)});
    }
    return true;
}

// Reads the entry at the position without moving it. Null outputs are skipped, and past the end
// both outputs keep their values.
bool ProcessSnapshot::Current(uint32_t* processId, char* name) const {
    if (!m_valid || m_next >= m_entries.size()) return false;
    const Entry& e = m_entries[m_next];
    if (processId != nullptr) *processId = e.processId;
    if (name != nullptr) CopyName(e.name, name);
    return true;
}

bool FirstProcess(ProcessSnapshot& snapshot, uint32_t* processId, char* name) {
    // Only the position is reset, so one snapshot can be walked again without reading the process
    // list anew.
    snapshot.m_next = 0;
    return snapshot.Current(processId, name);
}

bool NextProcess(ProcessSnapshot& snapshot, uint32_t* processId, char* name) {
    // Testing before the increment keeps m_next at or below the entry count. With three entries it
    // stops at 3, and further calls keep answering false.
    if (!snapshot.m_valid || snapshot.m_next >= snapshot.m_entries.size()) return false;
    ++snapshot.m_next;
    return snapshot.Current(processId, name);
}

bool IsAgentRunning() {
    ProcessSnapshot snapshot;
    // An unreadable process list gives the same answer as no agent running.
    if (!snapshot.Take()) return false;
    uint32_t pid = 0;
    char name[kProcessNameCapacity];
    for (bool more = FirstProcess(snapshot, &pid, name); more; more = NextProcess(snapshot, &pid, name)) {
        if (String::EqualNoCase(name, kAgentExecutableName)) return true;
    }
    return false;
}

bool CountOtherInstances(int32_t& count, const char* executableName) {
    if (executableName == nullptr) return false;
    ProcessSnapshot snapshot;
    if (!snapshot.Take()) return false;
    const uint32_t self = static_cast<uint32_t>(platform::proc::CurrentProcessId());
    int32_t found = 0;
    uint32_t pid = 0;
    char name[kProcessNameCapacity];
    for (bool more = FirstProcess(snapshot, &pid, name); more; more = NextProcess(snapshot, &pid, name)) {
        if (pid != self && String::EqualNoCase(name, executableName)) ++found;
    }
    // Adds to the caller's value, so counts for several names can be summed: 1 with two matches
    // becomes 3.
    count += found;
    return true;
}

}  // namespace Veltrane::Process

namespace Veltrane::System {

bool IsVersionAbove51() {
    return true;
}

bool GetCommonAppDataFolder(char* buffer, int32_t capacity) {
    // A capacity under 260 is refused even for a short folder, and the buffer is then left
    // untouched; a folder that is empty or does not fit sets it to an empty string instead.
    if (buffer == nullptr || capacity < 260) return false;
    const std::string folder = platform::proc::CommonAppDataFolder();
    if (folder.empty() || folder.size() >= static_cast<size_t>(capacity)) {
        buffer[0] = '\0';
        return false;
    }
    std::memcpy(buffer, folder.c_str(), folder.size() + 1);
    return true;
}

char* GetComputerName(char* buffer) {
    if (buffer == nullptr) return nullptr;
    const std::optional<std::string> name = platform::proc::ComputerName();
    // A name of up to 255 bytes fits with its terminator; a longer one is replaced by the
    // placeholder, not cut.
    const std::string text = name && name->size() < kComputerNameCapacity ? *name : std::string("<unknown>");
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return buffer;
}

bool ResolveHostAddresses(const char* host, std::vector<std::string>& addresses) {
    if (host == nullptr) return false;
    return platform::proc::ResolveIpv4(host, addresses) == platform::win32::kSuccess;
}

}  // namespace Veltrane::System
