// The folder chooser through the desktop's dialog programs.
#include "platform/window/FolderChooser.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/process/Proc.h"

// Asks for a folder by running a desktop dialog program and reading the path it prints.
// ChooseFolder tries its candidates in order and moves on only when one is not found or cannot be
// started; once one has run, its exit status and output settle the result. RunForOutput spawns the
// program, reads until its output ends and then collects it.
extern char** environ;

namespace platform::window {

namespace {

// Runs the program with its standard output read into `output`; false when it could not start.
bool RunForOutput(const std::string& path, const std::vector<std::string>& arguments, std::string& output,
                  int& status) {
    int pipeEnds[2];
    // O_CLOEXEC keeps both pipe ends out of the started program; the dup2 below gives it a stdout
    // copy without that flag.
    if (pipe2(pipeEnds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<char*> argv;
    std::vector<std::string> words;
    words.push_back(path);
    words.insert(words.end(), arguments.begin(), arguments.end());
    // Pointers are taken only once `words` is complete, since a growing vector may move its
    // strings.
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t child = 0;
    const int spawned = posix_spawn(&child, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // While the parent holds a write end, read would never report the end of output.
    close(pipeEnds[1]);
    if (spawned != 0) {
        close(pipeEnds[0]);
        return false;
    }
    char buffer[1024];
    for (;;) {
        const ssize_t got = read(pipeEnds[0], buffer, sizeof buffer);
        if (got > 0) {
            // A folder path is short; more than this is not an answer.
            if (output.size() < 64 * 1024) output.append(buffer, static_cast<size_t>(got));
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        break;
    }
    close(pipeEnds[0]);
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return true;
}

}  // namespace

FolderChoice ChooseFolder(const std::string& title, const std::string& okLabel,
                          const std::string& startFolder, std::string& chosen) {
    std::string start = startFolder;
    // With the slash zenity opens inside the folder instead of selecting it in its parent.
    if (!start.empty() && start.back() != '/') start += '/';
    struct Candidate {
        const char* name;
        std::vector<std::string> arguments;
    };
    const Candidate candidates[] = {
        {"zenity",
         {"--file-selection", "--directory", "--title=" + title, "--ok-label=" + okLabel,
          "--filename=" + start}},
        {"kdialog", {"--title", title, "--getexistingdirectory", startFolder}},
    };
    for (const Candidate& candidate : candidates) {
        const std::optional<std::string> path = proc::FindProgram(candidate.name);
        if (!path) continue;
        std::string output;
        int status = 0;
        if (!RunForOutput(*path, candidate.arguments, output, status)) continue;
        // A dialog that ran but failed ends the search, so the user is not asked a second time.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return FolderChoice::Cancelled;
        while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
        // A newline left after trimming means several lines, not one path. `chosen` is written
        // only for Chosen.
        if (output.empty() || output.find('\n') != std::string::npos) return FolderChoice::Cancelled;
        chosen = output;
        return FolderChoice::Chosen;
    }
    return FolderChoice::Unavailable;
}

}  // namespace platform::window
