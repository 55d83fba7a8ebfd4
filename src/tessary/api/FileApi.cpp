// The file calls of the archive library over the lookup, the open paths and the IO stack.
#include "tessary/api/FileApi.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "foundation/file/File.h"
#include "foundation/memory/Memory.h"
#include "tessary/ExtensionPoints.h"
#include "tessary/format/Crypt.h"
#include "tessary/patch/PatchOnRead.h"
#include "tessary/util/Diagnostics.h"
#include "tessary/write/ArchiveWriting.h"
#include "tessary/write/WritingModule.h"

namespace Veltrane::Tessary {

namespace {

// Opens, reads, writes, creates and removes files that lie in an archive, in a view of one, in a
// folder opened as an archive or on disk. A lookup decides where a name lives, and the matching
// open call fills an HZFILERecord whose reads and writes go through its IO stack. For views, the
// parent's tables are used, with the view's root put in front of the name. Changes to archives go
// through the writing module's hooks and fail when a hook they need is absent. Many failures leave
// a code in the per-thread t_lastError.
thread_local int32_t t_lastError = 0;
std::atomic<SleepHook> g_sleepHook{nullptr};

void Pause(uint32_t milliseconds) {
    if (const SleepHook hook = g_sleepHook.load(std::memory_order_acquire)) {
        hook(milliseconds);
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// The source of a delta file: the file of the same name and MD5 in the archives after the one it was found
// in.
bool OpenDeltaSource(ArchiveHandle foundIn, const char* name, const uint8_t md5[16], HZFILERecord* out) {
    HZFILERecord* record = nullptr;
    const int32_t opened =
        ZFileOpenFileEx(foundIn, name, md5, ZFILE_OPEN_AFTER_ARCHIVE, &record, nullptr, -1);
    // A file found on disk is not accepted as a source. The record is copied before the close
    // below, which also accepts the null left by a failed open.
    if (opened == ZFILE_OPENED_FROM_ARCHIVE) *out = *record;
    (void)ZFileCloseFile(record);
    return opened == ZFILE_OPENED_FROM_ARCHIVE;
}

bool RepairDeltaFile(HZFILERecord* file) {
    const auto repair = GetRepairHooks().repairOpenFile;
    return repair != nullptr && repair(file);
}

// Delta files are read through the file calls, so the layers that read them come with this module.
const bool g_patchOnReadInstalled = [] {
    System_Tessary::InstallPatchOnRead(&OpenDeltaSource, &RepairDeltaFile);
    return true;
}();

// Archive files are written through the writing module, installed with the file calls that use it.
const bool g_archiveWritingInstalled = [] {
    InstallArchiveWriting();
    return true;
}();

// One pause for each of the five attempts in ZFileReadFile, which indexes this table by attempt,
// so the two counts must change together. A read that fails throughout waits 100 + 200 + 500 +
// 1000 + 1000 = 2800 ms.
constexpr uint32_t kRetryPauses[] = {100, 200, 500, 1000, 1000};
// Whole-file reads move at most this much per read call.
constexpr uint64_t kWholeReadChunk = 1u << 30;

bool UsableEntry(const FileBlockEntry& entry) {
    // An entry with none of the bits in 0x1FFF00 must store exactly as many bytes as the file has:
    // 80 stored for a size of 100 is refused. With one of those bits set the sizes may differ.
    return (entry.flags & BLOCK_EXISTS) != 0 &&
           ((entry.flags & 0x1FFF00u) != 0 || entry.storedSize == entry.fileSize);
}

bool ReadAt(HZFILERecord* file, uint64_t position, void* buffer, uint32_t count, uint32_t* done) {
    *done = count;
    return file->Read(buffer, static_cast<int64_t>(position), done);
}

std::string JoinToExecutableFolder(const std::string& path) {
    if (Veltrane::File::IsAbsolutePath(path.c_str())) return path;
    // Held until the folder has been copied, so a change made under the same lock cannot alter it
    // midway. With "/opt/game", "Data/a.txt" becomes "/opt/game/Data/a.txt"; an empty folder
    // leaves the path relative.
    std::lock_guard<std::recursive_mutex> guard(GetTessaryGlobalsLock());
    std::string folder = GetTessaryConfig().executableFolder;
    if (folder.empty()) return path;
    if (folder.back() != '/') folder += '/';
    return folder + path;
}

bool CreateOnDisk(const std::string& name, uint32_t flags, HZFILERecord* record) {
    const std::string path = JoinToExecutableFolder(ToDiskPath(name));
    if (!Veltrane::File::CreateParentDirectory(path.c_str()) ||
        !CreateDiskFile(path.c_str(), ((flags & ZFILE_CREATE_REPLACE) ? 1u : 0u) | (flags & 0x20u), record)) {
        t_lastError = ZFILE_ERROR_FILE_INVALID;
        return false;
    }
    return true;
}

}  // namespace

int32_t ZFileGetLastError() {
    // Successful calls do not reset this value, so read it right after a failure or a short read.
    return t_lastError;
}

void SetReadRetrySleepForTesting(SleepHook hook) {
    g_sleepHook.store(hook, std::memory_order_release);
}

// Refuses null, empty names, names with a line break and names with a part that is exactly "..",
// whichever separator surrounds it. "a\..\b" is refused; "a..b" and "..." pass.
bool IsSafeCreateName(const char* name) {
    if (name == nullptr || name[0] == '\0') return false;
    if (std::strpbrk(name, "\r\n") != nullptr) return false;
    const char* part = name;
    for (const char* p = name;; ++p) {
        if (*p == '\\' || *p == '/' || *p == '\0') {
            if (p - part == 2 && part[0] == '.' && part[1] == '.') return false;
            if (*p == '\0') break;
            part = p + 1;
        }
    }
    return true;
}

int32_t ZFileOpenFileEx(ArchiveHandle handle, const char* name, const uint8_t* expectedMD5, uint32_t flags,
                        HZFILERecord** out, int64_t* blockIndex, int64_t expectedStoredSize) {
    *out = nullptr;
    int32_t code = ZFILE_ERROR_CANNOT_OPEN;
    int32_t answer = ZFILE_OPEN_FAILED;
    ArchiveHandle foundHandle = 0;
    TsrArchive* archive = nullptr;
    int64_t index = blockIndex != nullptr ? *blockIndex : -1;
    std::string diskPath;
    HZFILERecord record;
    const int32_t result = GetFileBlockEntry(handle, name, expectedMD5, flags, &foundHandle, &archive, &index,
                                             &diskPath, expectedStoredSize);
    switch (result) {
        case LOOKUP_NOT_FOUND:
        case LOOKUP_DELETED:
            code = ZFILE_ERROR_FILE_NOT_FOUND;
            break;
        case LOOKUP_IN_ARCHIVE: {
            // A view's tables are its parent's: the file belongs to the archive that holds the tables.
            ScopedArchiveRef parent(archive->IsView() ? archive->parent : 0);
            // The scoped reference keeps the parent alive while its tables are read. A parent that
            // can no longer be reached leaves the starting code, ZFILE_ERROR_CANNOT_OPEN, in
            // place.
            TsrArchive* owner = archive->IsView() ? parent.Get() : archive;
            if (owner == nullptr) break;
            const FileBlockEntry entry = GetBlockEntry(owner, static_cast<uint32_t>(index));
            if (!UsableEntry(entry)) {
                code = ZFILE_ERROR_FILE_INVALID;
                break;
            }
            // The parent knows the file by its full name, so "a.txt" in a view rooted at "Data\"
            // is opened as "Data\a.txt".
            const std::string member = archive->IsView() ? archive->rootPath + name : std::string(name);
            if (OpenArchivedFile(member.c_str(), foundHandle, owner, entry, static_cast<uint32_t>(index),
                                 flags, &record)) {
                if (blockIndex != nullptr) *blockIndex = index;
                answer = ZFILE_OPENED_FROM_ARCHIVE;
            }
            break;
        }
        case LOOKUP_INVALID:
            code = ZFILE_ERROR_FILE_INVALID;
            break;
        case LOOKUP_IN_FOLDER_ARCHIVE:
        case LOOKUP_ON_DISK: {
            uint32_t diskFlags = 0;
            if (flags & ZFILE_OPEN_OWN_LOCK) diskFlags |= DISK_LOCK;
            if (OpenDiskFile(diskPath.c_str(), diskFlags, nullptr, &record)) {
                record->name = name;
                answer = ZFILE_OPENED_FROM_DISK;
            }
            break;
        }
        default:
            break;
    }
    // The cases break instead of returning so that the lookup's archive reference is given back
    // here on success and failure alike.
    if (archive != nullptr) (void)ReleaseArchive(archive);
    if (answer == ZFILE_OPEN_FAILED) {
        t_lastError = code;
        if (name != nullptr && name[0] != '\0') PushArchiveError(code, "ZFileOpenFileEx - %s", name);
        return ZFILE_OPEN_FAILED;
    }
    *out = new HZFILERecord(std::move(record));
    return answer;
}

int32_t ZFileOpenFile(ArchiveHandle handle, const char* name, uint32_t flags, HZFILERecord** out) {
    return ZFileOpenFileEx(handle, name, nullptr, flags, out, nullptr, -1);
}

bool ZFileReadFile(HZFILERecord* file, void* buffer, uint32_t byteCount, uint32_t* bytesRead) {
    if (bytesRead != nullptr) *bytesRead = 0;
    if (file == nullptr || !*file) {
        t_lastError = ZFILE_ERROR_INVALID_HANDLE;
        return false;
    }
    // A size of ~0 turns into -1 here, so the next test treats it as the end of the file.
    const auto size = static_cast<int64_t>(file->GetSize());
    if (static_cast<int64_t>((*file)->position) >= size) {
        t_lastError = ZFILE_ERROR_END_OF_FILE;
        // At the end, a caller that passed bytesRead gets success with 0 bytes; one that did not
        // gets false, since it has no other sign that nothing was read.
        return bytesRead != nullptr;
    }
    // Saved because a layer may move the position during a read, and the retries have to begin at
    // the same place.
    const uint64_t start = (*file)->position;
    uint32_t done = 0;
    bool ok = ReadAt(file, start, buffer, byteCount, &done);
    if (!ok) {
        const auto repair = GetRepairHooks().repairOpenFile;
        bool repairable = false;
        // A repair must succeed before each new read; the loop ends at the first repair that fails
        // or read that works. A pause follows each failed re-read, the last included.
        for (uint32_t attempt = 0; attempt < 5 && !ok && repair != nullptr && repair(file); ++attempt) {
            repairable = true;
            ok = ReadAt(file, start, buffer, byteCount, &done);
            if (!ok) Pause(kRetryPauses[attempt]);
        }
        // One plain second try, for when no repair succeeded and streaming is off.
        if (!ok && !repairable && GetTessaryConfig().streamingEnabled == 0)
            ok = ReadAt(file, start, buffer, byteCount, &done);
    }
    if (!ok) {
        System_Tessary::IOFileObject* object = file->Get();
        if (object->archive != nullptr) {
            PushArchiveError(0, "ZFileReadFile - %s - %s", object->name.c_str(),
                             object->archive->name.c_str());
        } else {
            PushArchiveError(0, "ZFileReadFile - %s", object->name.c_str());
        }
        return false;
    }
    // Layers that keep their own position (the archived-file layer) have moved it already: set, not add.
    (*file)->position = start + done;
    if (bytesRead != nullptr) *bytesRead = done;
    // A short read is still a success: asking for 100 bytes and getting 30 returns true, a count
    // of 30 and the end-of-file code.
    if (done < byteCount) t_lastError = ZFILE_ERROR_END_OF_FILE;
    return true;
}

bool ZFileWriteFile(HZFILERecord* file, const void* buffer, uint32_t byteCount) {
    if (file == nullptr || !*file) return false;
    uint32_t done = byteCount;
    const uint64_t position = (*file)->position;
    if (!file->Write(buffer, static_cast<int64_t>(position), &done) || done != byteCount) return false;
    // The archived-file layer advances its own position; disk files advance here.
    if ((*file)->archive == nullptr) (*file)->position = position + byteCount;
    return true;
}

uint32_t ZFileSetPosition(HZFILERecord* file, int64_t position) {
    if (file == nullptr || !*file) return 0;
    (*file)->position = position < 0 ? 0 : static_cast<uint64_t>(position);
    // Positions beyond the end are accepted and show up at the next read as the end of the file.
    // The result holds just the low 32 bits, so 0x100000005 comes back as 5.
    return static_cast<uint32_t>((*file)->position);
}

bool ZFileCloseFile(HZFILERecord* file) {
    if (file == nullptr) return true;
    bool ok = true;
    // Detaching first means that deleting the record does not drop the object's reference, which
    // is still needed below.
    System_Tessary::IOFileObject* object = file->Detach();
    delete file;
    if (object == nullptr) return true;
    // While other holders remain, one reference is dropped and the answer is true; the result of
    // the close operation reaches the caller that closes the last one.
    if (object->references.load(std::memory_order_acquire) == 1) {
        // The last reference: Close runs here so that its answer is the close result.
        System_Tessary::IOStackOperation op{};
        op.operation = System_Tessary::IO_CLOSE;
        op.file = object;
        ok = System_Tessary::Dispatch(object->stack, &op);
        delete object;
    } else {
        System_Tessary::Release(object);
    }
    return ok;
}

bool ZFileReadWholeFile(ArchiveHandle handle, const char* name, void** buffer, uint64_t* size, uint32_t extra,
                        uint32_t flags) {
    *buffer = nullptr;
    if (size != nullptr) *size = 0;
    HZFILERecord* file = nullptr;
    if (ZFileOpenFile(handle, name, flags, &file) == ZFILE_OPEN_FAILED) return false;
    const uint64_t fileSize = file->GetSize();
    // A size of ~0 counts as failure, and the second test keeps size plus extra from overflowing
    // size_t.
    bool ok = fileSize != ~0ull && fileSize <= SIZE_MAX - extra;
    void* block = nullptr;
    if (ok)
        ok = Veltrane::Memory::Allocate(static_cast<size_t>(fileSize) + extra, 0, &block,
                                        "ZFileReadWholeFile");
    auto* bytes = static_cast<uint8_t*>(block);
    for (uint64_t at = 0; ok && at < fileSize;) {
        // ZFileReadFile takes a 32-bit count, so a file of 2.5 GiB is read as 1, 1 and 0.5 GiB.
        const auto count = static_cast<uint32_t>(std::min<uint64_t>(kWholeReadChunk, fileSize - at));
        uint32_t done = 0;
        ok = ZFileReadFile(file, bytes + at, count, &done) && done == count;
        at += done;
    }
    (void)ZFileCloseFile(file);
    if (!ok) {
        if (block != nullptr) Veltrane::Memory::Free(block);
        return false;
    }
    // The extra bytes follow the contents as zeros and are not part of the reported size; with
    // extra = 1 a text file comes back terminated.
    if (extra > 0) std::memset(bytes + fileSize, 0, extra);
    *buffer = block;
    if (size != nullptr) *size = fileSize;
    return true;
}

bool ZFileFreeWholeFile(void* buffer) {
    if (buffer != nullptr) Veltrane::Memory::Free(buffer);
    return true;
}

ZFileShared MakeSharedFile(HZFILERecord* file) {
    return ZFileShared(file, [](HZFILERecord* f) { (void)ZFileCloseFile(f); });
}

ZFileSharedBuffer MakeSharedWholeFile(void* buffer) {
    return ZFileSharedBuffer(buffer, [](void* b) { (void)ZFileFreeWholeFile(b); });
}

// Takes the first empty or deleted slot from the name's hash position onwards and returns its
// index, or -1. It does not look for an entry of the same name, so the caller must have ruled one
// out. A second round follows once the table has been enlarged.
int64_t InsertHashEntry(TsrArchive* archive, const char* name, uint32_t blockIndex) {
    for (int round = 0; round < 2; ++round) {
        std::vector<HashEntry>& entries = archive->hashEntries;
        const auto count = static_cast<uint32_t>(entries.size());
        // Masking works as a modulo just for powers of two: 8 entries give mask 7, and a start at
        // 6 probes 6, 7, 0, 1 and so on. An empty table or another count goes straight to
        // resizing.
        if (count != 0 && (count & (count - 1)) == 0) {
            const uint32_t mask = count - 1;
            uint32_t i = HashString(name, HASH_TABLE_OFFSET) & mask;
            for (uint32_t step = 0; step < count; ++step, i = (i + 1) & mask) {
                HashEntry& e = entries[i];
                if (e.blockIndex != HASH_ENTRY_EMPTY && e.blockIndex != HASH_ENTRY_DELETED) continue;
                e = HashEntry{HashString(name, HASH_NAME_A),
                              HashString(name, HASH_NAME_B),
                              archive->locale,
                              archive->platform,
                              0,
                              blockIndex};
                return i;
            }
        }
        if (round == 1) break;
        // Tables of up to 0x8000 entries jump to 0x10000 at once; larger ones double, so 0x10000
        // becomes 0x20000.
        const uint32_t grown = count <= 0x8000 ? 0x10000 : count * 2;
        if (grown > 0xFFFFF) Print("ZFileCreateFile: warning - hash table about to exceed 2^24 items!\n");
        const WritingHooks hooks = GetWritingHooks();
        if (hooks.resizeHashTable == nullptr || !hooks.resizeHashTable(archive, grown)) break;
    }
    Print("ZFileCreateFile: unable to insert an entry into the hash table!\n");
    return -1;
}

bool ZFileCreateFile(const char* name, ArchiveHandle handle, uint64_t fileSize, uint32_t flags,
                     HZFILERecord** out) {
    *out = nullptr;
    if (!IsSafeCreateName(name)) {
        t_lastError = ZFILE_ERROR_INVALID_PARAMETER;
        return false;
    }
    ScopedArchiveRef archiveRef(handle, true);
    HZFILERecord record;
    if (handle == 0 || (flags & ZFILE_CREATE_ON_DISK)) {
        if (!CreateOnDisk(name, flags, &record)) return false;
        *out = new HZFILERecord(std::move(record));
        return true;
    }
    if (!archiveRef) return false;
    std::string member = name;
    TsrArchive* archive = archiveRef.Get();
    ScopedArchiveRef parentRef(archive->IsView() ? archive->parent : 0, true);
    if (archive->IsView()) {
        member = archive->rootPath + member;
        archive = parentRef.Get();
        if (archive == nullptr) return false;
    }
    if (archive->isFolder) {
        if (!CreateOnDisk(archive->rootPath + ToDiskPath(member), flags, &record)) return false;
        *out = new HZFILERecord(std::move(record));
        return true;
    }
    const WritingHooks hooks = GetWritingHooks();
    if (hooks.beginArchiveWrite == nullptr || !hooks.beginArchiveWrite(archive)) {
        PushArchiveError(ZFILE_ERROR_FILE_INVALID, "ZFileCreateFile - ZFILE_ERROR_FILE_INVALID");
        return false;
    }
    // The tables have to be set up before the name is looked up and a slot is taken.
    if (!InitializeTables(archive)) return false;
    const int64_t existing = FindHashEntry(archive, member.c_str(), false);
    if (existing >= 0) {
        if (!(flags & ZFILE_CREATE_REPLACE) || hooks.removeFileEntry == nullptr ||
            !hooks.removeFileEntry(archive, member.c_str())) {
            return false;
        }
    }
    // Room for one 16-byte digest per started chunk is reserved with the data: 40000 bytes in
    // chunks of 16384 make 3 chunks, so 48 more bytes and 40048 in all. A chunk size of 0 adds no
    // digests.
    const uint64_t chunk = archive->header.rawChunkSize;
    const uint64_t digests = chunk != 0 ? (fileSize + chunk - 1) / chunk * 16 : 0;
    const uint64_t reservation = fileSize + digests;
    if (hooks.reserveSpace == nullptr || !hooks.reserveSpace(archive, reservation)) return false;
    FileBlockEntry entry{};
    entry.storedOffset = ~0ull;
    entry.fileSize = fileSize;
    // These bits steer the creation itself and are kept out of the block table.
    entry.flags = flags & ~(ZFILE_CREATE_REPLACE | ZFILE_CREATE_ON_DISK | ZFILE_CREATE_IO_MASK);
    if ((entry.flags & BLOCK_ZCOMP) && !(entry.flags & BLOCK_SINGLE_UNIT)) entry.flags |= BLOCK_SECTOR_CRC;
    const auto blockIndex = static_cast<uint32_t>(archive->blockEntries.size());
    const int64_t slot = InsertHashEntry(archive, member.c_str(), blockIndex);
    // Works from either failing step, since the block entry is cut off only if it was already
    // added. The slot becomes deleted rather than empty, which keeps other names' probe runs
    // through it unbroken.
    auto rollback = [&]() {
        // A failed creation leaves no entry behind and gives its reservation back.
        if (slot >= 0) archive->hashEntries[static_cast<size_t>(slot)].blockIndex = HASH_ENTRY_DELETED;
        if (archive->blockEntries.size() > blockIndex) archive->blockEntries.resize(blockIndex);
        if (hooks.releaseSpace != nullptr) hooks.releaseSpace(archive, reservation);
    };
    if (slot < 0) {
        rollback();
        return false;
    }
    archive->blockEntries.push_back(entry);
    // The open file gets its own copy of the flags: single-unit is cleared there for empty or
    // uncompressed files, while the table entry keeps it.
    FileBlockEntry objectEntry = entry;
    if (fileSize == 0 || !(objectEntry.flags & BLOCK_COMPRESSED_MASK))
        objectEntry.flags &= ~BLOCK_SINGLE_UNIT;
    if (!CreateArchivedFile(member.c_str(), archive, flags & ZFILE_CREATE_IO_MASK, objectEntry, blockIndex,
                            &record)) {
        rollback();
        PushArchiveError(ZFILE_ERROR_FILE_INVALID, "ZFileCreateFile - ZFILE_ERROR_FILE_INVALID");
        return false;
    }
    LoadListfileNames(archive, member.c_str(), member.size());
    archive->sortedNames.push_back({archive->listfileNames.back(), blockIndex});
    *out = new HZFILERecord(std::move(record));
    return true;
}

// Returns 1 for a file removed from an archive, 2 for one deleted on disk and 0 for failure, with
// the reason in t_lastError.
int32_t ZFileRemoveFile(ArchiveHandle handle, const char* name) {
    if (handle == 0) {
        t_lastError = ZFILE_ERROR_INVALID_PARAMETER;
        return 0;
    }
    ArchiveHandle found = 0;
    TsrArchive* archive = nullptr;
    std::string diskPath;
    const int32_t result =
        GetFileBlockEntry(handle, name, nullptr, 0, &found, &archive, nullptr, &diskPath, -1);
    int32_t answer = 0;
    if (result == LOOKUP_IN_ARCHIVE) {
        ScopedArchiveRef parentRef(archive->IsView() ? archive->parent : 0);
        TsrArchive* owner = archive->IsView() ? parentRef.Get() : archive;
        const std::string member = archive->IsView() ? archive->rootPath + name : std::string(name);
        const WritingHooks hooks = GetWritingHooks();
        if (owner != nullptr) {
            std::lock_guard<std::recursive_mutex> guard(owner->lock);
            const bool prepared = hooks.beginArchiveWrite != nullptr && hooks.beginArchiveWrite(owner);
            // A failed preparation blocks the removal unless the archive carries
            // ARCHIVE_REMOVE_UNPREPARED; the removal hook is needed in both cases.
            if ((prepared || (owner->flags & ARCHIVE_REMOVE_UNPREPARED)) &&
                hooks.removeFileEntry != nullptr && hooks.removeFileEntry(owner, member.c_str())) {
                answer = 1;
            }
        }
        if (answer == 0) t_lastError = ZFILE_ERROR_CANNOT_OPEN;
    } else if (result == LOOKUP_IN_FOLDER_ARCHIVE || result == LOOKUP_ON_DISK) {
        if (Veltrane::File::Delete(diskPath.c_str())) {
            answer = 2;
        } else {
            t_lastError = ZFILE_ERROR_CANNOT_OPEN;
        }
    } else {
        t_lastError = ZFILE_ERROR_FILE_NOT_FOUND;
    }
    if (archive != nullptr) (void)ReleaseArchive(archive);
    return answer;
}

// On success the caller receives a reference through archive and must release it. For a file found
// in a view that is the view itself, while entry comes from the parent's table.
bool FindFileEntry(ArchiveHandle handle, const char* name, const uint8_t* expectedMD5, uint32_t flags,
                   ArchiveHandle* outHandle, TsrArchive** archive, FileBlockEntry* entry) {
    int64_t index = -1;
    TsrArchive* found = nullptr;
    const int32_t result =
        GetFileBlockEntry(handle, name, expectedMD5, flags, outHandle, &found, &index, nullptr, -1);
    if (result == LOOKUP_IN_ARCHIVE && found != nullptr) {
        ScopedArchiveRef parentRef(found->IsView() ? found->parent : 0);
        TsrArchive* owner = found->IsView() ? parentRef.Get() : found;
        if (owner != nullptr) {
            *entry = GetBlockEntry(owner, static_cast<uint32_t>(index));
            *archive = found;
            return true;
        }
    }
    if (found != nullptr) (void)ReleaseArchive(found);
    *archive = nullptr;
    return false;
}

}  // namespace Veltrane::Tessary
