// Preparation, removal, the data-area bookkeeping, the hash-table resize and the write-back of an archive.
#include "tessary/write/ArchiveWriting.h"
#include "foundation/text/String.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <unordered_map>

#include "foundation/hash/Md5.h"
#include "tessary/archive/ArchiveTables.h"
#include "tessary/archive/ArchivedFile.h"
#include "tessary/codec/ZComp.h"
#include "tessary/format/ByteOrder.h"
#include "tessary/format/Crypt.h"
#include "tessary/format/HetBet.h"
#include "tessary/io/IOLayerTable.h"
#include "tessary/util/Diagnostics.h"

namespace Veltrane::Tessary {

namespace {

// Changes an archive in place and makes it readable again at close. BeginArchiveWrite saves a
// backup, works out the end of the data and the free gaps, zeroes the first four bytes and
// installs WriteArchiveChanges as closeCallback. Until then, space is promised by ReserveSpace and
// handed out by AllocateSpace or CommitSpace, under spaceLock. At close the block table is
// compacted, the listfile and attributes are written as members, the tables follow at the end of
// the data, and the header goes last. The backup is deleted after a successful write-back.
constexpr uint64_t kDigestSize = 16;
// Marks a block entry that has no place yet and is also AllocateSpace's failure answer.
// WriteClassicTables stores it as offset 0, so it stays in memory.
constexpr uint64_t kNoPlace = ~0ull;
// Dropped when writing begins, since their contents would no longer match the changed archive. The
// write-back creates the listfile and the attributes again, but not the signature.
const char* const kPreparedSpecials[] = {"(attributes)", "(signature)", "(listfile)"};

std::atomic<WriteStageHook> g_stageHook{nullptr};

// Rounds up without forming a + b - 1, which could overflow for a large a; b must not be 0. For
// example 7 / 3 gives 2 with remainder 1, so 3.
uint64_t CeilDiv(uint64_t a, uint64_t b) {
    return a / b + (a % b != 0 ? 1 : 0);
}

uint32_t ChunkOf(const TsrArchive* archive) {
    return archive->header.rawChunkSize;
}

// Whether an entry still owns stored bytes (a file, or a gap a removed file left).
bool OwnsBytes(const FileBlockEntry& e) {
    return e.storedSize != 0 && e.storedOffset != kNoPlace;
}

}  // namespace

void SetWriteStageHookForTesting(WriteStageHook hook) {
    g_stageHook.store(hook, std::memory_order_release);
}

// Runs the hook on the calling thread in the middle of the write, with the archive in exactly the
// state the stage names.
void ReportWriteStage(WriteStage stage) {
    if (const WriteStageHook hook = g_stageHook.load(std::memory_order_acquire)) hook(stage);
}

// --- stored spans ---------------------------------------------------------------------------------------

uint64_t GetStoredSpan(uint32_t rawChunkSize, uint64_t dataSize) {
    // A chunk size of 0 means the archive keeps no raw-chunk digests. Otherwise one digest follows
    // for each started chunk: with chunks of 16384, 20000 data bytes touch 2 chunks and occupy
    // 20000 + 32 = 20032.
    if (rawChunkSize == 0 || dataSize == 0) return dataSize;
    return dataSize + kDigestSize * CeilDiv(dataSize, rawChunkSize);
}

// The digest part of GetStoredSpan alone; data size 0 gives 0.
uint64_t GetMD5BlockTableSize(uint32_t rawChunkSize, uint64_t dataSize) {
    return rawChunkSize == 0 ? 0 : kDigestSize * CeilDiv(dataSize, rawChunkSize);
}

// Position, within the digest table, of the digest covering dataOffset. With chunks of 16384,
// offset 40000 lies in chunk 2, whose digest starts at byte 32.
uint64_t GetMD5BlockTableOffset(uint32_t rawChunkSize, uint64_t dataOffset) {
    return rawChunkSize == 0 ? 0 : kDigestSize * (dataOffset / rawChunkSize);
}

// Inverse of GetStoredSpan; false when no data size has exactly this span. With chunks of 16384 a
// full chunk spans 16400, so span 16400 splits into 16384 + 16. Span 16410 would need two digests,
// leaving 16378 data bytes, but those need just one digest and span 16394, so the answer is false.
// The outputs are filled in either way, so callers must check the result before relying on them.
bool SplitStoredSpan(uint32_t rawChunkSize, uint64_t span, uint64_t* dataSize, uint64_t* digestSize) {
    const uint64_t digests = rawChunkSize == 0 ? 0 : kDigestSize * CeilDiv(span, rawChunkSize + kDigestSize);
    const uint64_t data = span - digests;
    if (dataSize != nullptr) *dataSize = data;
    if (digestSize != nullptr) *digestSize = digests;
    return GetStoredSpan(rawChunkSize, data) == span;
}

// --- the data area --------------------------------------------------------------------------------------

uint64_t ComputeEndOfData(const TsrArchive* archive) {
    // Starting from the header size keeps data from being placed over the header, and is the
    // answer for an archive without stored files.
    uint64_t end = StoredHeaderSize(archive->header.version);
    for (const FileBlockEntry& e : archive->blockEntries) {
        if (!OwnsBytes(e)) continue;
        // Gaps count too: their bytes are handed out from the gap tree, never again from the end.
        const uint64_t span = GetStoredSpan(ChunkOf(archive), e.storedSize);
        // The furthest end wins, whatever the order of the table. With chunks of 16384, an entry
        // at 1000 with 20000 stored bytes moves the end to 1000 + 20032 = 21032.
        if (e.storedOffset >= end || e.storedOffset + span > end) end = std::max(end, e.storedOffset + span);
    }
    return end;
}

// Rebuilds freeGaps from the block table and merges neighbouring removed entries into larger gaps.
// A gap has no record of its own: it is a block entry without BLOCK_EXISTS that still owns bytes,
// and freeGaps indexes it by data size and block index. Entries are changed here, so any block
// sizes or offsets read earlier may be stale afterwards.
void RebuildFreeGaps(TsrArchive* archive) {
    std::vector<FileBlockEntry>& entries = archive->blockEntries;
    const uint32_t chunk = ChunkOf(archive);
    archive->freeGaps.clear();
    std::vector<uint32_t> order;
    for (uint32_t i = 0; i < entries.size(); ++i) {
        if (OwnsBytes(entries[i])) order.push_back(i);
    }
    // Runs can only be recognised in offset order, while the entries must keep their indices
    // because the hash table refers to them. So a list of indices is sorted, not the table.
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
        return entries[a].storedOffset < entries[b].storedOffset;
    });
    for (size_t i = 0; i < order.size();) {
        if (entries[order[i]].flags & BLOCK_EXISTS) {
            ++i;
            continue;
        }
        // A run of removed entries, in offset order.
        size_t j = i;
        const uint64_t start = entries[order[i]].storedOffset;
        uint64_t sum = 0;
        while (j < order.size() && !(entries[order[j]].flags & BLOCK_EXISTS)) {
            // Spans are added rather than data sizes, because the digests of the removed files
            // become free along with their data.
            sum += GetStoredSpan(chunk, entries[order[j]].storedSize);
            ++j;
        }
        const uint64_t runEnd = start + sum;
        uint64_t data = 0;
        // A single gap's span always splits, as it came from GetStoredSpan, but a merged sum may
        // not. With chunks of 16384, gaps of 8192 and 8186 data bytes span 8208 + 8202 = 16410,
        // which no data size produces.
        bool valid = SplitStoredSpan(chunk, sum, &data, nullptr);
        size_t rest = i + 1;
        // A second entry is needed to hold the piece cut off, hence the test for at least two. In
        // the example of 16410, cutting 32 leaves 16378, which splits into 16362 data bytes and
        // one digest.
        if (!valid && j - i >= 2 && sum > 2 * kDigestSize) {
            // 32 bytes off the end become a gap of their own (16 data bytes and their digest).
            FileBlockEntry& cut = entries[order[i + 1]];
            sum -= 2 * kDigestSize;
            cut.storedOffset = start + sum;
            cut.storedSize = kDigestSize;
            archive->freeGaps.insert({kDigestSize, order[i + 1]});
            // The second entry now describes the cut piece, so the clearing loop below must start
            // after it.
            rest = i + 2;
            valid = SplitStoredSpan(chunk, sum, &data, nullptr);
        }
        if (valid) {
            FileBlockEntry& first = entries[order[i]];
            first.storedSize = data;
            archive->freeGaps.insert({data, order[i]});
        }
        // The absorbed entries give up their bytes, which the first entry now covers. With a
        // stored size of 0 they no longer own anything, and CompactBlockTable can drop them.
        for (size_t k = rest; k < j; ++k) {
            entries[order[k]].storedSize = 0;
            entries[order[k]].storedOffset = runEnd;
        }
        i = j;
    }
}

