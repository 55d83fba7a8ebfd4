// The per-thread codec arena.
#include "tessary/codec/CodecArena.h"

#include <new>

#include "foundation/memory/Memory.h"
#include "foundation/thread/ThreadLocalStorage.h"

namespace Veltrane::Tessary {

namespace {
// The key to each thread's arena. A codec call resets the arena, the library's allocations then
// advance its cursor, and freeing an arena block does nothing, so space returns only at the next
// reset.
Veltrane::ThreadLocalStorage::Slot g_arenaSlot;

void* MakeArena() {
    return new (std::nothrow) CodecArena();
}
void DestroyArena(void* arena) {
    delete static_cast<CodecArena*>(arena);
}
}  // namespace

CodecArena* CodecArena::Get() {
    return static_cast<CodecArena*>(Veltrane::ThreadLocalStorage::Get(g_arenaSlot, MakeArena, DestroyArena));
}

// Tests this arena's address range only, so a block must be freed on the thread that allocated it.
bool CodecArena::Owns(const void* block) const {
    const auto* p = static_cast<const unsigned char*>(block);
    return p >= m_bytes && p < m_bytes + kArenaSize;
}

void* CodecArena::Allocate(size_t count, size_t size) {
    if (size != 0 && count > SIZE_MAX / size) return nullptr;
    const size_t bytes = count * size;
    if (bytes > SIZE_MAX - kAlignment) return nullptr;
    // Rounds up to a multiple of the alignment: with 16, a request of 100 takes 112. The check
    // above keeps the addition from wrapping.
    const size_t rounded = (bytes + kAlignment - 1) & ~(kAlignment - 1);
    // The cursor never passes kArenaSize, so the subtraction cannot wrap.
    if (rounded <= kArenaSize - m_cursor) {
        void* block = m_bytes + m_cursor;
        m_cursor += rounded;
        return block;
    }
    void* block = nullptr;
    if (!Veltrane::Memory::Allocate(bytes == 0 ? 1 : bytes, 0, &block, "ZComp")) return nullptr;
    return block;
}

void CodecArena::Free(void* block) {
    if (block == nullptr || Owns(block)) return;
    Veltrane::Memory::Free(block);
}

void* ArenaAlloc(size_t count, size_t size) {
    if (CodecArena* arena = CodecArena::Get()) return arena->Allocate(count, size);
    if (size != 0 && count > SIZE_MAX / size) return nullptr;
    void* block = nullptr;
    const size_t bytes = count * size;
    if (!Veltrane::Memory::Allocate(bytes == 0 ? 1 : bytes, 0, &block, "ZComp")) return nullptr;
    return block;
}

void ArenaFree(void* block) {
    if (block == nullptr) return;
    if (CodecArena* arena = CodecArena::Get()) {
        arena->Free(block);
        return;
    }
    Veltrane::Memory::Free(block);
}

// Blocks that went to the memory stack are not touched and still need ArenaFree.
void ArenaReset() {
    if (CodecArena* arena = CodecArena::Get()) arena->Reset();
}

}  // namespace Veltrane::Tessary
