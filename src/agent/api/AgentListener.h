// The events through which the agent client reports to the application.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent/api/AgentTypes.h"
#include "agent/api/Records.h"

namespace Agent {

// Every event has an empty default. Events are raised on the "Policy Handler Thread", except the
// unreachable-agent OnError of GetAgentVersion and GetSession, raised on their caller's thread: a listener
// that keeps data for another thread locks it. Records handed over are snapshots the client never changes.
class AgentListener {
public:
    virtual ~AgentListener() = default;
    virtual void OnGamesKnown() {}
    virtual void OnRegisterPending(const std::string& /*uid*/, int32_t /*code*/) {}
    virtual void OnError(const AgentErrorData& /*error*/) {}
    virtual void OnErrorResolved(const std::string& /*uid*/, int32_t /*oldCode*/) {}
    virtual void OnInstallFormAccepted(const std::string& /*uid*/) {}
    virtual void OnInstallProgress(const std::string& /*uid*/, Scoped<InstallProgressInfo> /*progress*/) {}
    virtual void OnOperationStatus(const std::string& /*uid*/, AgentOpType /*kind*/,
                                   OperationStatus /*status*/) {}
    virtual void OnGameList(const std::vector<std::string>& /*uids*/) {}
    virtual void OnGameDataChanged(const std::string& /*uid*/, Scoped<GameData> /*data*/) {}
    virtual void OnGameRemoved(const std::string& /*uid*/) {}
    virtual void OnVersionInfo(const std::string& /*uid*/, const std::string& /*version*/) {}
    virtual void OnInstallStarted(const std::string& /*uid*/, bool /*newInstall*/) {}
    virtual void OnInstallComplete(const std::string& /*uid*/, bool /*newInstall*/) {}
    virtual void OnInstallFailed(const std::string& /*uid*/, bool /*newInstall*/) {}
    virtual void OnInstallWaiting(const std::string& /*uid*/) {}
    virtual void OnInstallWaitingEnded(const std::string& /*uid*/) {}
    virtual void OnBackgroundDownloadStarted(const std::string& /*uid*/) {}
    virtual void OnBackgroundDownloadComplete(const std::string& /*uid*/) {}
    virtual void OnGamePlayable(const std::string& /*uid*/) {}
    virtual void OnClientUpdated(const std::string& /*uid*/, const std::string& /*version*/) {}
    virtual void OnBackgroundDownloadProgress(const std::string& /*uid*/,
                                              Scoped<InstallProgressInfo> /*progress*/) {}
};

}  // namespace Agent