// Promises room for a file before its final place is known, so that several files being written
// cannot together outgrow the offset range. The promise is a count in reservedBytes, not a place;
// it ends through AllocateSpace at the end of data, CommitSpace or UnreserveSpace.
bool ReserveSpace(TsrArchive* archive, uint64_t storedSpan) {
    if (!archive->spaceLock.Enter()) return false;
    bool ok = true;
    if (!archive->bet) {
        // Version 0 stores 32-bit offsets; from version 1 on, the extra 16 high bits give 48.
        const uint64_t limit = archive->header.version >= 1 ? (1ull << 48) - 1 : (1ull << 32) - 1;
        // Room kept for the tables: 58 bytes per block entry (the new one included), 262 per listed name,
        // the hash table, the promises already made, and 64 KiB.
        const uint64_t overhead = (static_cast<uint64_t>(archive->blockEntries.size()) + 1) * 58 +
                                  static_cast<uint64_t>(archive->sortedNames.size()) * 262 +
                                  static_cast<uint64_t>(archive->hashEntries.size()) * TSR_HASH_ENTRY_SIZE +
                                  archive->reservedBytes + archive->endOfData + 0x10000;
        // The overhead is compared first, so that limit - overhead cannot wrap below zero. Testing
        // the sum instead could overflow for a huge span.
        ok = overhead <= limit && storedSpan <= limit - overhead;
    }
    if (ok) archive->reservedBytes += storedSpan;
    archive->spaceLock.Leave();
    return ok;
}

void UnreserveSpace(TsrArchive* archive, uint64_t storedSpan) {
    if (!archive->spaceLock.Enter()) return;
    // Clamped, so giving back more than is promised ends at 0 instead of wrapping to a huge count
    // that would block later reservations.
    archive->reservedBytes -= std::min(archive->reservedBytes, storedSpan);
    archive->spaceLock.Leave();
}

