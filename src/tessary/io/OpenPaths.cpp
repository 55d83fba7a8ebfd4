// Opening files through composed stacks (disk, memory) and the accessors of open files.
#include "tessary/io/OpenPaths.h"

#include <atomic>
#include <new>

#include "tessary/io/IOStack.h"

namespace Veltrane::Tessary {

using namespace System_Tessary;

// Makes the object, runs Open through the stack and hands out the record; a failed Open frees the object.
bool OpenFileObject(uint32_t mask, IOStackOperation& op, HZFILERecord* out) {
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
    return OpenFileObject(DiskFlagsToMask(diskFlags), op, out);
}

bool CreateDiskFile(const char* path, uint32_t flags, HZFILERecord* out) {
    namespace File = Veltrane::File;
    constexpr uint32_t kCreate = File::OPEN_READ | File::OPEN_WRITE | File::OPEN_SHARE_READ;
    const uint32_t mask = (flags & 0x20) ? (IO_LAYER_OS_FILE | IO_LAYER_LOCK) : IO_LAYER_OS_FILE;
    IOStackOperation op{};
    op.name = path;
    // Only an existing file is emptied: truncating a file, even an empty new one, makes the file system
    // flush it when it is closed, which costs every extracted file a synchronous write-out.
    const bool replace = (flags & 1) != 0;
    const bool exists = replace && File::GetFileType(path) != File::FILE_TYPE_NONE;
    op.flags = kCreate | File::OPEN_TRUNCATE | (exists ? 0u : static_cast<uint32_t>(File::OPEN_CREATE_NEW));
    if (OpenFileObject(mask, op, out)) return true;
    if (!replace || exists || File::GetFileType(path) == File::FILE_TYPE_NONE) return false;
    // Made by someone else since the check: replace it.
    op = IOStackOperation{};
    op.name = path;
    op.flags = kCreate | File::OPEN_TRUNCATE;
    return OpenFileObject(mask, op, out);
}

bool OpenMemoryFile(const char* name, void* heapArray, HZFILERecord* out) {
    IOStackOperation op{};
    op.name = name;
    op.callerBuffer = heapArray;
    return OpenFileObject(IO_LAYER_MEMORY_FILE, op, out);
}

Veltrane::File::StreamRecord* ZFileGetBaseStream(const HZFILERecord& file) {
    return file ? file->stream : nullptr;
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
bool ZFileGetPhysicalSpan(const HZFILERecord& file, int64_t* offset, int64_t* length, uint8_t flag) {
    return file.GetPhysicalSpan(offset, length, flag);
}
uint64_t ZFileGetPosition(const HZFILERecord& file) {
    return file ? file->position : 0;
}

}  // namespace Veltrane::Tessary
