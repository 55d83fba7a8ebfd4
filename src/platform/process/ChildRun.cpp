// Running a child program to its end with its output collected, for tests and tools.
#include "platform/process/ChildRun.h"

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Runs a program with its output and errors joined in one pipe, reads that pipe to its end, then
// collects the exit status.
extern char** environ;

namespace platform::crash {

bool RunToEnd(const char* path, const char* const* argv, const char* folder, ChildEnd* end,
              std::string* output) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    if (folder) posix_spawn_file_actions_addchdir_np(&actions, folder);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, path, &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The child holds its own copies. While ours stayed open, the read below would never see the
    // end of the pipe.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return false;
    }
    char buffer[4096];
    // Reading comes before waitpid, because a child that fills the pipe blocks until somebody
    // empties it. The bytes are read even when output is null.
    for (;;) {
        const ssize_t n = read(fds[0], buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (output) output->append(buffer, static_cast<size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    if (end) {
        end->exited = WIFEXITED(status);
        // A child ended by a signal gets code -1 and its signal number; one that exited gets
        // signal 0.
        end->code = end->exited ? WEXITSTATUS(status) : -1;
        end->signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }
    return true;
}

}  // namespace platform::crash
