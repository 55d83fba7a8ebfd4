// Opening and closing archives: by path, over an open file, folders as archives, and views.
#pragma once

#include <cstdint>

#include "tessary/archive/TsrArchive.h"
#include "tessary/util/ZFileError.h"

namespace Veltrane::Tessary {

[[nodiscard]] bool ZFileOpenArchive(ArchiveHandle* out, const char* path, uint32_t priority, uint32_t flags);
// The archive takes its own reference to the container; the caller keeps and closes its own.
[[nodiscard]] bool ZFileOpenArchiveFromFile(const HZFILERecord& container, const char* name,
                                            uint32_t priority, uint32_t flags, ArchiveHandle* out);
[[nodiscard]] bool ZFileOpenArchiveView(ArchiveHandle parent, const char* subPath, uint32_t priority,
                                        ArchiveHandle* out);
// False when the handle is invalid or stale, or when the close callback failed.
[[nodiscard]] bool ZFileCloseArchive(ArchiveHandle handle);
// The archive's name as given when it was opened.
[[nodiscard]] bool GetArchiveName(ArchiveHandle handle, char* out, uint32_t capacity = 260);

}  // namespace Veltrane::Tessary

namespace System_ZFile {

// The header search and checks over an archive object whose container is set.
[[nodiscard]] bool s_OpenArchive(Veltrane::Tessary::TsrArchive* archive, uint32_t flags,
                                 Veltrane::Tessary::ArchiveHandle* out);

}  // namespace System_ZFile
