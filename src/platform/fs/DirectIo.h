// What a volume needs of direct (unbuffered) IO.
#pragma once

#include <cstdint>

namespace platform::fs {

// The file offset alignment direct IO needs on the volume of `path` (a file or folder that exists);
// kNotSupported when the volume does not say.
[[nodiscard]] uint32_t GetDirectIoAlignment(const char* path, uint32_t* bytes);

}  // namespace platform::fs
