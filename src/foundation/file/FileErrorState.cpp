// The per-thread file error state.
#include "foundation/file/FileErrorState.h"

#include "foundation/memory/Memory.h"
#include "foundation/thread/ThreadLocalStorage.h"

namespace Veltrane::File {
namespace {

// Zero at load, usable by the first static initialiser that records an error.
ThreadLocalStorage::Slot g_errorSlot;

void* MakeState() {
    void* state = nullptr;
    if (!Memory::Allocate(sizeof(ErrorState), Memory::FLAG_ZERO_FILL, &state, "Veltrane::File::ErrorState")) {
        return nullptr;
    }
    return state;
}

void FreeState(void* value) {
    auto* state = static_cast<ErrorState*>(value);
    Debug::FreeErrorChain(state->chain);
    Memory::Free(state);
}

// Where a thread records its kind and code when no slot or no memory is left for a state of its own; it
// keeps no chain, so nothing is left to free when the thread ends.
thread_local ErrorState t_fallback{};

ErrorState* State() {
    void* state = ThreadLocalStorage::Get(g_errorSlot, &MakeState, &FreeState);
    return state != nullptr ? static_cast<ErrorState*>(state) : &t_fallback;
}

}  // namespace

ErrorState* GetThreadErrorState() {
    return State();
}

void PushError(int32_t code, const char* text, uint32_t flags) {
    ErrorState* state = State();
    if (state == &t_fallback) return;
    state->chain = Debug::PushErrorChain(state->chain, code, text, flags);
}

bool ErrorChainHasFlag(uint32_t flags, const Debug::ErrorChainEntry* since) {
    for (const Debug::ErrorChainEntry* entry = State()->chain; entry != nullptr && entry != since;
         entry = entry->next) {
        if (entry->flags == flags) return true;
    }
    return false;
}

void SetError(uint32_t kind, uint32_t win32Code) {
    ErrorState* state = State();
    state->kind = kind;
    state->win32Code = win32Code;
}

void ClearThreadErrorState() {
    ErrorState* state = State();
    Debug::FreeErrorChain(state->chain);
    state->chain = nullptr;
    state->kind = 0;
    state->win32Code = 0;
}

}  // namespace Veltrane::File