// Takes the smallest fitting gap when fromGaps is set, and otherwise, or when none fits, the end
// of data. With sizeIsSpan the size already includes the digests. Answers the all-ones offset if
// the lock cannot be entered.
uint64_t AllocateSpace(TsrArchive* archive, uint64_t size, bool sizeIsSpan, bool fromGaps) {
    if (!archive->spaceLock.Enter()) return kNoPlace;
    const uint32_t chunk = ChunkOf(archive);
    const uint64_t need = sizeIsSpan ? size : GetStoredSpan(chunk, size);
    uint64_t answer = kNoPlace;
    if (fromGaps && need != 0) {
        // Gaps are keyed by data size; a gap's span is at least its data size.
        uint64_t needData = 0;
        (void)SplitStoredSpan(chunk, need, &needData, nullptr);
        // The set is ordered by data size, so the search begins at the first gap that could hold
        // the request and moves on to larger ones.
        for (auto it = archive->freeGaps.lower_bound({needData, 0}); it != archive->freeGaps.end(); ++it) {
            const uint32_t index = it->second;
            FileBlockEntry& gap = archive->blockEntries[index];
            const uint64_t gapSpan = GetStoredSpan(chunk, gap.storedSize);
            if (gapSpan < need) continue;
            if (gapSpan == need) {
                answer = gap.storedOffset;
                // The entry stays in the block table, since removing it would shift the indices of
                // those behind it; with size 0 it just owns nothing.
                gap.storedSize = 0;
                gap.storedOffset += need;
                archive->freeGaps.erase(it);
                break;
            }
            uint64_t restData = 0;
            // The rest must be a possible span itself, or it could not be described as a gap; if
            // not, a larger gap is tried. With chunks of 16384, a need of 116 from a gap of 1000
            // data bytes (span 1016) leaves 900, which is 884 data bytes and one digest.
            if (!SplitStoredSpan(chunk, gapSpan - need, &restData, nullptr)) continue;
            answer = gap.storedOffset;
            gap.storedOffset += need;
            gap.storedSize = restData;
            archive->freeGaps.erase(it);
            archive->freeGaps.insert({restData, index});
            break;
        }
    }
    if (answer == kNoPlace) {
        answer = archive->endOfData;
        archive->endOfData += need;
        // Room at the end was promised through ReserveSpace, so the promise turns into used bytes
        // here. Space taken from a gap leaves the count alone.
        archive->reservedBytes -= std::min(archive->reservedBytes, need);
    }
    archive->spaceLock.Leave();
    return answer;
}

// Shrinks the stored range at offset from the old to the new size. Only a range that ends exactly
// at the end of data moves that end back; for others nothing changes here, and the bytes of a
// removed file become a gap at the next RebuildFreeGaps.
void ReleaseSpace(TsrArchive* archive, uint64_t offset, uint64_t oldSize, uint64_t newSize,
                  bool sizesAreSpans) {
    if (!archive->spaceLock.Enter()) return;
    const uint32_t chunk = ChunkOf(archive);
    const uint64_t oldSpan = sizesAreSpans ? oldSize : GetStoredSpan(chunk, oldSize);
    const uint64_t newSpan = sizesAreSpans ? newSize : GetStoredSpan(chunk, newSize);
    // Bytes below the floor are still named by the backed-up tables: they are not handed out again before
    // the write-back has replaced those tables.
    if (offset + oldSpan == archive->endOfData && newSpan <= oldSpan)
        archive->endOfData = std::max(archive->endOfDataFloor, offset + newSpan);
    archive->spaceLock.Leave();
}

// Ends a write made at the end of data. It leaves spaceLock without entering it, so the caller
// must already hold it, which also keeps others from using the same end meanwhile. The two sizes
// differ when the data shrank: with chunks of 16384, 1000 bytes reserved and 600 stored move the
// end by 616 and drop 1016 from the promises.
void CommitSpace(TsrArchive* archive, uint64_t dataSize, uint64_t reservedSize) {
    const uint32_t chunk = ChunkOf(archive);
    archive->endOfData += GetStoredSpan(chunk, dataSize);
    archive->reservedBytes -= std::min(archive->reservedBytes, GetStoredSpan(chunk, reservedSize));
    archive->spaceLock.Leave();
}

// --- preparation and removal ----------------------------------------------------------------------------

bool BeginArchiveWrite(TsrArchive* archive) {
    if (!(archive->flags & ARCHIVE_WRITABLE)) return false;
    // A set closeCallback means the archive is already prepared. It is tested again under the
    // lock, because another thread may have finished the preparation while this one waited.
    if (archive->isFolder || !archive->container || archive->closeCallback != nullptr) return true;
    std::lock_guard<std::recursive_mutex> guard(archive->lock);
    if (archive->closeCallback != nullptr) return true;
    if (!InitializeTables(archive)) return false;
    const uint64_t end = ComputeEndOfData(archive);
    const uint64_t tablesStart = BackupTablesStart(archive, end);
    // Nothing changes on disk before the backup is safely there.
    if (!SaveWriteCacheBackup(archive, tablesStart)) return false;
    // From here to the write of the zeros the archive's container is not written to, so the
    // failure paths can simply delete the backup.
    ReportWriteStage(WRITE_STAGE_BACKUP_SAVED);
    const std::string path = ArchiveContainerPath(archive);
    if (!archive->spaceLock.Enter()) {
        DeleteWriteCacheBackup(path);
        return false;
    }
    // These must be set before the special files are removed below, as RemoveFileEntry calls
    // ReleaseSpace, which compares with endOfData and its floor.
    archive->reservedBytes = 0;
    archive->endOfData = end;
    archive->endOfDataFloor = tablesStart;
    RebuildFreeGaps(archive);
    archive->spaceLock.Leave();
    // Every name is needed to rebuild the hash table at the write-back; without them it could not succeed.
    if (!AcquireListfile(archive)) {
        // The release is needed after a failed acquire as well; ResizeHashTable pairs the two the
        // same way. On success the listfile stays acquired until WriteArchiveChanges releases it.
        ReleaseListfile(archive);
        DeleteWriteCacheBackup(path);
        Print("*** BeginArchiveWrite: listfile of \"%s\" is incomplete\n", archive->name.c_str());
        return false;
    }
    for (const char* special : kPreparedSpecials) {
        if (FindLoadedHashEntry(archive, special, true) >= 0) (void)RemoveFileEntry(archive, special);
    }
    // Clears the start of the header, so a half-written archive is not taken for a complete one.
    // WriteBack puts the magic back with the whole header, after the tables have been stored.
    const uint8_t zeros[4] = {};
    uint32_t length = 4;
    if (!archive->container.Write(zeros, 0, &length) || length != 4) {
        ReleaseListfile(archive);
        DeleteWriteCacheBackup(path);
        return false;
    }
    // Set last: it both marks the archive as prepared and makes the close run the write-back, so
    // it must not be visible after a failed preparation.
    archive->closeCallback = &WriteArchiveChanges;
    ReportWriteStage(WRITE_STAGE_MAGIC_CLEARED);
    return true;
}

