// Parsing, derivation and writing of the archive header and the table entries.
#include "tessary/format/ArchiveFormat.h"

#include <algorithm>
#include <cstring>

#include "foundation/hash/Md5.h"
#include "tessary/format/ByteOrder.h"

namespace Veltrane::Tessary {

// Converts archive headers and table entries between stored bytes and structs, and file times
// between FILETIME and Unix seconds. ParseArchiveHeader checks magic and size, then brings the
// versions to one shape: version 2 becomes version 1, and below version 3 DeriveOldHeaderFields
// works out the sizes the stored form lacks. SerializeArchiveHeader goes the other way, with the
// length chosen by version alone, and closes the 208-byte form with an MD5. No function keeps
// state or takes a buffer length, so callers must supply enough bytes.
bool IsHeaderSizeValid(uint16_t version, uint32_t headerSize) {
    switch (version) {
        case 0:
            return headerSize == TSR_HEADER_SIZE_V0;
        case 1:
            return headerSize == TSR_HEADER_SIZE_V1;
        case 2:
            return headerSize == TSR_HEADER_SIZE_V1 || headerSize == TSR_HEADER_SIZE_V2;
        case 3:
            return headerSize >= TSR_HEADER_SIZE_V3;
        default:
            return false;
    }
}

// Parsing turns version 2 into version 1, so a 68-byte header that is read and written back comes
// out with 44 bytes.
uint32_t StoredHeaderSize(uint16_t version) {
    switch (version) {
        case 0:
            return TSR_HEADER_SIZE_V0;
        case 1:
            return TSR_HEADER_SIZE_V1;
        case 3:
            return TSR_HEADER_SIZE_V3;
        default:
            return TSR_HEADER_SIZE_V2;
    }
}

void ComputeHeaderMD5(const uint8_t* bytes, uint8_t digest[16]) {
    Veltrane::Hash::MD5(digest, bytes, TSR_HEADER_MD5_OFFSET);
}

void DeriveOldHeaderFields(ArchiveHeader* h) {
    // Version 0 ends at 32 bytes, before these fields. They must be cleared before the 64-bit
    // offsets are formed below, or stale high parts would shift both tables.
    if (h->version == 0) {
        h->extendedBlockTableOffset = 0;
        h->hashTableOffsetHigh = 0;
        h->blockTableOffsetHigh = 0;
    }
    const uint64_t hashOffset = h->HashTableOffset64();
    const uint64_t blockOffset = h->BlockTableOffset64();
    // The size is taken from the gap to the next table: a hash table at 4096 and a block table at
    // 12288 give 8192 bytes. If the tables lie in the other order the gap says nothing and the
    // size is 0. The block table is measured the same way when an extended table exists.
    h->hashTableStoredSize = blockOffset >= hashOffset ? blockOffset - hashOffset : 0;
    // Widened to 64 bits so that the products below cannot overflow.
    const uint64_t blockCount = h->blockTableCount;
    if (h->extendedBlockTableOffset != 0) {
        h->blockTableStoredSize =
            h->extendedBlockTableOffset >= blockOffset ? h->extendedBlockTableOffset - blockOffset : 0;
        // The extended table holds two bytes per block, so 100 blocks take 200 bytes, and the
        // archive is taken to end right after it.
        h->extendedBlockTableSize = blockCount * 2;
        h->archiveSize = h->extendedBlockTableOffset + blockCount * 2;
    } else {
        h->blockTableStoredSize = blockCount * TSR_BLOCK_ENTRY_SIZE;
        h->extendedBlockTableSize = 0;
        // The end of the block table, limited by the stored 32-bit size: offset 12288 with 100
        // entries ends at 13888, but a stored size of 13000 wins.
        h->archiveSize =
            std::min<uint64_t>(blockOffset + blockCount * TSR_BLOCK_ENTRY_SIZE, h->archiveSize32);
    }
    h->betTableOffset = 0;
    h->hetTableOffset = 0;
    h->hetTableStoredSize = 0;
    h->betTableStoredSize = 0;
    h->rawChunkSize = 0;
}

bool ParseArchiveHeader(const uint8_t* b, ArchiveHeader* h) {
    std::memset(h, 0, sizeof *h);
    h->magic = ReadU32(b);
    h->headerSize = ReadU32(b + 0x04);
    h->archiveSize32 = ReadU32(b + 0x08);
    h->version = ReadU16(b + 0x0C);
    h->sectorShift = ReadU16(b + 0x0E);
    h->hashTableOffset = ReadU32(b + 0x10);
    h->blockTableOffset = ReadU32(b + 0x14);
    h->hashTableCount = ReadU32(b + 0x18);
    h->blockTableCount = ReadU32(b + 0x1C);
    // The valid sizes depend on the version, so both are read first. On failure the struct is left
    // partly filled.
    if (h->magic != TSR_ARCHIVE_MAGIC || !IsHeaderSizeValid(h->version, h->headerSize)) return false;
    if (h->version >= 1) {
        h->extendedBlockTableOffset = ReadU64(b + 0x20);
        h->hashTableOffsetHigh = ReadU16(b + 0x28);
        h->blockTableOffsetHigh = ReadU16(b + 0x2A);
    }
    // This comes after the size check, which accepts 68 bytes only for version 2. The fields past
    // byte 44 of such a header are not read but derived.
    if (h->version == 2) {
        h->version = 1;
        h->headerSize = TSR_HEADER_SIZE_V1;
    }
    if (h->version < 3) {
        DeriveOldHeaderFields(h);
        return true;
    }
    h->archiveSize = ReadU64(b + 0x2C);
    h->betTableOffset = ReadU64(b + 0x34);
    h->hetTableOffset = ReadU64(b + 0x3C);
    h->hashTableStoredSize = ReadU64(b + 0x44);
    h->blockTableStoredSize = ReadU64(b + 0x4C);
    h->extendedBlockTableSize = ReadU64(b + 0x54);
    h->hetTableStoredSize = ReadU64(b + 0x5C);
    h->betTableStoredSize = ReadU64(b + 0x64);
    h->rawChunkSize = ReadU32(b + 0x6C);
    std::memcpy(h->blockTableMD5, b + 0x70, 16);
    std::memcpy(h->hashTableMD5, b + 0x80, 16);
    std::memcpy(h->extendedBlockTableMD5, b + 0x90, 16);
    std::memcpy(h->betTableMD5, b + 0xA0, 16);
    std::memcpy(h->hetTableMD5, b + 0xB0, 16);
    // The digests are only copied here; ComputeHeaderMD5 over the same bytes gives the value to
    // compare with headerMD5.
    std::memcpy(h->headerMD5, b + 0xC0, 16);
    // A larger stored size is accepted, but only the first 208 bytes are read, so the struct
    // reports that size.
    h->headerSize = TSR_HEADER_SIZE_V3;
    return true;
}

uint32_t SerializeArchiveHeader(const ArchiveHeader& h, uint8_t* b) {
    const uint32_t size = StoredHeaderSize(h.version);
    // Clears all 208 bytes whatever the version, so the buffer needs that much room even for a
    // 32-byte header.
    std::memset(b, 0, TSR_HEADER_SIZE_V3);
    WriteU32(b, TSR_ARCHIVE_MAGIC);
    // Written from the version; h.headerSize is ignored.
    WriteU32(b + 0x04, size);
    WriteU32(b + 0x08, h.archiveSize32);
    WriteU16(b + 0x0C, h.version);
    WriteU16(b + 0x0E, h.sectorShift);
    WriteU32(b + 0x10, h.hashTableOffset);
    WriteU32(b + 0x14, h.blockTableOffset);
    WriteU32(b + 0x18, h.hashTableCount);
    WriteU32(b + 0x1C, h.blockTableCount);
    if (size <= TSR_HEADER_SIZE_V0) return size;
    WriteU64(b + 0x20, h.extendedBlockTableOffset);
    WriteU16(b + 0x28, h.hashTableOffsetHigh);
    WriteU16(b + 0x2A, h.blockTableOffsetHigh);
    if (size <= TSR_HEADER_SIZE_V1) return size;
    WriteU64(b + 0x2C, h.archiveSize);
    WriteU64(b + 0x34, h.betTableOffset);
    WriteU64(b + 0x3C, h.hetTableOffset);
    if (size >= TSR_HEADER_SIZE_V3) {
        WriteU64(b + 0x44, h.hashTableStoredSize);
        WriteU64(b + 0x4C, h.blockTableStoredSize);
        WriteU64(b + 0x54, h.extendedBlockTableSize);
        WriteU64(b + 0x5C, h.hetTableStoredSize);
        WriteU64(b + 0x64, h.betTableStoredSize);
        WriteU32(b + 0x6C, h.rawChunkSize);
        std::memcpy(b + 0x70, h.blockTableMD5, 16);
        std::memcpy(b + 0x80, h.hashTableMD5, 16);
        std::memcpy(b + 0x90, h.extendedBlockTableMD5, 16);
        std::memcpy(b + 0xA0, h.betTableMD5, 16);
        std::memcpy(b + 0xB0, h.hetTableMD5, 16);
        // Has to stay last, since it hashes the bytes just written. The digest goes right behind
        // the hashed range, and h.headerMD5 is not used.
        ComputeHeaderMD5(b, b + 0xC0);
    } else {
        // A 68-byte header: the MD5 field lies beyond it, so only the covered bytes are written.
    }
    return size;
}

void ReadHashEntry(const uint8_t* p, HashEntry* e) {
    e->nameA = ReadU32(p);
    e->nameB = ReadU32(p + 4);
    e->locale = ReadU16(p + 8);
    e->platform = p[10];
    e->reserved = p[11];
    e->blockIndex = ReadU32(p + 12);
}

void WriteHashEntry(uint8_t* p, const HashEntry& e) {
    WriteU32(p, e.nameA);
    WriteU32(p + 4, e.nameB);
    WriteU16(p + 8, e.locale);
    p[10] = e.platform;
    // Stored as 0 whatever the entry holds, so a nonzero reserved byte does not survive reading
    // and writing back.
    p[11] = 0;
    WriteU32(p + 12, e.blockIndex);
}

void ReadBlockEntry(const uint8_t* p, BlockEntry* e) {
    e->offset = ReadU32(p);
    e->storedSize = ReadU32(p + 4);
    e->fileSize = ReadU32(p + 8);
    e->flags = ReadU32(p + 12);
}

void WriteBlockEntry(uint8_t* p, const BlockEntry& e) {
    WriteU32(p, e.offset);
    WriteU32(p + 4, e.storedSize);
    WriteU32(p + 8, e.fileSize);
    WriteU32(p + 12, e.flags);
}

namespace {
// The seconds from 1601 to 1970: 134774 days of 86400 seconds.
constexpr int64_t kFileTimeEpochSeconds = 11644473600;
}

// Nanoseconds are cut to whole 100 ns units: 1 second and 250 ns give 116444736010000002. Seconds
// before 1601 would make the sum negative and wrap in the cast.
uint64_t UnixToFileTime(int64_t seconds, uint32_t nanoseconds) {
    return static_cast<uint64_t>((seconds + kFileTimeEpochSeconds) * 10000000 + nanoseconds / 100);
}

// Drops the fraction of a second. The epoch is subtracted after the cast to signed, so times
// before 1970 come out negative; 0 gives -11644473600.
int64_t FileTimeToUnixSeconds(uint64_t fileTime) {
    return static_cast<int64_t>(fileTime / 10000000) - kFileTimeEpochSeconds;
}

}  // namespace Veltrane::Tessary
