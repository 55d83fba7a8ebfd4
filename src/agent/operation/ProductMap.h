// The client's product records, keyed by the case-blind 64-bit FNV-1a hash of the uid.
#pragma once

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "agent/message/ProductLinks.h"
#include "agent/operation/GameResource.h"
#include "agent/policy/PolicyHandler.h"
#include "foundation/lock/Lock.h"

namespace Agent {

// Uids that differ only in case are one product.
class ProductMap : public ProductLinks {
public:
    ProductMap(Scoped<PolicyHandler> handler, const std::atomic<bool>& disabled);

    Scoped<GameResource> Find(const std::string& uid);
    // The record, made (with its policies unless disabled) when unknown.
    Scoped<GameResource> Get(const std::string& uid);
    void SetProductLink(const std::string& uid, const std::string& link) override;
    std::vector<Scoped<GameResource>> All();
    void Clear();

private:
    Scoped<PolicyHandler> m_handler;
    const std::atomic<bool>& m_disabled;
    std::map<HashedName, Scoped<GameResource>> m_products;
    Veltrane::Lock::CriticalSection m_lock;
};

}  // namespace Agent
