// Letting another process bring its window to the front.
#pragma once

#include <cstdint>

namespace platform::window {

// X11 has no per-process grant of the foreground: window managers decide focus themselves. Always false
// (nothing was granted); callers go on regardless.
bool AllowProcessForeground(int32_t processId);

}  // namespace platform::window
