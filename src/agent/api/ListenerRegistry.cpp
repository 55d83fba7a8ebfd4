// Listener list of the agent client.
#include "agent/api/ListenerRegistry.h"

#include <algorithm>

namespace Agent {

void ListenerRegistry::Notify(const Event& event) {
    Veltrane::Lock::ScopedLock lock(m_listenerLock);
    // A listener may change the list from inside the event: walk a copy, skipping ones removed meanwhile.
    const std::vector<AgentListener*> listeners = m_listeners;
    for (size_t i = 0; i < listeners.size(); ++i) {
        if (std::find(m_listeners.begin(), m_listeners.end(), listeners[i]) == m_listeners.end()) continue;
        event(*listeners[i]);
    }
}

void ListenerRegistry::OnListenerAdded(AgentListener*) {}

void ListenerRegistry::AddListener(AgentListener* listener) {
    Veltrane::Lock::ScopedLock lock(m_listenerLock);
    m_listeners.push_back(listener);
    OnListenerAdded(listener);
}

void ListenerRegistry::RemoveListener(AgentListener* listener) {
    Veltrane::Lock::ScopedLock lock(m_listenerLock);
    m_listeners.erase(std::remove(m_listeners.begin(), m_listeners.end(), listener), m_listeners.end());
}

}  // namespace Agent
