// The crash path's system services on Linux: plain system calls only, safe inside a signal handler (except
// where a comment says otherwise).
#include "platform/crash/CrashServices.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

// Wraps the system calls a crash handler needs to create and write report files, vet folders and
// programs, start a helper and end the process. Most functions stand alone and report failure by
// return value; the watchdog shares one exit code between its arming function and its signal
// handler. The user name, computer name and time zone queries belong before a crash.
extern char** environ;

namespace platform::crash {
namespace {

std::atomic<int> g_watchdogCode{1};
void WatchdogHandler(int) {
    _exit(g_watchdogCode.load());
}

}  // namespace

int32_t CurrentThreadId() {
    return static_cast<int32_t>(syscall(SYS_gettid));
}
int32_t ProcessId() {
    return static_cast<int32_t>(getpid());
}

int CreateNewFile(const char* path, bool* exists) {
    if (exists) *exists = false;
    // O_EXCL makes creation fail if the name exists, even as a link.
    const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    // errno is read straight after open, before another call can change it.
    if (fd < 0 && exists) *exists = errno == EEXIST;
    return fd;
}

bool WriteAll(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A write may take only part: 4096 of 10000 bytes leaves 5904 for the next round.
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool SeekTo(int fd, uint64_t offset) {
    return lseek(fd, static_cast<off_t>(offset), SEEK_SET) >= 0;
}

void CloseFile(int fd) {
    if (fd >= 0) close(fd);
}

bool EnsurePrivateFolder(const char* path) {
    if (mkdir(path, 0700) == 0) return true;
    if (errno != EEXIST) return false;
    struct stat st;
    // lstat does not follow links, so a link to a folder is refused here.
    if (lstat(path, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    // The chmod result is not checked, since the call below reads the mode afresh.
    if (st.st_uid == geteuid() && (st.st_mode & 077) != 0) chmod(path, 0700);
    return IsPrivateFolder(path);
}

bool IsPrivateFolder(const char* path) {
    struct stat st;
    if (!path || stat(path, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if ((st.st_uid != geteuid() && st.st_uid != 0) || (st.st_mode & 022) != 0) return false;
    // A folder we cannot write to cannot take a report either.
    return access(path, W_OK | X_OK) == 0;
}

bool IsTrustedProgram(const char* path) {
    struct stat st;
    if (!path || stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const uid_t me = geteuid();
    if ((st.st_uid != me && st.st_uid != 0) || (st.st_mode & 022) != 0 || (st.st_mode & 0111) == 0) {
        return false;
    }
    char folder[4096];
    size_t len = strnlen(path, sizeof(folder));
    // A path of 4096 bytes or more is refused rather than cut, which would check a different
    // folder.
    if (len >= sizeof(folder)) return false;
    memcpy(folder, path, len);
    folder[len] = '\0';
    // The parent of "/usr/bin/x" is "/usr/bin", of "/x" is "/", and of a bare "x" is ".".
    char* slash = strrchr(folder, '/');
    if (!slash) {
        folder[0] = '.';
        folder[1] = '\0';
    } else if (slash == folder) {
        folder[1] = '\0';
    } else {
        *slash = '\0';
    }
    if (stat(folder, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    return (st.st_uid == me || st.st_uid == 0) && (st.st_mode & 022) == 0;
}

bool SpawnDetached(const char* path, const char* const* argv) {
    // _Fork runs no fork handlers, which could wait on a lock the crashed thread holds. A true
    // result means only that the child was created; a failed execve shows up as its exit code 127.
    const pid_t pid = _Fork();
    if (pid < 0) return false;
    if (pid == 0) {
        sigset_t none;
        sigemptyset(&none);
        // The signal mask survives execve, so signals blocked in a handler would stay blocked in
        // the new program.
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // As the process launch does: a session of its own (a closing terminal does not end it), standard
        // input from /dev/null, our standard output and error, and no other descriptor of ours.
        setsid();
        const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (null >= 0) dup2(null, 0);
        close_range(3, ~0u, 0);
        execve(path, const_cast<char* const*>(argv), environ);
        _exit(127);
    }
    return true;
}

int64_t WallClockMillis() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void ExitProcess(int code) {
    _exit(code);
}

void WaitForever() {
    // pause returns after each handled signal, hence the loop.
    for (;;) pause();
}

void ArmWatchdog(unsigned seconds, int code) {
    // Stored before the alarm is set, so the handler finds the right code.
    g_watchdogCode.store(code);
    struct sigaction action {};
    action.sa_handler = WatchdogHandler;
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, nullptr);
    alarm(seconds);
}

bool QueryUserName(char* out, size_t capacity) {
    if (!out || capacity == 0) return false;
    out[0] = '\0';
    char buffer[4096];
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &pw, buffer, sizeof(buffer), &found) != 0 || !found || !found->pw_name) {
        return false;
    }
    const size_t n = strnlen(found->pw_name, capacity - 1);
    // The name lives in the local buffer and must be copied out; "alice" with capacity 4 becomes
    // "ali".
    memcpy(out, found->pw_name, n);
    out[n] = '\0';
    return n > 0;
}

bool QueryComputerName(char* out, size_t capacity) {
    if (!out || capacity == 0) return false;
    out[0] = '\0';
    if (gethostname(out, capacity) != 0) {
        out[0] = '\0';
        return false;
    }
    // gethostname may leave a cut name without a terminator.
    out[capacity - 1] = '\0';
    return out[0] != '\0';
}

int64_t LocalUtcOffsetSeconds() {
    const time_t now = time(nullptr);
    tm local{};
    if (!localtime_r(&now, &local)) return 0;
    return local.tm_gmtoff;
}

void WriteStderr(const char* text, size_t size) {
    (void)WriteAll(2, text, size);
}

}  // namespace platform::crash
