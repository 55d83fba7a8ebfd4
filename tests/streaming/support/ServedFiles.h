// Test helper: writes source bytes in the served layout (every md5size data bytes followed by the 32
// hexadecimal digits of their MD5), cut into parts "<name>.<index>" when a split size is given.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "foundation/hash/Md5.h"
#include "foundation/text/Digest.h"

namespace testing_support {

// The served stream of `data` with a digest after each chunk.
inline std::string ServedStream(const std::string& data, int32_t md5Size) {
    std::string out;
    out.reserve(data.size() + (data.size() / static_cast<size_t>(md5Size) + 1) * 32);
    for (size_t at = 0; at < data.size(); at += static_cast<size_t>(md5Size)) {
        const size_t n = std::min(static_cast<size_t>(md5Size), data.size() - at);
        uint8_t digest[16];
        char hex[33];
        Veltrane::Hash::MD5(digest, data.data() + at, n);
        if (!Veltrane::String::DigestToHex(hex, digest)) hex[0] = 0;
        out.append(data, at, n);
        out.append(hex, 32);
    }
    return out;
}

// Streams bytes produced by `source` (offset, buffer, count) into the served files under `folder`:
// "<folder>/<serverPath>" when unsplit (splitSize <= 0), else "<serverPath>.0", ".1", ... Without a chunk
// size (md5Size <= 0) the bytes are written unchanged.
template <class Source>
void WriteServedFiles(const std::string& folder, const std::string& serverPath, uint64_t size,
                      int32_t md5Size, int32_t splitSize, Source&& source) {
    const std::filesystem::path base = std::filesystem::path(folder) / serverPath;
    std::filesystem::create_directories(base.parent_path());
    const uint64_t chunk = md5Size > 0 ? static_cast<uint64_t>(md5Size) : (1u << 20);
    const uint64_t partStream =
        splitSize > 0 ? static_cast<uint64_t>(splitSize) + static_cast<uint64_t>(splitSize) / chunk * 32 : 0;
    std::ofstream out;
    int64_t part = -1;
    uint64_t written = 0;  // served-stream bytes so far
    std::string buffer(chunk, '\0');
    auto put = [&](const char* bytes, uint64_t count) {
        while (count > 0) {
            if (partStream > 0 && written / partStream != static_cast<uint64_t>(part)) {
                part = static_cast<int64_t>(written / partStream);
                out.close();
                out.open(base.string() + "." + std::to_string(part), std::ios::binary | std::ios::trunc);
            } else if (partStream == 0 && part < 0) {
                part = 0;
                out.open(base.string(), std::ios::binary | std::ios::trunc);
            }
            const uint64_t room = partStream > 0 ? partStream - written % partStream : count;
            const uint64_t n = std::min(room, count);
            out.write(bytes, static_cast<std::streamsize>(n));
            bytes += n;
            count -= n;
            written += n;
        }
    };
    for (uint64_t at = 0; at < size; at += chunk) {
        const uint64_t n = std::min(chunk, size - at);
        source(at, buffer.data(), n);
        put(buffer.data(), n);
        if (md5Size > 0) {
            uint8_t digest[16];
            char hex[33];
            Veltrane::Hash::MD5(digest, buffer.data(), n);
            if (!Veltrane::String::DigestToHex(hex, digest)) hex[0] = 0;
            put(hex, 32);
        }
    }
    if (part < 0) out.open(base.string(), std::ios::binary | std::ios::trunc);
    out.close();
    if (!out) throw std::runtime_error("cannot write the served files under " + folder);
}

// The same for bytes held in memory.
inline void WriteServedFiles(const std::string& folder, const std::string& serverPath,
                             const std::string& data, int32_t md5Size, int32_t splitSize) {
    WriteServedFiles(folder, serverPath, data.size(), md5Size, splitSize,
                     [&](uint64_t at, char* out, uint64_t n) {
                         data.copy(out, static_cast<size_t>(n), static_cast<size_t>(at));
                     });
}

// Deterministic source bytes: byte i of a file of the given seed.
inline char SourceByte(uint64_t i, uint32_t seed = 1) {
    uint64_t x = (i + 1) * 0x9E3779B97F4A7C15ull ^ (static_cast<uint64_t>(seed) << 32);
    x ^= x >> 29;
    return static_cast<char>(x & 0xFF);
}

inline std::string SourceBytes(uint64_t size, uint32_t seed = 1) {
    std::string data(static_cast<size_t>(size), '\0');
    for (uint64_t i = 0; i < size; ++i) data[static_cast<size_t>(i)] = SourceByte(i, seed);
    return data;
}

}  // namespace testing_support
