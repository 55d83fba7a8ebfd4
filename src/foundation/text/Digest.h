// Conversion between a 16-byte digest and its 32-character hexadecimal text.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Veltrane::String {

constexpr std::size_t kDigestSize = 16;
constexpr std::size_t kDigestHexLength = 32;

// Reads 32 hexadecimal characters (either case) into out, the first of each pair giving the high four
// bits. The text is read up to its terminator, or up to length characters when a length is given, and
// only its first 32 characters are used. Answers out; answers null, with out unchanged, for a null text or
// one that does not begin with 32 hexadecimal characters (too short, or another character among them).
uint8_t* HexToDigest(uint8_t out[kDigestSize], const char* text);
uint8_t* HexToDigest(uint8_t out[kDigestSize], const char* text, std::size_t length);

// Writes 32 upper-case hexadecimal characters, high four bits first, and a terminating NUL.
[[nodiscard]] bool DigestToHex(char out[kDigestHexLength + 1], const uint8_t digest[kDigestSize]);

}  // namespace Veltrane::String
