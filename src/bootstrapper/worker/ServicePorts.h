// The worker's smaller collaborators: permission repair, security helpers, regions, settings, restarts,
// start-up, the string table and the operating system.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace Bootstrapper {

class Bootstrap;

// Checks, and when asked repairs, the owner and access of a folder tree.
class PermissionRepairPort {
public:
    virtual ~PermissionRepairPort() = default;
    // True when the tree has no problem left.
    virtual bool RepairPermissionsTree(const std::string& path, int32_t depth, bool repair) = 0;
};

// The security helpers; each answers false or an empty text on failure and never throws.
class SecurityPort {
public:
    virtual ~SecurityPort() = default;
    // An elevated relaunch is possible.
    virtual bool CanElevate() = 0;
    // The service behind elevated launches is usable.
    virtual bool IsSecondaryLogonAvailable() = 0;
    // The elevation a failed desktop-app launch would need is usable (the exception policy asks this). A
    // launch goes through the agent as the user and needs none.
    virtual bool IsSecondaryLogonAvailableForLaunch() { return true; }
    // The debugger entry of the agent's executable is absent or was removed.
    virtual bool RemoveDebuggerHijack() = 0;
    // The user SID text of this process ("S-1-22-1-<uid>").
    virtual std::string GetProcessUserSid() = 0;
};

// Locale to analytics region.
class RegionPort {
public:
    virtual ~RegionPort() = default;
    virtual std::string GetRegionForLocale(const std::string& locale) = 0;
};

// The product settings and personality.
class SettingsPort {
public:
    virtual ~SettingsPort() = default;
    virtual bool IsQuelthTool() = 0;
    virtual std::string GetClientProductCode() = 0;
};

// The relaunch of the program (the STATE_TRIGGER_RESTART handler).
class RestartPort {
public:
    virtual ~RestartPort() = default;
    // Starts the other copy for the worker's restart reason and sets next state STATE_EXITING; throws
    // BootstrapperException when it cannot.
    virtual void Restart(Bootstrap& worker) = 0;
};

// The worker's start-up services.
class StartupPort {
public:
    virtual ~StartupPort() = default;
    // Installs the crash-report configuration with the error reporter's folder.
    virtual void ConfigureCrashReporting(const std::string& reporterFolder, int32_t build) = 0;
};

// The string table's locale choice.
class StringTablePort {
public:
    virtual ~StringTablePort() = default;
    // Selects the string table's locale from a locale name ("enUS", "de_DE", "German", ...).
    virtual void SelectLocale(const std::string& localeName) = 0;
};

// The operating-system facts and services the worker uses directly.
class EnvironmentPort {
public:
    virtual ~EnvironmentPort() = default;
    // The other running processes whose executable name equals `name`; none when the list cannot be read.
    virtual std::optional<int32_t> CountOtherInstances(const std::string& name) = 0;
    virtual bool IsAdministrator() = 0;
    // Free bytes for us on the volume of the path (or of its nearest existing folder); none when unreadable.
    virtual std::optional<uint64_t> GetFreeSpace(const std::string& path) = 0;
    // A monotonic clock in milliseconds, for the worker's time-outs.
    virtual int64_t GetMonotonicMilliseconds() = 0;
    // Stops the logging library at the worker's end.
    virtual void ShutdownLogging() = 0;
};

}  // namespace Bootstrapper
