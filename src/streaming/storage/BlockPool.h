// The process-wide pool of 128 transfer buffers of 16 KiB that carries fetched blocks to the writer.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "foundation/lock/Lock.h"

namespace Veltrane::Storage {

// A run of consecutive buffers is named by a handle: the first index in the low 7 bits, the count in the
// next 7 bits; 0 is no run. Runs hold at most 127 buffers, so every run has a handle.
class BlockPool {
public:
    static constexpr uint32_t kBufferSize = 16384;
    static constexpr uint32_t kBufferCount = 128;
    static constexpr uint32_t kMaxRun = 127;

    static uint32_t MakeHandle(uint32_t index, uint32_t count) {
        return (index & 0x7F) | ((count & 0x7F) << 7);
    }
    static uint32_t IndexOf(uint32_t handle) { return handle & 0x7F; }
    static uint32_t CountOf(uint32_t handle) { return (handle >> 7) & 0x7F; }

    // A free run of exactly `count` buffers (the first found), each with one use; 0 when there is none.
    uint32_t AcquireExact(uint32_t count);
    // A free run of `count` buffers, or else the longest free run; 0 when no buffer is free.
    uint32_t AcquireUpTo(uint32_t count);
    // One more use for each of the ceil(bytes / 16 KiB) buffers from the run's first; their handle.
    uint32_t AddUse(uint64_t byteCount, uint32_t run);
    // One use less for each buffer of the run.
    void Release(uint32_t run);

    // Sets the event once, at the next buffer that becomes free (at once when one is free now); a thread
    // that found the pool exhausted sleeps on it instead of looking again after a while. Every call is
    // matched by ForgetWaiter before the event goes away.
    void WakeWhenFree(Lock::Event* event);
    void ForgetWaiter(Lock::Event* event);

    uint8_t* Buffer(uint32_t run) { return m_memory + static_cast<size_t>(IndexOf(run)) * kBufferSize; }
    uint32_t InUse();
    uint32_t PeakInUse();

    BlockPool();
    ~BlockPool();
    BlockPool(const BlockPool&) = delete;
    BlockPool& operator=(const BlockPool&) = delete;

private:
    // The first free run from `from` of at most `wanted` buffers: its index and length (0 when none).
    void FindFreeRun(uint32_t wanted, uint32_t from, uint32_t* index, uint32_t* length) const;
    uint32_t Take(uint32_t index, uint32_t count);

    std::mutex m_lock;
    uint8_t* m_memory = nullptr;
    uint8_t m_uses[kBufferCount] = {};
    uint32_t m_inUse = 0;
    uint32_t m_peak = 0;
    std::vector<Lock::Event*> m_waiters;  // set (under the pool lock) when a buffer becomes free
};

BlockPool& GetBlockPool();

}  // namespace Veltrane::Storage
