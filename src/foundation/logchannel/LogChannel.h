// Log channels: printf-style lines appended to named files through numbered channels, with idle files
// closed by the "Veltrane Log Thread".
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>

namespace Veltrane::Log {

// Writes a header into a file just opened.
using HeaderFunction = void (*)(FILE* file);
// Receives channel 4's lines instead of a file.
using TextCallback = void (*)(const char* fileName, const char* text);

constexpr int kMaxOpenFiles = 16;
constexpr int kBuiltInChannels = 6;

// A channel's settings. Empty fields (null, 0) take channel 0's value.
struct ChannelSettings {
    const char* mode = nullptr;  // fopen mode; channel 0: "a"
    HeaderFunction firstOpenHeader = nullptr;
    HeaderFunction newFileHeader = nullptr;
    uint8_t disabled = 0;
    uint8_t noTimestamp = 0;
    int32_t maxOpenMs = 0;                // how long a file may stay open
    int32_t maxIdleMs = 0;                // how long it may stay open unwritten
    const char* baseDirectory = nullptr;  // for relative file names; a relative one is under channel 0's
};

// Appends one formatted line (the caller supplies the line end) to `fileName` through `channel`. A
// relative name is under the channel's base directory (for channel 0, the executable's folder); its
// folders are created when missing. "%T" in the name stands for the module's start time, "%Y" for its
// date, "%%" for "%". Nothing is written once the module has shut down, or when the file cannot be opened.
void Printf(int channel, const char* fileName, const char* format, ...) __attribute__((format(printf, 3, 4)));

// Enters the module lock, starting the module (and its closer thread) on first use. False once shut
// down (or for a negative channel); then there is nothing to Unlock.
[[nodiscard]] bool Lock(int channel);
void Unlock();

// Neither the channel nor channel 0 is disabled / has the no-timestamp flag.
[[nodiscard]] bool IsChannelEnabled(int channel);
[[nodiscard]] bool IsTimestampEnabled(int channel);

// Under the lock: the line into the channel's file (or, channel 4, to the text callback).
void WriteV(int channel, const char* fileName, const char* format, va_list args);

// Closes the open files past their channel's open or idle limit; every file with `closeAll`. Under the
// lock.
void CloseIdleFiles(bool closeAll);

// Replaces a channel's settings (texts are copied); false once shut down.
[[nodiscard]] bool ConfigureChannel(int channel, const ChannelSettings& settings);
// The settings in force for a channel (channel 0's fill empty fields are not applied).
[[nodiscard]] bool GetChannelSettings(int channel, ChannelSettings& out);

// Installs the process-wide text callback of channel 4 (null removes it).
void SetTextCallback(TextCallback callback);

// The shut-down callback of "Veltrane::Log": stops the closer thread, closes every file. Final: the module
// never starts again.
void Shutdown();

namespace detail {
// Test seams. The closer thread sleeps `sleepMs` between looks and closes idle files when more than
// `passMs` passed since its last pass (100 and 5000 normally).
void SetCloserTiming(uint32_t sleepMs, uint32_t passMs);
// The closer thread's passes so far, and waiting (at most `timeoutMs`) until there have been `count`.
uint64_t CloserPasses();
[[nodiscard]] bool WaitForCloserPasses(uint64_t count, uint32_t timeoutMs);
[[nodiscard]] bool IsFileOpen(const char* fileName);
int OpenFileCount();
[[nodiscard]] bool IsCloserThreadStarted();
// Shuts the module down and returns it to "not started" with the built-in channels.
void ResetForTesting();
}  // namespace detail

}  // namespace Veltrane::Log
