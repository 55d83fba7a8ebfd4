// Opening files through composed stacks: disk, archive members, memory; the open-file accessors.
#include "tessary/io/OpenPaths.h"

#include <atomic>

#include "tessary/archive/TsrArchive.h"
#include "tessary/io/ErrorHandler.h"
#include "tessary/io/IOHandler.h"
#include "tessary/util/Diagnostics.h"

namespace Veltrane::Tessary {

using namespace System_Tessary;

namespace {

std::atomic<PrepareArchiveWriteHook> s_prepareHook{nullptr};
std::atomic<AttachChunkVerifierHook> s_verifierHook{nullptr};

// Makes the object, runs Open through the stack and hands out the record; a failed Open frees the object.
bool OpenObject(uint32_t mask, IOStackOperation& op, HZFILERecord* out) {
    out->Reset();
    const IOLayerTable* stack = IOStackManager::GetStack(mask);
    if (stack == nullptr) return false;
    auto* file = new (std::nothrow) IOFileObject();
    if (file == nullptr) return false;
    file->stack = stack;
    file->references.store(1, std::memory_order_relaxed);
    op.operation = IO_OPEN;
    op.file = file;
    if (!Dispatch(stack, &op)) {
        file->handler.reset();
        file->errorHandler.reset();
        delete file;
        return false;
    }
    *out = HZFILERecord::Adopt(file);
    return true;
}

}  // namespace

uint32_t DiskFlagsToMask(uint32_t diskFlags) {
    uint32_t mask = IO_LAYER_OS_FILE;
    if (diskFlags & DISK_LOCK) mask |= IO_LAYER_LOCK;
    if (diskFlags & DISK_UNBUFFERED) mask |= IO_LAYER_UNBUFFERED | IO_LAYER_ALIGN_UNIT;
    if (diskFlags & DISK_WRITE_CHECK) mask |= IO_LAYER_WRITE_CHECK;
    return mask;
}

uint32_t DiskFlagsToOpenFlags(uint32_t diskFlags) {
    uint32_t flags = Veltrane::File::OPEN_READ | Veltrane::File::OPEN_SHARE_READ;
    if (diskFlags & DISK_SHARE_WRITE) flags |= Veltrane::File::OPEN_SHARE_WRITE;
    if (diskFlags & DISK_WRITABLE) {
        flags |= Veltrane::File::OPEN_WRITE | Veltrane::File::OPEN_APPEND;
    } else {
        flags |= Veltrane::File::OPEN_EXISTING;
    }
    if (diskFlags & DISK_UNBUFFERED) flags |= Veltrane::File::OPEN_WRITE_THROUGH;
    return flags;
}

bool OpenDiskFile(const char* path, uint32_t diskFlags, const char* resolvedPath, HZFILERecord* out) {
    IOStackOperation op{};
    op.name = path;
    op.secondName = resolvedPath;
    op.flags = DiskFlagsToOpenFlags(diskFlags);
    return OpenObject(DiskFlagsToMask(diskFlags), op, out);
}

bool CreateDiskFile(const char* path, uint32_t flags, HZFILERecord* out) {
    IOStackOperation op{};
    op.name = path;
    op.flags = (flags & 1) ? 0x407u : 0xC07u;
    return OpenObject((flags & 0x20) ? (IO_LAYER_OS_FILE | IO_LAYER_LOCK) : IO_LAYER_OS_FILE, op, out);
}

bool OpenMemoryFile(const char* name, void* heapArray, HZFILERecord* out) {
    IOStackOperation op{};
    op.name = name;
    op.callerBuffer = heapArray;
    return OpenObject(IO_LAYER_MEMORY_FILE, op, out);
}

uint32_t ArchivedFileMask(const TsrArchive* archive, const FileBlockEntry& entry, uint32_t openFlags) {
    uint32_t mask = IO_LAYER_ARCHIVED_FILE;
    if (openFlags & 0x20) mask |= IO_LAYER_LOCK;
    if (entry.checkFlag != 0 && GetTessaryConfig().verificationMode != 0 && !(openFlags & 0x400)) {
        mask |= IO_LAYER_WHOLE_FILE_VERIFY;
    }
    if ((openFlags & 0x200) && (archive->attributesFlags & 0x5) != 0) mask |= IO_LAYER_WHOLE_FILE_VERIFY;
    if (entry.flags & BLOCK_METADATA_MASK) mask |= IO_LAYER_METADATA;
    return mask;
}

bool OpenArchivedFile(const char* name, ArchiveHandle sourceHandle, TsrArchive* archive,
                      const FileBlockEntry& entry, uint32_t blockIndex, uint32_t openFlags,
                      HZFILERecord* out) {
    out->Reset();
    if (archive == nullptr || !archive->container) return false;
    // Stored bytes must lie inside the container: a damaged entry must not send reads elsewhere.
    const uint64_t containerSize = archive->container.GetSize();
    if (entry.storedOffset > containerSize || entry.storedSize > containerSize - entry.storedOffset) {
        PushArchiveError(1006, "%s - entry out of range %llu %llu", "OpenArchivedFile",
                         static_cast<unsigned long long>(entry.storedOffset),
                         static_cast<unsigned long long>(entry.storedSize));
        return false;
    }
    if (openFlags & 0x200) {
        const PrepareArchiveWriteHook prepare = GetPrepareArchiveWriteHook();
        if (prepare == nullptr || !prepare(archive)) return false;
    }
    IOStackOperation op{};
    op.name = name;
    op.flags = openFlags;
    op.entry = &entry;
    op.blockIndex = blockIndex;
    op.archive = archive;
    op.sourceHandle = sourceHandle;
    if (!OpenObject(ArchivedFileMask(archive, entry, openFlags), op, out)) return false;
    if (!(entry.flags & BLOCK_METADATA_MASK) && archive->HasRawChunkMD5() &&
        !AttachChunkVerifier(*out, archive->header.rawChunkSize, openFlags)) {
        out->Reset();
        return false;
    }
    return true;
}

bool CreateArchivedFile(const char* name, TsrArchive* archive, uint32_t openFlags,
                        const FileBlockEntry& entry, uint32_t blockIndex, HZFILERecord* out) {
    out->Reset();
    if (archive == nullptr || !archive->container) return false;
    uint32_t mask = IO_LAYER_ARCHIVED_FILE;
    if ((archive->attributesFlags & 0x5) != 0 && !(openFlags & 0x400)) mask |= IO_LAYER_WHOLE_FILE_VERIFY;
    if (openFlags & 0x20) mask |= IO_LAYER_LOCK;
    if (entry.flags & 0x100000) mask |= IO_LAYER_PATCH;
    IOStackOperation op{};
    op.name = name;
    op.flags = openFlags | 0x4;
    op.entry = &entry;
    op.blockIndex = blockIndex;
    op.archive = archive;
    if (!OpenObject(mask, op, out)) return false;
    if (archive->HasRawChunkMD5() && (entry.storedSize != 0 || entry.fileSize != 0) &&
        !AttachChunkVerifier(*out, archive->header.rawChunkSize, openFlags)) {
        out->Reset();
        return false;
    }
    return true;
}

void SetPrepareArchiveWriteHook(PrepareArchiveWriteHook hook) {
    s_prepareHook.store(hook, std::memory_order_release);
}
PrepareArchiveWriteHook GetPrepareArchiveWriteHook() {
    return s_prepareHook.load(std::memory_order_acquire);
}
void SetAttachChunkVerifierHook(AttachChunkVerifierHook hook) {
    s_verifierHook.store(hook, std::memory_order_release);
}
bool AttachChunkVerifier(const HZFILERecord& file, uint32_t rawChunkSize, uint32_t openFlags) {
    const AttachChunkVerifierHook hook = s_verifierHook.load(std::memory_order_acquire);
    return hook == nullptr || hook(file, rawChunkSize, openFlags);
}

Veltrane::File::StreamRecord* ZFileGetBaseStream(const HZFILERecord& file) {
    return file ? file->stream : nullptr;
}
Veltrane::File::StreamRecord* ZFileGetArchiveBaseStream(const HZFILERecord& file) {
    if (!file || file->archive == nullptr || !file->archive->container) return nullptr;
    return file->archive->container->stream;
}
uint64_t ZFileGetFileSize(const HZFILERecord& file) {
    return file.GetSize();
}
uint64_t ZFileGetStoredSize(const HZFILERecord& file) {
    return file ? file->entry.storedSize : 0;
}
uint64_t ZFileGetStoredOffset(const HZFILERecord& file) {
    return file ? file->entry.storedOffset : 0;
}
const char* ZFileGetFileName(const HZFILERecord& file) {
    return file ? file->name.c_str() : "";
}
ArchiveHandle ZFileGetArchiveHandle(const HZFILERecord& file) {
    return (file && file->archive != nullptr) ? file->archive->handle : 0;
}
ArchiveHandle ZFileGetSourceArchiveHandle(const HZFILERecord& file) {
    if (!file) return 0;
    return file->sourceArchive != 0 ? file->sourceArchive : ZFileGetArchiveHandle(file);
}
bool ZFileGetPhysicalSpan(const HZFILERecord& file, int64_t* offset, int64_t* length, uint8_t flag) {
    return file.GetPhysicalSpan(offset, length, flag);
}
uint64_t ZFileGetPosition(const HZFILERecord& file) {
    return file ? file->position : 0;
}

}  // namespace Veltrane::Tessary
