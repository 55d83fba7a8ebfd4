// The transfer-buffer pool.
#include "streaming/storage/BlockPool.h"

#include <algorithm>
#include <cstdlib>

#include "foundation/memory/Memory.h"

namespace Veltrane::Storage {

BlockPool::BlockPool() {
    void* block = nullptr;
    if (Memory::Allocate(static_cast<size_t>(kBufferCount) * kBufferSize, 0, &block,
                         "Veltrane::Storage::BlockPool"))
        m_memory = static_cast<uint8_t*>(block);
    // Every buffer looks taken, so FindFreeRun finds none and both acquire methods return 0
    // without testing the memory.
    if (m_memory == nullptr)
        std::fill(std::begin(m_uses), std::end(m_uses), uint8_t{0xFF});  // nothing to lend
}

BlockPool::~BlockPool() {
    if (m_memory != nullptr) Memory::Free(m_memory);
}

// Built at the first call, which C++ guarantees happens once even when threads race for it.
BlockPool& GetBlockPool() {
    static BlockPool pool;
    return pool;
}

// Finds the first free run at or after from and stops counting at wanted. Length 0 means nothing
// is free from there on. The caller holds m_lock.
void BlockPool::FindFreeRun(uint32_t wanted, uint32_t from, uint32_t* index, uint32_t* length) const {
    *index = 0;
    *length = 0;
    uint32_t at = from;
    while (at < kBufferCount && m_uses[at] != 0) ++at;
    if (at == kBufferCount) return;
    uint32_t end = at;
    while (end < kBufferCount && m_uses[end] == 0 && end - at < wanted) ++end;
    *index = at;
    *length = end - at;
}

// Each buffer starts with one use, which belongs to the returned handle. The caller holds m_lock
// and has checked that the run is free.
uint32_t BlockPool::Take(uint32_t index, uint32_t count) {
    for (uint32_t i = index; i < index + count; ++i) m_uses[i] = 1;
    m_inUse += count;
    m_peak = std::max(m_peak, m_inUse);
    return MakeHandle(index, count);
}

// First fit: for 3 buffers with 0-1 and 5-9 free, the run of 2 is passed over and 5-7 are taken. A
// result of 0 means no run is long enough, and the call does not wait.
uint32_t BlockPool::AcquireExact(uint32_t count) {
    if (count == 0 || count > kMaxRun) return 0;
    std::lock_guard<std::mutex> guard(m_lock);
    for (uint32_t from = 0; from < kBufferCount;) {
        uint32_t index = 0, length = 0;
        FindFreeRun(count, from, &index, &length);
        if (length == 0) break;
        if (length == count) return Take(index, count);
        // A run shorter than wanted ended at a used buffer or at the end of the pool, so the
        // search goes on behind it.
        from = index + length;
    }
    return 0;
}

uint32_t BlockPool::AcquireUpTo(uint32_t count) {
    // A larger request is cut down here, where AcquireExact refuses it.
    count = std::min(count, kMaxRun);
    if (count == 0) return 0;
    std::lock_guard<std::mutex> guard(m_lock);
    uint32_t bestIndex = 0, bestLength = 0;
    for (uint32_t from = 0; from < kBufferCount;) {
        uint32_t index = 0, length = 0;
        FindFreeRun(count, from, &index, &length);
        if (length == 0) break;
        if (length == count) return Take(index, count);
        // A strict comparison keeps the earliest of equally long runs.
        if (length > bestLength) {
            bestIndex = index;
            bestLength = length;
        }
        from = index + length;
    }
    return bestLength == 0 ? 0 : Take(bestIndex, bestLength);
}

// Gives a second holder its own handle on the first buffers of a run, as many as byteCount needs
// but no more than the run has. The run must still be held, because m_inUse is not raised here,
// and each handle needs its own Release.
uint32_t BlockPool::AddUse(uint64_t byteCount, uint32_t run) {
    const auto count =
        static_cast<uint32_t>(std::min<uint64_t>((byteCount + kBufferSize - 1) / kBufferSize, CountOf(run)));
    std::lock_guard<std::mutex> guard(m_lock);
    for (uint32_t i = IndexOf(run); i < IndexOf(run) + count; ++i) ++m_uses[i];
    return MakeHandle(IndexOf(run), count);
}

void BlockPool::Release(uint32_t run) {
    if (run == 0) return;
    std::lock_guard<std::mutex> guard(m_lock);
    bool freed = false;
    for (uint32_t i = IndexOf(run); i < IndexOf(run) + CountOf(run) && i < kBufferCount; ++i) {
        if (m_uses[i] == 0) continue;
        // A buffer becomes free only when its last use ends, so one shared through AddUse outlives
        // the first Release.
        if (--m_uses[i] == 0) {
            --m_inUse;
            freed = true;
        }
    }
    if (freed) {
        // All waiters are woken and forgotten. No buffer is set aside for them, so each must try
        // again and register anew if it gets none.
        for (Lock::Event* event : m_waiters) event->Set();
        m_waiters.clear();
    }
}

void BlockPool::WakeWhenFree(Lock::Event* event) {
    std::lock_guard<std::mutex> guard(m_lock);
    // Checked under the lock Release takes, so a buffer freed just before the call is not missed.
    // One free buffer is enough to set the event, even if the caller wants a longer run.
    if (m_memory != nullptr && m_inUse < kBufferCount) {
        event->Set();
        return;
    }
    m_waiters.push_back(event);
}

// Release sets events through raw pointers, so a waiter has to call this before its event is
// destroyed.
void BlockPool::ForgetWaiter(Lock::Event* event) {
    std::lock_guard<std::mutex> guard(m_lock);
    std::erase(m_waiters, event);
}

// Counts buffers rather than uses: one shared by two handles counts once.
uint32_t BlockPool::InUse() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_inUse;
}

uint32_t BlockPool::PeakInUse() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_peak;
}

}  // namespace Veltrane::Storage
