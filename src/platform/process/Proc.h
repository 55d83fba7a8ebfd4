// Processes and system queries: starting programs from an argument vector, the process list, who we are.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform::proc {

// Who a started program runs as when it must not keep our rights.
struct Credentials {
    uint32_t uid = 0;
    uint32_t gid = 0;
    std::vector<uint32_t> groups;  // supplementary groups
    std::string user;              // login name; empty when the account has no entry
    std::string home;              // home folder; empty when unknown
};

struct SpawnRequest {
    std::string path;                       // absolute path of the program
    std::vector<std::string> arguments;     // argv[1..]; argv[0] is the path
    std::optional<std::string> workingDir;  // the child's current folder when set
    std::optional<Credentials> runAs;       // from root only: the child drops to this account
};

// Starts a program without a shell: stdin is /dev/null, stdout and stderr are ours, no other descriptor
// reaches the child, it leads a session of its own and starts with default signal handling. Answers 0 and
// the process id, or a Win32 error number.
[[nodiscard]] uint32_t Spawn(const SpawnRequest& request, int32_t* processId);

// Waits up to timeoutMs for a child started by Spawn to end and collects it. exitCode gets the exit status,
// or 128 + the signal number. False on time-out or when the id is not a child of ours.
[[nodiscard]] bool WaitForExit(int32_t processId, uint32_t timeoutMs, int* exitCode);

// Ends a child started by Spawn that is still running: asks it to end (SIGTERM), waits up to graceMs, then
// kills it (SIGKILL), and collects it. False when the id is not a child of ours that was still running.
[[nodiscard]] bool EndChild(int32_t processId, uint32_t graceMs);

// 0 when path names an existing regular file we may execute. When the program will run with root's
// rights, it must also be safe from other users: neither the file nor its folder may be writable by anyone
// but root and the user on whose behalf we run (5 otherwise).
[[nodiscard]] uint32_t CheckLaunchTarget(const std::string& path, bool privileged);

// A program name looked up in the absolute folders of PATH (never the current folder), or an absolute path
// used as given, when it passes CheckLaunchTarget for an unprivileged start; nothing when none does.
std::optional<std::string> FindProgram(const std::string& name);

[[nodiscard]] bool IsRoot();

// The user who ran us through pkexec or sudo (PKEXEC_UID, else SUDO_UID and SUDO_GID); nothing when we
// were not started that way or the account is root.
std::optional<Credentials> InvokingUser();

// The elevation tool ("pkexec") when it is installed and usable, else empty.
std::string ElevationTool();
void SetElevationToolForTesting(const char* path);  // null restores the real lookup; "" means none

// The argument vector that runs path with arguments as root through tool, keeping the display (DISPLAY and
// XAUTHORITY when given) and the working folder. Empty when path cannot be passed safely (it holds "=", which
// env would read as an assignment).
std::vector<std::string> BuildElevatedCommand(const std::string& tool, const std::string& path,
                                              const std::vector<std::string>& arguments,
                                              const std::optional<std::string>& workingDir,
                                              const char* display, const char* xauthority);

struct ProcessEntry {
    int32_t processId;
    std::string name;  // executable file name
};

// Every live process (zombies left out) from /proc. The name is the file name of the process's executable,
// else of its argv[0], else its kernel name. False when /proc cannot be read.
[[nodiscard]] bool ListProcesses(std::vector<ProcessEntry>& out);

int32_t CurrentProcessId();

// The running executable's path (/proc/self/exe), empty when unreadable.
std::string ExecutablePath();

// This process's argument vector, whole (/proc/self/cmdline).
std::vector<std::string> CommandLine();

// The host name; nothing when it cannot be read.
std::optional<std::string> ComputerName();

// The login name of the effective user; nothing when it cannot be found.
std::optional<std::string> UserName();

// Appends the IPv4 addresses of host as dotted text, each once. 0 or a Win32 error number.
[[nodiscard]] uint32_t ResolveIpv4(const std::string& host, std::vector<std::string>& out);

// The machine-wide application data folder ("/var/lib"); tests point it elsewhere.
std::string CommonAppDataFolder();
void SetCommonAppDataFolderForTesting(const char* path);  // null restores the default

// The process environment, for the few callers (and tests) that must change it.
std::optional<std::string> GetEnvironment(const char* name);
[[nodiscard]] bool SetEnvironment(const char* name, const char* value);  // null value removes the variable

// Makes the whole process the given account for good (for stand-ins that play another user's peer).
[[nodiscard]] bool DropToUser(uint32_t uid, uint32_t gid);

}  // namespace platform::proc
