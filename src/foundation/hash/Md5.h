// MD5 (RFC 1321) for file, chunk, table and manifest digests.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Veltrane::Hash {

struct MD5Context {
    uint32_t count[2];   // bits hashed so far, low word first
    uint32_t state[4];   // A, B, C, D
    uint8_t buffer[64];  // the block being filled
};

void MD5Init(MD5Context* context);
// Adds bytes; a length of 0 does nothing.
void MD5Update(MD5Context* context, const void* data, size_t length);
// Pads, appends the length and writes the 16-byte digest in RFC 1321 order; the context is cleared.
void MD5Final(MD5Context* context, uint8_t digest[16]);
// Compresses one 64-byte block into the state.
void MD5Transform(MD5Context* context, const uint8_t block[64]);
// Init, Update and Final in one.
void MD5(uint8_t digest[16], const void* data, size_t length);

}  // namespace Veltrane::Hash
