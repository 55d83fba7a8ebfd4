// The argument file beside the executable: its name, and reading its text when it may be trusted.
#pragma once

#include <cstdint>
#include <string>

namespace Bootstrapper {

constexpr const char* ARGUMENT_FILE_EXTENSION = ".DEBUG";
// Larger files are no argument file of ours; they are refused rather than read whole.
constexpr uint64_t ARGUMENT_FILE_MAX_SIZE = 1024 * 1024;

// The executable's path with the extension of its file name replaced by ".DEBUG" (appended when the file
// name has none). A full stop in a folder name, or one that begins the file name, is no extension.
std::string GetArgumentFilePath(const std::string& executablePath);

// The file's text with a leading UTF-8 signature removed. False (text empty) when the file is missing,
// empty, unreadable or larger than ARGUMENT_FILE_MAX_SIZE, or when it or a folder above it may be changed
// by another user: the file picks options of a copy that may run elevated.
[[nodiscard]] bool ReadArgumentFileText(const std::string& path, std::string& text);

}  // namespace Bootstrapper
