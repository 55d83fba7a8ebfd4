// The per-thread scratch arena from which zlib and LZMA allocate during one codec call.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Veltrane::Tessary {

// 300000 bytes per thread; every zlib or LZMA call resets it, so codec calls must not nest on one thread.
class CodecArena {
public:
    static constexpr size_t kArenaSize = 300000;
    // Blocks are rounded to this so that codec state holding pointers and 64-bit fields stays aligned.
    static constexpr size_t kAlignment = alignof(std::max_align_t);

    // The calling thread's arena, made on first use; null when it cannot be made (allocations then go to
    // the memory stack).
    static CodecArena* Get();

    void Reset() { m_cursor = 0; }
    // count * size bytes, from the arena when they fit, else from the memory stack; null on overflow.
    void* Allocate(size_t count, size_t size);
    // Nothing for arena blocks; a memory-stack free otherwise.
    void Free(void* block);
    bool Owns(const void* block) const;

    size_t Used() const { return m_cursor; }

private:
    alignas(std::max_align_t) unsigned char m_bytes[kArenaSize];
    size_t m_cursor = 0;
};

// Arena calls usable without an arena object (fall back to the memory stack).
void* ArenaAlloc(size_t count, size_t size);
void ArenaFree(void* block);
void ArenaReset();

}  // namespace Veltrane::Tessary
