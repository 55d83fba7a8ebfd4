// Starting other programs (normal, un-elevated, elevated) and facts about the running executable.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Veltrane::Process {

enum LaunchMode : int32_t {
    LAUNCH_MODE_NORMAL = 0,
    LAUNCH_MODE_UNELEVATED = 1,  // from root: run as the user who elevated us
    LAUNCH_MODE_ELEVATED = 2,    // run as root, asking through pkexec when we are not root
};

// LaunchOptions::flags bit: the foreground window owns the start request (no effect here: the program starts
// without a window of ours in between).
constexpr uint32_t LAUNCH_FLAG_FOREGROUND_OWNER = 2;

struct LaunchOptions {
    LaunchOptions();

    std::vector<std::string> arguments;  // the new program's arguments, each arriving as one word
    const char* workingFolder;           // the new program's current folder when not null
    int32_t mode;                        // LaunchMode
    bool hide;                           // start hidden; a started program shows its own windows here
    uint32_t flags;                      // LAUNCH_FLAG_*
};

// The arguments as one command-line text, for logs and for peers that take a single text: words separated by
// a blank; a word holding a blank, tab, line feed or double quote (or an empty word) in double quotes, with
// quotes and the backslashes before them escaped so that a standard reader gets the word back unchanged.
[[nodiscard]] bool QuoteArguments(const LaunchOptions& options, std::string& out);

// Starts the program at path with options: true when it was started. The program gets the arguments as its
// argument vector, without a shell, and no descriptor of ours. A program that will run as root must not be
// replaceable by other users. processId, when given, receives the new process's id. On failure the thread's
// Veltrane::File error state holds the Win32 error number.
[[nodiscard]] bool Launch(const char* path, const LaunchOptions& options, int32_t* processId = nullptr);

// The running executable's path in UTF-8. False for a null buffer, capacity <= 0 or a path that does not
// fit.
[[nodiscard]] bool GetExecutablePath(char* buffer, int32_t capacity);

// The folder of the running executable with its trailing separator. False when the path cannot be read or
// does not fit.
[[nodiscard]] bool GetExecutableDirectory(int32_t capacity, char* buffer);

// The process's arguments, argv[0] first, each whole.
std::vector<std::string> GetCommandLineArguments();

// True when we run with administrator (root) rights.
[[nodiscard]] bool IsAdministrator();

}  // namespace Veltrane::Process
