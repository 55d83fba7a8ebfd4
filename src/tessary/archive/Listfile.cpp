// The listfile names, the sorted name table enumeration walks, and HET tables built from names.

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "foundation/text/String.h"
#include "tessary/archive/ArchiveMembers.h"
#include "tessary/archive/ArchiveTables.h"
#include "tessary/format/Crypt.h"
#include "tessary/util/Diagnostics.h"

namespace Veltrane::Tessary {

namespace {

constexpr size_t kPoolBlockSize = 260000;
constexpr uint64_t kMaxListfileSize = 1ull << 30;
const char* const kSpecialNames[] = {"(listfile)", "(attributes)", "(signature)", "(patch_metadata)"};

bool IsSpecialName(const char* name) {
    for (const char* special : kSpecialNames) {
        if (Veltrane::String::EqualNoCase(name, special)) return true;
    }
    return false;
}

// Copies a name into the pool; a name that does not fit the current block starts a new one, of its own
// size when it is larger than a pool block.
const char* PoolName(TsrArchive* archive, const char* text, size_t length) {
    if (archive->listfilePool.empty() || archive->poolBlockUsed + length + 1 > archive->poolBlockSize) {
        const size_t size = std::max(kPoolBlockSize, length + 1);
        archive->listfilePool.emplace_back(new char[size]);
        archive->poolBlockSize = size;
        archive->poolBlockUsed = 0;
    }
    char* at = archive->listfilePool.back().get() + archive->poolBlockUsed;
    std::memcpy(at, text, length);
    at[length] = '\0';
    archive->poolBlockUsed += length + 1;
    return at;
}

bool NameLess(const SortedName& a, const SortedName& b) {
    const int order = Veltrane::String::CompareNoCase(a.name, b.name);
    if (order != 0) return order < 0;
    return a.blockIndex > b.blockIndex;
}

// Loads "(listfile)" into the listfile names; false when it exists but cannot be read.
bool LoadListfile(TsrArchive* archive, bool* present) {
    std::vector<uint8_t> bytes;
    const MemberRead read = ReadArchiveMember(archive, "(listfile)", kMaxListfileSize, &bytes);
    *present = read != MEMBER_MISSING;
    if (read == MEMBER_FAILED) return false;
    archive->listfileNames.clear();
    archive->listfilePool.clear();
    archive->poolBlockUsed = 0;
    archive->poolBlockSize = 0;
    if (read == MEMBER_READ)
        LoadListfileNames(archive, reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return true;
}

void BuildSortedNames(TsrArchive* archive) {
    archive->sortedNames.clear();
    const char* name = archive->name.c_str();
    if (archive->het && archive->bet && archive->hashEntries.empty()) {
        // Every listed name goes in with its lookup's answer (possibly -1); HET tables cannot tell which of
        // their entries no name reached, so the listfile counts as complete.
        for (const char* listed : archive->listfileNames) {
            if (IsSpecialName(listed)) continue;
            archive->sortedNames.push_back(
                {listed, FindHetEntry(GetHetHash(listed), *archive->het, *archive->bet)});
        }
        archive->listfileComplete = true;
    } else {
        const std::vector<HashEntry>& entries = archive->hashEntries;
        std::vector<uint8_t> seen(entries.size(), 0);
        const auto count = static_cast<uint32_t>(entries.size());
        // Every entry of the name (any locale) counts as seen; the answer is the first match's block.
        auto mark = [&](const char* text) -> int64_t {
            const uint32_t nameA = HashString(text, HASH_NAME_A);
            const uint32_t nameB = HashString(text, HASH_NAME_B);
            const uint32_t mask = count - 1;
            int64_t first = -1;
            uint32_t i = HashString(text, HASH_TABLE_OFFSET) & mask;
            for (uint32_t step = 0; step < count; ++step, i = (i + 1) & mask) {
                const HashEntry& e = entries[i];
                if (e.blockIndex == HASH_ENTRY_EMPTY) break;
                if (e.blockIndex == HASH_ENTRY_DELETED || e.nameA != nameA || e.nameB != nameB) continue;
                seen[i] = 1;
                if (first < 0) first = e.blockIndex;
            }
            return first;
        };
        for (const char* special : kSpecialNames) {
            if (mark(special) >= 0) archive->sortedNames.push_back({special, -1});
        }
        for (const char* listed : archive->listfileNames) {
            if (IsSpecialName(listed)) continue;
            const int64_t block = mark(listed);
            if (block < 0) {
                Print("Listfile references unknown file \"%s\"!\n", listed);
                continue;
            }
            archive->sortedNames.push_back({listed, block});
        }
        bool complete = true;
        for (uint32_t i = 0; i < count; ++i) {
            if (entries[i].blockIndex < HASH_ENTRY_DELETED && !seen[i]) complete = false;
        }
        if (!complete) Print("Archive \"%s\" has an incomplete listfile!\n", name);
        archive->listfileComplete = complete;
    }
    std::sort(archive->sortedNames.begin(), archive->sortedNames.end(), NameLess);
    // A name listed twice is one file.
    archive->sortedNames.erase(std::unique(archive->sortedNames.begin(), archive->sortedNames.end(),
                                           [](const SortedName& a, const SortedName& b) {
                                               return a.blockIndex == b.blockIndex &&
                                                      Veltrane::String::EqualNoCase(a.name, b.name);
                                           }),
                               archive->sortedNames.end());
}

}  // namespace

void LoadListfileNames(TsrArchive* archive, const char* text, size_t size) {
    size_t start = 0;
    size_t i = 0;
    while (i < size) {
        if (text[i] == '\r' || text[i] == '\n') {
            archive->listfileNames.push_back(PoolName(archive, text + start, i - start));
            if (text[i] == '\r' && i + 1 < size && text[i + 1] == '\n') ++i;
            ++i;
            start = i;
            continue;
        }
        ++i;
    }
    // A last name without a line end is a name too: dropping it would leave its file unlisted.
    if (start < size) archive->listfileNames.push_back(PoolName(archive, text + start, size - start));
}

bool AcquireListfile(TsrArchive* archive) {
    std::lock_guard<std::recursive_mutex> guard(archive->lock);
    if (archive->listfileUseCount++ > 0) return archive->listfileComplete;
    archive->listfileComplete = false;
    if (!InitializeTables(archive)) return false;
    bool present = false;
    if (!LoadListfile(archive, &present)) return false;
    BuildSortedNames(archive);
    return archive->listfileComplete;
}

void ReleaseListfile(TsrArchive* archive) {
    std::lock_guard<std::recursive_mutex> guard(archive->lock);
    if (archive->listfileUseCount <= 0) return;
    if (--archive->listfileUseCount == 0) {
        archive->sortedNames.clear();
        archive->listfileComplete = false;
    }
}

bool BuildHetFromNames(TsrArchive* archive, const char* names, size_t size, bool freeHashEntries) {
    if (!archive->bet) return false;
    BetTable& bet = *archive->bet;
    bet.SetNameHash2Bits(56);
    auto het = std::make_unique<HetTable>();
    if (!het->Create(bet.entryCount)) return false;
    if (names != nullptr) {
        archive->listfileNames.clear();
        LoadListfileNames(archive, names, size);
    } else {
        bool present = false;
        if (!LoadListfile(archive, &present)) return false;
        // No "(listfile)": HET lookups would find nothing, so the classic tables stay.
        if (!present) return false;
    }
    std::vector<const char*> all(archive->listfileNames.begin(), archive->listfileNames.end());
    for (const char* special : {"(signature)", "(listfile)", "(attributes)"}) {
        if (std::none_of(all.begin(), all.end(),
                         [special](const char* n) { return Veltrane::String::EqualNoCase(n, special); })) {
            all.push_back(special);
        }
    }
    std::unordered_set<int64_t> inserted;
    for (const char* name : all) {
        const int64_t slot = FindHashEntry(archive, name, true);
        if (slot < 0) {
            if (IsSpecialName(name)) continue;
            return false;
        }
        const uint32_t index = archive->hashEntries[static_cast<size_t>(slot)].blockIndex;
        if (inserted.count(index) != 0) continue;
        if (!het->Insert(GetHetHash(name), index, bet)) return false;
        inserted.insert(index);
    }
    // Every used hash entry must be reachable by name, or its file would be lost to HET lookups.
    size_t used = 0;
    std::unordered_set<uint32_t> usedBlocks;
    for (const HashEntry& e : archive->hashEntries) {
        if (e.blockIndex < HASH_ENTRY_DELETED) usedBlocks.insert(e.blockIndex);
    }
    used = usedBlocks.size();
    if (inserted.size() < used) return false;
    archive->het = std::move(het);
    if (freeHashEntries) archive->hashEntries.clear();
    return true;
}

}  // namespace Veltrane::Tessary
