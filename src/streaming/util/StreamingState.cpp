// Whether streaming runs.
#include "streaming/util/StreamingState.h"

#include <atomic>

namespace Veltrane::Streaming {

namespace {
// Two independent process-wide flags start false, and setting one leaves the other alone. A thread
// that reads a newly stored value also sees what the setter wrote before it (release paired with
// acquire).
std::atomic<bool> g_running{false};
std::atomic<bool> g_transfersCancelled{false};
}  // namespace

bool AreTransfersCancelled() {
    return g_transfersCancelled.load(std::memory_order_acquire);
}

void SetTransfersCancelled(bool cancelled) {
    g_transfersCancelled.store(cancelled, std::memory_order_release);
}

bool IsStreamingRunning() {
    return g_running.load(std::memory_order_acquire);
}

void SetStreamingRunning(bool running) {
    g_running.store(running, std::memory_order_release);
}

}  // namespace Veltrane::Streaming
