// The names of the user interface's states.
#include "bootstrapper/gui/UIState.h"

namespace Bootstrapper {

const char* GetUIStateName(int32_t state) {
    static const char* const names[] = {
        "UISTATE_RUNNING_INVISIBLE",
        "UISTATE_RUNNING_BOOTSTRAP",
        "UISTATE_RUNNING_INTERSTITIAL",
        "UISTATE_RUNNING_INSTALL_INIT",
        "UISTATE_RUNNING_INSTALL_PROGRESS",
        "UISTATE_RUNNING_ERROR",
        "UISTATE_SHUTDOWN",
    };
    // Names are looked up by state value, so a state added before UISTATE_SHUTDOWN without a name
    // here stops the build.
    static_assert(sizeof(names) / sizeof(names[0]) == UISTATE_SHUTDOWN + 1);
    // Must come before the lookup: -1 or 7 would index outside the table.
    if (state < 0 || state > UISTATE_SHUTDOWN) return "Unknown";
    return names[state];
}

}  // namespace Bootstrapper
