// Names of the worker's states and restart reasons; the process-wide current state name.
#include "bootstrapper/worker/BootstrapState.h"

#include <array>

namespace Bootstrapper {
namespace {

// Indexed by state + 1.
constexpr std::array<const char*, 14> kStateNames = {
    "STATE_INVALID_PROGRESS_STATE",
    "STATE_CHECK_ENVIRONMENT",
    "STATE_UPDATE_BOOTSTRAPPER",
    "STATE_EXTRACT_AGENT",
    "STATE_START_AGENT",
    "STATE_CHECK_AGENT",
    "STATE_UPDATE_AGENT",
    "STATE_CHECK_CLIENT",
    "STATE_UPDATE_CLIENT",
    "STATE_LAUNCH_CLIENT",
    "STATE_CHECK_UNREGISTERED_CLIENT",
    "STATE_INSTALL_CLIENT",
    "STATE_TRIGGER_RESTART",
    "STATE_EXITING",
};
// GetStateName finds a name at state + 1, so the table must span -1 to 12: 12 - (-1) + 1 = 14
// entries. The check covers the count only; the order has to follow the enum by hand.
static_assert(kStateNames.size() == STATE_EXITING - STATE_INVALID_PROGRESS_STATE + 1,
              "one name for every state");

constexpr std::array<const char*, 3> kRestartReasonNames = {
    "RESTART_RUN_SETUP",
    "RESTART_RUN_ORIGINAL",
    "RESTART_ELEVATE",
};
static_assert(kRestartReasonNames.size() == RESTART_ELEVATE + 1, "one name for every restart reason");

}  // namespace

// A std::string must not be read while another thread assigns it, so readers hold the lock until
// they have copied the text.
std::string CurrentStateName;
std::mutex CurrentStateNameLock;

const char* GetStateName(int32_t state) {
    // The range test comes before the index is formed: -1 gives index 0 and 12 gives 13, the last
    // entry. The pointer returned is to a string literal, so callers may keep it and need not free
    // it.
    if (state < STATE_INVALID_PROGRESS_STATE || state > STATE_EXITING) return "Unknown";
    return kStateNames[static_cast<size_t>(state - STATE_INVALID_PROGRESS_STATE)];
}

const char* GetRestartReasonName(int32_t reason) {
    // Reasons start at 0, so they index the table without a shift.
    if (reason < RESTART_RUN_SETUP || reason > RESTART_ELEVATE) return "Unknown";
    return kRestartReasonNames[static_cast<size_t>(reason)];
}

}  // namespace Bootstrapper
