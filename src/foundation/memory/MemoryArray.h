// An array whose block comes from the memory layer stack, and its release.
#pragma once

#include <cstdint>

#include "foundation/memory/Memory.h"

namespace Veltrane::Memory {

template <typename T>
struct Array {
    T* data = nullptr;
    uint32_t count = 0;
    uint32_t capacity = 0;
};

// Frees the block (no flags, empty tag) when there is one and sets all three fields to 0.
template <typename T>
void ReleaseArray(Array<T>& array) {
    if (array.data != nullptr) FreeTagged(array.data, 0, "");
    array.data = nullptr;
    array.count = 0;
    array.capacity = 0;
}

}  // namespace Veltrane::Memory