// Removes a name from the tables in memory; nothing is written to the container. True means the
// name was found and its hash entry cleared, even if that entry pointed outside the block table.
bool RemoveFileEntry(TsrArchive* archive, const char* name) {
    std::lock_guard<std::recursive_mutex> guard(archive->lock);
    const int64_t slot = FindHashEntry(archive, name, true);
    if (slot < 0) return false;
    std::vector<SortedName>& names = archive->sortedNames;
    names.erase(
        std::remove_if(names.begin(), names.end(),
                       [name](const SortedName& n) { return Veltrane::String::EqualNoCase(n.name, name); }),
        names.end());
    std::vector<HashEntry>& hash = archive->hashEntries;
    HashEntry& entry = hash[static_cast<size_t>(slot)];
    const uint32_t blockIndex = entry.blockIndex;
    const size_t next = (static_cast<size_t>(slot) + 1) & (hash.size() - 1);
    // A search stops at an empty slot. If the next slot is in use, a name further along may have
    // been placed past this one, so the slot becomes deleted and searches go on through it. If the
    // next slot is empty, no chain continues here and the slot can be empty too. The mask above
    // relies on a power-of-two table size.
    entry.blockIndex = hash[next].blockIndex == HASH_ENTRY_EMPTY ? HASH_ENTRY_EMPTY : HASH_ENTRY_DELETED;
    if (blockIndex >= archive->blockEntries.size()) return true;
    FileBlockEntry& block = archive->blockEntries[blockIndex];
    if (OwnsBytes(block)) {
        ReleaseSpace(archive, block.storedOffset, block.storedSize, 0, false);
        // The end of data moved back to this file's start, so its bytes now belong to the free
        // area. The sizes are cleared, or the same bytes would also be offered as a gap.
        if (block.storedOffset == archive->endOfData) {
            block.storedSize = 0;
            block.fileSize = 0;
        }
    }
    // An entry that keeps its stored size after losing this flag is what RebuildFreeGaps treats as
    // a gap.
    block.flags &= ~BLOCK_EXISTS;
    return true;
}

// --- the hash table -------------------------------------------------------------------------------------

uint32_t HashTableSizeFor(uint32_t blockCount) {
    // Without this case, counts above 0xC000 would double the table: 0xF000 entries ask for at
    // least 81920 slots, hence 0x20000. Here they stay at 0x10000, which still has more slots than
    // entries.
    if (blockCount >= 0x8000 && blockCount <= 0xFFFF) return 0x10000;
    // Four thirds of the count, rounded up, which keeps the table at most three quarters full. For
    // 100 blocks that is 134, so 256 slots; for 0 blocks the minimum of 4 remains.
    const uint64_t least = (static_cast<uint64_t>(blockCount) * 4 + 2) / 3;
    uint64_t size = 4;
    while (size < least) size <<= 1;
    return static_cast<uint32_t>(std::min<uint64_t>(size, 0x80000000u));
}

// Builds a new table and swaps it in once every live entry has been placed; on failure the old one
// stays as it was. The count must be a power of two, since the slots are found by masking. Deleted
// entries are not carried over.
bool ResizeHashTable(TsrArchive* archive, uint32_t newCount) {
    if (newCount == 0 || (newCount & (newCount - 1)) != 0) return false;
    std::lock_guard<std::recursive_mutex> guard(archive->lock);
    const bool complete = AcquireListfile(archive);
    bool ok = complete;
    std::vector<HashEntry> table;
    if (ok) {
        std::unordered_map<uint64_t, const char*> names;
        // An entry holds two name hashes but not the one that selects its slot, so the name itself
        // must be found again to compute the new slot. The 64-bit key is nameB in the high half
        // and nameA in the low half.
        for (const SortedName& n : archive->sortedNames) names.emplace(GetNameHash64(n.name), n.name);
        table.assign(newCount, HashEntry{0xFFFFFFFF, 0xFFFFFFFF, 0xFFFF, 0xFF, 0xFF, HASH_ENTRY_EMPTY});
        const uint32_t mask = newCount - 1;
        for (const HashEntry& e : archive->hashEntries) {
            if (e.blockIndex >= HASH_ENTRY_DELETED) continue;
            const auto found = names.find(static_cast<uint64_t>(e.nameB) << 32 | e.nameA);
            if (found == names.end()) {
                // An entry without a known name cannot be placed. Leaving it out would lose the
                // file, so the whole resize fails.
                ok = false;
                break;
            }
            uint32_t i = HashString(found->second, HASH_TABLE_OFFSET) & mask;
            uint32_t step = 0;
            // Linear probing with wrap-around, as in CreateMember. The step count ends the loop
            // when the new table is too small for the live entries.
            while (step < newCount && table[i].blockIndex != HASH_ENTRY_EMPTY) {
                i = (i + 1) & mask;
                ++step;
            }
            if (step == newCount) {
                ok = false;
                break;
            }
            table[i] = e;
        }
    }
    if (ok) {
        archive->hashEntries.swap(table);
        archive->header.hashTableCount = newCount;
    }
    ReleaseListfile(archive);
    return ok;
}

// --- the write-back -------------------------------------------------------------------------------------

