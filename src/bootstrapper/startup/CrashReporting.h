// The crash-report configuration of the setup program.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "bootstrapper/worker/ports/ServicePorts.h"

namespace Bootstrapper {

constexpr int32_t CRASH_PROJECT_ID = 19150001;
constexpr int32_t CRASH_INSPECTOR_PROJECT_ID = 127;
constexpr const char* CRASH_INSPECTOR_PRIORITY = "None";
constexpr const char* CRASH_INSPECTOR_PLATFORM = "All PC";
constexpr const char* CRASH_MODULE_NAME = "Bootstrapper";

// Installs the crash handler on the first call that can read the program's version; every later call only
// replaces the error reporter's path, which the crash path reads without a lock. Any thread may call it.
class CrashReporting : public StartupPort {
public:
    // `executablePath` is the program whose version is read; empty means the running one.
    explicit CrashReporting(std::string executablePath = std::string());

    void ConfigureCrashReporting(const std::string& reporterFolder, int32_t build) override;

    bool IsInstalled() const;

private:
    mutable std::mutex m_lock;
    std::string m_executablePath;
    bool m_installed = false;
};

}  // namespace Bootstrapper
