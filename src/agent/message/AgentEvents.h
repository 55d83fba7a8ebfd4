// The reports that messages and operations make; the client turns each into a listener or context call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent/api/AgentTypes.h"
#include "agent/api/Records.h"

namespace Agent {

// Abstract sink through which messages and operations tell what happened without knowing who
// listens. The calls name the product by uid first, except the error report, whose record carries
// a target, and the game list, which carries many uids. An implementer must supply every report,
// since none has a default body.
class AgentEvents {
public:
    virtual ~AgentEvents() = default;
    // BaseMessage::OnError passes a record local to that call, so copy whatever must outlive it.
    virtual void ReportError(const AgentErrorData& error) = 0;
    virtual void ReportRegisterPending(const std::string& uid, int32_t code) = 0;
    virtual void ReportErrorResolved(const std::string& uid, int32_t oldCode) = 0;
    virtual void ReportProgress(const std::string& uid, Scoped<InstallProgressInfo> progress,
                                bool background) = 0;
    // GameMessage makes this call before ReportPlayable, so a listener has the changed data first
    // when one reply causes both.
    virtual void ReportGameDataChanged(const std::string& uid, Scoped<GameData> data) = 0;
    virtual void ReportPlayable(const std::string& uid) = 0;
    virtual void ReportVersion(const std::string& uid, const std::string& version) = 0;
    virtual void ReportFormAccepted(const std::string& uid) = 0;
    virtual void ReportOperationStatus(const std::string& uid, AgentOpType kind, OperationStatus status) = 0;
    virtual void ReportInstallStarted(const std::string& uid, bool newInstall) = 0;
    virtual void ReportInstallComplete(const std::string& uid, const std::string& version,
                                       bool newInstall) = 0;
    virtual void ReportInstallFailed(const std::string& uid, bool newInstall) = 0;
    virtual void ReportWaiting(const std::string& uid) = 0;
    virtual void ReportWaitingEnded(const std::string& uid) = 0;
    virtual void ReportBackgroundDownloadStarted(const std::string& uid) = 0;
    virtual void ReportBackgroundDownloadComplete(const std::string& uid) = 0;
    virtual void ReportFormNeeded(const std::string& uid, Scoped<InstallForm> form) = 0;
    virtual void ReportInstallPending(const std::string& uid) = 0;
    // GameMessage sends this after a not-found reply, and only if the product was recorded as
    // installed.
    virtual void ReportGameRemoved(const std::string& uid) = 0;
    virtual void ReportGameList(const std::vector<std::string>& uids) = 0;
    virtual void ReportGameStateKnown(const std::string& uid) = 0;
};

}  // namespace Agent
