// Opening archives: the header search and checks, folder archives, views and closing.
#include "tessary/archive/Archive.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "foundation/file/File.h"
#include "foundation/logchannel/LogChannel.h"
#include "tessary/ExtensionPoints.h"
#include "tessary/StreamingHooks.h"
#include "tessary/archive/ArchiveTables.h"
#include "tessary/format/ByteOrder.h"
#include "tessary/io/OpenPaths.h"
#include "tessary/util/Diagnostics.h"

namespace Veltrane::Tessary {

namespace {

// Turns a disk path, an open container or a subfolder of another archive into an archive handle,
// and takes such handles back. A directory becomes a folder archive without a container. A file is
// opened and wrapped in an archive object, over which a header search moves a read window until a
// header passes its checks; the header, its base and the sector size are then kept in the archive.
// An open count of 1 marks the archive as visible to lookups, and closing takes that count back
// together with the references.
constexpr uint64_t kWindowSize = 4096;
// Sector sizes beyond 512 << 16 (32 MiB) come only from damaged headers.
constexpr uint16_t kMaxSectorShift = 16;
// A user-data chain longer than this is damaged.
constexpr int kMaxUserDataHops = 64;

// Offsets in the header count from `base`, and `within` tests base + offset <= containerSize
// without a sum that could wrap. The tables must come in the order hash, block, extended, each
// starting no later than the full size of the one before it: with the hash table at 0x1000 and 256
// entries of 16 bytes, the block table may start from 0x1000 to 0x2000. A smaller gap means
// compressed entries, which ReadStoredTable inflates.
bool CheckHeader(const ArchiveHeader& h, uint64_t base, uint64_t containerSize) {
    const auto within = [&](uint64_t offset) {
        return offset <= containerSize && base <= containerSize - offset;
    };
    const uint64_t hash = h.HashTableOffset64();
    const uint64_t block = h.BlockTableOffset64();
    if (h.sectorShift > kMaxSectorShift) return false;
    if (hash == 0 || !within(hash)) return false;
    if (block < hash || block > hash + static_cast<uint64_t>(h.hashTableCount) * 16 || !within(block))
        return false;
    const uint64_t ext = h.extendedBlockTableOffset;
    if (ext != 0 &&
        (ext < block || ext > block + static_cast<uint64_t>(h.blockTableCount) * 16 || !within(ext))) {
        return false;
    }
    // Without an extended table `ext` is 0, and this still bounds the block count: 1000 blocks
    // need 2000 bytes after the base.
    if (!within(ext + static_cast<uint64_t>(h.blockTableCount) * 2)) return false;
    if (h.version >= 2 && !within(h.archiveSize)) return false;
    return true;
}

std::string JoinPath(const std::string& folder, const std::string& name) {
    if (folder.empty()) return name;
    if (folder.back() == '/' || folder.back() == '\\') return folder + name;
    return folder + "/" + name;
}

bool IsRelative(const std::string& path) {
    return !Veltrane::File::IsAbsolutePath(ToDiskPath(path).c_str());
}

// The object has no handle yet. Until AllocateArchiveHandle succeeds a caller frees it with
// delete, and after that with ReleaseArchive.
TsrArchive* NewArchive(uint32_t priority) {
    auto* archive = new (std::nothrow) TsrArchive();
    if (archive == nullptr) return nullptr;
    archive->priority = static_cast<int32_t>(priority);
    archive->serial = TakeOpenSerial();
    return archive;
}

// A folder archive has no header or tables: lookups append the name to `rootPath`, so the root
// must end in '/'. `path` must not be empty, because the last character of the root is read;
// ZFileOpenArchive turns empty paths away first.
bool OpenFolderArchive(const std::string& path, uint32_t priority, uint32_t flags, ArchiveHandle* out) {
    TsrArchive* archive = NewArchive(priority);
    if (archive == nullptr) return false;
    if (!AllocateArchiveHandle(archive)) {
        PushArchiveError(ZFILE_ERROR_OUT_OF_HANDLES, "ZFileOpenArchive - Out of Archive Handles - %s",
                         path.c_str());
        delete archive;
        return false;
    }
    archive->flags = flags;
    archive->isFolder = true;
    archive->name = path;
    std::string root = Veltrane::File::GetFullPathNative(ToDiskPath(path).c_str());
    if (root.empty()) root = ToDiskPath(path);
    if (root.back() != '/') root += '/';
    archive->rootPath = root;
    // Stored last and with release order: lookups that skip closed archives load this count with
    // acquire, so they see the root path once the count is 1.
    archive->openCount.store(1, std::memory_order_release);
    *out = archive->handle;
    return true;
}

}  // namespace

bool ZFileOpenArchiveFromFile(const HZFILERecord& container, const char* name, uint32_t priority,
                              uint32_t flags, ArchiveHandle* out) {
    *out = 0;
    const char* label = name != nullptr ? name : "";
    if (priority > 0xFFFF) {
        // Such a handle would be 0, which names no archive: the archive could never be closed.
        PushArchiveError(ZFILE_ERROR_INVALID_PARAMETER,
                         "ZFileOpenArchive - ZFILE_ERROR_INVALID_PARAMETER - %s", label);
        return false;
    }
    if (!container) {
        PushArchiveError(ZFILE_ERROR_INVALID_PARAMETER,
                         "ZFileOpenArchive - ZFILE_ERROR_INVALID_PARAMETER - %s", label);
        return false;
    }
    TsrArchive* archive = NewArchive(priority);
    if (archive == nullptr) return false;
    if (!AllocateArchiveHandle(archive)) {
        PushArchiveError(ZFILE_ERROR_OUT_OF_HANDLES, "ZFileOpenArchive - Out of Archive Handles - %s", label);
        delete archive;
        return false;
    }
    archive->flags = flags;
    archive->name = label;
    archive->container = container;
    archive->archiveBase = 0;
    ArchiveHandle handle = 0;
    if (!System_ZFile::s_OpenArchive(archive, flags, &handle)) {
        (void)ReleaseArchive(archive);
        return false;
    }
    // Counted as open only after the header search, so lookups that skip closed archives do not
    // meet a half-filled archive.
    archive->openCount.fetch_add(1, std::memory_order_acq_rel);
    *out = handle;
    return true;
}

bool ZFileOpenArchive(ArchiveHandle* out, const char* path, uint32_t priority, uint32_t flags) {
    *out = 0;
    if (path == nullptr || path[0] == '\0') {
        PushArchiveError(ZFILE_ERROR_FILE_NOT_FOUND, "ZFileOpenArchive - ZFILE_ERROR_FILE_NOT_FOUND - %s",
                         path != nullptr ? path : "");
        return false;
    }
    // Checked here as well because a directory goes to OpenFolderArchive and never reaches the
    // same check in ZFileOpenArchiveFromFile.
    if (priority > 0xFFFF) {
        PushArchiveError(ZFILE_ERROR_INVALID_PARAMETER,
                         "ZFileOpenArchive - ZFILE_ERROR_INVALID_PARAMETER - %s", path);
        return false;
    }
    std::string resolved = ToDiskPath(path);
    uint32_t type = Veltrane::File::GetFileType(resolved.c_str());
    // With "/app" as executable folder, a relative "data/x" that does not exist as given is tried
    // again as "/app/data/x". The lock covers the read of the shared configuration.
    if (type == Veltrane::File::FILE_TYPE_NONE && IsRelative(path)) {
        std::lock_guard<std::recursive_mutex> guard(GetTessaryGlobalsLock());
        const std::string joined = JoinPath(GetTessaryConfig().executableFolder, resolved);
        const std::string full = Veltrane::File::GetFullPathNative(joined.c_str());
        resolved = full.empty() ? joined : full;
        type = Veltrane::File::GetFileType(resolved.c_str());
    }
    if (type == Veltrane::File::FILE_TYPE_DIRECTORY) return OpenFolderArchive(resolved, priority, flags, out);
    if (type != Veltrane::File::FILE_TYPE_FILE) {
        PushArchiveError(ZFILE_ERROR_FILE_NOT_FOUND, "ZFileOpenArchive - ZFILE_ERROR_FILE_NOT_FOUND - %s",
                         path);
        return false;
    }
    uint32_t diskFlags = (flags & ARCHIVE_WRITABLE) ? 13u : 9u;
    if (flags & ARCHIVE_WRITE_SHARING) diskFlags |= DISK_SHARE_WRITE;
    // The hook runs before the container is opened, so the open sees the file as the hook leaves
    // it. Its result is ignored.
    if (const auto restore = GetWritingHooks().restoreBackup) {
        (void)restore(resolved.c_str());
    }
    HZFILERecord container;
    if (!OpenDiskFile(resolved.c_str(), diskFlags, nullptr, &container)) {
        const auto* state = Veltrane::File::GetThreadErrorState();
        if (state->kind == Veltrane::File::ERROR_KIND_OPEN &&
            Veltrane::File::ErrorChainHasFlag(Veltrane::File::ERROR_FLAG_FILE_LAYER)) {
            PushArchiveError(ZFILE_ERROR_OPEN_FAILED, "ZFileOpenArchive - Open Failed - %s", path);
        } else {
            PushArchiveError(ZFILE_ERROR_FILE_NOT_FOUND, "ZFileOpenArchive - ZFILE_ERROR_FILE_NOT_FOUND - %s",
                             path);
        }
        return false;
    }
    const bool ok = ZFileOpenArchiveFromFile(container, path, priority, flags, out);
    container.Reset();
    return ok;
}

// The kind of parent decides. A folder opens the joined disk path, a view passes the request on to
// its own parent, and a real archive gets a view object that shares container, header and flags
// but has its own handle, priority and prefix.
bool ZFileOpenArchiveView(ArchiveHandle parentHandle, const char* subPath, uint32_t priority,
                          ArchiveHandle* out) {
    *out = 0;
    ScopedArchiveRef parent(parentHandle);
    if (!parent) return false;
    std::string sub = subPath != nullptr ? subPath : "";
    // This goes through the normal open, so a subfolder becomes a folder archive, while an archive
    // file at that path opens as an ordinary archive.
    if (parent->isFolder) {
        const std::string joined = parent->rootPath + ToDiskPath(sub);
        return ZFileOpenArchive(out, joined.c_str(), priority, parent->flags);
    }
    // Lookups join prefix and name directly, so a prefix that is not empty must end in a
    // separator: "maps/a" becomes "maps\a\" here.
    std::replace(sub.begin(), sub.end(), '/', '\\');
    if (!sub.empty() && sub.back() != '\\') sub += '\\';
    // Views do not nest: "x" opened on a view of "data" becomes "data\x" on the real archive, so a
    // lookup has just one parent to resolve.
    if (parent->IsView()) {
        const std::string joined = parent->rootPath + sub;
        return ZFileOpenArchiveView(parent->parent, joined.c_str(), priority, out);
    }
    if (priority > 0xFFFF) {
        PushArchiveError(ZFILE_ERROR_INVALID_PARAMETER,
                         "ZFileOpenArchiveView - ZFILE_ERROR_INVALID_PARAMETER - %s", parent->name.c_str());
        return false;
    }
    TsrArchive* view = NewArchive(priority);
    if (view == nullptr) return false;
    if (!AllocateArchiveHandle(view)) {
        PushArchiveError(ZFILE_ERROR_OUT_OF_HANDLES,
                         "ZFileOpenArchiveView - Out of Archive Handles - %s / %s", parent->name.c_str(),
                         subPath != nullptr ? subPath : "");
        delete view;
        return false;
    }
    view->flags = parent->flags;
    view->name = parent->name;
    // The view holds its parent until it is destroyed.
    if (GetArchivePtr(parentHandle, true) == nullptr) {
        (void)ReleaseArchive(view);
        return false;
    }
    view->container = parent->container;
    view->header = parent->header;
    view->sectorSize = parent->sectorSize;
    // Set only once the extra reference on the parent is held, so a view released by the failure
    // path above names no parent whose reference it never got.
    view->parent = parentHandle;
    view->rootPath = sub;
    view->openCount.store(1, std::memory_order_release);
    *out = view->handle;
    return true;
}

// GetArchivePtr takes a reference for the duration of the call. The first release below returns
// that one and the second returns the one the archive has had since its handle was allocated, so
// the archive must not be touched afterwards. A handle whose closing has already been marked gives
// back just the call's own reference.
bool ZFileCloseArchive(ArchiveHandle handle) {
    TsrArchive* archive = GetArchivePtr(handle, true);
    if (archive == nullptr) return false;
    if (!MarkArchiveClosing(archive)) {
        PushArchiveError(ZFILE_ERROR_INVALID_HANDLE, "ZFileCloseArchive - Stale Archive Handle - %s",
                         archive->name.c_str());
        (void)ReleaseArchive(archive);
        return false;
    }
    archive->openCount.fetch_sub(1, std::memory_order_acq_rel);
    const bool first = ReleaseArchive(archive);
    const bool second = ReleaseArchive(archive);
    return first && second;
}

// A name that does not fit is cut and still counts as success: with a capacity of 4, "abcdef"
// gives "abc". For a bad handle `out` is left as an empty string.
bool GetArchiveName(ArchiveHandle handle, char* out, uint32_t capacity) {
    if (out == nullptr || capacity == 0) return false;
    out[0] = '\0';
    ScopedArchiveRef archive(handle);
    if (!archive) return false;
    const size_t length = std::min<size_t>(archive->name.size(), capacity - 1);
    std::memcpy(out, archive->name.data(), length);
    out[length] = '\0';
    return true;
}

}  // namespace Veltrane::Tessary

