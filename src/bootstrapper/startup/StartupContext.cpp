// The start-up context's answers from the real parts.
#include "bootstrapper/startup/StartupContext.h"

#include <chrono>
#include <stdexcept>

#include "analytics/report/Reports.h"
#include "bootstrapper/launch/CommandLineOption.h"
#include "bootstrapper/settings/AppGlobals.h"
#include "bootstrapper/system/CertificateTable.h"
#include "bootstrapper/system/UserRegistry.h"
#include "foundation/log/FileLogging.h"
#include "foundation/process/Process.h"

namespace Bootstrapper {

// Answers the worker's start-up questions by passing them on to the launch manager, the locator,
// the personality, the process and log helpers and the analytics reports. Calls about options go
// through Launch() and calls about folders through Where(), and both need a successful Bind first;
// the clock, UUID, executable path and personality calls work without one. Its only state besides
// the two shared pointers is the metadata text, which overrides the launch manager's once it is
// set.
StartupContext::StartupContext(std::shared_ptr<LaunchManager> launch, std::shared_ptr<Locator> locator) {
    Bind(std::move(launch), std::move(locator));
}

// Both pointers are checked before either member changes, so a refused call leaves an earlier
// binding intact. Binding again replaces both but keeps metadata that was already set.
void StartupContext::Bind(std::shared_ptr<LaunchManager> launch, std::shared_ptr<Locator> locator) {
    if (!launch || !locator) throw std::invalid_argument("StartupContext: no launch manager or locator");
    m_launch = std::move(launch);
    m_locator = std::move(locator);
}

// Turns use before Bind into an exception instead of a null dereference. The reference is backed
// by the pointer held here, so it should not be kept across another Bind.
LaunchManager& StartupContext::Launch() const {
    if (!m_launch) throw std::logic_error("StartupContext: not bound");
    return *m_launch;
}

Locator& StartupContext::Where() const {
    if (!m_locator) throw std::logic_error("StartupContext: not bound");
    return *m_locator;
}

// `path` is written only on success. The buffer is larger than EXECUTABLE_PATH_LIMIT, so an
// overlong path can still reach the caller's own length check.
bool StartupContext::GetExecutablePath(std::string& path) {
    char buffer[781];
    if (!Veltrane::Process::GetExecutablePath(buffer, static_cast<int32_t>(sizeof(buffer)))) return false;
    path = buffer;
    return true;
}

std::string StartupContext::ReadEmbeddedDataText() {
    return GetEmbeddedDataText();
}

std::string StartupContext::NewUuidText() {
    // The namespace qualifier is needed: without it the name would find this method and recurse
    // without end.
    return Bootstrapper::NewUuidText();
}

// This is wall-clock time, which can jump when the system clock is set, so it suits timestamps
// rather than measuring durations.
int64_t StartupContext::GetUtcMilliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool StartupContext::StartFileLogging(const std::string& folder, const std::string& fileName) {
    qmch::log::InitializeFileLogging(folder, fileName);
    // Covers the logs of both modes, whichever one this run writes.
    qmch::log::RemoveOldLogFiles(folder, {"quillmarch-setup", "quillmarch-launcher"});
    return true;
}

int32_t StartupContext::GetErrorCode() const {
    return Launch().GetErrorCode();
}
int32_t StartupContext::GetAgentErrorCode() const {
    return Launch().GetAgentErrorCode();
}
std::string StartupContext::GetSession() const {
    return Launch().GetSession();
}
std::string StartupContext::GetMetadata() const {
    // The optional tells "never set" from "set to empty": after SetMetadata even an empty text
    // hides the launch manager's value.
    return m_metadata ? *m_metadata : Launch().GetMetadata();
}
void StartupContext::SetMetadata(const std::string& metadata) {
    m_metadata = metadata;
}
bool StartupContext::IsGamePathGiven() const {
    return Launch().IsGamePathGiven();
}
bool StartupContext::IsGameGiven() const {
    return Launch().IsGameGiven();
}

std::map<std::string, std::string> StartupContext::GetOptions() const {
    return Launch().GetOptions();
}

void StartupContext::SetArgumentIfAbsent(int32_t option, const std::string& value) {
    const std::string_view name = GetCommandLineOptionName(option);
    // An option number without a name is dropped silently.
    if (name.empty()) return;
    // The option table matches names without regard to case, so a given "--Session" wins as well.
    for (const auto& entry : Launch().GetOptions()) {
        if (OptionNamesEqual(entry.first, name)) return;
    }
    Launch().SetArgumentIfAbsent(option, value);
}

bool StartupContext::IsBaseFolderForced() const {
    return Where().IsBaseFolderForced();
}
void StartupContext::SetBaseFolder(const std::string& folder) {
    Where().SetBaseDir(folder, false);
}
std::string StartupContext::GetGameUid() const {
    return Where().GetGameUid();
}
std::string StartupContext::GetProcessPath() const {
    return Where().GetProcessPath();
}
std::string StartupContext::GetLocatorExecutablePath() const {
    return Where().GetExecutablePath();
}
// Detection has to run before the query, whose negative answer is turned round here: true means
// that media was found.
bool StartupContext::DetectMedia() {
    Where().DetectMedia();
    return !Where().HasNoMedia();
}
std::string StartupContext::GetDiscTomePath() const {
    return Where().GetDiscTomePath();
}
std::string StartupContext::GetMediaDir() const {
    return Where().GetMediaDir();
}

// Without a personality the product code is empty, so start-up can still log and report.
std::string StartupContext::GetSetupProductCode() const {
    const Personality* personality = GetPersonality();
    return personality ? personality->GetSetupProductCode() : std::string();
}
// The value is the personality's release channel, or 0 without a personality.
int32_t StartupContext::GetProductType() const {
    const Personality* personality = GetPersonality();
    return personality ? personality->GetReleaseChannel() : 0;
}

void StartupContext::ReportSessionStart(bool newSession, const std::string& locale,
                                        const std::string& sessionHash, bool appsFolderMode, bool setupMode,
                                        const std::string& productCode) {
    qma::analytics::ReportSessionStart(newSession, locale, sessionHash, appsFolderMode, setupMode,
                                       productCode);
}
void StartupContext::SetSessionInfo(const std::string& sessionHash, bool appsFolderMode) {
    qma::analytics::SetSessionInfo(sessionHash, appsFolderMode);
}

}  // namespace Bootstrapper
