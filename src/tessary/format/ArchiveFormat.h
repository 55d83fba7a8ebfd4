// The stored forms of an archive: header, user-data header, hash and block entries, block flags.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Veltrane::Tessary {

constexpr uint32_t TSR_ARCHIVE_MAGIC = 0x1A525354;    // "TSR" 0x1A
constexpr uint32_t TSR_USER_DATA_MAGIC = 0x1B525354;  // "TSR" 0x1B
constexpr uint32_t TSR_HET_MAGIC = 0x1A544548;        // "HET" 0x1A
constexpr uint32_t TSR_BET_MAGIC = 0x1A544542;        // "BET" 0x1A
constexpr uint32_t TSR_HEADER_SIZE_V0 = 32;
constexpr uint32_t TSR_HEADER_SIZE_V1 = 44;
constexpr uint32_t TSR_HEADER_SIZE_V2 = 68;
constexpr uint32_t TSR_HEADER_SIZE_V3 = 208;
constexpr uint32_t TSR_HEADER_MD5_OFFSET = 0xC0;
constexpr uint32_t TSR_HASH_ENTRY_SIZE = 16;
constexpr uint32_t TSR_BLOCK_ENTRY_SIZE = 16;

// Block flags.
enum BlockFlags : uint32_t {
    BLOCK_IMPLODE = 0x00000100,
    BLOCK_ZCOMP = 0x00000200,
    BLOCK_COMPRESSED_MASK = 0x0000FF00,
    BLOCK_ENCRYPTED_MASK = 0x000F0000,
    BLOCK_KEY_ADJUST = 0x00020000,
    BLOCK_METADATA_MASK = 0x00F00000,
    BLOCK_SINGLE_UNIT = 0x01000000,
    BLOCK_DELETED = 0x02000000,
    BLOCK_SECTOR_CRC = 0x04000000,
    BLOCK_EXISTS = 0x80000000,
};

constexpr uint32_t HASH_ENTRY_EMPTY = 0xFFFFFFFF;
constexpr uint32_t HASH_ENTRY_DELETED = 0xFFFFFFFE;  // in memory only

// The archive header in its 208-byte version 3 shape; older headers are derived into it.
struct ArchiveHeader {
    uint32_t magic;
    uint32_t headerSize;
    uint32_t archiveSize32;
    uint16_t version;
    uint16_t sectorShift;
    uint32_t hashTableOffset;
    uint32_t blockTableOffset;
    uint32_t hashTableCount;
    uint32_t blockTableCount;
    uint64_t extendedBlockTableOffset;
    uint16_t hashTableOffsetHigh;
    uint16_t blockTableOffsetHigh;
    uint64_t archiveSize;
    uint64_t betTableOffset;
    uint64_t hetTableOffset;
    uint64_t hashTableStoredSize;
    uint64_t blockTableStoredSize;
    uint64_t extendedBlockTableSize;
    uint64_t hetTableStoredSize;
    uint64_t betTableStoredSize;
    uint32_t rawChunkSize;
    uint8_t blockTableMD5[16];
    uint8_t hashTableMD5[16];
    uint8_t extendedBlockTableMD5[16];
    uint8_t betTableMD5[16];
    uint8_t hetTableMD5[16];
    uint8_t headerMD5[16];

    uint64_t HashTableOffset64() const {
        return static_cast<uint64_t>(hashTableOffsetHigh) << 32 | hashTableOffset;
    }
    uint64_t BlockTableOffset64() const {
        return static_cast<uint64_t>(blockTableOffsetHigh) << 32 | blockTableOffset;
    }
};

// Header size the reader accepts for a version (version 2: 44 or 68; version 3: at least 208).
bool IsHeaderSizeValid(uint16_t version, uint32_t headerSize);
// Bytes the writer writes: 32, 44, 208, or 68 for any other version.
uint32_t StoredHeaderSize(uint16_t version);

// Reads the fields present in the stored header (`bytes` holds at least 208 bytes, zero-filled past the
// container), reads version 2 as version 1 and derives what older versions lack. False when the magic or
// the header size is wrong.
bool ParseArchiveHeader(const uint8_t* bytes, ArchiveHeader* header);
// Fills the derived fields of a version 0 or 1 header.
void DeriveOldHeaderFields(ArchiveHeader* header);
// Writes StoredHeaderSize(version) bytes into `out` (208 bytes of room); the MD5 at 0xC0 is recomputed
// for versions above 1. Answers the byte count.
uint32_t SerializeArchiveHeader(const ArchiveHeader& header, uint8_t* out);
// MD5 of header bytes 0x00-0xBF.
void ComputeHeaderMD5(const uint8_t* bytes, uint8_t digest[16]);

// A hash table entry.
struct HashEntry {
    uint32_t nameA;
    uint32_t nameB;
    uint16_t locale;
    uint8_t platform;
    uint8_t reserved;
    uint32_t blockIndex;
};
void ReadHashEntry(const uint8_t* p, HashEntry* entry);
void WriteHashEntry(uint8_t* p, const HashEntry& entry);

// A block table entry as stored.
struct BlockEntry {
    uint32_t offset;
    uint32_t storedSize;
    uint32_t fileSize;
    uint32_t flags;
};
void ReadBlockEntry(const uint8_t* p, BlockEntry* entry);
void WriteBlockEntry(uint8_t* p, const BlockEntry& entry);

// An archived file's block entry in memory.
struct FileBlockEntry {
    uint64_t storedOffset;  // relative to the archive base
    uint64_t storedSize;
    uint64_t fileSize;
    uint32_t flags;
    uint64_t fileTime;  // FILETIME, opaque
    uint32_t crc32;
    uint8_t md5[16];
    uint8_t checkFlag;
    uint8_t deltaFlag;
};

// Unix seconds and nanoseconds to and from FILETIME (100 ns since 1601).
uint64_t UnixToFileTime(int64_t seconds, uint32_t nanoseconds);
int64_t FileTimeToUnixSeconds(uint64_t fileTime);

}  // namespace Veltrane::Tessary
