// Who the process runs as, and random bytes for new identifiers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::identity {

// The effective user id of the process.
uint32_t EffectiveUserId();

// Fills the buffer from the kernel's random source (getrandom); false when it cannot (never partly filled
// on success).
[[nodiscard]] bool FillRandom(void* buffer, size_t size);

}  // namespace platform::identity
