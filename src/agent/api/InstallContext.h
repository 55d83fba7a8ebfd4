// The install questions of one product, answered by the application.
#pragma once

#include <string>

#include "agent/api/AgentTypes.h"
#include "agent/api/Records.h"

namespace Agent {

// The getters and OnAttached run on the thread that calls AgentManager::AddInstallContext; the other calls
// on the "Policy Handler Thread". The context answers a form later through AgentManager::SetLocalRequest.
class InstallContext {
public:
    virtual ~InstallContext() = default;
    virtual std::string GetUid() = 0;
    virtual std::string GetPatchUrl() = 0;
    virtual std::string GetProduct() = 0;
    virtual std::string GetDatasetValue() = 0;  // fourth element of the install dataset
    virtual std::string GetExtraValue() = 0;    // kept by the install operation, never sent
    virtual InstallType GetInstallType() = 0;
    virtual void OnAttached() = 0;
    virtual void RequestInstallForm(Scoped<InstallForm> form) = 0;
    virtual void OnInstallPending() = 0;
    virtual void OnFormAccepted() = 0;
};

}  // namespace Agent
