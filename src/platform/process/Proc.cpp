// Processes and system queries over posix_spawn, fork and exec, /proc and the C library.
#include "platform/process/Proc.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "platform/error/Win32Error.h"

// Starts programs, waits for them or ends them, and answers questions about processes, accounts,
// host names and the environment. Spawn builds the argument and environment arrays, then goes
// through posix_spawn for our own account or through fork and exec for another one. Both ways
// record the child in g_children, from which WaitForExit and EndChild take its status under
// g_childrenLock. CheckLaunchTarget judges a file before it is run, and FindProgram asks it about
// each candidate. The test overrides have a lock of their own, g_settingsLock, and no function
// here holds both locks at once.
extern char** environ;

namespace platform::proc {
namespace {

constexpr const char* kDefaultElevationTool = "/usr/bin/pkexec";
constexpr const char* kEnvTool = "/usr/bin/env";
constexpr const char* kDefaultCommonAppData = "/var/lib";

// Guards the two overrides below. An override without a value means the built-in default applies.
std::mutex g_settingsLock;
std::optional<std::string> g_elevationToolOverride;
std::optional<std::string> g_commonAppDataOverride;

// Children we started, and the status of those already collected but not yet asked for.
std::mutex g_childrenLock;
// Keyed by process id. No value means not collected yet, so the kernel still reserves the id; a
// number is the decoded status. An entry goes once its status is handed out or dropped.
std::map<int32_t, std::optional<int>> g_children;

// Folds both kinds of ending into one number as shells do: exit code 3 stays 3, and death by
// SIGKILL (9) becomes 137.
int DecodeStatus(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Collects children that have ended so they do not linger as zombies. Caller holds g_childrenLock.
void ReapLocked() {
    for (auto& [pid, status] : g_children) {
        if (status) continue;
        int raw = 0;
        // Asks for each known id rather than for any child (-1), so children started elsewhere in
        // the process, such as by RunToEnd, keep their status for their own waiter.
        if (::waitpid(pid, &raw, WNOHANG) == pid) status = DecodeStatus(raw);
    }
}

// Both spawn paths call this once the child is known to have started. Must be called without
// g_childrenLock, which it takes itself.
void RegisterChild(int32_t pid) {
    std::lock_guard<std::mutex> lock(g_childrenLock);
    ReapLocked();
    // Keep the table small: statuses nobody asked for within a while are of no use.
    for (auto it = g_children.begin(); it != g_children.end() && g_children.size() > 256;) {
        // Only collected entries are erased, lowest id first. Running children stay even when that
        // leaves more than 256, since without an entry nobody would collect them.
        it = it->second ? g_children.erase(it) : std::next(it);
    }
    // Assigning also overwrites an old status left under the same number, which the system may
    // reuse once the earlier child was collected.
    g_children[pid] = std::nullopt;
}

// Accepts plain decimal digits only. The check of the first character is needed because strtoull
// itself would skip blanks and take a sign, so "-1" would pass as a huge number.
bool ParseId(const char* text, uint32_t* out) {
    if (text == nullptr || *text < '0' || *text > '9') return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    // 4294967295 is refused too: as a user or group id it is -1, which the setres calls read as
    // "leave unchanged".
    if (errno != 0 || *end != '\0' || value >= 0xFFFFFFFFull) return false;
    *out = static_cast<uint32_t>(value);
    return true;
}

// Fills creds from the user database, including the supplementary groups. On false creds is
// untouched, which InvokingUser relies on when it falls back to bare ids.
bool LookUpAccount(uint32_t uid, Credentials& creds) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd pw;
    struct passwd* found = nullptr;
    int rc;
    // ERANGE means the buffer was too small for the entry. It doubles until it reaches 1 MiB, for
    // instance from 16384 in six steps, and then the lookup gives up.
    while ((rc = ::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() < (1u << 20)) {
        buffer.resize(buffer.size() * 2);
    }
    if (rc != 0 || found == nullptr) return false;
    creds.uid = uid;
    creds.gid = pw.pw_gid;
    creds.user = pw.pw_name ? pw.pw_name : "";
    creds.home = pw.pw_dir ? pw.pw_dir : "";
    std::vector<gid_t> groups(32);
    int count = static_cast<int>(groups.size());
    while (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) {
        // A failed call leaves the number of groups needed in count. If that is no more than we
        // had room for, or beyond 65536, another try is pointless and the account goes on without
        // supplementary groups.
        if (count <= static_cast<int>(groups.size()) || count > 65536) {
            count = 0;
            break;
        }
        groups.resize(static_cast<size_t>(count));
    }
    creds.groups.assign(groups.begin(), groups.begin() + count);
    return true;
}

// "/a/b" gives "/a", "/a" gives "/" and "a" gives ".". Since "/" gives itself, a loop climbing
// upwards must stop there.
std::string ParentOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Copies our environment. For another account HOME, USER and LOGNAME are left out and set anew
// from its entry; one whose new value is empty stays unset.
std::vector<std::string> BuildChildEnvironment(const std::optional<Credentials>& runAs) {
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string entry(*e);
        if (runAs) {
            const std::string name = entry.substr(0, entry.find('='));
            if (name == "HOME" || name == "USER" || name == "LOGNAME") continue;
        }
        env.push_back(entry);
    }
    if (runAs) {
        if (!runAs->home.empty()) env.push_back("HOME=" + runAs->home);
        if (!runAs->user.empty()) {
            env.push_back("USER=" + runAs->user);
            env.push_back("LOGNAME=" + runAs->user);
        }
    }
    return env;
}

// The pointers lead into the strings themselves, so texts must outlive the result and must not
// change meanwhile. The closing null is the end mark that exec expects.
std::vector<char*> PointersOf(std::vector<std::string>& texts) {
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (std::string& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

// Starts the program under our own account. After the first step that fails rc keeps its error,
// the later steps are skipped, and control still reaches the two destroy calls.
uint32_t SpawnPlain(const std::string& path, std::vector<char*>& argv, std::vector<char*>& envp,
                    const std::optional<std::string>& workingDir, int32_t* processId) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (::posix_spawn_file_actions_init(&actions) != 0) return win32::kNotEnoughMemory;
    if (::posix_spawnattr_init(&attr) != 0) {
        ::posix_spawn_file_actions_destroy(&actions);
        return win32::kNotEnoughMemory;
    }
    int rc = ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // File actions run in the order they were added. The child keeps our output and error
    // descriptors, reads from /dev/null, and inherits nothing from 3 upwards.
    if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (rc == 0 && workingDir) rc = ::posix_spawn_file_actions_addchdir_np(&actions, workingDir->c_str());
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    // Ignored signals and the signal mask survive exec, so without these two settings the program
    // would start with whatever our process ignores or blocks.
    if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&attr, &all);
    if (rc == 0) rc = ::posix_spawnattr_setsigmask(&attr, &none);
    if (rc == 0) {
        // The attributes set above count only when their flags are given here. SETSID puts the
        // child in a new session, away from our terminal.
        rc = ::posix_spawnattr_setflags(&attr,
                                        POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    }
    pid_t pid = -1;
    if (rc == 0) rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp.data());
    ::posix_spawnattr_destroy(&attr);
    ::posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return Win32FromErrnoForPath(rc, path.c_str());
    RegisterChild(pid);
    *processId = pid;
    return win32::kSuccess;
}

// posix_spawn cannot change the account, so this path forks. The child runs only system calls between fork
// and exec; everything it needs is prepared before.
uint32_t SpawnAs(const std::string& path, std::vector<char*>& argv, std::vector<char*>& envp,
                 const std::optional<std::string>& workingDir, const Credentials& creds, int32_t* processId) {
    // This path is for stepping down to an ordinary account, so root is refused as a target.
    if (creds.uid == 0) return win32::kInvalidParameter;
    std::vector<gid_t> groups(creds.groups.begin(), creds.groups.end());
    const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (devNull < 0) return LastWin32Error();
    // Carries the child's error back. Its write end closes on exec, so the parent reads
    // end-of-file when the program started and an errno value when a step failed.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        const uint32_t err = LastWin32Error();
        ::close(devNull);
        return err;
    }
    // The report end must sit above the standard descriptors, which the child rewires.
    const int report = ::fcntl(fds[1], F_DUPFD_CLOEXEC, 3);
    ::close(fds[1]);
    if (report < 0) {
        const uint32_t err = LastWin32Error();
        ::close(fds[0]);
        ::close(devNull);
        return err;
    }
    // Taken before the fork so that the child has only a ready pointer to use.
    const char* dir = workingDir ? workingDir->c_str() : nullptr;
    const pid_t pid = ::fork();
    if (pid == 0) {
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction dfl;
        std::memset(&dfl, 0, sizeof dfl);
        dfl.sa_handler = SIG_DFL;
        // SIGKILL and SIGSTOP cannot be changed; their calls fail and the result is ignored on
        // purpose.
        for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
        int err = 0;
        if (::setsid() < 0 || ::dup2(devNull, 0) < 0) err = errno;
        // Closes everything from 3 upwards except the report end: with report 7 that is 3 to 6,
        // then 8 and above. Groups and group id change before the user id, because once that is
        // given up the process may no longer change them.
        if (err == 0) {
            if (report > 3) ::syscall(SYS_close_range, 3u, static_cast<unsigned>(report - 1), 0u);
            ::syscall(SYS_close_range, static_cast<unsigned>(report + 1), ~0u, 0u);
            // Raw system calls: the C library's wrappers would try to reach threads this child lacks.
            if (::syscall(SYS_setgroups, groups.size(), groups.data()) != 0 ||
                ::syscall(SYS_setresgid, creds.gid, creds.gid, creds.gid) != 0 ||
                ::syscall(SYS_setresuid, creds.uid, creds.uid, creds.uid) != 0) {
                err = errno;
            }
        }
        // Done after the change of account, so the folder must be open to the new user, not merely
        // to us.
        if (err == 0 && dir != nullptr && ::chdir(dir) != 0) err = errno;
        if (err == 0) {
            ::execve(path.c_str(), argv.data(), envp.data());
            // Reached only when execve failed, since on success it does not return.
            err = errno;
        }
        [[maybe_unused]] ssize_t ignored = ::write(report, &err, sizeof err);
        ::_exit(127);
    }
    // Saved at once, because the close calls below may overwrite errno.
    const int forkErr = errno;
    ::close(report);
    ::close(devNull);
    if (pid < 0) {
        ::close(fds[0]);
        return Win32FromErrno(forkErr);
    }
    int childErr = 0;
    ssize_t got;
    do {
        got = ::read(fds[0], &childErr, sizeof childErr);
    } while (got < 0 && errno == EINTR);
    ::close(fds[0]);
    // A full errno value means the program never started. The child is about to exit, so it is
    // collected right here with a blocking wait and never enters g_children.
    if (got == static_cast<ssize_t>(sizeof childErr)) {
        int raw;
        while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
        }
        return Win32FromErrnoForPath(childErr, path.c_str());
    }
    RegisterChild(pid);
    *processId = pid;
    return win32::kSuccess;
}

