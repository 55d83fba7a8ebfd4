// What the partial-file forms share (defined in PartialFileBase.cpp): the trailer and meta magic, the clock
// and sleep of the environment, little-endian fields, whole reads and writes through the file layer, and
// the checks before an open.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/file/FileErrorState.h"
#include "foundation/file/FileLayer.h"

namespace Veltrane::Storage::detail {

inline constexpr uint32_t kLockErrorKind = 3;
inline constexpr char kTrailerMagic[4] = {'p', 't', 'v', '3'};
inline constexpr char kMetaMagic[8] = {'P', 'A', 'R', 'T', 'I', 'A', 'L', '1'};

// The environment's clock and sleep (SetPartialFileEnvironment), else the system's.
uint64_t NowMs();
void Pause(uint32_t ms);

inline void PutU32(uint8_t* out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}
inline void PutU64(uint8_t* out, uint64_t value) {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}
inline uint32_t GetU32(const uint8_t* in) {
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | in[i];
    return value;
}
inline uint64_t GetU64(const uint8_t* in) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | in[i];
    return value;
}

std::array<uint8_t, 16> Digest(const uint8_t* data, size_t length);
// Reads or writes more than 2 GiB in pieces the file layer takes.
bool ReadExact(File::StreamRecord* stream, void* buffer, int64_t size, int64_t offset);
bool WriteExact(File::StreamRecord* stream, const void* buffer, uint64_t size, uint64_t offset);
bool StreamLength(File::StreamRecord* stream, uint64_t* length);
// Whether "<path>.meta" describes this size and shows a block missing: then a data file of the full
// length is the split form's, still arriving, not a complete file.
bool MetaShowsMissing(const File::Stack& stack, const std::string& path, uint64_t size);
// Whether the volume of `path` can take `target` bytes for a file now `length` long; a size beyond its free
// space is refused before anything is written (a failed query lets the write decide).
bool RoomFor(const std::string& path, uint64_t length, uint64_t target);

}  // namespace Veltrane::Storage::detail
