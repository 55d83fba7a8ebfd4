// Fuzz target: arbitrary bytes decompressed as a stored sector (every method byte) and as an implode stream.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "foundation/file/FileErrorState.h"
#include "tessary/codec/Codecs.h"
#include "tessary/codec/ZComp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > (1u << 20)) return 0;
    // The first two bytes choose the output capacity, as a sector's output length would.
    const uint32_t capacity = std::max(1u, static_cast<uint32_t>(data[0]) << 8 | data[1]);
    std::vector<uint8_t> out(capacity);
    uint32_t outSize = capacity;
    (void)System_ZComp::Decompress(out.data(), &outSize, data + 2, static_cast<uint32_t>(size - 2));
    uint32_t explodeSize = 0;
    (void)Veltrane::Tessary::Codec::ExplodeDecompress(out.data(), capacity, &explodeSize, data + 2,
                                                      static_cast<uint32_t>(size - 2));
    Veltrane::File::ClearThreadErrorState();
    return 0;
}