// Plain reads: a process can end while its /proc files are read, and a file stream would throw then.
bool ReadWholeFile(const std::string& path, std::string& out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    out.clear();
    char buffer[4096];
    bool ok = true;
    // Reads until end-of-file instead of asking for the size, because files under /proc commonly
    // report a size of 0.
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            out.append(buffer, static_cast<size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            ok = false;
            break;
        }
    }
    ::close(fd);
    return ok;
}

std::string BaseName(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string ReadLink(const std::string& path) {
    std::vector<char> buffer(PATH_MAX);
    for (;;) {
        const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
        if (n < 0) return std::string();
        // readlink cuts silently and adds no terminator. A result that fills the whole buffer may
        // be cut, so it is read again with twice the room, up to 1 MiB.
        if (static_cast<size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<size_t>(n));
        if (buffer.size() >= (1u << 20)) return std::string();
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace

// Checks the request, builds the arrays and picks the way to start. The path must be absolute, as
// no search through PATH takes place; FindProgram does that beforehand.
uint32_t Spawn(const SpawnRequest& request, int32_t* processId) {
    if (processId == nullptr || request.path.empty() || request.path[0] != '/') {
        return win32::kInvalidParameter;
    }
    for (const std::string& arg : request.arguments) {
        // Arguments travel as C strings, so one with a zero byte inside would reach the program
        // cut short.
        if (arg.find('\0') != std::string::npos) return win32::kInvalidParameter;
    }
    std::vector<std::string> args;
    args.reserve(request.arguments.size() + 1);
    // By convention the first argument is the program itself; the caller's arguments follow from
    // index 1.
    args.push_back(request.path);
    args.insert(args.end(), request.arguments.begin(), request.arguments.end());
    std::vector<std::string> env = BuildChildEnvironment(request.runAs);
    std::vector<char*> argv = PointersOf(args);
    std::vector<char*> envp = PointersOf(env);
    if (request.runAs)
        return SpawnAs(request.path, argv, envp, request.workingDir, *request.runAs, processId);
    return SpawnPlain(request.path, argv, envp, request.workingDir, processId);
}

// Hands out the status of one of our children, once: a second call for the same id returns false.
// False also means an unknown id or a child still running when the time is up.
bool WaitForExit(int32_t processId, uint32_t timeoutMs, int* exitCode) {
    {
        std::lock_guard<std::mutex> lock(g_childrenLock);
        auto it = g_children.find(processId);
        if (it == g_children.end()) return false;
        if (it->second) {
            if (exitCode) *exitCode = *it->second;
            g_children.erase(it);
            return true;
        }
    }
    // The wait uses a process descriptor, which polls readable when the process ends, and holds no
    // lock, so other threads can use the table meanwhile.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, processId, 0));
    if (pidfd >= 0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            // Worked out anew on each round, so that a signal interrupting poll does not start the
            // full time-out again. Time already past counts as 0.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            struct pollfd p = {pidfd, POLLIN, 0};
            const int rc = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
            if (rc < 0 && errno == EINTR) continue;
            break;
        }
        ::close(pidfd);
    }
    std::lock_guard<std::mutex> lock(g_childrenLock);
    auto it = g_children.find(processId);
    if (it == g_children.end()) return false;
    // While we waited unlocked, another thread's ReapLocked may have collected the child already.
    // Then the status is in the table, and waitpid would find no such child.
    if (!it->second) {
        int raw = 0;
        if (::waitpid(processId, &raw, WNOHANG) != processId) return false;
        it->second = DecodeStatus(raw);
    }
    if (exitCode) *exitCode = *it->second;
    g_children.erase(it);
    return true;
}

// Asks the child to end with SIGTERM, and after graceMs forces it with SIGKILL. True means it
// ended after our request; the exit status itself is discarded.
bool EndChild(int32_t processId, uint32_t graceMs) {
    {
        std::lock_guard<std::mutex> lock(g_childrenLock);
        ReapLocked();
        auto it = g_children.find(processId);
        if (it == g_children.end()) return false;
        if (it->second) {
            // It ended by itself: nothing left to end, only the status to drop.
            g_children.erase(it);
            return false;
        }
        // Not yet collected, so the id cannot belong to anybody else.
        (void)::kill(processId, SIGTERM);
    }
    if (WaitForExit(processId, graceMs, nullptr)) return true;
    {
        std::lock_guard<std::mutex> lock(g_childrenLock);
        auto it = g_children.find(processId);
        // No entry any more means that somebody else took the status in between, so the child has
        // ended.
        if (it == g_children.end()) return true;
        // Checked again under the lock: once the status is collected the number may belong to a
        // stranger, who must not get the signal.
        if (!it->second) (void)::kill(processId, SIGKILL);
    }
    return WaitForExit(processId, 5000, nullptr);
}

// Returns success or the reason the file cannot be run. With privileged set, the file and each
// folder above it must also belong to root, to us or to the invoking user.
uint32_t CheckLaunchTarget(const std::string& path, bool privileged) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return Win32FromErrnoForPath(errno, path.c_str());
    if (!S_ISREG(st.st_mode)) return win32::kAccessDenied;
    if (::access(path.c_str(), X_OK) != 0) return win32::kAccessDenied;
    if (!privileged) return win32::kSuccess;

    std::set<uid_t> trusted = {0, ::geteuid(), ::getuid()};
    if (const std::optional<Credentials> invoker = InvokingUser()) trusted.insert(invoker->uid);
    // Links are resolved first, so that the owners and modes checked below are those of the real
    // file and its real folders.
    char* real = ::realpath(path.c_str(), nullptr);
    if (real == nullptr) return Win32FromErrnoForPath(errno, path.c_str());
    std::string current(real);
    std::free(real);
    if (::stat(current.c_str(), &st) != 0) return LastWin32Error();
    // The file itself may not be writable by group or others at all; the exception for sticky
    // folders below does not apply here.
    if (trusted.count(st.st_uid) == 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return win32::kAccessDenied;
    // Any folder on the way that someone else may write lets them swap what we would run.
    while (current != "/") {
        current = ParentOf(current);
        if (::stat(current.c_str(), &st) != 0) return LastWin32Error();
        // In a sticky folder others cannot rename or remove what is not theirs, so /tmp with mode
        // 1777 passes while 0777 fails. For /opt/app/run the loop looks at /opt/app, /opt and
        // finally /.
        const bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0;
        if (trusted.count(st.st_uid) == 0 || othersWrite) return win32::kAccessDenied;
    }
    return win32::kSuccess;
}

std::optional<std::string> FindProgram(const std::string& name) {
    if (name.empty()) return std::nullopt;
    // A name with a slash is not searched for: "/opt/run" is checked as it stands, while "bin/run"
    // is refused.
    if (name.find('/') != std::string::npos) {
        if (name.front() == '/' && CheckLaunchTarget(name, false) == 0) return name;
        return std::nullopt;
    }
    const char* path = std::getenv("PATH");
    if (!path) return std::nullopt;
    const std::string dirs(path);
    size_t pos = 0;
    // For "/bin:/usr/bin" pos goes 0, 5, 14 and stops beyond the length of 13. The first folder
    // with a runnable file wins.
    while (pos <= dirs.size()) {
        size_t colon = dirs.find(':', pos);
        if (colon == std::string::npos) colon = dirs.size();
        const std::string dir = dirs.substr(pos, colon - pos);
        pos = colon + 1;
        if (dir.empty() || dir.front() != '/') continue;  // never the current folder by accident
        std::string candidate = dir + "/" + name;
        if (CheckLaunchTarget(candidate, false) == 0) return candidate;
    }
    return std::nullopt;
}

bool IsRoot() {
    return ::geteuid() == 0;
}

// Finds who raised us to root, from the variables pkexec and sudo set. Without root rights,
// without such a variable, or when it names root itself, there is no answer.
std::optional<Credentials> InvokingUser() {
    if (::geteuid() != 0) return std::nullopt;
    uint32_t uid = 0;
    uint32_t gid = 0;
    bool haveGid = false;
    if (!ParseId(std::getenv("PKEXEC_UID"), &uid)) {
        if (!ParseId(std::getenv("SUDO_UID"), &uid)) return std::nullopt;
        haveGid = ParseId(std::getenv("SUDO_GID"), &gid);
    }
    if (uid == 0) return std::nullopt;
    Credentials creds;
    if (LookUpAccount(uid, creds)) return creds;
    // The id has no account entry. The group comes from SUDO_GID if that was given, else it takes
    // the user's number; name, home and groups stay empty.
    creds.uid = uid;
    creds.gid = haveGid ? gid : uid;
    return creds;
}

// Returns the tool that can raise rights, or an empty string when there is none, which
// BuildElevatedCommand turns into an empty command. An override set for tests comes first.
std::string ElevationTool() {
    std::string tool = kDefaultElevationTool;
    {
        std::lock_guard<std::mutex> lock(g_settingsLock);
        if (g_elevationToolOverride) return *g_elevationToolOverride;
    }
    struct stat st;
    // Without its set-user-id bit pkexec cannot raise anything.
    if (::stat(tool.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 ||
        (st.st_mode & S_ISUID) == 0 || ::access(tool.c_str(), X_OK) != 0) {
        return std::string();
    }
    return tool;
}

void SetElevationToolForTesting(const char* path) {
    std::lock_guard<std::mutex> lock(g_settingsLock);
    // Null brings back the built-in tool, while an empty string is kept as an override and makes
    // ElevationTool report that there is none.
    if (path == nullptr) {
        g_elevationToolOverride.reset();
    } else {
        g_elevationToolOverride = path;
    }
}

// Builds the argument list that runs path through tool. With display ":0" and path /opt/run it
// gives: tool, /usr/bin/env, DISPLAY=:0, /opt/run, then the arguments. An empty list means that no
// command can be built.
std::vector<std::string> BuildElevatedCommand(const std::string& tool, const std::string& path,
                                              const std::vector<std::string>& arguments,
                                              const std::optional<std::string>& workingDir,
                                              const char* display, const char* xauthority) {
    std::vector<std::string> argv;
    if (tool.empty() || path.empty() || path[0] != '/') return argv;
    argv.push_back(tool);
    // pkexec clears the environment and leaves us in root's home; env puts back what the program needs.
    std::vector<std::string> envArgs;
    // The folder option goes in first, because env takes options only before the assignments.
    if (workingDir) {
        envArgs.push_back("-C");
        envArgs.push_back(*workingDir);
    }
    if (display != nullptr && *display != '\0') envArgs.push_back(std::string("DISPLAY=") + display);
    if (xauthority != nullptr && *xauthority != '\0') {
        envArgs.push_back(std::string("XAUTHORITY=") + xauthority);
    }
    if (!envArgs.empty()) {
        // env would take a path containing '=' for one more assignment and not run it, so no
        // command is built. Without env in between such a path is fine.
        if (path.find('=') != std::string::npos) return {};
        argv.push_back(kEnvTool);
        argv.insert(argv.end(), envArgs.begin(), envArgs.end());
    }
    argv.push_back(path);
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return argv;
}

// Adds each running process with its name to out, which is not cleared first. False only when
// /proc cannot be opened.
bool ListProcesses(std::vector<ProcessEntry>& out) {
    {
        std::lock_guard<std::mutex> lock(g_childrenLock);
        ReapLocked();
    }
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) return false;
    while (struct dirent* entry = ::readdir(dir)) {
        uint32_t pid = 0;
        // Folders in /proc named by a number are processes; entries such as "self" fail to parse
        // and are passed over.
        if (!ParseId(entry->d_name, &pid) || pid == 0 || pid > INT32_MAX) continue;
        const std::string base = std::string("/proc/") + entry->d_name;
        std::string stat;
        if (!ReadWholeFile(base + "/stat", stat)) continue;  // gone meanwhile
        // The name in brackets may itself hold brackets, so the last ')' ends it: in "42 (a) b) S
        // 1" the name is "a) b" and the state, two places on, is S.
        const size_t open = stat.find('(');
        const size_t close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open ||
            close + 2 >= stat.size()) {
            continue;
        }
        const char state = stat[close + 2];
        // Z is a zombie and X a dead process: both have ended and only their entry remains.
        if (state == 'Z' || state == 'X') continue;
        std::string name;
        std::string exe = ReadLink(base + "/exe");
        // The kernel adds this to the link when the program file was removed or replaced while
        // running, for instance by an update.
        const std::string deleted = " (deleted)";
        if (exe.size() > deleted.size() &&
            exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0) {
            exe.resize(exe.size() - deleted.size());
        }
        if (!exe.empty()) name = BaseName(exe);
        // The link is unreadable for many processes of other users and missing for kernel threads.
        // Then the first word of the command line serves, and last the name from stat, which the
        // kernel cuts to 15 characters.
        if (name.empty()) {
            std::string cmdline;
            if (ReadWholeFile(base + "/cmdline", cmdline))
                name = BaseName(cmdline.substr(0, cmdline.find('\0')));
        }
        if (name.empty()) name = stat.substr(open + 1, close - open - 1);
        out.push_back({static_cast<int32_t>(pid), name});
    }
    ::closedir(dir);
    return true;
}

int32_t CurrentProcessId() {
    return ::getpid();
}

std::string ExecutablePath() {
    return ReadLink("/proc/self/exe");
}

// Each argument in the kernel's record ends with a zero byte. Empty arguments are kept: "a", zero,
// zero, "b", zero gives "a", "" and "b".
std::vector<std::string> CommandLine() {
    std::vector<std::string> args;
    std::string text;
    if (!ReadWholeFile("/proc/self/cmdline", text)) return args;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\0', start);
        if (end == std::string::npos) end = text.size();
        args.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

std::optional<std::string> ComputerName() {
    // Zeroed and one byte larger than what gethostname is told, so the text is terminated even if
    // the name was cut.
    char name[HOST_NAME_MAX + 2] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return std::nullopt;
    return std::string(name);
}

std::optional<std::string> UserName() {
    Credentials creds;
    if (LookUpAccount(::geteuid(), creds) && !creds.user.empty()) return creds.user;
    return std::nullopt;
}

// Appends the host's IPv4 addresses in dotted form, in the resolver's order and without repeats.
// On failure out stays as it was.
uint32_t ResolveIpv4(const std::string& host, std::vector<std::string>& out) {
    if (host.empty()) return win32::kInvalidParameter;
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    // Without a socket type the resolver would list each address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* list = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
    if (rc != 0) {
        if (rc == EAI_MEMORY) return win32::kNotEnoughMemory;
        if (rc == EAI_SYSTEM) return LastWin32Error();
        return win32::kNotFound;
    }
    std::vector<std::string> found;
    for (struct addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET || ai->ai_addr == nullptr) continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto* in = reinterpret_cast<const struct sockaddr_in*>(ai->ai_addr);
        if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) continue;
        if (std::find(found.begin(), found.end(), text) == found.end()) found.emplace_back(text);
    }
    ::freeaddrinfo(list);
    out.insert(out.end(), found.begin(), found.end());
    return win32::kSuccess;
}

