// Whole reads of special members through the archived-file stack.
#include "tessary/archive/ArchiveMembers.h"

#include "tessary/StreamingHooks.h"

#include <new>

#include "tessary/archive/ArchivedFile.h"
#include "tessary/archive/TableLookup.h"
#include "tessary/format/Crypt.h"

namespace Veltrane::Tessary {

// Finds a name in the loaded tables of one archive and reads the member whole into a vector. The
// HET and BET tables serve the lookup when no hash entries are held, otherwise the hash table
// does. The block entry then separates a missing member from one that cannot be read, before the
// archived-file layer opens it and delivers the bytes. The lookup does not load tables itself, so
// LoadAttributes can use it while loading is still under way.
MemberRead ReadArchiveMember(TsrArchive* archive, const char* name, uint64_t maxSize,
                             std::vector<uint8_t>* out, bool mustBeLocal) {
    out->clear();
    if (archive == nullptr || archive->isFolder || !archive->container) return MEMBER_MISSING;
    int64_t index = -1;
    if (archive->het && archive->bet && archive->hashEntries.empty()) {
        index = FindHetEntry(GetHetHash(name), *archive->het, *archive->bet);
    } else {
        const int64_t slot = FindLoadedHashEntry(archive, name, true);
        if (slot >= 0) index = archive->hashEntries[static_cast<size_t>(slot)].blockIndex;
    }
    if (index < 0 || index >= GetBlockCount(archive)) return MEMBER_MISSING;
    const FileBlockEntry entry = GetBlockEntry(archive, static_cast<uint32_t>(index));
    if (!(entry.flags & BLOCK_EXISTS) || (entry.flags & BLOCK_DELETED)) return MEMBER_MISSING;
    // Checked before the buffer is allocated; the second bound keeps the 32-bit read length exact.
    if (entry.fileSize > maxSize || entry.fileSize > 0xFFFFFFFFu) return MEMBER_FAILED;
    HZFILERecord file;
    if (!OpenArchivedFile(name, archive->handle, archive, entry, static_cast<uint32_t>(index), 0, &file)) {
        return MEMBER_FAILED;
    }
    if (mustBeLocal && ArchivedFileLocality(&file) != 1) return MEMBER_FAILED;
    try {
        out->resize(entry.fileSize);
    } catch (const std::bad_alloc&) {
        return MEMBER_FAILED;
    }
    uint32_t length = static_cast<uint32_t>(entry.fileSize);
    // A short read counts as a failure.
    if (length > 0 && (!file.Read(out->data(), 0, &length) || length != entry.fileSize)) {
        out->clear();
        return MEMBER_FAILED;
    }
    return MEMBER_READ;
}

}  // namespace Veltrane::Tessary
