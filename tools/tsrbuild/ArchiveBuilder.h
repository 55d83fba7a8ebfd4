// Builds archive containers in memory, byte by byte as the format stores them (fixtures and packages).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tessary/codec/ZComp.h"
#include "tessary/format/ArchiveFormat.h"

namespace Veltrane::Tessary::Build {

struct FilePlan {
    std::string name;
    std::vector<uint8_t> data;
    // Block flags: 0 plain; BLOCK_ZCOMP for compressed sectors; with BLOCK_SINGLE_UNIT one piece;
    // BLOCK_ENCRYPTED_MASK bits (0x10000) encipher, BLOCK_KEY_ADJUST adjusts the key; BLOCK_SECTOR_CRC adds
    // checksums; BLOCK_DELETED marks a deleted name. BLOCK_EXISTS is always added.
    uint32_t flags = 0;
    std::vector<System_ZComp::MethodEntry> methods{{System_ZComp::ZCOMP_ZLIB, 0}};
    uint16_t locale = 0;
    uint8_t platform = 0;
    uint64_t fileTime = 0;
    bool listed = true;  // named in "(listfile)"
};

struct ArchivePlan {
    uint16_t version = 1;             // 0, 1, 2 (a 68-byte header) or 3
    uint32_t headerSizeOverride = 0;  // e.g. 300 for a longer version 3 header
    uint16_t sectorShift = 3;         // sector size 512 << shift
    uint32_t hashTableCount = 0;      // 0: chosen from the file count
    bool compressTables = false;
    bool extendedBlockTable = false;
    bool hetBet = false;        // version 3: HET and BET tables too
    uint32_t rawChunkSize = 0;  // version 3: table and per-chunk MD5s
    bool writeListfile = true;
    std::string listfileText;  // replaces the generated "(listfile)" when not empty
    bool listfileFinalLineEnd = true;
    uint32_t attributesFlags = 0;  // 1 CRC32, 2 time, 4 MD5, 8 delta (none: no file)
    uint64_t baseOffset = 0;       // bytes of padding before the archive
    bool userDataHeader = false;   // a user-data header at 0 naming the archive at baseOffset
    std::vector<FilePlan> files;
};

// The container bytes; the archive ends padded to a multiple of 512.
std::vector<uint8_t> BuildArchive(const ArchivePlan& plan);
// Writes bytes to a file through Veltrane::File.
bool WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes);

// Where things landed in the last build, for tests that corrupt precise bytes.
struct BuildLayout {
    uint64_t base = 0;
    uint64_t hashTableOffset = 0;
    uint64_t blockTableOffset = 0;
    uint64_t hetTableOffset = 0;
    uint64_t betTableOffset = 0;
    std::vector<uint64_t> fileOffsets;  // absolute, per planned file
    std::vector<uint64_t> storedSizes;
};
std::vector<uint8_t> BuildArchive(const ArchivePlan& plan, BuildLayout* layout);

}  // namespace Veltrane::Tessary::Build
