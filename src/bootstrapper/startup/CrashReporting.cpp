// The crash-report configuration: filled from the program's version, installed once.
#include "bootstrapper/startup/CrashReporting.h"

#include <cstdio>

#include "bootstrapper/system/FileVersion.h"
#include "foundation/crash/Debug.h"
#include "foundation/crash/StackWalk.h"
#include "foundation/process/Process.h"

namespace Bootstrapper {
namespace {

// Copies as much of the text as fits, always terminated.
template <size_t N>
void CopyField(char (&field)[N], const char* text) {
    std::snprintf(field, N, "%s", text);
}

// An empty result means that the path could not be found, and ConfigureCrashReporting then gives
// up.
std::string RunningExecutable() {
    char buffer[781];
    if (!Veltrane::Process::GetExecutablePath(buffer, static_cast<int32_t>(sizeof(buffer))))
        return std::string();
    return buffer;
}

}  // namespace

CrashReporting::CrashReporting(std::string executablePath) : m_executablePath(std::move(executablePath)) {}

bool CrashReporting::IsInstalled() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_installed;
}

void CrashReporting::ConfigureCrashReporting(const std::string& reporterFolder, int32_t build) {
    FileVersion version;
    const std::string program = m_executablePath.empty() ? RunningExecutable() : m_executablePath;
    // Without a version nothing is installed and m_installed stays false, so a later call can
    // still install the handler.
    if (program.empty() || !GetFileVersion(program, version)) return;

    Veltrane::Debug::ReportConfig config;
    Veltrane::Debug::InitReportConfig(&config, CRASH_PROJECT_ID, build);
    config.inspectorProjectId = CRASH_INSPECTOR_PROJECT_ID;
    std::snprintf(config.inspectorBuildNumber, sizeof(config.inspectorBuildNumber),
                  "Bootstrapper %d.%d.%d.%d", version.major, version.minor, version.build, version.revision);
    CopyField(config.priority, CRASH_INSPECTOR_PRIORITY);
    CopyField(config.platform, CRASH_INSPECTOR_PLATFORM);
    CopyField(config.module, CRASH_MODULE_NAME);
    CopyField(config.application, CRASH_MODULE_NAME);
    Veltrane::Debug::CalibrateStackWalk();
    (void)Veltrane::Debug::FindErrorReporter(&config, Veltrane::Debug::kErrorReporterNames,
                                             reporterFolder.c_str());

    // The configuration is a local built without the lock, and only the install decision is
    // guarded. Of two threads that arrive together, the second finds m_installed set and replaces
    // just the path.
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_installed) {
        Veltrane::Debug::ReplaceReporterPath(config.reporterPath);
        return;
    }
    // A failed install leaves the flag false, so the next call tries again.
    m_installed = Veltrane::Debug::InstallCrashHandler(config);
}

}  // namespace Bootstrapper
