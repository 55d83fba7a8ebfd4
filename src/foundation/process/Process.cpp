// Program launch in the three modes and the running executable's path and arguments.
#include "foundation/process/Process.h"

#include <cstring>
#include <optional>

#include "foundation/file/File.h"
#include "foundation/file/FileErrorState.h"
#include "foundation/text/Path.h"
#include "platform/error/Win32Error.h"
#include "platform/process/Proc.h"

namespace Veltrane::Process {
namespace {

// The full form of a path through the file layer; on failure its error state says why.
std::optional<std::string> FullPath(const char* path) {
    std::string full(4096, '\0');
    if (!File::GetFullPath(path, full.data(), static_cast<int32_t>(full.size()))) return std::nullopt;
    // Trims the string to the text the file layer wrote; otherwise size() would stay 4096 and the
    // padding zeros would travel with the path.
    full.resize(std::strlen(full.c_str()));
    return full;
}

// Stores the code in the file layer's error state and answers false, so a caller can fail in a
// single return statement.
bool Fail(uint32_t code) {
    File::SetError(File::ERROR_KIND_GENERAL, code);
    return false;
}

bool CopyOut(const std::string& text, char* buffer, int32_t capacity) {
    if (buffer == nullptr || capacity <= 0) return false;
    // The text must leave room for its terminator: a capacity of 10 takes at most 9 bytes. Nothing
    // is cut short; an empty or oversized text leaves an empty string and answers false.
    if (text.empty() || text.size() >= static_cast<size_t>(capacity)) {
        buffer[0] = '\0';
        return false;
    }
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return true;
}

void AppendQuoted(const std::string& word, std::string& out) {
    // A word without blanks or quotes goes out unchanged, backslashes included. An empty word
    // needs the quotes, or it would vanish from the line.
    if (!word.empty() && word.find_first_of(" \t\n\v\"") == std::string::npos) {
        out += word;
        return;
    }
    // Backslashes are literal except before a double quote, where each stands for half its count.
    out += '"';
    size_t backslashes = 0;
    for (char c : word) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            // Doubles the pending backslashes and adds one to escape the quote itself: one
            // backslash before a quote becomes three, then the quote.
            out.append(backslashes * 2 + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        backslashes = 0;
        out += c;
    }
    // Trailing backslashes now stand before the closing quote, so they are doubled to keep them
    // from escaping it.
    out.append(backslashes * 2, '\\');
    out += '"';
}

}  // namespace

LaunchOptions::LaunchOptions() : workingFolder(nullptr), mode(LAUNCH_MODE_NORMAL), hide(false), flags(0) {}

bool QuoteArguments(const LaunchOptions& options, std::string& out) {
    out.clear();
    for (const std::string& word : options.arguments) {
        // An empty first word has already put two quotes into `out`, so the next word still gets
        // its separating blank.
        if (!out.empty()) out += ' ';
        AppendQuoted(word, out);
    }
    return true;
}

bool Launch(const char* path, const LaunchOptions& options, int32_t* processId) {
    if (path == nullptr || *path == '\0') return Fail(platform::win32::kInvalidParameter);
    const std::optional<std::string> full = FullPath(path);
    // FullPath has left its reason in the error state; calling Fail here would overwrite it.
    if (!full) return false;

    platform::proc::SpawnRequest request;
    request.arguments = options.arguments;
    if (options.workingFolder != nullptr) {
        const std::optional<std::string> folder = FullPath(options.workingFolder);
        if (!folder) return false;
        request.workingDir = *folder;
    }

    const bool root = platform::proc::IsRoot();
    // Describes the rights the new program will have, not ours: a normal launch from root stays
    // privileged. Asking for un-elevated when not root, or elevated when already root, changes
    // nothing and ends in a plain spawn.
    bool privileged = root;
    bool throughElevationTool = false;
    if (options.mode == LAUNCH_MODE_UNELEVATED && root) {
        // The user who raised us; with nobody to return to, running on as root would defeat the request.
        request.runAs = platform::proc::InvokingUser();
        if (!request.runAs) return Fail(platform::win32::kNoToken);
        privileged = false;
    } else if (options.mode == LAUNCH_MODE_ELEVATED && !root) {
        privileged = true;
        throughElevationTool = true;
    }

    // Checks the requested program itself, which has to happen before request.path may be replaced
    // by the elevation tool.
    if (const uint32_t rc = platform::proc::CheckLaunchTarget(*full, privileged);
        rc != platform::win32::kSuccess) {
        return Fail(rc);
    }

    if (throughElevationTool) {
        const std::string tool = platform::proc::ElevationTool();
        if (tool.empty()) return Fail(platform::win32::kNotSupported);
        // Both display variables are optional; an unset one is passed on as null.
        const std::optional<std::string> display = platform::proc::GetEnvironment("DISPLAY");
        const std::optional<std::string> xauthority = platform::proc::GetEnvironment("XAUTHORITY");
        std::vector<std::string> command = platform::proc::BuildElevatedCommand(
            tool, *full, request.arguments, request.workingDir, display ? display->c_str() : nullptr,
            xauthority ? xauthority->c_str() : nullptr);
        if (command.empty()) return Fail(platform::win32::kInvalidName);
        // The tool becomes the program to spawn, and the rest of the command, which was built from
        // the target and its arguments, replaces the argument list. The emptiness test above is
        // what permits front() and begin() + 1.
        request.path = command.front();
        request.arguments.assign(command.begin() + 1, command.end());
    } else {
        request.path = *full;
    }

    int32_t pid = 0;
    if (const uint32_t rc = platform::proc::Spawn(request, &pid); rc != platform::win32::kSuccess) {
        return Fail(rc);
    }
    // Written only after a successful spawn. In the elevated case the id belongs to the process
    // started from the tool's path.
    if (processId != nullptr) *processId = pid;
    return true;
}

bool GetExecutablePath(char* buffer, int32_t capacity) {
    if (buffer == nullptr || capacity <= 0) return false;
    return CopyOut(platform::proc::ExecutablePath(), buffer, capacity);
}

bool GetExecutableDirectory(int32_t capacity, char* buffer) {
    if (buffer == nullptr || capacity <= 0) return false;
    // Cleared first, so a failure to read the path leaves an empty string.
    buffer[0] = '\0';
    const std::string path = platform::proc::ExecutablePath();
    if (path.empty()) return false;
    // Only the folder part is requested, and an empty folder counts as failure even when the split
    // succeeds.
    return String::SplitPath(static_cast<size_t>(capacity), nullptr, 0, path.c_str(), buffer) &&
           buffer[0] != '\0';
}

std::vector<std::string> GetCommandLineArguments() {
    return platform::proc::CommandLine();
}

bool IsAdministrator() {
    return platform::proc::IsRoot();
}

}  // namespace Veltrane::Process
