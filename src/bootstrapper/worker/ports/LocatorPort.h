// What the worker asks the locator: folders, paths, installed builds and the locale.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Bootstrapper {

// A folder whose permissions the environment check looks at, and how deep below it.
struct PermissionCheckPath {
    std::string path;
    int32_t depth = 0;
};

// The locator as the worker sees it.
class LocatorPort {
public:
    virtual ~LocatorPort() = default;
    // The running executable's file name, for the single-instance test.
    virtual std::string GetExecutableName() const = 0;
    virtual std::string GetExecutableFolder() const = 0;
    // The folder of the copy the user started ("--processpath"); empty when not known.
    virtual std::string GetProcessFolder() const = 0;
    virtual std::string GetBaseFolder() const = 0;
    virtual std::vector<PermissionCheckPath> GetPermissionCheckPaths() const = 0;
    virtual std::string GetSetupProductFolder() const = 0;
    virtual std::string GetSetupExecutablePath() const = 0;
    virtual std::string GetAgentExecutablePath() const = 0;
    // Where the agent and the error reporter live.
    virtual std::string GetAgentFolder() const = 0;
    // The highest installed agent build of every channel; 0 when none is installed.
    virtual int32_t GetHighestInstalledBuild() const = 0;
    virtual std::string GetLocale() const = 0;
    virtual std::string GetPatchUrl() const = 0;
    // Whether the setup archive found beside the program holds the desktop app's files.
    virtual bool SetupArchiveHasClientFiles() const = 0;
    // The path the setup archive was opened from; empty when there is none.
    virtual std::string GetSetupArchiveName() const = 0;
};

}  // namespace Bootstrapper
