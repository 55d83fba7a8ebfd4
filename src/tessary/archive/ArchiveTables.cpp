// Table loading and checks, hash and HET lookups, and the lookup of a name across archives and disk.
#include "tessary/archive/ArchiveTables.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "foundation/file/File.h"
#include "foundation/hash/Md5.h"
#include "tessary/ExtensionPoints.h"
#include "tessary/StreamingHooks.h"
#include "tessary/archive/ArchiveMembers.h"
#include "tessary/codec/ZComp.h"
#include "tessary/format/ByteOrder.h"
#include "tessary/format/Crypt.h"
#include "tessary/util/Diagnostics.h"

namespace Veltrane::Tessary {

namespace {

// Tables beyond this many bytes come only from damaged headers.
constexpr uint64_t kMaxTableBytes = 256ull << 20;
constexpr uint8_t kZeroMD5[16] = {};

// Subtracting 1 flips the lowest set bit and all below it: 8 & 7 is 0, but 12 & 11 is 8.
bool IsPowerOfTwo(uint32_t value) {
    return value != 0 && (value & (value - 1)) == 0;
}

// `offset` counts from the archive header, while the stream is asked in container positions, hence
// the added base.
bool RangeIsLocal(TsrArchive* archive, uint64_t offset, uint64_t size) {
    const HZFILERecord& container = archive->container;
    return IsStreamingDataLocal(container->stream, container->baseOffset + offset, size) != 0;
}

// Reads stored table bytes, checks their MD5 when the archive carries digests, deciphers everything after
// `plainPrefix` bytes and inflates to `expected` bytes when the sizes differ.
bool ReadStoredTable(TsrArchive* archive, uint64_t offset, uint64_t storedSize, const uint8_t* md5,
                     uint32_t key, uint64_t expected, uint32_t plainPrefix, std::vector<uint8_t>* out,
                     bool* compressed, bool decipher = true) {
    const HZFILERecord& container = archive->container;
    const uint64_t containerSize = container.GetSize();
    // The size caps come before the allocation and the 32-bit casts below. The offset is compared
    // first so that containerSize - offset cannot wrap.
    if (storedSize > kMaxTableBytes || expected > kMaxTableBytes || storedSize < plainPrefix ||
        offset > containerSize || storedSize > containerSize - offset) {
        return false;
    }
    std::vector<uint8_t> stored;
    try {
        stored.resize(storedSize);
    } catch (const std::bad_alloc&) {
        return false;
    }
    uint32_t length = static_cast<uint32_t>(storedSize);
    if (storedSize > 0 &&
        (!container.Read(stored.data(), static_cast<int64_t>(offset), &length) || length != storedSize)) {
        return false;
    }
    // The digest covers the bytes as stored, prefix included, so it must be checked before they
    // are deciphered and inflated.
    if (archive->header.rawChunkSize != 0 && md5 != nullptr) {
        uint8_t digest[16];
        Veltrane::Hash::MD5(digest, stored.data(), stored.size());
        if (std::memcmp(digest, md5, 16) != 0) {
            // With repair enabled, repair-on-demand may fetch the range again; the bytes must then match.
            const RepairHooks repair = GetRepairHooks();
            if (GetTessaryConfig().repairDisabled != 0 || repair.loadAndVerify == nullptr ||
                !repair.loadAndVerify(archive, offset, static_cast<uint32_t>(storedSize), stored.data(),
                                      md5)) {
                return false;
            }
            Veltrane::Hash::MD5(digest, stored.data(), stored.size());
            if (std::memcmp(digest, md5, 16) != 0) return false;
        }
    }
    if (decipher) DecryptBlock(stored.data() + plainPrefix, storedSize - plainPrefix, key);
    // The size alone tells whether the table is compressed. For 256 hash entries of 16 bytes
    // `expected` is 4096: a body of 4096 is taken as it is, one of 1500 is inflated and must give
    // exactly 4096, and one of 5000 is refused.
    const uint64_t body = storedSize - plainPrefix;
    if (body == expected) {
        *out = std::move(stored);
        *compressed = false;
        return true;
    }
    if (body == 0 || body > expected) return false;
    try {
        // The plain prefix is kept in front of the inflated data, so callers find the same layout
        // whether or not the table was compressed.
        out->assign(plainPrefix + expected, 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    std::memcpy(out->data(), stored.data(), plainPrefix);
    uint32_t size = static_cast<uint32_t>(expected);
    if (!System_ZComp::Decompress(out->data() + plainPrefix, &size, stored.data() + plainPrefix,
                                  static_cast<uint32_t>(body)) ||
        size != expected) {
        return false;
    }
    *compressed = true;
    return true;
}

// HET or BET: 12-byte plain chunk header {magic, version, data size}, then the data.
bool ReadChunkTable(TsrArchive* archive, uint64_t offset, uint64_t storedSize, uint32_t magic,
                    const uint8_t* md5, uint32_t key, std::vector<uint8_t>* data, bool* compressed) {
    const HZFILERecord& container = archive->container;
    if (storedSize < 12 || storedSize > kMaxTableBytes) return false;
    // The chunk header is read on its own first, because its data size is the `expected` size that
    // ReadStoredTable needs.
    uint8_t head[12];
    uint32_t length = 12;
    if (!container.Read(head, static_cast<int64_t>(offset), &length) || length != 12) return false;
    if (ReadU32(head) != magic) return false;
    const uint32_t dataSize = ReadU32(head + 8);
    std::vector<uint8_t> whole;
    if (!ReadStoredTable(archive, offset, storedSize, md5, key, dataSize, 12, &whole, compressed))
        return false;
    // Parsers get the data without its 12-byte chunk header.
    data->assign(whole.begin() + 12, whole.end());
    return true;
}

// In a view of "data\" the name "a.txt" becomes "data\a.txt". The root of a folder archive is a
// disk path, so SearchArchive joins that one itself.
std::string Prefixed(const TsrArchive* archive, const char* name) {
    if (archive->rootPath.empty() || archive->isFolder) return name;
    return archive->rootPath + name;
}

}  // namespace

std::string ToDiskPath(const std::string& path) {
    std::string out = path;
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

// True for a directory as well as for a file.
bool DiskPathExists(const std::string& path) {
    return Veltrane::File::GetFileType(ToDiskPath(path).c_str()) != Veltrane::File::FILE_TYPE_NONE;
}

// Leaves one hash entry instead of none, because InitializeTables takes a hash table that is not
// empty as loaded. After a failed load, later calls therefore return true and lookups find
// nothing, rather than the stored tables being read again. The counts in the header are changed to
// match the empty tables.
void ResetToEmptyTables(TsrArchive* archive) {
    archive->blockEntries.clear();
    archive->het.reset();
    archive->bet.reset();
    archive->header.blockTableCount = 0;
    archive->hashEntries.assign(1, HashEntry{0xFFFFFFFF, 0xFFFFFFFF, 0xFFFF, 0xFF, 0xFF, 0xFFFFFFFF});
    archive->header.hashTableCount = 1;
    archive->listfileNames.clear();
    archive->listfilePool.clear();
    archive->poolBlockUsed = 0;
    archive->poolBlockSize = 0;
    archive->sortedNames.clear();
    archive->tablesLoaded = true;
}

namespace {

// Where the stored tables lie, worked out once from the header.
struct TableLayout {
    uint64_t hashOffset;
    uint64_t blockOffset;
    uint64_t blockStored;
    bool hetBet;  // the HET and BET tables are to be read in place of the hash and block tables
};

TableLayout GetTableLayout(const TsrArchive* archive) {
    const ArchiveHeader& h = archive->header;
    TableLayout layout;
    layout.hashOffset = h.HashTableOffset64();
    layout.blockOffset = h.BlockTableOffset64();
    // The stored size of the block table is worked out from what follows it: a table at 0x5000
    // with the extended table at 0x5800 takes 0x800 bytes. Without an extended table it runs to
    // the end of the archive, and std::min turns an offset beyond that end into size 0 instead of
    // a wrapped one.
    layout.blockStored = h.extendedBlockTableOffset != 0
                             ? h.extendedBlockTableOffset - layout.blockOffset
                             : h.archiveSize - std::min(h.archiveSize, layout.blockOffset);
    // Writable archives stay with the hash and block tables even when HET and BET are stored.
    layout.hetBet = h.version >= 2 && !(archive->flags & ARCHIVE_WRITABLE) &&
                    (archive->flags & ARCHIVE_HET_BET) && h.hetTableOffset != 0 && h.betTableOffset != 0;
    return layout;
}

// Asks for the ranges the layout selects, with the hash table taken to reach up to the block
// table.
bool TablesAreLocal(TsrArchive* archive, const TableLayout& layout) {
    const ArchiveHeader& h = archive->header;
    if (layout.hetBet) {
        return RangeIsLocal(archive, h.hetTableOffset, h.hetTableStoredSize) &&
               RangeIsLocal(archive, h.betTableOffset, h.betTableStoredSize);
    }
    return RangeIsLocal(archive, layout.hashOffset, layout.blockOffset - layout.hashOffset) &&
           RangeIsLocal(archive, layout.blockOffset, layout.blockStored) &&
           (h.extendedBlockTableOffset == 0 ||
            RangeIsLocal(archive, h.extendedBlockTableOffset, static_cast<uint64_t>(h.blockTableCount) * 2));
}

// Reads and parses the stored HET and BET tables; on failure the archive is left as it was.
bool LoadHetBetTables(TsrArchive* archive) {
    const ArchiveHeader& h = archive->header;
    std::vector<uint8_t> betData, hetData;
    bool betCompressed = false, hetCompressed = false;
    auto bet = std::make_unique<BetTable>();
    auto het = std::make_unique<HetTable>();
    if (!ReadChunkTable(archive, h.betTableOffset, h.betTableStoredSize, TSR_BET_MAGIC, h.betTableMD5,
                        GetBlockTableKey(), &betData, &betCompressed) ||
        !bet->Parse(betData.data(), betData.size(), 0) ||
        !ReadChunkTable(archive, h.hetTableOffset, h.hetTableStoredSize, TSR_HET_MAGIC, h.hetTableMD5,
                        GetHashTableKey(), &hetData, &hetCompressed) ||
        !het->Parse(hetData.data(), hetData.size()) || het->entryCount != bet->entryCount) {
        return false;
    }
    // The per-entry columns are sized by the entry count only once the HET table's stored bytes
    // (a slot byte per entry) have vouched for it.
    bet->AddOptionalColumns(archive->flags);
    // The archive is touched only from here on, after both tables have parsed and their entry
    // counts agree, so InitializeTables can fall back to the hash and block tables.
    if (hetCompressed || betCompressed) archive->tablesCompressed = true;
    archive->bet = std::move(bet);
    archive->het = std::move(het);
    // An empty hash table next to HET and BET is how lookups tell that they must use those two.
    archive->hashEntries.clear();
    archive->blockEntries.clear();
    return true;
}

// The stored table fills the gap up to the block table, which may be shorter than count * entry
// size when compressed. Each used entry must name an existing block: with 100 blocks, index 100 is
// refused. A refusal leaves the entries partly filled, and FailTables then replaces them.
bool LoadHashTable(TsrArchive* archive, const TableLayout& layout) {
    const ArchiveHeader& h = archive->header;
    std::vector<uint8_t> bytes;
    bool compressed = false;
    const uint64_t hashBytes = static_cast<uint64_t>(h.hashTableCount) * TSR_HASH_ENTRY_SIZE;
    if (!IsPowerOfTwo(h.hashTableCount) ||
        !ReadStoredTable(archive, layout.hashOffset, layout.blockOffset - layout.hashOffset, h.hashTableMD5,
                         GetHashTableKey(), hashBytes, 0, &bytes, &compressed)) {
        return false;
    }
    if (compressed) archive->tablesCompressed = true;
    archive->hashEntries.resize(h.hashTableCount);
    for (uint32_t i = 0; i < h.hashTableCount; ++i) {
        HashEntry& e = archive->hashEntries[i];
        ReadHashEntry(bytes.data() + static_cast<size_t>(i) * TSR_HASH_ENTRY_SIZE, &e);
        e.reserved = 0;
        // Deleted entries exist only in memory; a stored one means damage.
        if (e.blockIndex != HASH_ENTRY_EMPTY && e.blockIndex >= h.blockTableCount) return false;
    }
    return true;
}

// Sets the fields the stored table has; digests, times and the other attributes keep their
// defaults until LoadAttributes. The offsets still lack their high 16 bits, so this must run
// before LoadExtendedBlockTable.
bool LoadBlockTable(TsrArchive* archive, const TableLayout& layout) {
    const ArchiveHeader& h = archive->header;
    std::vector<uint8_t> bytes;
    bool compressed = false;
    const uint64_t blockBytes = static_cast<uint64_t>(h.blockTableCount) * TSR_BLOCK_ENTRY_SIZE;
    if (!ReadStoredTable(archive, layout.blockOffset, layout.blockStored, h.blockTableMD5, GetBlockTableKey(),
                         blockBytes, 0, &bytes, &compressed)) {
        return false;
    }
    if (compressed) archive->tablesCompressed = true;
    archive->blockEntries.assign(h.blockTableCount, FileBlockEntry{});
    for (uint32_t i = 0; i < h.blockTableCount; ++i) {
        BlockEntry b;
        ReadBlockEntry(bytes.data() + static_cast<size_t>(i) * TSR_BLOCK_ENTRY_SIZE, &b);
        FileBlockEntry& e = archive->blockEntries[i];
        e.storedOffset = b.offset;
        e.storedSize = b.storedSize;
        e.fileSize = b.fileSize;
        e.flags = b.flags;
    }
    return true;
}

// The extended block table holds the high 16 bits of each block's offset.
bool LoadExtendedBlockTable(TsrArchive* archive) {
    const ArchiveHeader& h = archive->header;
    if (h.extendedBlockTableOffset == 0) return true;
    std::vector<uint8_t> bytes;
    bool compressed = false;
    const uint64_t extBytes = static_cast<uint64_t>(h.blockTableCount) * 2;
    // Passing the same size as stored and expected rules out inflation, and the last argument
    // skips deciphering, so the key of 0 is not used.
    if (!ReadStoredTable(archive, h.extendedBlockTableOffset, extBytes, h.extendedBlockTableMD5, 0, extBytes,
                         0, &bytes, &compressed, false)) {
        return false;
    }
    for (uint32_t i = 0; i < h.blockTableCount; ++i) {
        // A high part of 1 and a low part of 0x200 give the offset 0x100000200.
        archive->blockEntries[i].storedOffset |= static_cast<uint64_t>(ReadU16(bytes.data() + 2 * i)) << 32;
    }
    return true;
}

// A read-only archive asked for HET and BET lookups gets them built from the hash and block tables.
void BuildHetBetInMemory(TsrArchive* archive) {
    if (!(archive->flags & ARCHIVE_HET_BET) || (archive->flags & ARCHIVE_WRITABLE)) return;
    archive->tablesLoaded = true;
    // BuildBetFromBlockTable is told to keep the block entries, so they are still there if the
    // second build fails. They are dropped only when both tables stand.
    if (BuildBetFromBlockTable(archive, false) && BuildHetFromNames(archive, nullptr, 0, true)) {
        archive->blockEntries.clear();
    } else {
        archive->het.reset();
        archive->bet.reset();
    }
}

bool FailTables(TsrArchive* archive, const char* table) {
    Print("Unable to read %s: \"%s\"\n", table, archive->name.c_str());
    ResetToEmptyTables(archive);
    return false;
}

}  // namespace

// A view has no tables of its own and loads those of its parent. For a real archive the lock is
// held during the whole load, so a second thread waits and then finds the tables in place. A
// folder archive returns false.
bool InitializeTables(TsrArchive* archive) {
    if (archive->IsView()) {
        ScopedArchiveRef parent(archive->parent);
        return parent && InitializeTables(parent.Get());
    }
    if (archive->isFolder || !archive->container) return false;
    std::lock_guard<std::recursive_mutex> guard(archive->lock);
    // With HET and BET in use the hash entries may be empty, so the BET table is tested too.
    if (!archive->hashEntries.empty() || archive->bet) return true;
    if (archive->header.hashTableCount == 0 || archive->header.blockTableCount == 0) {
        return FailTables(archive, "archive hash/block table");
    }
    const TableLayout layout = GetTableLayout(archive);
    // Asked before any table is read, so that an open that must stay local does not wait for
    // streamed data.
    if ((archive->flags & ARCHIVE_MUST_BE_LOCAL) && !TablesAreLocal(archive, layout)) {
        ResetToEmptyTables(archive);
        PushArchiveError(ZFILE_ERROR_NOT_LOCAL, "InitializeTables - not local");
        return false;
    }
    // If the HET and BET tables cannot be read, the hash and block tables are tried before the
    // load is given up.
    if (!layout.hetBet || !LoadHetBetTables(archive)) {
        if (!LoadHashTable(archive, layout)) {
            return FailTables(archive, "archive hash table");
        }
        if (!LoadBlockTable(archive, layout)) {
            return FailTables(archive, "archive block table");
        }
        if (!LoadExtendedBlockTable(archive)) {
            return FailTables(archive, "extended block table");
        }
        BuildHetBetInMemory(archive);
    }
    archive->tablesLoaded = true;
    // ReadArchiveMember needs the tables, so this comes after they are in place. Attributes that
    // cannot be read are reported, but the load still succeeds.
    if (GetTessaryConfig().skipAttributes == 0 && !LoadAttributes(archive)) {
        Print("Unable to read extra attributes: \"%s\"\n", archive->name.c_str());
    }
    return true;
}

// The result is a slot in `hashEntries`, not a block index; SearchArchive takes the block index
// from that slot. It is -1 when the tables cannot be loaded.
int64_t FindHashEntry(TsrArchive* archive, const char* name, bool allowFallback) {
    if (!InitializeTables(archive)) return -1;
    return FindLoadedHashEntry(archive, name, allowFallback);
}

namespace {

// Whether a name holds a ".." part (either separator): inside a folder archive it would leave the folder.
bool HasParentStep(const char* name) {
    const char* part = name;
    for (const char* p = name;; ++p) {
        if (*p == '\\' || *p == '/' || *p == '\0') {
            // Only a whole part counts: "a/../b" and "a/.." are caught, while "a..b" and "..." are
            // not, as those parts are longer than two characters.
            if (p - part == 2 && part[0] == '.' && part[1] == '.') return true;
            if (*p == '\0') return false;
            part = p + 1;
        }
    }
}

// One archive of the search (step 4 of the lookup).
int32_t SearchArchive(TsrArchive* archive, const char* name, uint64_t hetHash, const uint8_t* expectedMD5,
                      uint32_t flags, int64_t* blockIndex, std::string* diskPath, int64_t expectedStoredSize,
                      bool diskAlreadySearched) {
    if (!(flags & ZFILE_OPEN_INCLUDE_CLOSED) && archive->openCount.load(std::memory_order_acquire) <= 0) {
        return LOOKUP_NOT_FOUND;
    }
    if (archive->isFolder) {
        if (archive->rootPath.empty() && diskAlreadySearched) return LOOKUP_NOT_FOUND;
        if (HasParentStep(name)) return LOOKUP_NOT_FOUND;
        const std::string path = archive->rootPath + ToDiskPath(name);
        if (Veltrane::File::GetFileType(path.c_str()) == Veltrane::File::FILE_TYPE_FILE) {
            if (diskPath != nullptr) *diskPath = path;
            return LOOKUP_IN_FOLDER_ARCHIVE;
        }
        return LOOKUP_NOT_FOUND;
    }
    const std::string prefixed = Prefixed(archive, name);
    // A view may be overridden by a disk file at prefix + name. The result is then LOOKUP_ON_DISK,
    // for which the caller gets no archive handle.
    if (archive->IsView() && (flags & ZFILE_OPEN_DISK_PATH) &&
        Veltrane::File::GetFileType(ToDiskPath(prefixed).c_str()) == Veltrane::File::FILE_TYPE_FILE) {
        if (diskPath != nullptr) *diskPath = ToDiskPath(prefixed);
        return LOOKUP_ON_DISK;
    }
    // For a view the tables are those of the parent, and the reference keeps the parent alive
    // while they are searched.
    ScopedArchiveRef parentRef(archive->IsView() ? archive->parent : 0);
    TsrArchive* tables = archive->IsView() ? parentRef.Get() : archive;
    if (tables == nullptr || !tables->container) return LOOKUP_NOT_FOUND;
    if (!InitializeTables(tables)) return LOOKUP_NOT_FOUND;
    int64_t index = -1;
    // The hash from the caller is that of the bare name, so a view must hash its prefixed name
    // anew.
    if (tables->het && tables->bet && tables->hashEntries.empty()) {
        index = FindHetEntry(archive->IsView() ? GetHetHash(prefixed.c_str()) : hetHash, *tables->het,
                             *tables->bet);
    } else {
        const int64_t slot = FindHashEntry(tables, prefixed.c_str(), true);
        if (slot >= 0) index = tables->hashEntries[static_cast<size_t>(slot)].blockIndex;
    }
    if (index < 0 || index >= GetBlockCount(tables)) return LOOKUP_NOT_FOUND;
    const FileBlockEntry entry = GetBlockEntry(tables, static_cast<uint32_t>(index));
    // The comparison is skipped when no digest is given or when it equals kZeroMD5.
    if (expectedMD5 != nullptr && std::memcmp(expectedMD5, kZeroMD5, 16) != 0 &&
        std::memcmp(expectedMD5, entry.md5, 16) != 0) {
        return LOOKUP_NOT_FOUND;
    }
    if (!(entry.flags & BLOCK_EXISTS)) return LOOKUP_NOT_FOUND;
    // A negative expected size means that any stored size will do.
    if (expectedStoredSize >= 0 && static_cast<uint64_t>(expectedStoredSize) != entry.storedSize) {
        return LOOKUP_NOT_FOUND;
    }
    if (blockIndex != nullptr) *blockIndex = index;
    // A deleted entry is a result of its own: it ends the search over all archives, so it hides
    // the same name in archives that come later in the order.
    return (entry.flags & BLOCK_DELETED) ? LOOKUP_DELETED : LOOKUP_IN_ARCHIVE;
}

// With "/app" as executable folder, "maps/a.txt" is tried as "/app/a.txt" under
// ZFILE_OPEN_DISK_EXE_FOLDER, then as "/app/maps/a.txt" under ZFILE_OPEN_DISK_PATH. An absolute
// path is used as it is in the second step. The folder is copied under the lock, so no lock is
// held while the disk is queried.
bool LookOnDisk(const char* name, uint32_t flags, std::string* diskPath) {
    std::string folder;
    {
        std::lock_guard<std::recursive_mutex> guard(GetTessaryGlobalsLock());
        folder = GetTessaryConfig().executableFolder;
    }
    const std::string path = ToDiskPath(name);
    auto join = [&folder](const std::string& tail) {
        if (folder.empty()) return tail;
        return folder.back() == '/' ? folder + tail : folder + "/" + tail;
    };
    if (flags & ZFILE_OPEN_DISK_EXE_FOLDER) {
        const size_t slash = path.find_last_of('/');
        const std::string candidate = join(slash == std::string::npos ? path : path.substr(slash + 1));
        if (Veltrane::File::GetFileType(candidate.c_str()) == Veltrane::File::FILE_TYPE_FILE) {
            if (diskPath != nullptr) *diskPath = candidate;
            return true;
        }
    }
    if (flags & ZFILE_OPEN_DISK_PATH) {
        const std::string candidate = Veltrane::File::IsAbsolutePath(path.c_str()) ? path : join(path);
        if (Veltrane::File::GetFileType(candidate.c_str()) == Veltrane::File::FILE_TYPE_FILE) {
            if (diskPath != nullptr) *diskPath = candidate;
            return true;
        }
    }
    return false;
}

}  // namespace

// Searches the disk first if a disk flag is set, then either the given archive alone or the open
// archives in sorted order, and stops at the first result other than not found. When `*outArchive`
// is set, it carries a reference that the caller must give back with ReleaseArchive. `*blockIndex`
// is written only for LOOKUP_IN_ARCHIVE and otherwise keeps its old value.
int32_t GetFileBlockEntry(ArchiveHandle handle, const char* name, const uint8_t* expectedMD5, uint32_t flags,
                          ArchiveHandle* outHandle, TsrArchive** outArchive, int64_t* blockIndex,
                          std::string* diskPath, int64_t expectedStoredSize) {
    if (outHandle != nullptr) *outHandle = 0;
    if (outArchive != nullptr) *outArchive = nullptr;
    if (diskPath != nullptr) diskPath->clear();
    if (name == nullptr) return LOOKUP_NOT_FOUND;
    ScopedArchiveRef given(handle);
    if (handle != 0 && !given) {
        PushArchiveError(0, "%s - Null archive handle", "GetFileBlockEntry");
        return LOOKUP_NOT_FOUND;
    }
    int32_t result = LOOKUP_NOT_FOUND;
    const bool diskSearched = (flags & (ZFILE_OPEN_DISK_PATH | ZFILE_OPEN_DISK_EXE_FOLDER)) != 0;
    if (diskSearched && LookOnDisk(name, flags, diskPath)) return LOOKUP_ON_DISK;
    if (flags & ZFILE_OPEN_SKIP_ARCHIVES) return LOOKUP_NOT_FOUND;
    // Computed once for all archives, since it depends only on the name.
    const uint64_t hetHash = GetHetHash(name);
    auto search = [&](TsrArchive* archive, ArchiveHandle archiveHandle) {
        int64_t index = -1;
        const bool writable = (archive->flags & ARCHIVE_WRITABLE) != 0;
        // Writable archives are locked during the search because their tables can change.
        if (writable) Lock(archive);
        const int32_t found = SearchArchive(archive, name, hetHash, expectedMD5, flags, &index, diskPath,
                                            expectedStoredSize, diskSearched);
        if (writable) Unlock(archive);
        if (found == LOOKUP_NOT_FOUND) return found;
        if (found == LOOKUP_IN_ARCHIVE || found == LOOKUP_IN_FOLDER_ARCHIVE || found == LOOKUP_DELETED) {
            if (outHandle != nullptr) *outHandle = archiveHandle;
            // A new reference for the caller, since the one held for the search ends with this
            // function.
            if (outArchive != nullptr) *outArchive = GetArchivePtr(archiveHandle, true);
            if (found == LOOKUP_IN_ARCHIVE && blockIndex != nullptr) *blockIndex = index;
        }
        return found;
    };
    if (handle != 0 && !(flags & ZFILE_OPEN_AFTER_ARCHIVE)) return search(given.Get(), handle);
    ArchiveHandle handles[kMaxArchives];
    const uint32_t count = GetSortedArchiveHandles(handles);
    uint32_t start = 0;
    if (flags & ZFILE_OPEN_AFTER_ARCHIVE) {
        // Starting at `count` means that nothing is searched if the given handle is not in the
        // list. With handles A, B, C and A given, the search covers B and C.
        start = count;
        for (uint32_t i = 0; i < count; ++i) {
            if (handles[i] == handle) start = i + 1;
        }
    }
    for (uint32_t i = start; i < count && result == LOOKUP_NOT_FOUND; ++i) {
        ScopedArchiveRef archive(handles[i]);
        if (!archive) continue;
        result = search(archive.Get(), handles[i]);
    }
    return result;
}

// Closed archives count, deleted entries do not. The archive is asked for only to be released at
// once, as each successful lookup in an archive hands out a reference.
bool FileExistsInArchive(ArchiveHandle handle, const char* name) {
    TsrArchive* archive = nullptr;
    const int32_t result = GetFileBlockEntry(handle, name, nullptr, ZFILE_OPEN_INCLUDE_CLOSED, nullptr,
                                             &archive, nullptr, nullptr, -1);
    if (archive != nullptr) (void)ReleaseArchive(archive);
    return result != LOOKUP_NOT_FOUND && result != LOOKUP_DELETED;
}

// The caller's flags decide whether closed archives are searched. A deleted entry comes with a
// reference too, which is released here.
bool IsDeletedInArchive(ArchiveHandle handle, const char* name, uint32_t flags) {
    TsrArchive* archive = nullptr;
    const int32_t result =
        GetFileBlockEntry(handle, name, nullptr, flags, nullptr, &archive, nullptr, nullptr, -1);
    if (archive != nullptr) (void)ReleaseArchive(archive);
    return result == LOOKUP_DELETED;
}

// An archive without the member is no failure: the result is true and the entries keep their
// defaults. The member is parsed whole before any entry changes, so damaged attributes leave the
// tables as they were.
bool LoadAttributes(TsrArchive* archive) {
    std::vector<uint8_t> bytes;
    const uint32_t n = GetBlockCount(archive);
    // The size limit grows with the block count: 1000 blocks allow 512008 bytes.
    const MemberRead read = ReadArchiveMember(archive, "(attributes)", static_cast<uint64_t>(n) * 512 + 8,
                                              &bytes, (archive->flags & ARCHIVE_MUST_BE_LOCAL) != 0);
    if (read == MEMBER_MISSING) return true;
    if (read != MEMBER_READ) return false;
    AttributesFile attributes;
    if (!ParseAttributes(bytes.data(), bytes.size(), n, &attributes)) return false;
    archive->attributesFlags = attributes.flags;
    if (archive->bet) {
        BetTable& bet = *archive->bet;
        const uint32_t kept = std::min(n, bet.entryCount);
        for (uint32_t i = 0; i < kept; ++i) {
            // A value is copied only if the BET table keeps that column and the member supplies
            // it; otherwise the column stays as it is.
            if (bet.hasCrc32 && !attributes.crc32.empty()) bet.crc32[i] = attributes.crc32[i];
            if (bet.hasFileTime && !attributes.fileTime.empty()) bet.fileTime[i] = attributes.fileTime[i];
            if (bet.hasMd5 && !attributes.md5.empty())
                std::memcpy(&bet.md5[i * 16ull], &attributes.md5[i * 16ull], 16);
            // The last block is left out: with 10 blocks, the delta values of blocks 0 to 8 are
            // taken.
            if (bet.hasDelta && !attributes.delta.empty() && i + 1 < n) bet.delta[i] = attributes.delta[i];
            if (bet.hasCheck) bet.check[i] = 0;
        }
        return true;
    }
    // Here the attributes go into the block entries themselves, under the same rules as for the
    // BET columns.
    const uint32_t kept = std::min<uint32_t>(n, static_cast<uint32_t>(archive->blockEntries.size()));
    for (uint32_t i = 0; i < kept; ++i) {
        FileBlockEntry& e = archive->blockEntries[i];
        if (!attributes.crc32.empty()) e.crc32 = attributes.crc32[i];
        if (!attributes.fileTime.empty()) e.fileTime = attributes.fileTime[i];
        if (!attributes.md5.empty()) std::memcpy(e.md5, &attributes.md5[i * 16ull], 16);
        if (!attributes.delta.empty() && i + 1 < n) e.deltaFlag = attributes.delta[i];
        e.checkFlag = 0;
    }
    return true;
}

// The new table replaces any earlier one and is complete before it is moved in. Pass true to free
// the block entries only when nothing else will read them.
bool BuildBetFromBlockTable(TsrArchive* archive, bool freeBlockEntries) {
    auto bet = std::make_unique<BetTable>();
    bet->BuildFromEntries(archive->blockEntries, archive->flags);
    archive->bet = std::move(bet);
    if (freeBlockEntries) archive->blockEntries.clear();
    return true;
}

}  // namespace Veltrane::Tessary
