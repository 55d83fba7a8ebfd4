// FetchRequest: what a storage unit sees of a counted request whose range it fetches and writes behind.
#pragma once

#include <atomic>
#include <cstdint>

#include "foundation/thread/RefCounted.h"

namespace Veltrane::Storage {

// The range, how far it was handed to the writer and how many pieces are still out; the request
// itself (its queue, its waiter) lives above the storage.
class FetchRequest : public Lock::RefCounted {
public:
    FetchRequest(uint64_t first, uint64_t count) : m_first(first), m_count(count) {}

    // One piece of the request is done (a write-behind run, or the queue's own work); drops the
    // reference the piece held.
    virtual void CompletePiece(bool failed) = 0;

    uint64_t m_first;
    uint64_t m_count;
    std::atomic<int32_t> m_outstanding{0};
    std::atomic<uint64_t> m_fetchedUpTo{0};  // end of the last run handed to the writer

protected:
    ~FetchRequest() override = default;
};

}  // namespace Veltrane::Storage
