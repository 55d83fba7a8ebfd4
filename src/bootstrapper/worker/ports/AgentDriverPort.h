// What the worker asks the agent driver and the agent client: start the agent, follow its work, launch.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Bootstrapper {

class ControllerPort;

// Operation kinds and the completed state of the agent's product operations.
constexpr int32_t AGENT_OPERATION_INSTALL = 1;
constexpr int32_t AGENT_OPERATION_LAUNCH = 3;
constexpr int32_t AGENT_OPERATION_REGISTER = 10;
constexpr int32_t AGENT_OPERATION_STATE_COMPLETED = 5;

// The agent's record of a product, as read at one moment.
struct GameRecord {
    struct Operation {
        int32_t kind = 0;
        int32_t state = 0;
    };
    bool stateKnown = false;  // the agent has worked out the product's state
    bool installed = false;
    std::vector<Operation> operations;

    // Whether an operation of that kind has not completed.
    bool HasOpenOperation(int32_t kind) const {
        for (const Operation& operation : operations) {
            if (operation.kind == kind && operation.state != AGENT_OPERATION_STATE_COMPLETED) return true;
        }
        return false;
    }
};

// The agent client's product records.
class AgentClientPort {
public:
    virtual ~AgentClientPort() = default;
    // The agent's current record of the product; none when it has none.
    virtual std::optional<GameRecord> GetGame(const std::string& uid) = 0;
};

// The agent driver as the worker sees it. The calls that wait return when their work has ended or the
// controller's quit flag is set, and throw BootstrapperException (or AgentException) on an agent error.
class AgentDriverPort {
public:
    virtual ~AgentDriverPort() = default;
    virtual void StartAgent(int32_t transport, const std::string& sessionHash) = 0;
    // The user id the agent runs under, as read after the start; empty when it did not say.
    virtual std::string GetAgentUserId() const = 0;
    virtual void TrackAgentUpdate(ControllerPort* controller) = 0;
    virtual void ResetAgentRecord() = 0;
    virtual void UpdateClient(ControllerPort* controller) = 0;
    virtual bool IsClientUpdateActive() = 0;
    virtual bool IsClientLaunchActive() = 0;
    // Throws AgentException when the agent stored an error for the desktop app.
    virtual void CheckClientRecordError() = 0;
    virtual void RegisterClientFolder(ControllerPort* controller, const std::string& folder) = 0;
    virtual void RegisterClientInstructions(ControllerPort* controller, const std::string& productCode) = 0;
    virtual void InstallClient(ControllerPort* controller, const std::string& patchUrl,
                               const std::string& productCode, const std::string& locale,
                               const std::string& region, bool appsFolderMode,
                               const std::string& tomePath) = 0;
    virtual void LaunchClientToInstall() = 0;
    virtual void LaunchClient() = 0;
    // Waits up to the time for the desktop app's event; true when it was signalled.
    virtual bool WaitClientEvent(uint32_t milliseconds) = 0;
    // The running agent client; null before StartAgent.
    virtual AgentClientPort* GetAgentClient() = 0;
};

}  // namespace Bootstrapper
