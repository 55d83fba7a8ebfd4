// The effective user and the kernel's random source.
#include "platform/process/Identity.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>

namespace platform::identity {

// Reports the effective user id and fills buffers with random bytes from the kernel.
uint32_t EffectiveUserId() {
    return static_cast<uint32_t>(::geteuid());
}

bool FillRandom(void* buffer, size_t size) {
    auto* bytes = static_cast<unsigned char*>(buffer);
    size_t done = 0;
    // The kernel may hand over fewer bytes than asked, so the loop goes on behind those already
    // written.
    while (done < size) {
        const ssize_t n = ::getrandom(bytes + done, size - done, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace platform::identity
