// The worker's exception policy: which codes become others, and which recovery state a failed state takes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "bootstrapper/errors/BootstrapperException.h"

namespace Bootstrapper {

// Below this many free bytes on the base folder's volume any handled exception becomes ERROR_DISK_FULL.
constexpr uint64_t POLICY_MINIMUM_FREE_BYTES = 100000000;
// The handled exception with this number ends the worker: at most nine are recovered from in one run.
constexpr int32_t POLICY_EXCEPTION_LIMIT = 10;
// Failures of STATE_CHECK_UNREGISTERED_CLIENT that are retried; the next one ends the worker.
constexpr int32_t POLICY_REGISTRATION_RETRIES = 4;

// The worker's once-only flags and counters, in the worker's member order; the policy reads and sets them.
struct WorkerProgress {
    bool agentDownloaded = false;           // the agent package was downloaded and extracted in this run
    bool verifyAgentDownload = false;       // the next agent download verifies the extracted files
    bool agentUpdateFailurePassed = false;  // a failure of the agent's own update has been let pass once
    bool clientRecoveryUsed = false;        // the one recovery of a failed desktop-app update or launch
    bool clientRegistered = false;          // the desktop app was registered with the agent in this run
    int32_t registrationRetries = 0;        // retries of STATE_CHECK_UNREGISTERED_CLIENT
    bool versionCheckDone = false;          // the patch service was asked for remote builds in this run
    bool checkSetupUpdate = false;          // STATE_UPDATE_BOOTSTRAPPER asks the patch service
    bool agentUpdateTracked = false;        // STATE_UPDATE_AGENT has tracked the agent's update once
    bool trackAgentUpdate = false;          // STATE_UPDATE_AGENT is to track the agent's own update
    bool clientUpdated = false;             // STATE_UPDATE_CLIENT has run its update once
    bool updateClientFirst = false;         // STATE_CHECK_CLIENT goes through STATE_UPDATE_CLIENT
    int32_t exceptionCount = 0;             // handled exceptions

    bool operator==(const WorkerProgress&) const = default;
};

// What the conversion step makes of an exception.
enum ConversionKind : int32_t {
    CONVERSION_NONE = 0,       // routed as it is
    CONVERSION_CONVERTED = 1,  // routed as the converted exception
    CONVERSION_FATAL = 2,      // the exception given is thrown at once, not routed
};

struct ConversionResult {
    ConversionKind kind;
    BootstrapperException exception;  // the exception to route or to throw
};

// Agent codes 800-810 end the worker unchanged and 2602 as ERROR_FILE_IN_USE (with its parameters); agent
// codes 2200-2299 become ERROR_DOWNLOAD_NETWORK, agent codes 1 and 2 ERROR_AGENT_LAUNCH (no parameters);
// ERROR_INSTALL_FAILED becomes ERROR_INSTALL_FAILED_LAUNCHER in launcher mode (with its parameters).
ConversionResult ConvertException(const BootstrapperException& exception, bool launcherMode);

// Where routing leads: a next state, or an exception that ends the worker.
struct RouteResult {
    std::optional<BootstrapperException> fatal;  // set: throw it
    int32_t nextState = -1;                      // the recovery state when not fatal
    bool resetAgentRecord = false;               // the agent driver's agent record must be reset first
};

// Routes a (converted) exception thrown in `state` to its recovery, updating the flags of `progress`.
// `secondaryLogonAvailable` is asked only when a launch failure needs it.
RouteResult RouteException(const BootstrapperException& exception, int32_t state, WorkerProgress& progress,
                           const std::function<bool()>& secondaryLogonAvailable);

}  // namespace Bootstrapper
