// Owner of one event or one thread record.
#include "foundation/util/AutoHandle.h"

#include <utility>

namespace Veltrane::Util {

// Moves empty the source, so one owner at a time does the closing.
AutoHandle::AutoHandle(AutoHandle&& other) noexcept
    : m_event(std::move(other.m_event)), m_thread(std::exchange(other.m_thread, nullptr)) {}

AutoHandle& AutoHandle::operator=(AutoHandle&& other) noexcept {
    if (this != &other) {
        // What this object held is closed before the new values overwrite it, or the thread
        // reference would be lost.
        Close();
        m_event = std::move(other.m_event);
        m_thread = std::exchange(other.m_thread, nullptr);
    }
    return *this;
}

void AutoHandle::Close() {
    m_event.reset();
    if (m_thread != nullptr) (void)Thread::Release(std::exchange(m_thread, nullptr));
}

}  // namespace Veltrane::Util
