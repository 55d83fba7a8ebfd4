// What the launch manager hands to the locator: the folder, path, patch-URL and locale options.
#pragma once

#include <string>

namespace Bootstrapper {

// The part of the locator the command line drives. The locator implements it; tests use a fake. A forced
// folder is not replaced later by one derived from another folder.
class LaunchLocator {
public:
    virtual ~LaunchLocator() = default;

    virtual void SetAgentDir(const std::string& folder, bool force) = 0;
    // Also derives the setup and agent folders unless they were forced.
    virtual void SetBaseDir(const std::string& folder, bool force) = 0;
    virtual void SetSetupDir(const std::string& folder, bool force) = 0;
    // The copy that started this one.
    virtual void SetProcessPath(const std::string& path) = 0;
    // An explicit locale, which no computed one replaces.
    virtual void SetLocale(const std::string& locale) = 0;
    // A patch URL given on the command line, kept over any computed one.
    virtual void SetGivenPatchUrl(const std::string& url) = 0;
    // Clears the install information read from the media's "Setup.db".
    virtual void SetTomePath(const std::string& path) = 0;
    virtual void SetMediaDir(const std::string& folder) = 0;
    // Clears the cached locale unless one was set explicitly.
    virtual void SetGamePath(const std::string& folder) = 0;

    // The process path given by SetProcessPath; empty when none.
    virtual std::string GetProcessPath() const = 0;
    // The running executable's full path.
    virtual std::string GetExecutablePath() const = 0;
};

}  // namespace Bootstrapper
