// Lookups in the loaded tables of one archive: hash slots, HET entries and block entries.
#include "tessary/archive/TableLookup.h"

#include "tessary/format/Crypt.h"

namespace Veltrane::Tessary {

namespace {

// A power of two has a single bit set, so clearing the lowest one leaves 0: 8 & 7 is 0, but 6 & 5
// is 4. Zero is excluded.
bool IsPowerOfTwo(uint32_t value) {
    return value != 0 && (value & (value - 1)) == 0;
}

}  // namespace

uint32_t GetBlockCount(const TsrArchive* archive) {
    if (archive->bet) return archive->bet->entryCount;
    return static_cast<uint32_t>(archive->blockEntries.size());
}

// Uses the BET table whenever there is one, as GetBlockCount does, so index and count refer to the
// same table. Without it, an index out of range yields a default entry.
FileBlockEntry GetBlockEntry(const TsrArchive* archive, uint32_t blockIndex) {
    if (archive->bet) return archive->bet->Entry(blockIndex);
    if (blockIndex < archive->blockEntries.size()) return archive->blockEntries[blockIndex];
    return FileBlockEntry{};
}

int64_t FindLoadedHashEntry(const TsrArchive* archive, const char* name, bool allowFallback) {
    const std::vector<HashEntry>& entries = archive->hashEntries;
    const auto count = static_cast<uint32_t>(entries.size());
    // The mask below replaces a modulo and is right only for powers of two.
    if (count == 0 || !IsPowerOfTwo(count)) return -1;
    const uint32_t mask = count - 1;
    const uint32_t start = HashString(name, HASH_TABLE_OFFSET) & mask;
    if (entries[start].blockIndex == HASH_ENTRY_EMPTY) return -1;
    const uint32_t nameA = HashString(name, HASH_NAME_A);
    const uint32_t nameB = HashString(name, HASH_NAME_B);
    int64_t candidate = -1;
    uint32_t i = start;
    for (uint32_t step = 0; step < count; ++step) {
        const HashEntry& e = entries[i];
        // An empty slot ends the probe chain, whereas a deleted one is merely passed over.
        if (e.blockIndex == HASH_ENTRY_EMPTY) break;
        if (e.nameA == nameA && e.nameB == nameB && e.blockIndex != HASH_ENTRY_DELETED) {
            if (e.locale == archive->locale && e.platform == archive->platform) return i;
            if (allowFallback && (e.locale == 0 || e.locale == archive->locale) &&
                (e.platform == 0 || e.platform == archive->platform)) {
                // Only remembered, as an exact match may still follow.
                candidate = i;
            }
        }
        // Wraps round: with 16 slots, 15 is followed by 0.
        i = (i + 1) & mask;
    }
    return candidate;
}

int64_t FindHetEntry(uint64_t hetHash, const HetTable& het, const BetTable& bet) {
    return het.Find(hetHash, bet);
}

}  // namespace Veltrane::Tessary