namespace {

// Creates a member of the archive being written back (the specials) through the archived-file layer.
bool CreateMember(TsrArchive* archive, const char* name, uint64_t size, uint32_t flags, HZFILERecord* out) {
    if (!ReserveSpace(archive, GetStoredSpan(ChunkOf(archive), size))) return false;
    // The index the entry will get when it is pushed below. The hash slot already refers to it, so
    // no other block entry may be added in between.
    const auto blockIndex = static_cast<uint32_t>(archive->blockEntries.size());
    int64_t slot = -1;
    // The first round looks for a free slot; if there is none, the table is doubled (an empty one
    // becomes 4) and the second round searches again.
    for (int round = 0; round < 2 && slot < 0; ++round) {
        std::vector<HashEntry>& hash = archive->hashEntries;
        const auto count = static_cast<uint32_t>(hash.size());
        if (count != 0 && (count & (count - 1)) == 0) {
            uint32_t i = HashString(name, HASH_TABLE_OFFSET) & (count - 1);
            for (uint32_t step = 0; step < count; ++step, i = (i + 1) & (count - 1)) {
                if (hash[i].blockIndex == HASH_ENTRY_EMPTY || hash[i].blockIndex == HASH_ENTRY_DELETED) {
                    hash[i] = HashEntry{
                        HashString(name, HASH_NAME_A), HashString(name, HASH_NAME_B), 0, 0, 0, blockIndex};
                    slot = i;
                    break;
                }
            }
        }
        if (slot < 0 && (round == 1 || !ResizeHashTable(archive, std::max<uint32_t>(4, count * 2)))) break;
    }
    if (slot < 0) {
        UnreserveSpace(archive, GetStoredSpan(ChunkOf(archive), size));
        return false;
    }
    FileBlockEntry entry{};
    // The member has no place in the container yet at this point; its entry starts without owning
    // any bytes.
    entry.storedOffset = kNoPlace;
    entry.fileSize = size;
    entry.flags = flags;
    if ((entry.flags & BLOCK_ZCOMP) && !(entry.flags & BLOCK_SINGLE_UNIT)) entry.flags |= BLOCK_SECTOR_CRC;
    archive->blockEntries.push_back(entry);
    // Specials are named by the tables' own code, not by the listfile.
    LoadListfileNames(archive, name, std::strlen(name));
    // ResizeHashTable runs after the specials have been created and fails for an entry whose name
    // it cannot find, so the name must be listed here. The index -1 keeps it out of the listfile
    // text.
    archive->sortedNames.push_back({archive->listfileNames.back(), -1});
    if (!CreateArchivedFile(name, archive, 0, entry, blockIndex, out)) {
        // Marked deleted rather than empty, so that searches passing through this slot still reach
        // the names behind it.
        archive->hashEntries[static_cast<size_t>(slot)].blockIndex = HASH_ENTRY_DELETED;
        archive->blockEntries.pop_back();
        return false;
    }
    return true;
}

// Writes at the file's current position, so consecutive calls append. A short write counts as a
// failure, and size 0 succeeds without a call.
bool WriteMember(const HZFILERecord& file, const void* data, size_t size) {
    uint32_t length = static_cast<uint32_t>(size);
    if (size == 0) return true;
    return file.Write(data, static_cast<int64_t>(file->position), &length) && length == size;
}

// Closes a member and answers the close result (the writers complete the file there).
bool CloseMember(HZFILERecord* file) {
    System_Tessary::IOFileObject* object = file->Detach();
    if (object == nullptr) return true;
    // Others still hold the file, so it is not closed here and there is no result to report.
    if (object->references.load(std::memory_order_acquire) != 1) {
        System_Tessary::Release(object);
        return true;
    }
    // As the last holder, this sends the close down the IO stack itself instead of using Release,
    // because the result says whether the member was completed.
    System_Tessary::IOStackOperation op{};
    op.operation = System_Tessary::IO_CLOSE;
    op.file = object;
    const bool ok = System_Tessary::Dispatch(object->stack, &op);
    delete object;
    return ok;
}

// Drops block entries that neither exist nor own bytes, then renumbers everything that refers to
// the table by index. Of a file, two neighbouring gaps and another file, the gaps merge, the
// second gap's entry goes and the last file moves from index 3 to 2.
void CompactBlockTable(TsrArchive* archive) {
    // Merging first empties the absorbed entries, so the loop below can drop them.
    RebuildFreeGaps(archive);
    std::vector<FileBlockEntry>& entries = archive->blockEntries;
    std::vector<uint32_t> map(entries.size(), HASH_ENTRY_EMPTY);
    uint32_t kept = 0;
    for (uint32_t i = 0; i < entries.size(); ++i) {
        if (!(entries[i].flags & BLOCK_EXISTS) && !OwnsBytes(entries[i])) continue;
        map[i] = kept;
        // Moving in place works because kept never runs ahead of i, so no entry is overwritten
        // before it has been read.
        entries[kept++] = entries[i];
    }
    entries.resize(kept);
    for (HashEntry& e : archive->hashEntries) {
        if (e.blockIndex < HASH_ENTRY_DELETED)
            e.blockIndex = e.blockIndex < map.size() ? map[e.blockIndex] : HASH_ENTRY_DELETED;
    }
    for (SortedName& n : archive->sortedNames) {
        if (n.blockIndex >= 0)
            n.blockIndex = static_cast<uint64_t>(n.blockIndex) < map.size() &&
                                   map[static_cast<size_t>(n.blockIndex)] != HASH_ENTRY_EMPTY
                               ? map[static_cast<size_t>(n.blockIndex)]
                               : -1;
    }
    // freeGaps stores block indices, which have just changed, so it must be built again before a
    // special is given space from it.
    RebuildFreeGaps(archive);
}

bool WriteListfile(TsrArchive* archive, std::string* text) {
    // A copy is sorted, so the archive's own list keeps its order and CreateMember can add to it
    // further down.
    std::vector<SortedName> names = archive->sortedNames;
    std::sort(names.begin(), names.end(), [](const SortedName& a, const SortedName& b) {
        const int order = Veltrane::String::CompareNoCase(a.name, b.name);
        // Equal names are ordered with the higher block index first, which also puts names without
        // a file (-1) last among them.
        return order != 0 ? order < 0 : a.blockIndex > b.blockIndex;
    });
    text->clear();
    for (const SortedName& n : names) {
        // Names without a block entry have no file in the archive, so they are left out.
        if (n.blockIndex < 0) continue;
        *text += n.name;
        *text += "\r\n";
    }
    HZFILERecord file;
    if (!CreateMember(archive, "(listfile)", text->size(), BLOCK_ZCOMP, &file)) {
        Print("*** WriteArchiveChanges: creating listfile failed\n");
        return false;
    }
    if (!WriteMember(file, text->data(), text->size())) {
        Print("*** WriteArchiveChanges: writing listfile failed\n");
        (void)CloseMember(&file);
        return false;
    }
    if (!CloseMember(&file)) {
        Print("*** WriteArchiveChanges: closing listfile failed\n");
        return false;
    }
    return true;
}

bool WriteAttributeFile(TsrArchive* archive) {
    // The entry of "(attributes)" itself counts: the reader expects one value per block entry.
    const auto n = static_cast<uint32_t>(archive->blockEntries.size() + 1);
    AttributesFile attributes;
    attributes.crc32.assign(n, 0);
    attributes.fileTime.assign(n, 0);
    attributes.md5.assign(static_cast<size_t>(n) * 16, 0);
    attributes.delta.assign(n, 0);
    // Stops before the last index: that slot belongs to the attributes file, whose own checksum
    // cannot be known before it is written, so its values stay 0.
    for (uint32_t i = 0; i + 1 < n; ++i) {
        const FileBlockEntry& e = archive->blockEntries[i];
        attributes.crc32[i] = e.crc32;
        attributes.fileTime[i] = e.fileTime;
        std::memcpy(&attributes.md5[i * 16ull], e.md5, 16);
        attributes.delta[i] = e.deltaFlag != 0 ? 1 : 0;
    }
    std::vector<uint8_t> bytes = SerializeAttributes(attributes, n);
    // With nothing serialized, a bare 8-byte header still goes out. Its flags at offset 4 are 0,
    // so the loop below writes that header and no blocks.
    if (bytes.empty()) {
        bytes.assign(8, 0);
        WriteU32(bytes.data(), 100);
    }
    const uint32_t flags = ReadU32(bytes.data() + 4);
    HZFILERecord file;
    if (!CreateMember(archive, "(attributes)", bytes.size(), BLOCK_ZCOMP, &file)) {
        Print("*** WriteAttributeFile: creating attributes file failed\n");
        return false;
    }
    // Written block by block, as the reader expects them in order.
    struct Block {
        uint32_t flag;
        size_t size;
        const char* failure;
    };
    // The delta block takes whatever the other blocks leave. With n = 10 and the three other flags
    // set, 8 + 40 + 80 + 160 = 288 bytes come before it.
    const size_t deltaSize = bytes.size() - 8 - ((flags & ATTRIBUTES_CRC32) ? n * 4ull : 0) -
                             ((flags & ATTRIBUTES_FILE_TIME) ? n * 8ull : 0) -
                             ((flags & ATTRIBUTES_MD5) ? n * 16ull : 0);
    const Block blocks[] = {
        {~0u, 8, "*** WriteAttributeFile: writing attributes file header failed\n"},
        {ATTRIBUTES_CRC32, n * 4ull, "*** WriteAttributeFile: writing attributes file CRC block failed\n"},
        {ATTRIBUTES_FILE_TIME, n * 8ull,
         "*** WriteAttributeFile: writing attributes file time block failed\n"},
        {ATTRIBUTES_MD5, n * 16ull, "*** WriteAttributeFile: writing attributes file MD5 block failed\n"},
        {ATTRIBUTES_DELTA, deltaSize,
         "*** WriteAttributeFile: writing attributes file deltaFlag block failed\n"},
    };
    size_t at = 0;
    for (const Block& block : blocks) {
        // The header, marked by ~0u, is always written. A block whose flag is clear is absent from
        // the bytes, so it is skipped without advancing the position.
        if (block.flag != ~0u && !(flags & block.flag)) continue;
        if (!WriteMember(file, bytes.data() + at, block.size)) {
            Print("%s", block.failure);
            (void)CloseMember(&file);
            return false;
        }
        at += block.size;
    }
    if (!CloseMember(&file)) {
        Print("*** WriteAttributeFile: closing attributes file failed\n");
        return false;
    }
    return true;
}

// Stores table bytes at the end of data (never into a gap): the body after `plainPrefix` compressed when
// the archive's tables are, then enciphered with `key` unless it is 0; the MD5 of what is stored.
bool StoreTable(TsrArchive* archive, std::vector<uint8_t> bytes, uint32_t plainPrefix, uint32_t key,
                bool compress, bool withDigests, uint64_t* offset, uint64_t* storedSize, uint8_t md5[16]) {
    // The first plainPrefix bytes stay readable, so a table's small header can be understood
    // before its body is deciphered and unpacked.
    if (compress && bytes.size() > plainPrefix) {
        const auto bodySize = static_cast<uint32_t>(bytes.size() - plainPrefix);
        std::vector<uint8_t> packed(bodySize);
        uint32_t packedSize = bodySize;
        uint8_t flag = 0;
        const System_ZComp::MethodEntry methods[] = {{System_ZComp::ZCOMP_ZLIB, 0}};
        if (!System_ZComp::Compress(packed.data(), &packedSize, &flag, bytes.data() + plainPrefix, bodySize,
                                    methods, 1)) {
            return false;
        }
        bytes.resize(plainPrefix);
        bytes.insert(bytes.end(), packed.begin(), packed.begin() + packedSize);
    }
    // Enciphering comes after compression: enciphered bytes would hardly compress, and a reader
    // undoes the steps in reverse order.
    if (key != 0) EncryptBlock(bytes.data() + plainPrefix, bytes.size() - plainPrefix, key);
    const uint32_t chunk = ChunkOf(archive);
    const uint64_t span = withDigests ? GetStoredSpan(chunk, bytes.size()) : bytes.size();
    // The span already includes the digests, so it is passed as such; otherwise their room would
    // be added twice.
    const uint64_t at = AllocateSpace(archive, span, true, false);
    if (at == kNoPlace) return false;
    uint32_t length = static_cast<uint32_t>(bytes.size());
    if (!archive->container.Write(bytes.data(), static_cast<int64_t>(at), &length) || length != bytes.size())
        return false;
    if (withDigests && chunk != 0) {
        std::vector<uint8_t> digests;
        // One digest per chunk of the stored bytes, the last chunk possibly shorter, written
        // directly behind them. With chunks of 16384, 20000 bytes give digests over 16384 and 3616
        // bytes, placed at offset at + 20000.
        for (size_t piece = 0; piece < bytes.size(); piece += chunk) {
            uint8_t digest[16];
            Veltrane::Hash::MD5(digest, bytes.data() + piece, std::min<size_t>(chunk, bytes.size() - piece));
            digests.insert(digests.end(), digest, digest + 16);
        }
        length = static_cast<uint32_t>(digests.size());
        if (!archive->container.Write(digests.data(), static_cast<int64_t>(at + bytes.size()), &length) ||
            length != digests.size()) {
            return false;
        }
    }
    // Taken over the compressed and enciphered bytes, without the digests behind them, so the
    // table can be checked before it is decoded.
    Veltrane::Hash::MD5(md5, bytes.data(), bytes.size());
    *offset = at;
    *storedSize = bytes.size();
    return true;
}

// Puts a 12-byte header before the table data. The size in it is that of the data before
// compression, which StoreTable applies later, and the callers pass 12 as the plain prefix to
// match.
std::vector<uint8_t> ChunkTableBytes(uint32_t magic, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> bytes(12 + data.size());
    WriteU32(bytes.data(), magic);
    WriteU32(bytes.data() + 4, 1);
    WriteU32(bytes.data() + 8, static_cast<uint32_t>(data.size()));
    if (!data.empty()) std::memcpy(bytes.data() + 12, data.data(), data.size());
    return bytes;
}

bool WriteHetBet(TsrArchive* archive, const std::string& listText) {
    ArchiveHeader& h = archive->header;
    if (!BuildBetFromBlockTable(archive, false) ||
        !BuildHetFromNames(archive, listText.data(), listText.size(), false)) {
        // Without a HET table the BET table alone could not be reached: only the classic tables go out.
        archive->het.reset();
        // True is answered although nothing was stored: WriteBack has zeroed the HET and BET
        // fields of the header, so it will not claim these tables.
        archive->bet.reset();
        return true;
    }
    std::vector<uint8_t> het = archive->het->Serialize();
    if (het.empty()) {
        Print("*** WriteArchiveChanges: SaveHashEntryTableToBuffer failed.\n");
        return false;
    }
    // StoreTable puts the offset, the stored size and the MD5 straight into the header in memory,
    // which reaches the disk at the end of WriteBack.
    if (!StoreTable(archive, ChunkTableBytes(TSR_HET_MAGIC, het), 12, GetHashTableKey(),
                    archive->tablesCompressed, true, &h.hetTableOffset, &h.hetTableStoredSize,
                    h.hetTableMD5)) {
        Print("*** WriteArchiveChangesNew: writing hash table failed\n");
        return false;
    }
    std::vector<uint8_t> bet = archive->bet->Serialize();
    if (bet.empty()) {
        Print("*** WriteArchiveChanges: SaveBlockTableToBuffer failed.\n");
        return false;
    }
    if (!StoreTable(archive, ChunkTableBytes(TSR_BET_MAGIC, bet), 12, GetBlockTableKey(),
                    archive->tablesCompressed, true, &h.betTableOffset, &h.betTableStoredSize,
                    h.betTableMD5)) {
        Print("*** WriteArchiveChangesNew: writing block table failed\n");
        return false;
    }
    return true;
}

// Stores the hash table, the block table and, if an offset needs it, the table of high offset
// bits, and fills in their header fields. It has to run after the other tables, as the archive
// size is taken from the end of the last table stored here.
bool WriteClassicTables(TsrArchive* archive) {
    ArchiveHeader& h = archive->header;
    std::vector<uint8_t> hash(archive->hashEntries.size() * TSR_HASH_ENTRY_SIZE);
    for (size_t i = 0; i < archive->hashEntries.size(); ++i) {
        HashEntry e = archive->hashEntries[i];
        // Deleted entries exist only in memory (the resize drops them); stored, they would read as damage.
        if (e.blockIndex == HASH_ENTRY_DELETED)
            e = HashEntry{0xFFFFFFFF, 0xFFFFFFFF, 0xFFFF, 0xFF, 0, 0xFFFFFFFF};
        WriteHashEntry(hash.data() + i * TSR_HASH_ENTRY_SIZE, e);
    }
    uint64_t offset = 0, stored = 0;
    if (!StoreTable(archive, std::move(hash), 0, GetHashTableKey(), archive->tablesCompressed, false, &offset,
                    &stored, h.hashTableMD5)) {
        Print("*** WriteArchiveChanges: writing hash table failed\n");
        return false;
    }
    h.hashTableOffset = static_cast<uint32_t>(offset);
    h.hashTableOffsetHigh = static_cast<uint16_t>(offset >> 32);
    h.hashTableStoredSize = stored;
    h.hashTableCount = static_cast<uint32_t>(archive->hashEntries.size());
    ReportWriteStage(WRITE_STAGE_HASH_TABLE_WRITTEN);
    const std::vector<FileBlockEntry>& entries = archive->blockEntries;
    bool needs64 = false;
    std::vector<uint8_t> block(entries.size() * TSR_BLOCK_ENTRY_SIZE);
    for (size_t i = 0; i < entries.size(); ++i) {
        const FileBlockEntry& e = entries[i];
        const uint64_t place = e.storedOffset == kNoPlace ? 0 : e.storedOffset;
        // The block entry holds the low 32 bits of an offset and the extended table the next 16.
        // Offset 0x123450000 is stored as 0x23450000 and 1.
        if (place >> 32 != 0) needs64 = true;
        WriteBlockEntry(block.data() + i * TSR_BLOCK_ENTRY_SIZE,
                        BlockEntry{static_cast<uint32_t>(place), static_cast<uint32_t>(e.storedSize),
                                   static_cast<uint32_t>(e.fileSize), e.flags});
    }
    // At this point offset is still the place of the hash table, whose high bits a version 0
    // archive cannot express either.
    if (offset >> 32 != 0) needs64 = true;
    if (needs64 && h.version == 0) {
        Print("*** WriteBlockTable: archive is unable to support 64 bit offsets\n");
        return false;
    }
    if (!StoreTable(archive, std::move(block), 0, GetBlockTableKey(), archive->tablesCompressed, false,
                    &offset, &stored, h.blockTableMD5)) {
        Print("*** WriteArchiveChanges: writing block table failed\n");
        return false;
    }
    h.blockTableOffset = static_cast<uint32_t>(offset);
    h.blockTableOffsetHigh = static_cast<uint16_t>(offset >> 32);
    h.blockTableCount = static_cast<uint32_t>(entries.size());
    h.blockTableStoredSize = stored;
    h.archiveSize = offset + stored;
    // Cleared first, so that an archive whose offsets all fit in 32 bits does not keep pointing at
    // an extended table from an earlier write.
    h.extendedBlockTableOffset = 0;
    h.extendedBlockTableSize = 0;
    std::memset(h.extendedBlockTableMD5, 0, 16);
    if (needs64) {
        std::vector<uint8_t> extended(entries.size() * 2);
        for (size_t i = 0; i < entries.size(); ++i) {
            const uint64_t place = entries[i].storedOffset == kNoPlace ? 0 : entries[i].storedOffset;
            WriteU16(extended.data() + 2 * i, static_cast<uint16_t>(place >> 32));
        }
        // Stored plain: key 0 means no enciphering, and compression is off whatever the other
        // tables use.
        if (!StoreTable(archive, std::move(extended), 0, 0, false, false, &offset, &stored,
                        h.extendedBlockTableMD5)) {
            Print("*** WriteArchiveChanges: writing extended block table failed\n");
            return false;
        }
        h.extendedBlockTableOffset = offset;
        h.extendedBlockTableSize = stored;
        // This table now lies last, so the size set after the block table is moved on to its end.
        h.archiveSize = offset + stored;
    }
    h.archiveSize32 = static_cast<uint32_t>(h.archiveSize);
    return true;
}

bool WriteBack(TsrArchive* archive) {
    // Compaction comes first because it renumbers the block entries, and the attributes are stored
    // by block index.
    CompactBlockTable(archive);
    std::string listText;
    if (!WriteListfile(archive, &listText)) return false;
    // Written after the listfile, so that the listfile's checksum and time are included.
    if (!WriteAttributeFile(archive)) return false;
    // Both specials have added their entries by now, so the block count is final and the table
    // gets its stored size.
    if (!ResizeHashTable(archive, HashTableSizeFor(static_cast<uint32_t>(archive->blockEntries.size())))) {
        Print("*** WriteArchiveChanges: writing hash table failed\n");
        return false;
    }
    ArchiveHeader& h = archive->header;
    // Fields of tables not written now must not describe old bytes.
    h.hetTableOffset = h.hetTableStoredSize = h.betTableOffset = h.betTableStoredSize = 0;
    std::memset(h.hetTableMD5, 0, 16);
    std::memset(h.betTableMD5, 0, 16);
    // Names are needed to build the HET table, so an empty listfile leaves only the classic
    // tables.
    if (h.version >= 2 && !listText.empty() && !WriteHetBet(archive, listText)) return false;
    if (!WriteClassicTables(archive)) return false;
    h.magic = TSR_ARCHIVE_MAGIC;
    h.headerSize = StoredHeaderSize(h.version);
    uint8_t bytes[TSR_HEADER_SIZE_V3] = {};
    const uint32_t size = SerializeArchiveHeader(h, bytes);
    uint32_t length = size;
    // The header overwrites the four zero bytes, so it goes out after everything it refers to has
    // been written.
    if (!archive->container.Write(bytes, 0, &length) || length != size) {
        Print("*** WriteArchiveChanges: writing archive header failed\n");
        return false;
    }
    ReportWriteStage(WRITE_STAGE_HEADER_WRITTEN);
    // Cuts off what an earlier, longer archive left behind the new tables, unless the archive's
    // flags or settings forbid changing the size.
    if (!(archive->flags & ARCHIVE_NO_SET_SIZE) && archive->setSizeOnWrite &&
        !archive->container.SetSize(static_cast<int64_t>(h.archiveSize))) {
        Print("*** WriteArchiveChanges: flushing archive failed\n");
        return false;
    }
    if (!archive->container.Flush()) {
        Print("*** WriteArchiveChanges: flushing archive failed\n");
        return false;
    }
    // The header's size is relative to the archive's start in its container, while archiveEnd is a
    // position in the container itself.
    archive->archiveEnd = archive->archiveBase + h.archiveSize;
    return true;
}

}  // namespace

bool WriteArchiveChanges(TsrArchive* archive) {
    std::lock_guard<std::recursive_mutex> guard(archive->lock);
    archive->locale = 0;
    archive->platform = 0;
    const bool ok = WriteBack(archive);
    // Pairs with the acquire that BeginArchiveWrite kept open; a count still above 0 afterwards
    // means some other user has not released the listfile.
    ReleaseListfile(archive);
    if (archive->listfileUseCount > 0)
        Print("*** WriteArchiveChanges: listfile was Acquired more than Released\n");
    if (archive->header.version >= 2) {
        archive->blockEntries.clear();
        archive->hashEntries.clear();
    }
    // Reset after failure as well, so the archive no longer counts as prepared and a later
    // BeginArchiveWrite goes through the whole preparation again.
    archive->closeCallback = nullptr;
    // The backup goes only once the new tables are on disk; after a failure it restores the old ones.
    if (ok) {
        ReportWriteStage(WRITE_STAGE_BACKUP_DELETING);
        DeleteWriteCacheBackup(ArchiveContainerPath(archive));
    }
    return ok;
}

}  // namespace Veltrane::Tessary
