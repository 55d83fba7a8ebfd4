// Opening archives: the header search and checks, folder archives, views and closing.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "foundation/file/File.h"
#include "foundation/logchannel/LogChannel.h"
#include "tessary/StreamingHooks.h"
#include "tessary/archive/Archive.h"
#include "tessary/archive/ArchiveTables.h"
#include "tessary/format/ByteOrder.h"
#include "tessary/io/OpenPaths.h"
#include "tessary/util/Diagnostics.h"

namespace Veltrane::Tessary {

namespace {

// Read on each archive open from disk without a lock; null means that no hook is installed.
std::atomic<RestoreBackupHook> g_restoreHook{nullptr};
// Guards the whole hook set, so that a reader never gets one pointer from an old set and another
// from a new one.
std::mutex g_repairHooksLock;
HeaderRepairHooks g_repairHooks{};

// At steps of 512 bytes one window serves eight header positions (0 to 3584) before the next read.
constexpr uint64_t kWindowSize = 4096;
// Sector sizes beyond 512 << 16 (32 MiB) come only from damaged headers.
constexpr uint16_t kMaxSectorShift = 16;
// A user-data chain longer than this is damaged.
constexpr int kMaxUserDataHops = 64;

// Decides whether a parsed header at `base` can be believed: each table offset is relative to
// `base` and must land inside the container, in the order hash table, block table, extended block
// table. A false result makes the search treat the position as holding no header.
bool CheckHeader(const ArchiveHeader& h, uint64_t base, uint64_t containerSize) {
    const auto within = [&](uint64_t offset) {
        // Subtracting instead of adding `base + offset` keeps huge offsets from wrapping round.
        // With a container of 1000 bytes and a base of 512, offset 488 passes and 489 fails.
        return offset <= containerSize && base <= containerSize - offset;
    };
    const uint64_t hash = h.HashTableOffset64();
    const uint64_t block = h.BlockTableOffset64();
    if (h.sectorShift > kMaxSectorShift) return false;
    if (hash == 0 || !within(hash)) return false;
    // The block table may start anywhere from the start of the hash table up to its end, at 16
    // bytes a slot. With the hash table at 0x1000 and 256 slots, that is 0x1000 to 0x2000.
    if (block < hash || block > hash + static_cast<uint64_t>(h.hashTableCount) * 16 || !within(block))
        return false;
    const uint64_t ext = h.extendedBlockTableOffset;
    // An offset of 0 means there is no extended table, so its position is checked only when it is
    // set.
    if (ext != 0 &&
        (ext < block || ext > block + static_cast<uint64_t>(h.blockTableCount) * 16 || !within(ext))) {
        return false;
    }
    // Two bytes per block entry. With no extended table `ext` is 0, and the test then merely
    // bounds the block count by the container size.
    if (!within(ext + static_cast<uint64_t>(h.blockTableCount) * 2)) return false;
    if (h.version >= 2 && !within(h.archiveSize)) return false;
    return true;
}

// Accepts either slash as an existing separator, so "a/" and "a\" get no second one; an empty
// folder leaves the name as it is.
std::string JoinPath(const std::string& folder, const std::string& name) {
    if (folder.empty()) return name;
    if (folder.back() == '/' || folder.back() == '\\') return folder + name;
    return folder + "/" + name;
}

bool IsRelative(const std::string& path) {
    return !Veltrane::File::IsAbsolutePath(ToDiskPath(path).c_str());
}

// Sets the priority and the serial before a slot is asked for, because AllocateArchiveHandle
// builds the handle from both. Returns null when memory runs out.
TsrArchive* NewArchive(uint32_t priority) {
    auto* archive = new (std::nothrow) TsrArchive();
    if (archive == nullptr) return nullptr;
    archive->priority = static_cast<int32_t>(priority);
    archive->serial = TakeOpenSerial();
    return archive;
}

// A folder archive has no container and no header search: it is only a slot and a root path. The
// caller has already checked the priority range.
bool OpenFolderArchive(const std::string& path, uint32_t priority, uint32_t flags, ArchiveHandle* out) {
    TsrArchive* archive = NewArchive(priority);
    if (archive == nullptr) return false;
    // No slot refers to the archive when this fails, so it is deleted directly; ReleaseArchive
    // works only on an archive that owns a slot.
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
    // The root must end in a slash because ZFileOpenArchiveView appends the sub path to it
    // directly.
    if (root.back() != '/') root += '/';
    archive->rootPath = root;
    archive->openCount.store(1, std::memory_order_release);
    *out = archive->handle;
    return true;
}

}  // namespace

void SetHeaderRepairHooks(const HeaderRepairHooks& hooks) {
    std::lock_guard<std::mutex> guard(g_repairHooksLock);
    g_repairHooks = hooks;
}

// Returns a copy, so that callers run a repair hook without holding the lock.
HeaderRepairHooks GetHeaderRepairHooks() {
    std::lock_guard<std::mutex> guard(g_repairHooksLock);
    return g_repairHooks;
}

void SetRestoreBackupHook(RestoreBackupHook hook) {
    // Pairs with the acquire load in ZFileOpenArchive, so that whatever was set up before the hook
    // was installed is visible to the thread that calls it.
    g_restoreHook.store(hook, std::memory_order_release);
}

// Takes a slot first and then lets s_OpenArchive search the container for a header. The handle
// reaches `out` only on success; on any failure `out` stays 0.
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
    // From here on the archive owns a slot with a count of 1. Later failures must therefore go
    // through ReleaseArchive, which destroys the archive and frees the slot.
    if (!AllocateArchiveHandle(archive)) {
        PushArchiveError(ZFILE_ERROR_OUT_OF_HANDLES, "ZFileOpenArchive - Out of Archive Handles - %s", label);
        delete archive;
        return false;
    }
    archive->flags = flags;
    archive->name = label;
    archive->container = container;
    // The header search starts at this position and stores the place of the accepted header back
    // into it.
    archive->archiveBase = 0;
    ArchiveHandle handle = 0;
    if (!System_ZFile::s_OpenArchive(archive, flags, &handle)) {
        (void)ReleaseArchive(archive);
        return false;
    }
    // Counts the open itself, apart from the slot's references; ZFileCloseArchive takes it back.
    archive->openCount.fetch_add(1, std::memory_order_acq_rel);
    *out = handle;
    return true;
}

