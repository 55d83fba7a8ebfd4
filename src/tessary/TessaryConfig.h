// The archive library's settings record and the globals lock that guards changes to it.
#pragma once

#include <cstdint>
#include <mutex>

namespace Veltrane::Tessary {

// Called by the whole-file verification layer when a file fails its check, with the report text (computed
// MD5, size, streaming flag and the archives of the file's chain).
using VerificationFailureCallback = void (*)(const char* fileName, const char* report);

// The library's settings. Change them under GetTessaryGlobalsLock(); readers take the flags as they are.
struct TessaryConfig {
    uint32_t reserved;
    char executableFolder[260];  // base for relative archive and file paths
    char releaseLogPath[260];    // when not empty, every archive destruction is appended to this file
    uint32_t verificationMode;   // whole-file verification of opened files; 0 in this system
    VerificationFailureCallback verificationFailureCallback;
    uint8_t skipAttributes;    // "(attributes)" is not read at table load
    uint8_t streamingEnabled;  // set by the streaming start-up
    uint8_t repairDisabled;    // failed digest checks fail instead of being repaired
};

// The library's settings (the globals are made on first use).
TessaryConfig& GetTessaryConfig();
// The globals lock: held while relative paths are resolved against the executable folder and while the
// application or the streaming start-up changes the settings.
std::recursive_mutex& GetTessaryGlobalsLock();

}  // namespace Veltrane::Tessary
