// The states of the setup window's user interface.
#pragma once

#include <cstdint>

namespace Bootstrapper {

enum UIState : int32_t {
    UISTATE_RUNNING_INVISIBLE = 0,
    UISTATE_RUNNING_BOOTSTRAP = 1,
    UISTATE_RUNNING_INTERSTITIAL = 2,
    UISTATE_RUNNING_INSTALL_INIT = 3,
    UISTATE_RUNNING_INSTALL_PROGRESS = 4,
    UISTATE_RUNNING_ERROR = 5,
    UISTATE_SHUTDOWN = 6,
};

// The logged name of a state; "Unknown" for other values.
const char* GetUIStateName(int32_t state);

}  // namespace Bootstrapper