std::string CommonAppDataFolder() {
    std::lock_guard<std::mutex> lock(g_settingsLock);
    return g_commonAppDataOverride ? *g_commonAppDataOverride : std::string(kDefaultCommonAppData);
}

void SetCommonAppDataFolderForTesting(const char* path) {
    std::lock_guard<std::mutex> lock(g_settingsLock);
    if (path == nullptr) {
        g_commonAppDataOverride.reset();
    } else {
        g_commonAppDataOverride = path;
    }
}

std::optional<std::string> GetEnvironment(const char* name) {
    if (name == nullptr) return std::nullopt;
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    // Copied, because a later SetEnvironment may change or free the text that getenv points to.
    return std::string(value);
}

// A null value removes the variable, and removing one that is not set also succeeds. An empty
// value sets it to empty text.
bool SetEnvironment(const char* name, const char* value) {
    if (name == nullptr || *name == '\0') return false;
    return (value == nullptr ? ::unsetenv(name) : ::setenv(name, value, 1)) == 0;
}

// Gives up root for good: real, effective and saved ids all change, so there is no way back. The
// user id must come last, as the two steps before it need root. After false, some steps may
// already have taken effect.
bool DropToUser(uint32_t uid, uint32_t gid) {
    return ::setgroups(0, nullptr) == 0 && ::setresgid(gid, gid, gid) == 0 && ::setresuid(uid, uid, uid) == 0;
}

}  // namespace platform::proc
