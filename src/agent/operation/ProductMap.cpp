// Product record lookup and creation.
#include "agent/operation/ProductMap.h"

namespace Agent {

// Keeps one shared record per product under a lock; Find only looks, while Get makes the record on
// first use. The disabled flag is held by reference, so it must outlive the map, and it is read
// only when a record is made.
ProductMap::ProductMap(Scoped<PolicyHandler> handler, const std::atomic<bool>& disabled)
    : m_handler(std::move(handler)), m_disabled(disabled) {}

Scoped<GameResource> ProductMap::Find(const std::string& uid) {
    Veltrane::Lock::ScopedLock lock(m_lock);
    auto it = m_products.find(HashedName(uid));
    return it == m_products.end() ? nullptr : it->second;
}

Scoped<GameResource> ProductMap::Get(const std::string& uid) {
    Veltrane::Lock::ScopedLock lock(m_lock);
    Scoped<GameResource>& slot = m_products[HashedName(uid)];
    if (!slot) slot = GameResource::Create(uid, m_handler, m_disabled.load());
    return slot;
}

void ProductMap::SetProductLink(const std::string& uid, const std::string& link) {
    Scoped<GameResource> resource = Get(uid);
    if (resource->GetLink() != link) resource->SetLink(link);
}

std::vector<Scoped<GameResource>> ProductMap::All() {
    Veltrane::Lock::ScopedLock lock(m_lock);
    std::vector<Scoped<GameResource>> all;
    for (auto& [name, resource] : m_products) all.push_back(resource);
    return all;
}

void ProductMap::Clear() {
    // Declared before the lock, so it is destroyed after it: the map's references are dropped once
    // the lock is free.
    std::map<HashedName, Scoped<GameResource>> products;
    Veltrane::Lock::ScopedLock lock(m_lock);
    products.swap(m_products);
}

}  // namespace Agent
