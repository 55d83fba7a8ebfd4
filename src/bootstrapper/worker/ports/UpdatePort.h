// What the worker asks the update handler: remote builds, the self-update and the agent download.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace Bootstrapper {

// A file's four version numbers, each -1 when it could not be read.
struct VersionNumbers {
    std::array<int32_t, 4> parts = {-1, -1, -1, -1};
    bool IsRead() const { return parts[0] >= 0 && parts[1] >= 0 && parts[2] >= 0 && parts[3] >= 0; }
};

// The update handler as the worker sees it. Failures throw BootstrapperException.
class UpdatePort {
public:
    virtual ~UpdatePort() = default;
    // Learns the remote setup and agent builds once per run.
    virtual void FetchRemoteVersions(const std::string& manifestUrl, int32_t latestVersion) = 0;
    // max(installed setup build, the program's own build) < remote setup build.
    virtual bool IsSetupUpdateNeeded() = 0;
    // Downloads the newer setup copy into the setup product folder; false when it is not there.
    [[nodiscard]] virtual bool ReplaceSetup() = 0;
    // The build of the setup copy in the setup product folder; 0 when unreadable.
    virtual int32_t GetInstalledSetupBuild() = 0;
    // The remote setup build; 0 while no query ran.
    virtual int32_t GetRemoteSetupBuild() const = 0;
    // Installed agent build < remote agent build.
    virtual bool IsAgentUpdateNeeded() = 0;
    // Downloads and extracts the agent, verifying the files when asked; true when it worked.
    [[nodiscard]] virtual bool InstallAgent(bool verify) = 0;
    // The setup package's manifest URL.
    virtual std::string GetManifestUrl() const = 0;
    // The version record of an executable.
    virtual VersionNumbers ReadFileVersion(const std::string& path) const = 0;
};

}  // namespace Bootstrapper
