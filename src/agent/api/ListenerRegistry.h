// The registered listeners of the agent client and the call that raises an event on each.
#pragma once

#include <functional>
#include <vector>

#include "agent/api/AgentListener.h"
#include "foundation/lock/Lock.h"

namespace Agent {

// Listeners may be added and removed on any thread while events are raised: once RemoveListener returns, the
// listener gets no further event. A listener may add or remove listeners from inside an event.
class ListenerRegistry {
public:
    using Event = std::function<void(AgentListener&)>;

    virtual ~ListenerRegistry() = default;
    // Applies the bound event to every listener, in registration order.
    virtual void Notify(const Event& event);
    virtual void OnListenerAdded(AgentListener* listener);

    // Duplicates are kept; each occurrence gets every event.
    void AddListener(AgentListener* listener);
    // Removes every occurrence; the others keep their order.
    void RemoveListener(AgentListener* listener);

protected:
    // Held while an event is raised (one event at a time) and while the list changes; recursive.
    Veltrane::Lock::CriticalSection m_listenerLock;
    std::vector<AgentListener*> m_listeners;
};

}  // namespace Agent
