// The process-wide analytics instance.
#include "analytics/sink/Instance.h"

#include <mutex>

namespace qma::analytics {

namespace {
// Keeps one shared instance behind a mutex. Callers get their own shared_ptr and use it without
// the lock, so clearing the slot doesn't destroy what they still hold.
std::mutex g_lock;
std::shared_ptr<const Instance> g_instance;
}  // namespace

std::shared_ptr<const Instance> AcquireInstance() {
    std::lock_guard<std::mutex> lock(g_lock);
    return g_instance;
}

bool InstallInstance(std::shared_ptr<const Instance> instance) {
    std::lock_guard<std::mutex> lock(g_lock);
    if (g_instance) return false;
    g_instance = std::move(instance);
    return true;
}

void ClearInstance() {
    // Declared outside the locked block, so the reference is dropped after unlocking. If it is the
    // last one, the processor's destructor waits for its thread, and AcquireInstance would be
    // blocked for that long.
    std::shared_ptr<const Instance> old;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        old.swap(g_instance);
    }
}

}  // namespace qma::analytics