namespace System_ZFile {

using namespace Veltrane::Tessary;

namespace {

// The header search: a read window over the container and the candidate offsets tried so far.
struct HeaderSearch {
    HeaderSearch(TsrArchive* searched, uint32_t searchFlags)
        : archive(searched),
          flags(searchFlags),
          containerSize(searched->container.GetSize()),
          name(searched->name.c_str()),
          // The window holds 208 bytes beyond its 4096 so that a header copy never leaves it; bytes the
          // container lacks read as zero.
          window(new (std::nothrow) uint8_t[kWindowSize + TSR_HEADER_SIZE_V3]),
          candidate(searched->archiveBase) {}

    // A full version 3 header must fit, whatever version is found. In a window of 4096 bytes at 0,
    // candidate 3584 is covered (3584 + 208 = 3792), while 4000 would end at 4208 and needs a new
    // read.
    bool WindowCovers() const {
        return windowValid && candidate >= windowStart &&
               candidate + TSR_HEADER_SIZE_V3 <= windowStart + windowLength;
    }

    TsrArchive* archive;
    uint32_t flags;
    uint64_t containerSize;
    const char* name;
    std::unique_ptr<uint8_t[]> window;
    uint64_t windowStart = 0;
    uint64_t windowLength = 0;
    bool windowValid = false;
    uint64_t candidate;
    // Set for headers that passed the digest, parse and bounds checks; `lastFound` has a meaning
    // only while this is true.
    bool haveLast = false;
    uint64_t lastFound = 0;
    bool final = false;  // the last header found is being opened
    int hops = 0;
    bool repairTried = false;
};

bool NotArchive(const char* name) {
    PushArchiveError(ZFILE_ERROR_NOT_ARCHIVE, "OpenArchive - ZFILE_ERROR_NOT_ARCHIVE - %s", name);
    return false;
}

// Reads the window at the candidate; false once an error is pushed.
bool FillWindow(HeaderSearch& search) {
    const HZFILERecord& container = search.archive->container;
    // Clearing first keeps bytes of the previous window from being taken for a header after a
    // short read.
    std::memset(search.window.get(), 0, kWindowSize + TSR_HEADER_SIZE_V3);
    search.windowStart = search.candidate;
    search.windowLength = 0;
    search.windowValid = true;
    // An empty window is no error here: s_OpenArchive sees that no bytes are available and ends
    // the scan.
    if (search.candidate >= search.containerSize) return true;
    const uint64_t wanted = std::min<uint64_t>(kWindowSize, search.containerSize - search.candidate);
    if ((search.flags & ARCHIVE_MUST_BE_LOCAL) &&
        IsStreamingDataLocal(container->stream, search.candidate, wanted) == 0) {
        PushArchiveError(ZFILE_ERROR_NOT_LOCAL, "OpenArchive - not local");
        return false;
    }
    uint32_t length = static_cast<uint32_t>(wanted);
    if (!container.Read(search.window.get(), static_cast<int64_t>(search.candidate), &length)) {
        // Only a failed download stops the open with its own error. Other read failures leave an
        // empty window, which is handled like the end of the container.
        if (Veltrane::File::ErrorChainHasFlag(Veltrane::File::ERROR_FLAG_HTTP_DOWNLOAD)) {
            PushArchiveError(ZFILE_ERROR_NOT_LOCAL, "OpenArchive - HTTP error - %s", search.name);
            return false;
        }
        length = 0;
    }
    search.windowLength = length;
    return true;
}

// A version 3 header carries its own MD5; a mismatch may be repaired in place when repair is allowed.
bool HeaderDigestHolds(HeaderSearch& search, uint8_t* bytes) {
    if (ReadU16(bytes + 0x0C) < 3 || ReadU32(bytes + 4) < TSR_HEADER_SIZE_V3) return true;
    uint8_t digest[16];
    ComputeHeaderMD5(bytes, digest);
    if (std::memcmp(digest, bytes + TSR_HEADER_MD5_OFFSET, 16) == 0) return true;
    PushArchiveError(ZFILE_ERROR_NOT_ARCHIVE, "%s - Failed to validate archive header hash - %s",
                     "System_ZFile::s_OpenArchive", search.name);
    const RepairHooks repair = GetRepairHooks();
    if (GetTessaryConfig().repairDisabled != 0 || (search.flags & ARCHIVE_MUST_BE_LOCAL) ||
        repair.repairHeaderV3 == nullptr || !repair.repairHeaderV3(search.archive, search.candidate, bytes)) {
        return false;
    }
    // The hook may have rewritten `bytes`, so its success is accepted only if the digest now
    // matches.
    ComputeHeaderMD5(bytes, digest);
    return std::memcmp(digest, bytes + TSR_HEADER_MD5_OFFSET, 16) == 0;
}

// Takes the header found at the candidate as the archive's and loads its tables when asked.
bool AdoptHeader(HeaderSearch& search, const ArchiveHeader& header, ArchiveHandle* out) {
    TsrArchive* archive = search.archive;
    archive->header = header;
    archive->archiveBase = search.candidate;
    archive->archiveEnd = search.candidate + header.archiveSize;
    // A shift of 3 gives sectors of 512 << 3 = 4096 bytes. CheckHeader has already limited the
    // shift to 16.
    archive->sectorSize = 512u << (header.sectorShift & 31);
    if (search.flags & ARCHIVE_NO_SET_SIZE) archive->setSizeOnWrite = false;
    archive->methods = {{System_ZComp::ZCOMP_ZLIB, 0}};
    // Table offsets count from the header, and RangeIsLocal adds this base to them, so it must be
    // set before InitializeTables runs.
    archive->container->baseOffset = search.candidate;
    if ((search.flags & ARCHIVE_LOAD_TABLES) && !InitializeTables(archive)) {
        PushArchiveError(ZFILE_ERROR_INIT_TABLE, "OpenArchive - INIT TABLE ERROR - %s", search.name);
        return false;
    }
    *out = archive->handle;
    // The demand for local data covers the open itself; once it has succeeded, the archive no
    // longer carries the flag.
    archive->flags &= ~ARCHIVE_MUST_BE_LOCAL;
    return true;
}

// A user-data block names the offset of the header it precedes; true when the search moves there.
bool FollowUserData(HeaderSearch& search, const uint8_t* bytes) {
    const uint32_t next = ReadU32(bytes + 8);
    // The named header must lie strictly beyond this one, or the search would never end.
    if (next < 12 || ++search.hops > kMaxUserDataHops) return false;
    // The data follows the 12-byte block header: a block at 1024 with `next` = 512 puts the data
    // at 1036 and the next candidate at 1536.
    search.archive->userDataPosition = search.candidate + 12;
    search.archive->userDataSize = ReadU32(bytes + 4);
    search.candidate += next;
    return true;
}

// Once per open, a damaged window at the start may be fetched again; true when the search reads it anew.
bool RepairWindow(HeaderSearch& search) {
    if (search.repairTried || GetTessaryConfig().repairDisabled != 0 ||
        (search.flags & ARCHIVE_MUST_BE_LOCAL)) {
        return false;
    }
    search.repairTried = true;
    const HZFILERecord& container = search.archive->container;
    const char* containerPath = (container->stream != nullptr && container->stream->path != nullptr)
                                    ? container->stream->path
                                    : search.name;
    Veltrane::Log::Printf(0, "Logs/repair-on-demand.log",
                          "Detected Tessary header error: file = %s, offset = %lld, length = %d\n",
                          containerPath, static_cast<long long>(search.windowStart),
                          static_cast<int>(search.windowLength));
    const RepairHooks repair = GetRepairHooks();
    // The whole window is repaired, not just the header. Marking it invalid makes the next pass
    // read the container again instead of the old copy.
    if (search.windowLength > 31 && repair.repairChunk != nullptr &&
        repair.repairChunk(search.archive, search.windowStart, static_cast<uint32_t>(search.windowLength))) {
        search.windowValid = false;
        return true;
    }
    return false;
}

}  // namespace

// Each pass looks at one candidate offset and either returns, moves the candidate forward, or uses
// up a step allowed once: the jump back to the last header or the window repair. That is what ends
// the loop. The archive is changed along the way even if no header is adopted, so after a failure
// the caller should release it.
bool s_OpenArchive(TsrArchive* archive, uint32_t flags, ArchiveHandle* out) {
    HeaderSearch search(archive, flags);
    if (!search.window) return false;
    for (;;) {
        if (!search.WindowCovers() && !FillWindow(search)) return false;
        const uint64_t windowEnd = search.windowStart + search.windowLength;
        const uint64_t available = windowEnd > search.candidate ? windowEnd - search.candidate : 0;
        if (available < TSR_HEADER_SIZE_V1 || search.candidate + TSR_HEADER_SIZE_V1 > search.containerSize) {
            // With ARCHIVE_LAST_HEADER the scan runs to the end of the container first, then goes
            // back to the last good header and reads it afresh.
            if ((flags & ARCHIVE_LAST_HEADER) && search.haveLast && !search.final) {
                search.candidate = search.lastFound;
                search.final = true;
                search.windowValid = false;
                continue;
            }
            return NotArchive(search.name);
        }
        uint8_t* bytes = search.window.get() + (search.candidate - search.windowStart);
        const uint32_t magic = ReadU32(bytes);
        if (magic == TSR_ARCHIVE_MAGIC) {
            ArchiveHeader header;
            // The digest comes first because a repair may replace the bytes that are parsed next.
            if (HeaderDigestHolds(search, bytes) && ParseArchiveHeader(bytes, &header) &&
                CheckHeader(header, search.candidate, search.containerSize)) {
                search.haveLast = true;
                search.lastFound = search.candidate;
                if ((flags & ARCHIVE_LAST_HEADER) && !search.final) {
                    const uint64_t end = search.candidate + header.archiveSize;
                    // Skips the archive just found, rounded up to 512: a header at 512 with size
                    // 1000 ends at 1512, so the scan goes on at 1536. The second value guarantees
                    // progress when the stated size is 0.
                    search.candidate = std::max((end + 511) / 512 * 512, search.candidate + 512);
                    continue;
                }
                return AdoptHeader(search, header, out);
            }
        } else if (magic == TSR_USER_DATA_MAGIC && FollowUserData(search, bytes)) {
            continue;
        }
        // On the return visit the header must hold again; no further offsets are scanned.
        if (search.final) return NotArchive(search.name);
        if (!(flags & ARCHIVE_HEADER_AT_START)) {
            search.candidate += 512;
            continue;
        }
        // With ARCHIVE_HEADER_AT_START there is no scan in 512-byte steps, so a bad window gets
        // its one repair or the open fails.
        if (RepairWindow(search)) continue;
        return NotArchive(search.name);
    }
}

}  // namespace System_ZFile
