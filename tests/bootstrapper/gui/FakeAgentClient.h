// An agent client that records the answers handed to it; every other call does nothing.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "agent/api/AgentManager.h"
#include "agent/api/Records.h"
#include "agent/operation/GameResource.h"

namespace Bootstrapper::Testing {

// SetLocalRequest and HandOvers share one list under one mutex, so answers may arrive on another
// thread while the test reads. The remaining overrides are there so that the class can be created,
// and return neutral values.
class FakeAgentClient : public Agent::AgentManager {
public:
    // One recorded call: the uid it was made for and the answers as values.
    struct HandOver {
        std::string uid;
        Agent::LocalRequestValues answers;
    };

    // Returns a copy made under the lock, so the caller can walk through it while further answers
    // come in.
    std::vector<HandOver> HandOvers() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_handOvers;
    }

    // Copies the values out of the scoped object, so the record does not need that object
    // afterwards. The pointer is dereferenced unchecked and must not be null. Repeated calls for
    // one uid are all kept, in order of arrival.
    void SetLocalRequest(const std::string& uid, Agent::Scoped<Agent::LocalRequestInfo> answers) override {
        std::lock_guard<std::mutex> lock(m_lock);
        m_handOvers.push_back({uid, *answers});
    }

    void Start() override {}
    void Stop() override {}
    void RefreshGameList() override {}
    void UpdateAgent() override {}
    void UpdateGame(const std::string&, bool) override {}
    void CancelUpdate(const std::string&) override {}
    void AbortUpdate(const std::string&) override {}
    void LaunchGameWithArguments(const std::string&, const std::vector<std::string>&) override {}
    void LaunchGame(const std::string&) override {}
    void SetBackgroundDownload(const std::string&, bool) override {}
    void CancelBackgroundDownload(const std::string&) override {}
    void AbortBackgroundDownload(const std::string&) override {}
    void CheckVersion(const std::string&) override {}
    void UninstallGame(const std::string&) override {}
    void CreateShortcut(const std::string&, const std::string&) override {}
    void AbortAllOperations(const std::string&) override {}
    void SubmitParsedData(const std::string&, const Agent::ParsedData&) override {}
    void SetOptInFeedback(bool) override {}
    void RegisterInstallInstructions(const std::string&, const std::string&, const std::string&,
                                     const std::string&, const std::string&, const std::string&) override {}
    void RegisterInstructions(const std::string&, const std::string&) override {}
    // Reports success but does not keep the context, so nothing is ever called back on it.
    bool AddInstallContext(Agent::InstallContext*) override { return true; }
    void RemoveInstallContext(Agent::InstallContext*) override {}
    void InstallGame(const std::string&, const std::string&, const std::string&, const std::string&,
                     const std::string&, Agent::InstallType) override {}
    // Both lookups return null, so to the caller no game is known to the agent.
    Agent::Scoped<Agent::GameResource> FindGame(const std::string&) override { return nullptr; }
    Agent::Scoped<Agent::GameResource> GetGame(const std::string&) override { return nullptr; }
    std::string GetAgentVersion() override { return {}; }
    std::string GetSession() override { return {}; }
    std::string GetUserId() override { return {}; }
    void SetDisabled(bool) override {}

private:
    // Guards m_handOvers and must be held for every access to it.
    std::mutex m_lock;
    std::vector<HandOver> m_handOvers;
};

}  // namespace Bootstrapper::Testing
