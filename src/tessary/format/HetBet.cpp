// HET and BET tables and "(attributes)": bit packing, parsing with bounds checks, building, writing.
#include "tessary/format/HetBet.h"

#include <algorithm>
#include <cstring>

#include "tessary/format/ByteOrder.h"

namespace Veltrane::Tessary {

// Packs and unpacks the two tables that find a file by name hash, and the per-entry attributes
// block. A hash's top byte is the tag in a HET slot, the slot's index field names a BET entry, and
// the rest of the hash is kept in that entry to confirm the match, so HET lookups and inserts need
// the BET table that goes with them. For a new pair, BuildFromEntries, SetNameHash2Bits and
// HetTable::Create come before Insert. Parse checks stored sizes before copying, and Serialize
// writes the layout that Parse reads.
uint64_t ReadBitField(const uint8_t* bytes, uint64_t position, uint32_t width) {
    uint64_t value = 0;
    for (uint32_t i = 0; i < width;) {
        const uint64_t bit = position + i;
        const uint32_t inByte = static_cast<uint32_t>(bit & 7);
        // Takes what is left of the current byte or of the field, whichever is less. Position 13
        // with width 7 takes 3 bits from byte 1 (bits 5 to 7), then 4 bits from byte 2, shifted up
        // by 3.
        const uint32_t take = std::min<uint32_t>(8 - inByte, width - i);
        const uint64_t part = (bytes[bit >> 3] >> inByte) & ((1u << take) - 1);
        value |= part << i;
        i += take;
    }
    return value;
}

void WriteBitField(uint8_t* bytes, uint64_t position, uint32_t width, uint64_t value) {
    for (uint32_t i = 0; i < width;) {
        const uint64_t bit = position + i;
        const uint32_t inByte = static_cast<uint32_t>(bit & 7);
        const uint32_t take = std::min<uint32_t>(8 - inByte, width - i);
        // Clears just the field's bits before setting them, so neighbours sharing the byte
        // survive. Value bits above the width are dropped.
        const uint32_t fieldMask = ((1u << take) - 1) << inByte;
        const uint32_t part = static_cast<uint32_t>((value >> i) & ((1u << take) - 1)) << inByte;
        bytes[bit >> 3] = static_cast<uint8_t>((bytes[bit >> 3] & ~fieldMask) | part);
        i += take;
    }
}

uint32_t BitLength(uint64_t value) {
    uint32_t bits = 0;
    while (value != 0) {
        ++bits;
        value >>= 1;
    }
    return bits;
}

namespace {
// Rounds up to whole bytes: 3 fields of 11 bits are 33 bits and need 5. With counts up to
// kMaxEntries and the widths that Parse admits, the product cannot overflow 64 bits.
uint64_t BytesFor(uint64_t count, uint64_t bits) {
    return (count * bits + 7) / 8;
}
constexpr uint32_t kHetHeaderSize = 32;
constexpr uint32_t kBetHeaderSize = 76;
// Entry counts above this cannot come from a 32-bit block table anyway; it keeps products in range.
constexpr uint64_t kMaxEntries = 1ull << 28;
}  // namespace

// --- HET ------------------------------------------------------------------------------------------------

bool HetTable::Create(uint32_t count) {
    if (count == 0 || count > kMaxEntries) return false;
    entryCount = count;
    // A third more slots than entries, rounded down, computed in 64 bits: 300 entries give 400
    // slots, but 1 or 2 entries give no spare slot. Parse recomputes this and rejects another slot
    // count.
    slotCount = static_cast<uint32_t>(static_cast<uint64_t>(count) * 100 / 75);
    hashBits = 64;
    mask = ~0ull;
    topBit = 1ull << 63;
    indexEntryBits = BitLength(count);
    indexExtraBits = 0;
    indexBitsUsed = indexEntryBits;
    // A tag of 0 marks a free slot, which Masked makes impossible for a real hash by setting the
    // top bit.
    slots.assign(slotCount, 0);
    index.assign(BytesFor(slotCount, indexEntryBits), 0);
    return true;
}

bool HetTable::Parse(const uint8_t* data, uint64_t size) {
    if (size < kHetHeaderSize) return false;
    const uint32_t totalSize = ReadU32(data);
    const uint32_t count = ReadU32(data + 4);
    const uint32_t storedSlots = ReadU32(data + 8);
    const uint32_t bits = ReadU32(data + 12);
    const uint32_t entryBits = ReadU32(data + 16);
    const uint32_t extraBits = ReadU32(data + 20);
    const uint32_t bitsUsed = ReadU32(data + 24);
    const uint32_t indexBytes = ReadU32(data + 28);
    if (size < totalSize || count == 0 || count > kMaxEntries || bits < 8 || bits > 64) return false;
    const uint64_t computedSlots = static_cast<uint64_t>(count) * 100 / 75;
    if (computedSlots == 0 || storedSlots != computedSlots) return false;
    // The used bits must hold the largest index, count - 1: with 300 entries that is 299, so 9
    // bits. Wider than the stride would run into the next slot's field.
    if (entryBits == 0 || entryBits > 32 || bitsUsed > entryBits || extraBits > entryBits ||
        bitsUsed < BitLength(count - 1)) {
        return false;
    }
    // Both table parts have to lie inside totalSize, which is itself within size, before the
    // copies below read them. The sum is made in 64 bits so large stored values cannot wrap.
    if (indexBytes < BytesFor(computedSlots, entryBits) ||
        static_cast<uint64_t>(totalSize) < kHetHeaderSize + computedSlots + indexBytes) {
        return false;
    }
    entryCount = count;
    slotCount = static_cast<uint32_t>(computedSlots);
    hashBits = bits;
    // A shift by 64 is undefined in C++, so the full width gets its own case.
    mask = bits == 64 ? ~0ull : (1ull << bits) - 1;
    topBit = 1ull << (bits - 1);
    indexEntryBits = entryBits;
    indexExtraBits = extraBits;
    indexBitsUsed = bitsUsed;
    slots.assign(data + kHetHeaderSize, data + kHetHeaderSize + slotCount);
    index.assign(data + kHetHeaderSize + slotCount, data + kHetHeaderSize + slotCount + indexBytes);
    return true;
}

std::vector<uint8_t> HetTable::Serialize() const {
    const uint32_t indexBytes = static_cast<uint32_t>(index.size());
    std::vector<uint8_t> out(kHetHeaderSize + slotCount + indexBytes);
    WriteU32(out.data(), static_cast<uint32_t>(out.size()));
    WriteU32(out.data() + 4, entryCount);
    WriteU32(out.data() + 8, slotCount);
    WriteU32(out.data() + 12, hashBits);
    WriteU32(out.data() + 16, indexEntryBits);
    WriteU32(out.data() + 20, indexExtraBits);
    WriteU32(out.data() + 24, indexBitsUsed);
    WriteU32(out.data() + 28, indexBytes);
    std::memcpy(out.data() + kHetHeaderSize, slots.data(), slotCount);
    std::memcpy(out.data() + kHetHeaderSize + slotCount, index.data(), indexBytes);
    return out;
}

int64_t HetTable::Find(uint64_t hetHash, const BetTable& bet) const {
    if (slotCount == 0) return -1;
    // The forced top bit keeps the tag between 0x80 and 0xFF. With 64 hash bits the tag is bits 56
    // to 63 and the other 56 bits are compared with the BET table; the start slot comes from the
    // whole masked value.
    const uint64_t masked = Masked(hetHash);
    const uint8_t tag = static_cast<uint8_t>(masked >> (hashBits - 8));
    const uint64_t wanted = masked & (mask >> 8);
    const uint32_t start = static_cast<uint32_t>(masked % slotCount);
    uint32_t slot = start;
    do {
        // Probing is linear, so a free slot ends the chain: Insert would have used it. Emptying a
        // slot in the middle of a chain would hide the entries after it.
        if (slots[slot] == 0) return -1;
        if (slots[slot] == tag) {
            const uint64_t i =
                ReadBitField(index.data(), static_cast<uint64_t>(slot) * indexEntryBits, indexBitsUsed);
            // A tag is just 8 bits and can match by chance, so the rest of the hash decides. The
            // bound check comes first because a stored index may exceed the BET entries; NameHash2
            // would answer 0 there, which could pass for a match.
            if (i < bet.entryCount && bet.NameHash2(static_cast<uint32_t>(i)) == wanted)
                return static_cast<int64_t>(i);
        }
        slot = (slot + 1) % slotCount;
    } while (slot != start);
    return -1;
}

bool HetTable::Insert(uint64_t hetHash, uint32_t betIndex, BetTable& bet) {
    if (slotCount == 0 || betIndex >= bet.entryCount || betIndex >= entryCount) return false;
    const uint64_t masked = Masked(hetHash);
    const uint8_t tag = static_cast<uint8_t>(masked >> (hashBits - 8));
    const uint64_t wanted = masked & (mask >> 8);
    const uint32_t start = static_cast<uint32_t>(masked % slotCount);
    uint32_t slot = start;
    do {
        if (slots[slot] == 0) {
            WriteBitField(index.data(), static_cast<uint64_t>(slot) * indexEntryBits, indexBitsUsed,
                          betIndex);
            slots[slot] = tag;
            // Later lookups compare against this value, so the BET table needs a name-hash-2 width
            // of at least hashBits - 8 by now; 56 for a table from Create.
            bet.SetNameHash2(betIndex, wanted);
            return true;
        }
        if (slots[slot] == tag) {
            const uint64_t i =
                ReadBitField(index.data(), static_cast<uint64_t>(slot) * indexEntryBits, indexBitsUsed);
            // The same tag and remainder mean the same masked hash, so a second insert is refused
            // and nothing is changed.
            if (i < bet.entryCount && bet.NameHash2(static_cast<uint32_t>(i)) == wanted) return false;
        }
        slot = (slot + 1) % slotCount;
    } while (slot != start);
    return false;
}

// --- BET ------------------------------------------------------------------------------------------------

void BetTable::AddOptionalColumns(uint32_t openFlags) {
    // Relies on entryCount being set already, as the columns are sized from it. Assigning also
    // clears earlier contents, so values must be filled in after this call; columns not asked for
    // become empty.
    hasMd5 = (openFlags & 0x40) != 0;
    hasCrc32 = (openFlags & 0x80) != 0;
    hasFileTime = (openFlags & 0x100) != 0;
    hasCheck = (openFlags & 0x200) != 0;
    hasDelta = (openFlags & 0x1000) != 0;
    crc32.assign(hasCrc32 ? entryCount : 0, 0);
    md5.assign(hasMd5 ? static_cast<size_t>(entryCount) * 16 : 0, 0);
    fileTime.assign(hasFileTime ? entryCount : 0, 0);
    check.assign(hasCheck ? entryCount : 0, 0);
    delta.assign(hasDelta ? entryCount : 0, 0);
}

void BetTable::SetNameHash2Bits(uint32_t bits) {
    // Old values are discarded, not repacked, so this belongs before the first SetNameHash2.
    // Stride and used width are made equal, leaving no spare bits.
    nameHash2EntryBits = bits;
    nameHash2ExtraBits = 0;
    nameHash2BitsUsed = bits;
    nameHash2Table.assign(BytesFor(entryCount, bits), 0);
}

uint64_t BetTable::NameHash2(uint32_t i) const {
    if (i >= entryCount || nameHash2BitsUsed == 0) return 0;
    return ReadBitField(nameHash2Table.data(), static_cast<uint64_t>(i) * nameHash2EntryBits,
                        nameHash2BitsUsed);
}

void BetTable::SetNameHash2(uint32_t i, uint64_t value) {
    if (i >= entryCount || nameHash2BitsUsed == 0) return;
    WriteBitField(nameHash2Table.data(), static_cast<uint64_t>(i) * nameHash2EntryBits, nameHash2BitsUsed,
                  value);
}

void BetTable::BuildFromEntries(const std::vector<FileBlockEntry>& entries, uint32_t openFlags) {
    entryCount = static_cast<uint32_t>(entries.size());
    archiveFlags = openFlags;
    flagValues.clear();
    uint64_t maxOffset = 0, maxFileSize = 0, maxStoredSize = 0;
    for (const FileBlockEntry& e : entries) {
        maxOffset = std::max(maxOffset, e.storedOffset);
        maxFileSize = std::max(maxFileSize, e.fileSize);
        maxStoredSize = std::max(maxStoredSize, e.storedSize);
        if (std::find(flagValues.begin(), flagValues.end(), e.flags) == flagValues.end()) {
            flagValues.push_back(e.flags);
        }
    }
    widths[BET_OFFSET] = BitLength(maxOffset);
    widths[BET_FILE_SIZE] = BitLength(maxFileSize);
    widths[BET_STORED_SIZE] = BitLength(maxStoredSize);
    // One distinct value, or none, needs no index and Entry applies it directly. Otherwise the
    // width comes from the number of values, not the largest index: 2 values give 2 bits, 4 give
    // 3.
    widths[BET_FLAG_INDEX] = flagValues.size() >= 2 ? BitLength(flagValues.size()) : 0;
    widths[BET_UNUSED] = 0;
    uint32_t position = 0;
    for (int c = 0; c < 5; ++c) {
        // Columns lie back to back with no gaps, which Parse insists on. Widths 20, 18, 17, 2 and
        // 0 give positions 0, 20, 38, 55 and 57 and an entry of 57 bits.
        positions[c] = position;
        position += widths[c];
    }
    entryBits = position;
    fileTable.assign(BytesFor(entryCount, entryBits), 0);
    for (uint32_t i = 0; i < entryCount; ++i) {
        const FileBlockEntry& e = entries[i];
        const uint64_t base = static_cast<uint64_t>(i) * entryBits;
        WriteBitField(fileTable.data(), base + positions[BET_OFFSET], widths[BET_OFFSET], e.storedOffset);
        WriteBitField(fileTable.data(), base + positions[BET_FILE_SIZE], widths[BET_FILE_SIZE], e.fileSize);
        WriteBitField(fileTable.data(), base + positions[BET_STORED_SIZE], widths[BET_STORED_SIZE],
                      e.storedSize);
        if (widths[BET_FLAG_INDEX] != 0) {
            const auto at = std::find(flagValues.begin(), flagValues.end(), e.flags) - flagValues.begin();
            WriteBitField(fileTable.data(), base + positions[BET_FLAG_INDEX], widths[BET_FLAG_INDEX],
                          static_cast<uint64_t>(at));
        }
    }
    SetNameHash2Bits(0);
    AddOptionalColumns(openFlags);
}

bool BetTable::Parse(const uint8_t* data, uint64_t size, uint32_t openFlags) {
    if (size < kBetHeaderSize) return false;
    const uint32_t totalSize = ReadU32(data);
    const uint32_t count = ReadU32(data + 4);
    const uint32_t storedEntryBits = ReadU32(data + 0x0C);
    const uint32_t nh2EntryBits = ReadU32(data + 0x38);
    const uint32_t nh2Extra = ReadU32(data + 0x3C);
    const uint32_t nh2Used = ReadU32(data + 0x40);
    const uint32_t nh2Bytes = ReadU32(data + 0x44);
    const uint32_t flagCount = ReadU32(data + 0x48);
    if (size < totalSize || count > kMaxEntries || flagCount > count + 1) return false;
    uint32_t position = 0;
    for (int c = 0; c < 5; ++c) {
        // These go straight into the members, so a table whose Parse returned false may be half
        // changed and must not be used.
        positions[c] = ReadU32(data + 0x10 + 4 * c);
        widths[c] = ReadU32(data + 0x24 + 4 * c);
        if (widths[c] > 64 || positions[c] != position) return false;
        position += widths[c];
    }
    if (position != storedEntryBits || nh2EntryBits > 64 || nh2Used > nh2EntryBits ||
        nh2Extra > nh2EntryBits) {
        return false;
    }
    // The flag column exists exactly when there are at least two flag values; a mismatch would
    // leave Entry without a clear choice.
    if (flagCount >= 2 ? widths[BET_FLAG_INDEX] == 0 : widths[BET_FLAG_INDEX] != 0) return false;
    const uint64_t flagBytes = static_cast<uint64_t>(flagCount) * 4;
    const uint64_t fileBytes = BytesFor(count, storedEntryBits);
    if (nh2Bytes < BytesFor(count, nh2EntryBits)) return false;
    const uint64_t needed = kBetHeaderSize + flagBytes + fileBytes + nh2Bytes;
    if (needed > totalSize) return false;
    entryCount = count;
    entryBits = storedEntryBits;
    archiveFlags = ReadU32(data + 8);
    nameHash2EntryBits = nh2EntryBits;
    nameHash2ExtraBits = nh2Extra;
    nameHash2BitsUsed = nh2Used;
    flagValues.resize(flagCount);
    for (uint32_t f = 0; f < flagCount; ++f) flagValues[f] = ReadU32(data + kBetHeaderSize + 4 * f);
    const uint8_t* file = data + kBetHeaderSize + flagBytes;
    fileTable.assign(file, file + fileBytes);
    nameHash2Table.assign(file + fileBytes, file + fileBytes + nh2Bytes);
    if (widths[BET_FLAG_INDEX] != 0) {
        // The index width can express more than flagCount values, so each entry is checked: 3
        // values with 2 bits leave index 3 invalid.
        for (uint32_t i = 0; i < entryCount; ++i) {
            const uint64_t at = ReadBitField(fileTable.data(),
                                             static_cast<uint64_t>(i) * entryBits + positions[BET_FLAG_INDEX],
                                             widths[BET_FLAG_INDEX]);
            if (at >= flagCount) return false;
        }
    }
    AddOptionalColumns(openFlags);
    return true;
}

std::vector<uint8_t> BetTable::Serialize() const {
    const uint64_t flagBytes = flagValues.size() * 4;
    std::vector<uint8_t> out(kBetHeaderSize + flagBytes + fileTable.size() + nameHash2Table.size());
    uint8_t* p = out.data();
    WriteU32(p, static_cast<uint32_t>(out.size()));
    WriteU32(p + 4, entryCount);
    WriteU32(p + 8, archiveFlags);
    WriteU32(p + 0x0C, entryBits);
    for (int c = 0; c < 5; ++c) {
        WriteU32(p + 0x10 + 4 * c, positions[c]);
        WriteU32(p + 0x24 + 4 * c, widths[c]);
    }
    WriteU32(p + 0x38, nameHash2EntryBits);
    WriteU32(p + 0x3C, nameHash2ExtraBits);
    WriteU32(p + 0x40, nameHash2BitsUsed);
    WriteU32(p + 0x44, static_cast<uint32_t>(nameHash2Table.size()));
    WriteU32(p + 0x48, static_cast<uint32_t>(flagValues.size()));
    for (size_t f = 0; f < flagValues.size(); ++f) WriteU32(p + kBetHeaderSize + 4 * f, flagValues[f]);
    std::memcpy(p + kBetHeaderSize + flagBytes, fileTable.data(), fileTable.size());
    std::memcpy(p + kBetHeaderSize + flagBytes + fileTable.size(), nameHash2Table.data(),
                nameHash2Table.size());
    return out;
}

FileBlockEntry BetTable::Entry(uint32_t i) const {
    FileBlockEntry e{};
    if (i >= entryCount) return e;
    const uint64_t base = static_cast<uint64_t>(i) * entryBits;
    e.storedOffset = ReadBitField(fileTable.data(), base + positions[BET_OFFSET], widths[BET_OFFSET]);
    e.fileSize = ReadBitField(fileTable.data(), base + positions[BET_FILE_SIZE], widths[BET_FILE_SIZE]);
    e.storedSize = ReadBitField(fileTable.data(), base + positions[BET_STORED_SIZE], widths[BET_STORED_SIZE]);
    if (widths[BET_FLAG_INDEX] != 0) {
        const uint64_t at =
            ReadBitField(fileTable.data(), base + positions[BET_FLAG_INDEX], widths[BET_FLAG_INDEX]);
        e.flags = at < flagValues.size() ? flagValues[at] : 0;
    } else if (flagValues.size() == 1) {
        e.flags = flagValues[0];
    }
    if (hasCrc32) e.crc32 = crc32[i];
    if (hasMd5) std::memcpy(e.md5, md5.data() + static_cast<size_t>(i) * 16, 16);
    if (hasFileTime) e.fileTime = fileTime[i];
    if (hasDelta) e.deltaFlag = delta[i];
    if (hasCheck) e.checkFlag = check[i];
    return e;
}

// --- "(attributes)" -------------------------------------------------------------------------------------

namespace {
uint64_t DeltaBytes(uint32_t n) {
    // Holds n - 1 bits rounded up to bytes, as the last entry has no bit: 9 entries take 1 byte,
    // 10 take 2.
    return n == 0 ? 0 : (static_cast<uint64_t>(n) - 1 + 7) / 8;
}
}  // namespace

bool ParseAttributes(const uint8_t* data, uint64_t size, uint32_t n, AttributesFile* out) {
    if (size < 8 || size > static_cast<uint64_t>(n) * 512 + 8) return false;
    out->version = ReadU32(data);
    out->flags = ReadU32(data + 4);
    const uint32_t flags = out->flags;
    uint64_t known = 0;
    if (flags & ATTRIBUTES_CRC32) known += static_cast<uint64_t>(n) * 4;
    if (flags & ATTRIBUTES_FILE_TIME) known += static_cast<uint64_t>(n) * 8;
    if (flags & ATTRIBUTES_MD5) known += static_cast<uint64_t>(n) * 16;
    const uint64_t before = known;
    const uint64_t body = size - 8;
    // Unknown flag bits may mean further blocks after the known ones, so the body may then be
    // longer; otherwise the size must match exactly.
    const bool unknownBits = (flags & ~0xFu) != 0;
    bool fits;
    if (flags & ATTRIBUTES_DELTA) {
        // The delta block may have either of two sizes, packed bits or 4 bytes per entry. With n =
        // 100 these are 13 and 400 bytes. The bits are read from its start in both cases, and 4 *
        // n is never less than the packed size, so the reads stay inside.
        const uint64_t a = before + DeltaBytes(n);
        const uint64_t b = before + static_cast<uint64_t>(n) * 4;
        fits = unknownBits ? (a <= body || b <= body) : (a == body || b == body);
    } else {
        fits = unknownBits ? before <= body : before == body;
    }
    if (!fits) return false;
    // The blocks follow one another in this order, and p moves past those present until it reaches
    // the delta bits. Vectors for absent blocks keep what they held, so pass a fresh
    // AttributesFile.
    const uint8_t* p = data + 8;
    if (flags & ATTRIBUTES_CRC32) {
        out->crc32.resize(n);
        for (uint32_t i = 0; i < n; ++i, p += 4) out->crc32[i] = ReadU32(p);
    }
    if (flags & ATTRIBUTES_FILE_TIME) {
        out->fileTime.resize(n);
        for (uint32_t i = 0; i < n; ++i, p += 8) out->fileTime[i] = ReadU64(p);
    }
    if (flags & ATTRIBUTES_MD5) {
        out->md5.assign(p, p + static_cast<size_t>(n) * 16);
        p += static_cast<size_t>(n) * 16;
    }
    if (flags & ATTRIBUTES_DELTA) {
        out->delta.assign(n, 0);
        // The highest bit comes first: entry 3 is 0x10 in byte 0, entry 8 is 0x80 in byte 1. The
        // last entry stays 0.
        for (uint32_t i = 0; i + 1 < n; ++i) out->delta[i] = (p[i / 8] & (0x80 >> (i % 8))) ? 1 : 0;
    }
    return true;
}

std::vector<uint8_t> SerializeAttributes(const AttributesFile& a, uint32_t n) {
    uint32_t flags = 0;
    for (uint32_t i = 0; i < n; ++i) {
        if (i < a.crc32.size() && a.crc32[i] != 0) flags |= ATTRIBUTES_CRC32;
        if (i < a.fileTime.size() && a.fileTime[i] != 0) flags |= ATTRIBUTES_FILE_TIME;
        if (static_cast<size_t>(i) * 16 + 16 <= a.md5.size()) {
            for (int b = 0; b < 16; ++b) {
                if (a.md5[static_cast<size_t>(i) * 16 + static_cast<size_t>(b)] != 0) flags |= ATTRIBUTES_MD5;
            }
        }
        // A delta flag on the last entry alone does not count, since it has no bit to go in.
        if (i + 1 < n && i < a.delta.size() && a.delta[i] != 0) flags |= ATTRIBUTES_DELTA;
    }
    if (flags == 0) return {};
    std::vector<uint8_t> out(8);
    // The version written is 100 whatever a.version holds; a.flags is ignored too, in favour of
    // the flags found above.
    WriteU32(out.data(), 100);
    WriteU32(out.data() + 4, flags);
    auto append = [&out](const uint8_t* bytes, size_t count) { out.insert(out.end(), bytes, bytes + count); };
    uint8_t word[16];
    // Same block order as ParseAttributes reads; another order would still pass its size check and
    // mix up the values.
    if (flags & ATTRIBUTES_CRC32) {
        for (uint32_t i = 0; i < n; ++i) {
            WriteU32(word, i < a.crc32.size() ? a.crc32[i] : 0);
            append(word, 4);
        }
    }
    if (flags & ATTRIBUTES_FILE_TIME) {
        for (uint32_t i = 0; i < n; ++i) {
            WriteU64(word, i < a.fileTime.size() ? a.fileTime[i] : 0);
            append(word, 8);
        }
    }
    if (flags & ATTRIBUTES_MD5) {
        for (uint32_t i = 0; i < n; ++i) {
            std::memset(word, 0, 16);
            if (static_cast<size_t>(i) * 16 + 16 <= a.md5.size())
                std::memcpy(word, a.md5.data() + i * 16ull, 16);
            append(word, 16);
        }
    }
    if (flags & ATTRIBUTES_DELTA) {
        std::vector<uint8_t> bits(DeltaBytes(n), 0);
        for (uint32_t i = 0; i + 1 < n; ++i) {
            if (i < a.delta.size() && a.delta[i] != 0)
                bits[i / 8] = static_cast<uint8_t>(bits[i / 8] | (0x80 >> (i % 8)));
        }
        append(bits.data(), bits.size());
    }
    return out;
}

}  // namespace Veltrane::Tessary
