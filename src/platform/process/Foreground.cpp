// Foreground grants: none exist on X11.
#include "platform/process/Foreground.h"

namespace platform::window {

bool AllowProcessForeground(int32_t) {
    return false;
}

}  // namespace platform::window
