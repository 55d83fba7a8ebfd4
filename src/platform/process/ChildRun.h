// Running a child program to its end with its output collected: for tests and tools, which may not call the
// system themselves. Not signal-safe.
#pragma once

#include <string>

namespace platform::crash {

// How a child program ended: its exit code, or the signal that ended it.
struct ChildEnd {
    bool exited;
    int code;
    int signal;
};
// Runs a program without a shell in `folder` (null: ours) with its output and errors sent to `output`,
// and waits until it and every process that inherited its output have ended (a crashed program's reporter
// included). For tests and tools; not signal-safe.
[[nodiscard]] bool RunToEnd(const char* path, const char* const* argv, const char* folder, ChildEnd* end,
                            std::string* output);

}  // namespace platform::crash
