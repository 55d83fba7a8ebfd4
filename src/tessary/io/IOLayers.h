// The basic IO layers (OS file, archived file, memory file, lock, base offset) and hooks of later layers.
#pragma once

#include <cstdint>

#include "tessary/io/IOStack.h"

namespace Veltrane::Tessary {

const System_Tessary::IOLayerTable& GetOSFileLayer();
const System_Tessary::IOLayerTable& GetArchivedFileLayer();
const System_Tessary::IOLayerTable& GetMemoryFileLayer();
const System_Tessary::IOLayerTable& GetLockLayer();
const System_Tessary::IOLayerTable& GetBaseOffsetLayer();

// Sets the base offset of a per-chunk MD5 state (installed by the verification layers).
using ChunkVerifierBaseHook = void (*)(void* state, uint64_t base);
void SetChunkVerifierBaseHook(ChunkVerifierBaseHook hook);
ChunkVerifierBaseHook GetChunkVerifierBaseHook();

}  // namespace Veltrane::Tessary

namespace System_Tessary {

// The archived-file layer's read: bounds, clamping, the handler's read entry and the repair question.
bool tessary_read(const IOLayerTable* table, IOStackOperation* operation);

}  // namespace System_Tessary
