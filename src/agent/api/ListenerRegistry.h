// The registered listeners of the agent client and the call that raises an event on each.
#pragma once

#include <functional>
#include <vector>

#include "agent/api/AgentListener.h"

namespace Agent {

// Listeners are added before AgentManager::Start and removed after Stop, so the list needs no lock.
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
    std::vector<AgentListener*> m_listeners;
};

}  // namespace Agent
