// Listener list of the agent client.
#include "agent/api/ListenerRegistry.h"

#include <algorithm>

namespace Agent {

void ListenerRegistry::Notify(const Event& event) {
    for (AgentListener* listener : m_listeners) event(*listener);
}

void ListenerRegistry::OnListenerAdded(AgentListener*) {}

void ListenerRegistry::AddListener(AgentListener* listener) {
    m_listeners.push_back(listener);
    OnListenerAdded(listener);
}

void ListenerRegistry::RemoveListener(AgentListener* listener) {
    m_listeners.erase(std::remove(m_listeners.begin(), m_listeners.end(), listener), m_listeners.end());
}

}  // namespace Agent
