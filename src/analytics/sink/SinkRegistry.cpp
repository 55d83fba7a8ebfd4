// Sink factories by name.
#include "analytics/sink/SinkRegistry.h"

namespace qma::analytics {

// Maps names to factories under a mutex, so registering and making may happen on different
// threads. Registering a name again replaces its factory; sinks already made are unaffected.
void SinkRegistry::Register(const std::string& name, Factory factory) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_factories[name] = std::move(factory);
}

std::shared_ptr<Sink> SinkRegistry::Make(const std::string& name) const {
    // The factory is copied under the lock and called after it is released, so it may use this
    // registry itself without a deadlock.
    Factory factory;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        auto found = m_factories.find(name);
        if (found == m_factories.end()) return nullptr;
        factory = found->second;
    }
    // Calling an empty std::function would throw, so it gives null like an unknown name.
    return factory ? factory() : nullptr;
}

std::vector<std::string> SinkRegistry::Names() const {
    std::lock_guard<std::mutex> lock(m_lock);
    std::vector<std::string> names;
    names.reserve(m_factories.size());
    for (const auto& entry : m_factories) names.push_back(entry.first);
    return names;
}

}  // namespace qma::analytics