// Resolves the path to a folder or a file on disk. A folder becomes a folder archive at once,
// while a file is opened as the container and handed to ZFileOpenArchiveFromFile.
bool ZFileOpenArchive(ArchiveHandle* out, const char* path, uint32_t priority, uint32_t flags) {
    *out = 0;
    if (path == nullptr || path[0] == '\0') {
        PushArchiveError(ZFILE_ERROR_FILE_NOT_FOUND, "ZFileOpenArchive - ZFILE_ERROR_FILE_NOT_FOUND - %s",
                         path != nullptr ? path : "");
        return false;
    }
    // Tested before the disk is touched, and needed here for folders too, since OpenFolderArchive
    // has no test of its own.
    if (priority > 0xFFFF) {
        PushArchiveError(ZFILE_ERROR_INVALID_PARAMETER,
                         "ZFileOpenArchive - ZFILE_ERROR_INVALID_PARAMETER - %s", path);
        return false;
    }
    std::string resolved = ToDiskPath(path);
    uint32_t type = Veltrane::File::GetFileType(resolved.c_str());
    // A relative path is tried as given first and only then below the executable's folder, so a
    // match in the current directory wins.
    if (type == Veltrane::File::FILE_TYPE_NONE && IsRelative(path)) {
        std::lock_guard<std::recursive_mutex> guard(GetTessaryGlobalsLock());
        const std::string joined = JoinPath(GetTessaryConfig().executableFolder, resolved);
        const std::string full = Veltrane::File::GetFullPathNative(joined.c_str());
        // Falls back to the joined path when no full path can be made of it.
        resolved = full.empty() ? joined : full;
        type = Veltrane::File::GetFileType(resolved.c_str());
    }
    if (type == Veltrane::File::FILE_TYPE_DIRECTORY) return OpenFolderArchive(resolved, priority, flags, out);
    if (type != Veltrane::File::FILE_TYPE_FILE) {
        PushArchiveError(ZFILE_ERROR_FILE_NOT_FOUND, "ZFileOpenArchive - ZFILE_ERROR_FILE_NOT_FOUND - %s",
                         path);
        return false;
    }
    // The two values differ only in bit 4, which is added for archives that are to be written.
    uint32_t diskFlags = (flags & ARCHIVE_WRITABLE) ? 13u : 9u;
    if (flags & ARCHIVE_WRITE_SHARING) diskFlags |= DISK_SHARE_WRITE;
    // Runs while this open does not yet hold the file. The result is ignored: whether the archive
    // can be used is decided by the open that follows.
    if (const RestoreBackupHook restore = g_restoreHook.load(std::memory_order_acquire)) {
        (void)restore(resolved.c_str());
    }
    HZFILERecord container;
    if (!OpenDiskFile(resolved.c_str(), diskFlags, nullptr, &container)) {
        // Read straight after the failed open, before another file call on this thread can replace
        // the state. It separates a file that exists but could not be opened from the remaining
        // failures, which are reported as not found.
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
    // Gives up the local record; the archive works with the one assigned to it during the open.
    container.Reset();
    return ok;
}

// Opens a part of an archive below a sub path. Under a folder archive this is an ordinary open of
// the joined path; under a view it starts again from that view's parent, so a view's parent is
// never itself a view; otherwise a new slot shares the parent's container and header.
bool ZFileOpenArchiveView(ArchiveHandle parentHandle, const char* subPath, uint32_t priority,
                          ArchiveHandle* out) {
    *out = 0;
    ScopedArchiveRef parent(parentHandle);
    if (!parent) return false;
    std::string sub = subPath != nullptr ? subPath : "";
    if (parent->isFolder) {
        const std::string joined = parent->rootPath + ToDiskPath(sub);
        return ZFileOpenArchive(out, joined.c_str(), priority, parent->flags);
    }
    std::replace(sub.begin(), sub.end(), '/', '\\');
    // The sub path serves as a name prefix, so it must end in a separator: "data/maps" becomes
    // "data\maps\". An empty one stays empty and covers the whole archive.
    if (!sub.empty() && sub.back() != '\\') sub += '\\';
    if (parent->IsView()) {
        // For a view rooted at "data\", the sub path "maps" becomes "data\maps\" in the underlying
        // archive.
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
    // Set only after the parent's reference has been taken. Destroy gives back one reference
    // whenever this field is not 0, so setting it earlier would release one too many if taking the
    // reference failed.
    view->parent = parentHandle;
    view->rootPath = sub;
    view->openCount.store(1, std::memory_order_release);
    *out = view->handle;
    return true;
}

// Gives back two references: the one taken here for the lookup and the one the slot has had since
// allocation. An archive with no other users goes from 1 to 2, back to 1, and is then destroyed.
// If a view still holds it, it lives on until that view is destroyed.
bool ZFileCloseArchive(ArchiveHandle handle) {
    TsrArchive* archive = GetArchivePtr(handle, true);
    if (archive == nullptr) return false;
    // Lets a single close through. A second close of an archive that others still hold returns
    // only its own lookup reference, so the opening reference is not given back twice.
    if (!MarkArchiveClosing(archive)) {
        PushArchiveError(ZFILE_ERROR_INVALID_HANDLE, "ZFileCloseArchive - Stale Archive Handle - %s",
                         archive->name.c_str());
        (void)ReleaseArchive(archive);
        return false;
    }
    archive->openCount.fetch_sub(1, std::memory_order_acq_rel);
    const bool first = ReleaseArchive(archive);
    // The archive may be gone after this call and must not be touched again.
    const bool second = ReleaseArchive(archive);
    return first && second;
}

bool GetArchiveName(ArchiveHandle handle, char* out, uint32_t capacity) {
    if (out == nullptr || capacity == 0) return false;
    // Leaves an empty string behind when the handle turns out to be invalid.
    out[0] = '\0';
    ScopedArchiveRef archive(handle);
    if (!archive) return false;
    // Cuts long names to leave room for the terminator: with a capacity of 5, "abcdefg" becomes
    // "abcd".
    const size_t length = std::min<size_t>(archive->name.size(), capacity - 1);
    std::memcpy(out, archive->name.data(), length);
    out[length] = '\0';
    return true;
}

}  // namespace Veltrane::Tessary

namespace System_ZFile {

using namespace Veltrane::Tessary;

// Searches the container for a usable header, from archiveBase upwards in steps of 512 bytes,
// through a window that is reread as the position moves. User-data records redirect the search.
// With ARCHIVE_LAST_HEADER it runs to the end first and then returns to the last good header. The
// archive's header, base and sizes are filled in only for the accepted header.
bool s_OpenArchive(TsrArchive* archive, uint32_t flags, ArchiveHandle* out) {
    const HZFILERecord& container = archive->container;
    const uint64_t containerSize = container.GetSize();
    const TessaryConfig& config = GetTessaryConfig();
    const char* name = archive->name.c_str();
    // The window holds 208 bytes beyond its 4096 so that a header copy never leaves it; bytes the
    // container lacks read as zero.
    std::unique_ptr<uint8_t[]> window(new (std::nothrow) uint8_t[kWindowSize + TSR_HEADER_SIZE_V3]);
    if (!window) return false;
    uint64_t windowStart = 0;
    uint64_t windowLength = 0;
    bool windowValid = false;
    uint64_t candidate = archive->archiveBase;
    bool haveLast = false;
    uint64_t lastFound = 0;
    // Set for the second pass of ARCHIVE_LAST_HEADER, in which the header remembered in lastFound
    // is accepted instead of skipped.
    bool final = false;
    int hops = 0;
    bool repairTried = false;
    for (;;) {
        // Reloads unless a full 208-byte header at the candidate lies in the bytes read. For a
        // window at 0, candidate 3584 still fits and 4096 does not.
        if (!windowValid || candidate < windowStart ||
            candidate + TSR_HEADER_SIZE_V3 > windowStart + windowLength) {
            std::memset(window.get(), 0, kWindowSize + TSR_HEADER_SIZE_V3);
            windowStart = candidate;
            windowLength = 0;
            windowValid = true;
            // Beyond the end nothing is read; the window length stays 0 and the test on
            // `available` below ends the search.
            if (candidate < containerSize) {
                // Asked before the read, so that a caller who demands local data gets an error and
                // no read of absent bytes is attempted.
                if ((flags & ARCHIVE_MUST_BE_LOCAL) &&
                    IsStreamingDataLocal(container->stream, candidate,
                                         std::min<uint64_t>(kWindowSize, containerSize - candidate)) == 0) {
                    PushArchiveError(ZFILE_ERROR_NOT_LOCAL, "OpenArchive - not local");
                    return false;
                }
                uint32_t length =
                    static_cast<uint32_t>(std::min<uint64_t>(kWindowSize, containerSize - candidate));
                if (!container.Read(window.get(), static_cast<int64_t>(candidate), &length)) {
                    // A failed download is reported as such, because the file may still be an
                    // archive. Other read errors count as an empty window and end the search.
                    if (Veltrane::File::ErrorChainHasFlag(Veltrane::File::ERROR_FLAG_HTTP_DOWNLOAD)) {
                        PushArchiveError(ZFILE_ERROR_NOT_LOCAL, "OpenArchive - HTTP error - %s", name);
                        return false;
                    }
                    length = 0;
                }
                windowLength = length;
            }
        }
        const uint64_t available =
            windowStart + windowLength > candidate ? windowStart + windowLength - candidate : 0;
        if (available < TSR_HEADER_SIZE_V1 || candidate + TSR_HEADER_SIZE_V1 > containerSize) {
            // The end has been reached with at least one good header seen: go back to the last of
            // them for the final pass.
            if ((flags & ARCHIVE_LAST_HEADER) && haveLast && !final) {
                candidate = lastFound;
                final = true;
                windowValid = false;
                continue;
            }
            PushArchiveError(ZFILE_ERROR_NOT_ARCHIVE, "OpenArchive - ZFILE_ERROR_NOT_ARCHIVE - %s", name);
            return false;
        }
        const uint8_t* bytes = window.get() + (candidate - windowStart);
        const uint32_t magic = ReadU32(bytes);
        bool found = false;
        if (magic == TSR_ARCHIVE_MAGIC) {
            bool hashOk = true;
            // The digest is checked only if the header's own version and size fields say that it
            // is long enough to contain one.
            if (ReadU16(bytes + 0x0C) >= 3 && ReadU32(bytes + 4) >= TSR_HEADER_SIZE_V3) {
                uint8_t digest[16];
                ComputeHeaderMD5(bytes, digest);
                if (std::memcmp(digest, bytes + TSR_HEADER_MD5_OFFSET, 16) != 0) {
                    PushArchiveError(ZFILE_ERROR_NOT_ARCHIVE,
                                     "%s - Failed to validate archive header hash - %s",
                                     "System_ZFile::s_OpenArchive", name);
                    const HeaderRepairHooks repair = GetHeaderRepairHooks();
                    // Repair needs the configuration's consent, an installed hook and a caller who
                    // does not insist on local data. The hook gets the window's bytes to correct
                    // in place.
                    hashOk = config.repairDisabled == 0 && !(flags & ARCHIVE_MUST_BE_LOCAL) &&
                             repair.repairHeaderV3 != nullptr &&
                             repair.repairHeaderV3(archive, candidate, const_cast<uint8_t*>(bytes));
                    if (hashOk) {
                        // The hook's success is not enough: the corrected bytes must match their
                        // digest as well.
                        ComputeHeaderMD5(bytes, digest);
                        hashOk = std::memcmp(digest, bytes + TSR_HEADER_MD5_OFFSET, 16) == 0;
                    }
                }
            }
            ArchiveHeader header;
            if (hashOk && ParseArchiveHeader(bytes, &header) &&
                CheckHeader(header, candidate, containerSize)) {
                found = true;
                haveLast = true;
                lastFound = candidate;
                if ((flags & ARCHIVE_LAST_HEADER) && !final) {
                    const uint64_t end = candidate + header.archiveSize;
                    // Continues at the first 512-byte boundary at or after this archive's end: a
                    // header at 512 with size 1000 ends at 1512, so the search goes on at 1536.
                    // The second operand guarantees progress when the size is 0.
                    candidate = std::max((end + 511) / 512 * 512, candidate + 512);
                    continue;
                }
                archive->header = header;
                archive->archiveBase = candidate;
                archive->archiveEnd = candidate + header.archiveSize;
                // A shift of 3 gives sectors of 4096 bytes.
                archive->sectorSize = 512u << (header.sectorShift & 31);
                if (flags & ARCHIVE_NO_SET_SIZE) archive->setSizeOnWrite = false;
                archive->methods = {{System_ZComp::ZCOMP_ZLIB, 0}};
                container->baseOffset = candidate;
                // The header, base and sector size are already in place at this point, for the
                // table loading to use. On failure the caller releases the archive.
                if ((flags & ARCHIVE_LOAD_TABLES) && !InitializeTables(archive)) {
                    PushArchiveError(ZFILE_ERROR_INIT_TABLE, "OpenArchive - INIT TABLE ERROR - %s", name);
                    return false;
                }
                *out = archive->handle;
                // The demand for local data applies to opening only; it is dropped from the
                // archive once that has succeeded.
                archive->flags &= ~ARCHIVE_MUST_BE_LOCAL;
                return true;
            }
        } else if (magic == TSR_USER_DATA_MAGIC) {
            const uint32_t next = ReadU32(bytes + 8);
            // The named header must lie strictly beyond this one, or the search would never end.
            if (next >= 12 && ++hops <= kMaxUserDataHops) {
                // The data follows the 12-byte record. For a record at 0 that names 1024, the data
                // starts at 12 and the search goes on at 1024. In a chain, the last record
                // followed determines the stored position and size.
                archive->userDataPosition = candidate + 12;
                archive->userDataSize = ReadU32(bytes + 4);
                candidate += next;
                continue;
            }
        }
        (void)found;
        // The header accepted in the first pass no longer holds on rereading. Searching on could
        // come back to it again and again, so the open fails.
        if (final) {
            PushArchiveError(ZFILE_ERROR_NOT_ARCHIVE, "OpenArchive - ZFILE_ERROR_NOT_ARCHIVE - %s", name);
            return false;
        }
        // With this flag there is no stepping: only the start position, or the place user-data
        // records lead to, is examined.
        if (!(flags & ARCHIVE_HEADER_AT_START)) {
            candidate += 512;
            continue;
        }
        // One attempt per open; without the flag, a repair that reports success but changes
        // nothing would loop forever.
        if (!repairTried && config.repairDisabled == 0 && !(flags & ARCHIVE_MUST_BE_LOCAL)) {
            repairTried = true;
            const char* containerPath = (container->stream != nullptr && container->stream->path != nullptr)
                                            ? container->stream->path
                                            : name;
            Veltrane::Log::Printf(0, "Logs/repair-on-demand.log",
                                  "Detected Tessary header error: file = %s, offset = %lld, length = %d\n",
                                  containerPath, static_cast<long long>(windowStart),
                                  static_cast<int>(windowLength));
            const HeaderRepairHooks repair = GetHeaderRepairHooks();
            if (windowLength > 31 && repair.repairChunk != nullptr &&
                repair.repairChunk(archive, windowStart, static_cast<uint32_t>(windowLength))) {
                // Forces the same position to be read from the container again, now with the
                // repaired bytes.
                windowValid = false;
                continue;
            }
        }
        PushArchiveError(ZFILE_ERROR_NOT_ARCHIVE, "OpenArchive - ZFILE_ERROR_NOT_ARCHIVE - %s", name);
        return false;
    }
}

}  // namespace System_ZFile
