// Whether a file that steers the program may be trusted: nobody but us or root can have written or swapped
// it.
#pragma once

#include <cstdint>

namespace platform::fs {

// 0 when `path` (links resolved) is a regular file owned by our effective user or root and writable by
// nobody else, in a folder of the same kind, and no folder above it lets others rename what lies below
// (a folder that others may write counts only with its sticky bit). Otherwise 5, or the lookup's error
// (2 or 3 when the file is missing).
uint32_t CheckTrustedFile(const char* path);

// Gives a file or folder (not a link's target) to another account; only root may. 0 or a Win32 error number.
uint32_t SetOwner(const char* path, uint32_t uid, uint32_t gid);

}  // namespace platform::fs
