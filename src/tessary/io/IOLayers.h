// The basic IO layers: OS file, memory file, lock and base offset.
#pragma once

#include <cstdint>

#include "tessary/io/IOFileObject.h"
#include "tessary/io/IOLayerTable.h"

namespace Veltrane::Tessary {

const System_Tessary::IOLayerTable& GetOSFileLayer();
const System_Tessary::IOLayerTable& GetMemoryFileLayer();
const System_Tessary::IOLayerTable& GetLockLayer();
const System_Tessary::IOLayerTable& GetBaseOffsetLayer();

}  // namespace Veltrane::Tessary
