// What the agent driver reads from the rest of the program, and the install context as it drives it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/api/AgentManager.h"
#include "agent/api/InstallContext.h"

namespace Bootstrapper {

class ControllerPort;
class SimpleInstallContext;

// The install media the locator found beside the program.
struct InstallMedia {
    bool found = false;          // disc media or a tome archive
    bool discIdPresent = false;  // "disc.id" in the media folder
    std::string mediaFolder;
    std::string discTomePath;
    std::string installInformation;  // "majorinstallver" or "expansion" of "Setup.db"; empty when none
};

// The locator, launch configuration and personality answers the driver needs.
class AgentDriverEnvironment {
public:
    virtual ~AgentDriverEnvironment() = default;
    // "--processpath": the path of the copy the user started; empty when not set.
    virtual std::string GetProcessPath() const = 0;
    virtual std::string GetProcessFolder() const = 0;
    virtual std::string GetExecutablePath() const = 0;
    virtual std::string GetExecutableFolder() const = 0;
    virtual std::string GetBaseFolder() const = 0;
    virtual std::string GetLocale() const = 0;
    virtual std::string GetRegionForLocale(const std::string& locale) const = 0;
    virtual std::string GetPatchUrl() const = 0;
    virtual std::string GetGameUid() const = 0;
    virtual std::string GetGamePath() const = 0;
    virtual InstallMedia DetectMedia() = 0;
    virtual std::vector<std::string> GetPassThroughArguments() const = 0;
    // The start-up metadata text; empty when there is none.
    virtual std::string GetMetadata() const = 0;
    virtual bool IsQuelthTool() const = 0;
};

// The desktop app's install context as the driver uses it: the agent client's context plus the answers.
class DriverInstallContext {
public:
    virtual ~DriverInstallContext() = default;
    virtual Agent::InstallContext& GetAgentContext() = 0;
    virtual void AddEntry(const std::string& language) = 0;
    virtual void SetInstallFolder(const std::string& folder) = 0;
    virtual void SetShortcut(bool shortcut) = 0;
    // Marks the answers final and wakes the wait.
    virtual void FinishAnswers() = 0;
    // Returns when the agent accepted the answers, an error arrived while no re-send was due, or the user
    // quit; `errorCode` reads the desktop app's record.
    virtual void WaitForAnswers(const std::function<int32_t()>& errorCode) = 0;
    // The program's context behind it, for the install form; null for others.
    virtual SimpleInstallContext* GetSimpleContext() { return nullptr; }
};

struct InstallContextArguments {
    std::string tomePath;
    Agent::AgentManager* client = nullptr;
    ControllerPort* controller = nullptr;
    std::string uid;
    std::string patchUrl;
    std::string productCode;
    std::string locale;
    std::string region;
};

using InstallContextMaker =
    std::function<std::unique_ptr<DriverInstallContext>(const InstallContextArguments&)>;

// Makes the agent client over its server: mode text, base path, locale, transport mode, session.
using AgentClientMaker = std::function<std::unique_ptr<Agent::AgentManager>(
    const std::string& mode, const std::string& basePath, const std::string& locale, int32_t transport,
    const std::string& session)>;

// The client over the real agent server.
std::unique_ptr<Agent::AgentManager> MakeRealAgentClient(const std::string& mode, const std::string& basePath,
                                                         const std::string& locale, int32_t transport,
                                                         const std::string& session);

}  // namespace Bootstrapper
