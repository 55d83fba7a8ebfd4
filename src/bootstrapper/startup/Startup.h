// The worker thread's start-up: its constants and the helpers the worker's start-up steps share.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/util/ProgramVersion.h"

namespace Bootstrapper {

// The built-in version the start-up logs.
constexpr const char* BOOTSTRAPPER_VERSION_TEXT = Veltrane::Version::kProgramVersionText;
// Executable paths of this many UTF-8 bytes or more are refused (setup code 90).
constexpr size_t EXECUTABLE_PATH_LIMIT = 260;
// The folder a shared apps folder ends in, and the flag file beside its parent.
constexpr const char* APPS_FOLDER_SUFFIX = "/Apps/Quillmarch";
constexpr const char* APPS_FOLDER_FLAG_FILE = ".agent.db";
// At most this many characters of the program's folder are looked at for the apps folder.
constexpr size_t APPS_FOLDER_PATH_LIMIT = 519;
constexpr const char* LOGS_FOLDER_NAME = "Logs";
constexpr const char* SETUP_LOG_FILE_NAME = "quillmarch-setup.log";
constexpr const char* LAUNCHER_LOG_FILE_NAME = "quillmarch-launcher.log";
constexpr const char* BASE_FOLDER_ERROR_MESSAGE = "Failed to create Quillmarch directory";

// The session hash of a UUID text: its upper-case bytes hashed with 64-bit FNV-1a, in decimal.
std::string MakeSessionHash(const std::string& uuidText);

// Creates the folder with its missing parents (shared access). True when it was made or is a folder now.
// When it is not and `diskFullException` is set, a full disk throws setup code 12.
bool CreateSharedFolder(const std::string& path, bool diskFullException);

}  // namespace Bootstrapper
