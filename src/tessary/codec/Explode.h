// The code tables of the PKWARE DCL implode format, shared by the decoder and the test streams' writer.
#pragma once

#include <cstdint>

namespace Veltrane::Tessary::Codec::Implode {

constexpr int kMaxBits = 13;
constexpr int kWindowSize = 4096;
constexpr int kEndLength = 519;

// Canonical code lengths, compressed as (repeat - 1) << 4 | length per byte.
extern const uint8_t kLiteralLengths[];
extern const int kLiteralLengthsSize;
extern const uint8_t kLengthLengths[];
extern const int kLengthLengthsSize;
extern const uint8_t kDistanceLengths[];
extern const int kDistanceLengthsSize;

// Match length symbols: base and extra bits.
extern const uint16_t kLengthBase[16];
extern const uint8_t kLengthExtra[16];

// Expands a compressed length table into one length per symbol; answers the symbol count.
int ExpandLengths(const uint8_t* packed, int packedSize, uint8_t* lengths, int capacity);

}  // namespace Veltrane::Tessary::Codec::Implode
