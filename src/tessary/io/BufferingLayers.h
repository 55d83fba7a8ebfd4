// The buffering and alignment layers: unbuffered IO (0x40), the 1 MiB unit cache `IOAlignUnit` (0x80)
// and the read-back write check (0x100).
#pragma once

#include <cstdint>

#include "tessary/io/IOLayerTable.h"

namespace Veltrane::Tessary {

constexpr uint32_t kAlignUnitSize = 1u << 20;
constexpr uint32_t kAlignUnitCacheEntries = 16;
// The alignment of unbuffered IO when the volume does not give a power of two.
constexpr uint32_t kUnbufferedDefaultAlignment = 65536;

const System_Tessary::IOLayerTable& GetUnbufferedLayer();
const System_Tessary::IOLayerTable& GetAlignUnitLayer();
const System_Tessary::IOLayerTable& GetWriteCheckLayer();

}  // namespace Veltrane::Tessary
