// Enumerations, fixed uids, progress states and error codes shared by the agent client and its callers.
#pragma once

#include <cstdint>
#include <string>

namespace Agent {

// Operation kinds. 4, 8 and 9 are only names in the agent's operation list; the client follows none of them.
enum AgentOpType : int32_t {
    AGENT_OP_UNKNOWN = 0,
    AGENT_OP_INSTALL = 1,
    AGENT_OP_VERSION = 2,
    AGENT_OP_EXECUTE = 3,
    AGENT_OP_REPAIR = 4,
    AGENT_OP_UNINSTALL = 5,
    AGENT_OP_DELETE_INSTALL_RESOURCE = 6,
    AGENT_OP_BACKFILL = 7,
    AGENT_OP_MOVE = 8,
    AGENT_OP_MODIFY = 9,
    AGENT_OP_REGISTER = 10,
    AGENT_OP_CREATE_SHORTCUT = 11,
};

enum OperationStatus : int32_t {
    OPERATION_STATUS_FINISHED = 0,
    OPERATION_STATUS_RUNNING = 1,
    OPERATION_STATUS_CANCELLED = 2,
};

// The name is the first element of the install dataset.
enum InstallType : int32_t {
    INSTALL_TYPE_TORRENT = 0,
    INSTALL_TYPE_DISK = 1,
};

enum InstructionsDataType : int32_t {
    INSTRUCTIONS_DATA_URL = 0,
    INSTRUCTIONS_DATA_JSON = 1,
};

// Uids and targets with a fixed role.
constexpr const char* UID_DESKTOP_APP = "quillmarch";
constexpr const char* UID_CLIENT = "client";
constexpr const char* UID_AGENT_UPDATE_PREFIX = "veltrane_update_agent";
constexpr const char* TARGET_AGENT = "agent";
constexpr const char* TARGET_SYSTEM = "__system__";
constexpr const char* UID_UNDETERMINED_PREFIX = "qma_undetermined_";

// Progress states of InstallProgressInfo::state; the agent's other values pass through unchanged.
constexpr int32_t PROGRESS_STATE_RESET = 1000;
constexpr int32_t PROGRESS_STATE_RUNNING = 1001;
constexpr int32_t PROGRESS_STATE_WAITING = 1002;
constexpr int32_t PROGRESS_STATE_PLAYABLE_DATA = 1003;
constexpr int32_t PROGRESS_STATE_COMPLETE = 1004;
constexpr int32_t PROGRESS_STATE_RUNNING_OTHER = 1005;
constexpr int32_t PROGRESS_STATE_BACKFILL_DONE = 1009;
constexpr int32_t PROGRESS_STATE_BACKFILL_STOPPED = 1100;
constexpr int32_t PROGRESS_STATE_FINISHED = 1200;

// Error codes of AgentErrorData.
constexpr int32_t ERROR_AGENT_NOT_FOUND = 1;      // nothing at the agent's path
constexpr int32_t ERROR_AGENT_NOT_ANSWERING = 2;  // a file or folder is there
constexpr int32_t ERROR_REQUEST_REFUSED = 2300;   // 400/405 with no retry left, or a request that failed
constexpr int32_t ERROR_UNINSTALL_FAILED = 2421;
constexpr int32_t ERROR_VERSION_SILENT = 2426;
constexpr int32_t ERROR_WITH_MESSAGE = 2600;
constexpr int32_t ERROR_SIMPLE_DEFAULT = 2400;  // a simple request's result until it is answered
constexpr int32_t ERROR_LAUNCH_CONFLICT = 2410;
constexpr int32_t ERROR_IMPEDIMENT_FIRST = 800;
constexpr int32_t ERROR_IMPEDIMENT_LAST = 810;

// True for the values an agent's 2xx reply carries in "error" to report a failure.
constexpr bool IsAgentErrorCode(int32_t code) {
    return code == 1 || code == 2 || (code >= 2100 && code <= 3003);
}

// Exact, case-sensitive: only the lower-case text is the desktop app.
inline bool IsDesktopApp(const std::string& uid) {
    return uid == UID_DESKTOP_APP;
}
inline bool IsClient(const std::string& uid) {
    return uid == UID_CLIENT;
}
inline bool IsDesktopAppOrClient(const std::string& uid) {
    return IsDesktopApp(uid) || IsClient(uid);
}

}  // namespace Agent
