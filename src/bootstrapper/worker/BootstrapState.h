// The worker's states and restart reasons with their names, and the process-wide current state name.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace Bootstrapper {

// The worker's states; the names are the texts logged and stored for error reports.
enum BootstrapState : int32_t {
    STATE_INVALID_PROGRESS_STATE = -1,
    STATE_CHECK_ENVIRONMENT = 0,
    STATE_UPDATE_BOOTSTRAPPER = 1,
    STATE_EXTRACT_AGENT = 2,
    STATE_START_AGENT = 3,
    STATE_CHECK_AGENT = 4,
    STATE_UPDATE_AGENT = 5,
    STATE_CHECK_CLIENT = 6,
    STATE_UPDATE_CLIENT = 7,
    STATE_LAUNCH_CLIENT = 8,
    STATE_CHECK_UNREGISTERED_CLIENT = 9,
    STATE_INSTALL_CLIENT = 10,
    STATE_TRIGGER_RESTART = 11,
    STATE_EXITING = 12,
};

// Why the program starts another copy of itself.
enum RestartReason : int32_t {
    RESTART_RUN_SETUP = 0,     // a newer setup copy is installed and takes over
    RESTART_RUN_ORIGINAL = 1,  // this is the setup copy to replace: the copy started first replaces it
    RESTART_ELEVATE = 2,       // administrator rights are needed
};

// The state's name ("STATE_CHECK_CLIENT", ...); "Unknown" for any other value.
const char* GetStateName(int32_t state);

// The reason's name ("RESTART_ELEVATE", ...); "Unknown" for any other value.
const char* GetRestartReasonName(int32_t reason);

// The name of the worker's current state, for error reports from any thread; guarded by
// CurrentStateNameLock.
extern std::string CurrentStateName;     // NOLINT(readability-identifier-naming): the name other parts use
extern std::mutex CurrentStateNameLock;  // NOLINT(readability-identifier-naming): the name other parts use

}  // namespace Bootstrapper
