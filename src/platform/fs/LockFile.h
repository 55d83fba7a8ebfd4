// Lock files that one process at a time may own: an exclusive whole-file lock that dies with its owner.
#pragma once

#include <cstdint>

namespace platform::lockfile {

// Creates (or opens) the file, takes its exclusive lock without waiting and empties it. Answers 0 with the
// descriptor in `fd`, 32 when another open description (another process, or another open in this one)
// holds the lock, or the Win32 number of another failure. A file unlinked by its releasing owner while
// the lock was being taken is noticed and the path opened again.
uint32_t Acquire(const char* path, int* fd);
// Sets the file's last-write time to now.
uint32_t Touch(int fd);
// Removes the path, then closes the descriptor (which drops the lock), so that nobody can take the lock on
// a file that is about to vanish.
void Release(const char* path, int fd);

}  // namespace platform::lockfile
