// The installed extension-point groups.
#include "tessary/ExtensionPoints.h"

#include <atomic>
#include <cstring>
#include <forward_list>
#include <mutex>

namespace Veltrane::Tessary {

namespace {

// One group: installs copy it under the lock; readers load one pointer to an immutable copy. Every distinct
// group installed is kept, so a pointer a reader has just loaded stays valid.
template <class Group>
class Installed {
public:
    void Install(const Group& group) {
        std::lock_guard<std::mutex> guard(m_lock);
        for (const Group& kept : m_kept) {
            if (std::memcmp(&kept, &group, sizeof(Group)) == 0) {
                m_current.store(&kept, std::memory_order_release);
                return;
            }
        }
        m_kept.push_front(group);
        m_current.store(&m_kept.front(), std::memory_order_release);
    }

    Group Get() const {
        const Group* group = m_current.load(std::memory_order_acquire);
        return group != nullptr ? *group : Group{};
    }

private:
    std::mutex m_lock;
    std::forward_list<Group> m_kept;
    std::atomic<const Group*> m_current{nullptr};
};

// Made on first use, so that modules installing their group before main find it, and never destroyed, so
// that a hook call during exit still finds it.
template <class Group>
Installed<Group>& Slot() {
    static Installed<Group>* const s_slot = new Installed<Group>();
    return *s_slot;
}

}  // namespace

void InstallVerificationHooks(const VerificationHooks& hooks) {
    Slot<VerificationHooks>().Install(hooks);
}
VerificationHooks GetVerificationHooks() {
    return Slot<VerificationHooks>().Get();
}

void InstallWritingHooks(const WritingHooks& hooks) {
    Slot<WritingHooks>().Install(hooks);
}
WritingHooks GetWritingHooks() {
    return Slot<WritingHooks>().Get();
}

void InstallRepairHooks(const RepairHooks& hooks) {
    Slot<RepairHooks>().Install(hooks);
}
RepairHooks GetRepairHooks() {
    return Slot<RepairHooks>().Get();
}

void InstallStreamingHooks(const StreamingHooks& hooks) {
    Slot<StreamingHooks>().Install(hooks);
}
StreamingHooks GetStreamingHooks() {
    return Slot<StreamingHooks>().Get();
}
void ResetStreamingHooks() {
    InstallStreamingHooks(StreamingHooks{});
}

}  // namespace Veltrane::Tessary
