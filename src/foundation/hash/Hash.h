// Fixed published hashes: lookup3's hashlittle2 and FNV-1a (32-bit, 64-bit and a case-blind 64-bit form).
#pragma once

#include <cstddef>
#include <cstdint>

// Every hash reads its input as bytes, so results do not depend on alignment or the host's byte order.
namespace Veltrane::Hash {

// lookup3 hashlittle2: primary and secondary are the seeds in and the two results out.
void HashLittle2(const void* data, size_t length, uint32_t* primary, uint32_t* secondary);

// hashlittle2 seeded with primary 2 and secondary 1: the secondary result in the high 32 bits, the primary
// result in the low 32 bits.
uint64_t Lookup3Hash64(const void* data, size_t length);

// FNV-1a: offset basis 0x811c9dc5 and prime 16777619.
uint32_t Fnv1a32(const void* data, size_t length);
// FNV-1a: offset basis 0xcbf29ce484222325 and prime 0x100000001b3.
uint64_t Fnv1a64(const void* data, size_t length);
// Fnv1a64 of each byte with the ASCII letters a-z upper-cased.
uint64_t Fnv1a64NoCase(const void* data, size_t length);

}  // namespace Veltrane::Hash
