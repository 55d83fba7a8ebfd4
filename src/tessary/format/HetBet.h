// The HET (name hash to entry index) and BET (bit-packed block entries) tables, in memory and stored.
#pragma once

#include <cstdint>
#include <vector>

#include "tessary/format/ArchiveFormat.h"

namespace Veltrane::Tessary {

// Bit fields packed lower bits first: bit p is bit (p mod 8) of byte p / 8.
uint64_t ReadBitField(const uint8_t* bytes, uint64_t position, uint32_t width);
void WriteBitField(uint8_t* bytes, uint64_t position, uint32_t width, uint64_t value);
// Significant bits of a value (0 for 0).
uint32_t BitLength(uint64_t value);

struct BetTable;

struct HetTable {
    uint32_t indexEntryBits = 0;  // stride of the index array
    uint32_t indexExtraBits = 0;
    uint32_t indexBitsUsed = 0;  // width read at each stride
    uint32_t entryCount = 0;
    uint32_t slotCount = 0;
    uint32_t hashBits = 64;
    std::vector<uint8_t> slots;
    std::vector<uint8_t> index;
    uint64_t mask = ~0ull;
    uint64_t topBit = 1ull << 63;

    // An empty table for `entryCount` BET entries with 64-bit hashes; false for a count of 0.
    bool Create(uint32_t count);
    // From stored data (after decipher and inflate); false for any field out of bounds.
    bool Parse(const uint8_t* data, uint64_t size);
    // Stored data (without the 12-byte chunk header).
    std::vector<uint8_t> Serialize() const;
    // The BET index of a HET hash, or -1.
    int64_t Find(uint64_t hetHash, const BetTable& bet) const;
    // Enters a name's hash; false when it is already there or the table is full.
    bool Insert(uint64_t hetHash, uint32_t betIndex, BetTable& bet);
    uint64_t Masked(uint64_t hetHash) const { return (hetHash & mask) | topBit; }
};

enum BetColumn : int {
    BET_OFFSET = 0,
    BET_FILE_SIZE = 1,
    BET_STORED_SIZE = 2,
    BET_FLAG_INDEX = 3,
    BET_UNUSED = 4
};

struct BetTable {
    std::vector<uint32_t> flagValues;
    uint32_t entryBits = 0;
    uint32_t positions[5] = {};
    uint32_t widths[5] = {};
    uint32_t nameHash2EntryBits = 0;
    uint32_t nameHash2ExtraBits = 0;
    uint32_t nameHash2BitsUsed = 0;
    uint32_t archiveFlags = 0;
    uint32_t entryCount = 0;
    std::vector<uint8_t> fileTable;
    std::vector<uint8_t> nameHash2Table;
    // Columns kept by open flags (empty when not kept).
    std::vector<uint32_t> crc32;
    std::vector<uint8_t> md5;  // 16 bytes per entry
    std::vector<uint64_t> fileTime;
    std::vector<uint8_t> delta;  // one byte per entry
    std::vector<uint8_t> check;  // one byte per entry
    bool hasCrc32 = false, hasMd5 = false, hasFileTime = false, hasDelta = false, hasCheck = false;

    // From the block entries: distinct flags in order of first appearance, column widths from the maxima.
    void BuildFromEntries(const std::vector<FileBlockEntry>& entries, uint32_t openFlags);
    // From stored data; false for any field out of bounds or a flag index beyond the flag values.
    bool Parse(const uint8_t* data, uint64_t size, uint32_t openFlags);
    std::vector<uint8_t> Serialize() const;
    // Sets the name-hash-2 width (reallocating the table).
    void SetNameHash2Bits(uint32_t bits);
    uint64_t NameHash2(uint32_t i) const;
    void SetNameHash2(uint32_t i, uint64_t value);
    // Entry i with its kept columns; flags 0 for a flag index out of range.
    FileBlockEntry Entry(uint32_t i) const;
    // Allocates the optional columns asked for by the open flags (zeroed).
    void AddOptionalColumns(uint32_t openFlags);
};

// "(attributes)" in memory.
struct AttributesFile {
    uint32_t version = 100;
    uint32_t flags = 0;  // 1 CRC32, 2 file time, 4 MD5, 8 delta flags
    std::vector<uint32_t> crc32;
    std::vector<uint64_t> fileTime;
    std::vector<uint8_t> md5;    // 16 per entry
    std::vector<uint8_t> delta;  // one byte per entry (0 or 1)
};
enum AttributesFlags : uint32_t {
    ATTRIBUTES_CRC32 = 1,
    ATTRIBUTES_FILE_TIME = 2,
    ATTRIBUTES_MD5 = 4,
    ATTRIBUTES_DELTA = 8,
};
// The size checks of a reader with n entries; fills `out` with n entries per kept block.
bool ParseAttributes(const uint8_t* data, uint64_t size, uint32_t n, AttributesFile* out);
// Sets only the flags with a non-zero value; an empty result means no file is written.
std::vector<uint8_t> SerializeAttributes(const AttributesFile& attributes, uint32_t n);

}  // namespace Veltrane::Tessary
