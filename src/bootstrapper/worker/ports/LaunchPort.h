// What the worker reads from, and changes in, the launch configuration (command line and argument file).
#pragma once

#include <cstdint>
#include <string>

namespace Bootstrapper {

// The launch manager as the worker sees it.
class LaunchPort {
public:
    virtual ~LaunchPort() = default;
    // Parses the command line and the argument file; called once by the worker's constructor.
    virtual void Initialize() = 0;
    // Mode 1 (setup); mode 0 is launcher mode.
    virtual bool IsSetupMode() const = 0;
    virtual bool IsSpawned() const = 0;
    virtual bool IsElevated() const = 0;
    // The settings were taken from a "game_map" entry (the program was started as a game's launcher).
    virtual bool IsSuperstrapper() const = 0;
    virtual bool HasForceUpdate() const = 0;
    // "--mfilurl" and "--latestversion", handed to the version query.
    virtual std::string GetManifestUrl() const = 0;
    virtual int32_t GetLatestVersion() const = 0;
    // "--transport": 0 HTTP, 1 named pipe, 2 HTTP then pipe, 3 pipe then HTTP.
    virtual int32_t GetTransport() const = 0;
    // "--clientdir".
    virtual std::string GetClientDir() const = 0;
    // "--forceupdate" is no longer passed on to a relaunched copy.
    virtual void ClearForceUpdate() = 0;
};

}  // namespace Bootstrapper
