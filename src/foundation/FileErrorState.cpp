// The per-thread file error state.
#include "foundation/FileErrorState.h"

namespace Veltrane::File {
namespace {

// The state lives in trivially destructible thread storage so that code running in other thread-exit
// destructors can still reach it; the owner below frees the chain when the thread ends.
thread_local ErrorState tState{};

struct ChainOwner {
    ChainOwner() = default;
    ChainOwner(const ChainOwner&) = delete;
    ChainOwner& operator=(const ChainOwner&) = delete;
    ~ChainOwner() {
        Debug::FreeErrorChain(tState.chain);
        tState.chain = nullptr;
    }
};

thread_local ChainOwner tChainOwner;

}  // namespace

ErrorState* GetThreadErrorState() {
    return &tState;
}

void PushError(int32_t code, const char* text, uint32_t flags) {
    (void)&tChainOwner;  // registers the thread-exit release of the chain
    tState.chain = Debug::PushErrorChain(tState.chain, code, text, flags);
}

void SetError(uint32_t kind, uint32_t win32Code) {
    tState.kind = kind;
    tState.win32Code = win32Code;
}

void ClearThreadErrorState() {
    Debug::FreeErrorChain(tState.chain);
    tState = ErrorState{};
}

}  // namespace Veltrane::File
