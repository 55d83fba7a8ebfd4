// The four-part version of an executable, from the version note the build stamps into our programs.
#pragma once

#include <cstdint>
#include <string>

namespace Bootstrapper {

struct FileVersion {
    uint16_t major = 0;
    uint16_t minor = 0;
    uint16_t build = 0;
    uint16_t revision = 0;
};

// The ELF note that carries it: name "Veltrane", this type, four unsigned 16-bit numbers (major, minor,
// build, revision, little-endian). veltrane_stamp_version() in src/bootstrapper/CMakeLists.txt adds it to a
// program.
inline constexpr const char* FILE_VERSION_NOTE_NAME = "Veltrane";
inline constexpr uint32_t FILE_VERSION_NOTE_TYPE = 1;

// The version of the ELF file at `path` (32- or 64-bit, little-endian), found among the notes of its
// sections; false when the path is no regular file, no ELF file, or carries no version note.
[[nodiscard]] bool GetFileVersion(const std::string& path, FileVersion& version);

}  // namespace Bootstrapper
