// The agent client as the application drives it.
#pragma once

#include <string>
#include <vector>

#include "agent/api/AgentTypes.h"
#include "agent/api/InstallContext.h"
#include "agent/api/ListenerRegistry.h"
#include "agent/api/Records.h"

namespace Agent {

class GameResource;

// Every call may come from any thread; off the "Policy Handler Thread" the work is queued for it and the
// call returns at once, except where noted. Results come back as AgentListener events.
class AgentManager : public ListenerRegistry {
public:
    virtual void Start() = 0;  // on the caller
    virtual void Stop() = 0;   // on the caller
    virtual void RefreshGameList() = 0;
    virtual void UpdateAgent() = 0;
    virtual void UpdateGame(const std::string& uid, bool exclusive) = 0;
    virtual void CancelUpdate(const std::string& uid) = 0;
    virtual void AbortUpdate(const std::string& uid) = 0;
    virtual void LaunchGameWithArguments(const std::string& uid,
                                         const std::vector<std::string>& arguments) = 0;
    virtual void LaunchGame(const std::string& uid) = 0;
    virtual void SetBackgroundDownload(const std::string& uid, bool on) = 0;
    virtual void CancelBackgroundDownload(const std::string& uid) = 0;
    virtual void AbortBackgroundDownload(const std::string& uid) = 0;
    virtual void CheckVersion(const std::string& uid) = 0;
    virtual void UninstallGame(const std::string& uid) = 0;
    virtual void CreateShortcut(const std::string& uid, const std::string& title) = 0;
    virtual void AbortAllOperations(const std::string& uid) = 0;
    // Always queued, also on the policy thread.
    virtual void SetLocalRequest(const std::string& uid, Scoped<LocalRequestInfo> answers) = 0;
    virtual void SubmitParsedData(const std::string& uid, const ParsedData& data) = 0;
    virtual void SetOptInFeedback(bool on) = 0;
    virtual void RegisterInstallInstructions(const std::string& product, const std::string& patchUrl,
                                             const std::string& localeHint, const std::string& regionHint,
                                             const std::string& installFolder, const std::string& uid) = 0;
    virtual void RegisterInstructions(const std::string& uid, const std::string& jsonText) = 0;
    // On the caller: false when a context for its uid exists or the product is installed.
    [[nodiscard]] virtual bool AddInstallContext(InstallContext* context) = 0;
    virtual void RemoveInstallContext(InstallContext* context) = 0;
    virtual void InstallGame(const std::string& uid, const std::string& patchUrl, const std::string& product,
                             const std::string& datasetValue, const std::string& extraValue,
                             InstallType installType) = 0;
    // On the caller: null when unknown.
    virtual Scoped<GameResource> FindGame(const std::string& uid) = 0;
    // On the caller: the product record, made when unknown.
    virtual Scoped<GameResource> GetGame(const std::string& uid) = 0;
    virtual std::string GetAgentVersion() = 0;  // on the caller, after reconnecting
    virtual std::string GetSession() = 0;       // on the caller, after reconnecting
    virtual std::string GetUserId() = 0;        // on the caller
    virtual void SetDisabled(bool disabled) = 0;
};

}  // namespace Agent
