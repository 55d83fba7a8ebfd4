// The crash path's system services: thread and process ids, private report files and folders, the trusted
// reporter check and its start, clocks, the process's end and a watchdog. Async-signal-safe unless marked.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::crash {

int32_t CurrentThreadId();
int32_t ProcessId();
// Creates a new file for writing, private to the user (0600), never one that exists already nor through a
// link; -1 on failure, with `*exists` (when given) set when the name was taken.
int CreateNewFile(const char* path, bool* exists = nullptr);
[[nodiscard]] bool WriteAll(int fd, const void* data, size_t size);
[[nodiscard]] bool SeekTo(int fd, uint64_t offset);
void CloseFile(int fd);
// Creates a folder private to the user (0700) when missing and tightens one of ours that exists; true
// when the path is then a folder IsPrivateFolder accepts. A plain file of that name answers false.
[[nodiscard]] bool EnsurePrivateFolder(const char* path);
// True when `path` is a folder owned by us or root, writable by neither group nor others, that we can
// write to: nobody else can read or replace what we put there.
[[nodiscard]] bool IsPrivateFolder(const char* path);
// True when `path` is a regular executable file owned by us or root in a folder owned by us or root,
// neither writable by group or others.
[[nodiscard]] bool IsTrustedProgram(const char* path);
// Starts `path` with argv (argv[0] first, null-terminated) without a shell and without waiting, in a
// session of its own with standard input from /dev/null and no descriptor beyond the standard three.
[[nodiscard]] bool SpawnDetached(const char* path, const char* const* argv);
// Wall-clock time in milliseconds since 1970 (UTC).
int64_t WallClockMillis();
[[noreturn]] void ExitProcess(int code);
[[noreturn]] void WaitForever();
// Ends the process with `code` after `seconds` unless the crash path finishes first (0 cancels).
void ArmWatchdog(unsigned seconds, int code);
// The user's login name and the computer's name (not signal-safe: read them before a crash); false
// when unknown.
[[nodiscard]] bool QueryUserName(char* out, size_t capacity);
[[nodiscard]] bool QueryComputerName(char* out, size_t capacity);
// Seconds east of UTC of the local time zone now (not signal-safe).
int64_t LocalUtcOffsetSeconds();
// Writes text to standard error.
void WriteStderr(const char* text, size_t size);

}  // namespace platform::crash
