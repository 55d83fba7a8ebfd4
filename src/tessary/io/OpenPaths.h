// The open paths of the IO stack: files on disk and in memory, and the accessors of open files.
#pragma once

#include <cstdint>

#include "tessary/io/IOFileObject.h"
#include "tessary/io/IOLayerTable.h"

namespace Veltrane::Tessary {

// Disk flags of OpenDiskFile.
enum DiskFlags : uint32_t {
    DISK_WRITABLE = 0x4,
    DISK_LOCK = 0x20,
    DISK_UNBUFFERED = 0x40,
    DISK_WRITE_CHECK = 0x80,
    DISK_SHARE_WRITE = 0x8000,
};

// The layer mask and Veltrane::File open flags OpenDiskFile uses for a set of disk flags.
uint32_t DiskFlagsToMask(uint32_t diskFlags);
uint32_t DiskFlagsToOpenFlags(uint32_t diskFlags);

[[nodiscard]] bool OpenDiskFile(const char* path, uint32_t diskFlags, const char* resolvedPath,
                                HZFILERecord* out);
// Flag 1 replaces an existing file; 0x20 adds the lock layer.
[[nodiscard]] bool CreateDiskFile(const char* path, uint32_t flags, HZFILERecord* out);
// Makes a file object over the composed stack of `mask`, runs Open with `op` and hands out the record; a
// failed Open frees the object.
[[nodiscard]] bool OpenFileObject(uint32_t mask, System_Tessary::IOStackOperation& op, HZFILERecord* out);
// Opens a memory file over `array` (null: a new owned 32768-byte array).
[[nodiscard]] bool OpenMemoryFile(const char* name, void* heapArray, HZFILERecord* out);

// Accessors of open files.
Veltrane::File::StreamRecord* ZFileGetBaseStream(const HZFILERecord& file);
uint64_t ZFileGetFileSize(const HZFILERecord& file);
uint64_t ZFileGetStoredSize(const HZFILERecord& file);
uint64_t ZFileGetStoredOffset(const HZFILERecord& file);
const char* ZFileGetFileName(const HZFILERecord& file);
[[nodiscard]] bool ZFileGetPhysicalSpan(const HZFILERecord& file, int64_t* offset, int64_t* length,
                                        uint8_t flag);
uint64_t ZFileGetPosition(const HZFILERecord& file);

}  // namespace Veltrane::Tessary
