// The write-cache backup: the header and tables of an archive being written, kept in a side file until the
// write-back has replaced them, and put back when an archive is opened after an interrupted write.
#include <algorithm>
#include <cstring>
#include <vector>

#include "foundation/file/File.h"
#include "foundation/hash/Md5.h"
#include "platform/fs/Fs.h"
#include "tessary/archive/ArchiveTables.h"
#include "tessary/format/ByteOrder.h"
#include "tessary/util/Diagnostics.h"
#include "tessary/write/ArchiveWriting.h"

namespace Veltrane::Tessary {

namespace {

// Copies an archive's header and everything from the start of its tables to its end into a side
// file beside it, and can write that copy back. SaveWriteCacheBackup lays out a 32-byte head, the
// archive header, the table bytes and an MD5 digest of all that precedes it.
// RestoreWriteCacheBackup checks the sizes and the digest before it changes the archive. It
// deletes a side file that is invalid or fully restored, and keeps one whose restore failed.
constexpr uint32_t kHeadSize = 32;
// Largest single transfer, 4 MiB, which bounds the buffers and keeps each count within int32_t.
constexpr uint64_t kPiece = 4u << 20;

// Yields only the three sizes that the restore accepts; version 2 and above share the last one.
uint32_t BackupHeaderSize(uint16_t version) {
    if (version == 0) return TSR_HEADER_SIZE_V0;
    if (version == 1) return TSR_HEADER_SIZE_V1;
    return TSR_HEADER_SIZE_V3;
}

// Stored offset of a member of this archive, or all ones.
uint64_t MemberOffset(const TsrArchive* archive, const char* name) {
    // A member that is not found gives all ones, so it never lowers the minimum taken in
    // BackupTablesStart.
    const int64_t slot = FindLoadedHashEntry(archive, name, true);
    if (slot < 0) return ~0ull;
    const uint32_t index = archive->hashEntries[static_cast<size_t>(slot)].blockIndex;
    // An index past the block table counts as no member, which also keeps the access below in
    // range.
    if (index >= archive->blockEntries.size()) return ~0ull;
    const FileBlockEntry& e = archive->blockEntries[index];
    return (e.flags & BLOCK_EXISTS) ? e.storedOffset : ~0ull;
}

// Owns an open record: the destructor closes it on early returns and drops the result, while Close
// hands the result to callers that must know it.
struct Stream {
    Veltrane::File::StreamRecord* record = nullptr;
    ~Stream() {
        if (record != nullptr) (void)Veltrane::File::Close(record);
    }
    bool Close() {
        // The member is cleared first so that the destructor cannot close the same record again.
        Veltrane::File::StreamRecord* r = record;
        record = nullptr;
        return r == nullptr || Veltrane::File::Close(r);
    }
};

// Splits the data into pieces, so 10 MiB goes out as 4, 4 and 2. A size of zero succeeds without
// writing; a failure leaves the earlier pieces written.
bool WriteAt(Veltrane::File::StreamRecord* stream, const void* data, uint64_t size, uint64_t offset) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (uint64_t at = 0; at < size; at += kPiece) {
        const auto count = static_cast<int32_t>(std::min(kPiece, size - at));
        if (!Veltrane::File::WriteBlockAt(count, stream, bytes + at, static_cast<int64_t>(offset + at)))
            return false;
    }
    return true;
}

bool BackupExists(const std::string& path) {
    return Veltrane::File::GetFileType(path.c_str()) == Veltrane::File::FILE_TYPE_FILE;
}

}  // namespace

std::string WriteCacheBackupPath(const std::string& archivePath) {
    return archivePath + ".writeCacheBackup";
}

std::string ArchiveContainerPath(const TsrArchive* archive) {
    if (!archive->container || archive->container->stream == nullptr ||
        archive->container->stream->path == nullptr) {
        return {};
    }
    return archive->container->stream->path;
}

// Returns the lowest offset, relative to the archive base, that the backup has to cover. With data
// ending at 9000, "(listfile)" at 8200 and the hash table at 8800, the result is 8200.
uint64_t BackupTablesStart(const TsrArchive* archive, uint64_t endOfData) {
    const ArchiveHeader& h = archive->header;
    uint64_t start = std::min<uint64_t>(endOfData, archive->archiveEnd - archive->archiveBase);
    for (const char* special : {"(attributes)", "(listfile)", "(signature)"})
        start = std::min(start, MemberOffset(archive, special));
    // Zero marks a table that is not there; taken as an offset it would pull the start down to the
    // beginning of the archive.
    for (const uint64_t table : {h.HashTableOffset64(), h.BlockTableOffset64(), h.extendedBlockTableOffset,
                                 h.hetTableOffset, h.betTableOffset}) {
        if (table != 0) start = std::min(start, table);
    }
    return start;
}

void DeleteWriteCacheBackup(const std::string& archivePath) {
    if (archivePath.empty()) return;
    const std::string path = WriteCacheBackupPath(archivePath);
    if (!BackupExists(path)) return;
    // The directory is synced so that the deletion itself lasts: a side file that reappeared after
    // a crash would put old tables back at the next open.
    if (Veltrane::File::Delete(path.c_str())) (void)platform::fs::SyncParentDirectory(path.c_str());
}

bool SaveWriteCacheBackup(TsrArchive* archive, uint64_t tablesStart) {
    const std::string archivePath = ArchiveContainerPath(archive);
    if (!(archive->flags & ARCHIVE_WRITABLE) || archivePath.empty() || archive->closeCallback != nullptr)
        return false;
    const uint64_t archiveSize = archive->archiveEnd - archive->archiveBase;
    // The first test keeps the subtraction from wrapping; the second is needed because the head
    // stores the byte count in 32 bits.
    if (tablesStart > archiveSize || archiveSize - tablesStart > 0xFFFFFFFFu) return false;
    const uint32_t headerSize = BackupHeaderSize(archive->header.version);
    const auto byteCount = static_cast<uint32_t>(archiveSize - tablesStart);
    const std::string path = WriteCacheBackupPath(archivePath);
    Stream side;
    // An existing side file would have been restored and deleted at the open: one here is not ours to
    // replace.
    if (!Veltrane::File::Open(
            path.c_str(),
            Veltrane::File::OPEN_READ | Veltrane::File::OPEN_WRITE | Veltrane::File::OPEN_CREATE_NEW,
            &side.record)) {
        Print("*** SaveWriteCacheBackup: cannot create \"%s\"\n", path.c_str());
        return false;
    }
    bool ok = true;
    uint8_t head[kHeadSize] = {};
    // Positions in the head are absolute in the archive's file, since the restore writes to the
    // raw file, whereas the container reads below use offsets relative to the archive base.
    WriteU64(head, archive->archiveBase);
    WriteU32(head + 8, headerSize);
    WriteU64(head + 16, archive->archiveBase + tablesStart);
    WriteU32(head + 24, byteCount);
    Veltrane::Hash::MD5Context md5;
    Veltrane::Hash::MD5Init(&md5);
    // The head is hashed first although it is written last: the digest follows file order, so the
    // restore can hash straight through from offset 0.
    Veltrane::Hash::MD5Update(&md5, head, kHeadSize);
    // Sized for the larger of the header and one piece, because both pass through this buffer.
    std::vector<uint8_t> buffer(std::max<uint64_t>(headerSize, std::min<uint64_t>(kPiece, byteCount)));
    uint32_t length = headerSize;
    ok = archive->container.Read(buffer.data(), 0, &length) && length == headerSize &&
         WriteAt(side.record, buffer.data(), headerSize, kHeadSize);
    if (ok) Veltrane::Hash::MD5Update(&md5, buffer.data(), headerSize);
    for (uint64_t at = 0; ok && at < byteCount; at += kPiece) {
        const auto count = static_cast<uint32_t>(std::min<uint64_t>(kPiece, byteCount - at));
        length = count;
        ok = archive->container.Read(buffer.data(), static_cast<int64_t>(tablesStart + at), &length) &&
             length == count && WriteAt(side.record, buffer.data(), count, kHeadSize + headerSize + at);
        if (ok) Veltrane::Hash::MD5Update(&md5, buffer.data(), count);
    }
    uint8_t digest[16];
    Veltrane::Hash::MD5Final(&md5, digest);
    // With a 44-byte header and 1000 table bytes, the digest lands at 32 + 44 + 1000 = 1076 and
    // the file is 1092 bytes long, the exact size the restore demands.
    ok = ok && WriteAt(side.record, head, kHeadSize, 0) &&
         WriteAt(side.record, digest, 16, kHeadSize + uint64_t{headerSize} + byteCount);
    // The side file and its name reach the disk before anything of the archive changes.
    ok = ok && Veltrane::File::Flush(side.record);
    // Close stands first so that it runs even after a failure, and a failed close fails the save.
    ok = side.Close() && ok;
    ok = ok && platform::fs::SyncParentDirectory(path.c_str()) == 0;
    // A partial side file must not stay behind, as OPEN_CREATE_NEW would then refuse the next
    // save.
    if (!ok) {
        (void)Veltrane::File::Delete(path.c_str());
        Print("*** SaveWriteCacheBackup: writing \"%s\" failed\n", path.c_str());
    }
    return ok;
}

// Returns true only when the archive was put back; no backup, an invalid one and a failed restore
// all give false.
bool RestoreWriteCacheBackup(const char* archivePath) {
    if (archivePath == nullptr) return false;
    const std::string path = WriteCacheBackupPath(archivePath);
    if (!BackupExists(path)) return false;
    Veltrane::File::FileInfo info{};
    Stream side;
    bool valid = Veltrane::File::GetFileInfo(path.c_str(), &info) &&
                 Veltrane::File::Open(path.c_str(), Veltrane::File::OPEN_READ | Veltrane::File::OPEN_EXISTING,
                                      &side.record);
    uint8_t head[kHeadSize] = {};
    valid =
        valid && info.size >= kHeadSize + 16 && Veltrane::File::ReadAtExact(side.record, head, kHeadSize, 0);
    // These fields are decoded even if the read failed, so they mean nothing until the checks
    // below have passed.
    const uint64_t headerPosition = ReadU64(head);
    const uint32_t headerSize = ReadU32(head + 8);
    const uint64_t tablesStart = ReadU64(head + 16);
    const uint32_t byteCount = ReadU32(head + 24);
    // A side file of ours puts the header before the tables and the tables inside the archive as it is now
    // (the write-back never ends the archive before the tables start).
    Veltrane::File::FileInfo archiveInfo{};
    // The order of the positions is tested before they are subtracted, so the gap cannot wrap, and
    // the size is summed in 64 bits so that a large byte count cannot overflow it.
    valid = valid &&
            (headerSize == TSR_HEADER_SIZE_V0 || headerSize == TSR_HEADER_SIZE_V1 ||
             headerSize == TSR_HEADER_SIZE_V3) &&
            info.size == uint64_t{kHeadSize} + headerSize + byteCount + 16 && headerPosition <= tablesStart &&
            tablesStart - headerPosition >= headerSize &&
            Veltrane::File::GetFileInfo(archivePath, &archiveInfo) && tablesStart <= archiveInfo.size;
    // The whole body is read once to check the digest, and again to copy it back.
    if (valid) {
        Veltrane::Hash::MD5Context md5;
        Veltrane::Hash::MD5Init(&md5);
        std::vector<uint8_t> buffer(std::min<uint64_t>(kPiece, info.size));
        // The digest covers all but the last 16 bytes, which hold the digest itself.
        const uint64_t body = info.size - 16;
        for (uint64_t at = 0; valid && at < body; at += kPiece) {
            const auto count = static_cast<int32_t>(std::min(kPiece, body - at));
            valid = Veltrane::File::ReadAtExact(side.record, buffer.data(), count, static_cast<int64_t>(at));
            if (valid) Veltrane::Hash::MD5Update(&md5, buffer.data(), static_cast<size_t>(count));
        }
        uint8_t digest[16], stored[16];
        Veltrane::Hash::MD5Final(&md5, digest);
        valid = valid && Veltrane::File::ReadAtExact(side.record, stored, 16, static_cast<int64_t>(body)) &&
                std::memcmp(digest, stored, 16) == 0;
    }
    // Up to here the archive has not been written to, so rejecting the side file leaves it as it
    // was.
    if (!valid) {
        Print("*** RestoreWriteCacheBackup: \"%s\" is not valid and is deleted\n", path.c_str());
        (void)side.Close();
        DeleteWriteCacheBackup(archivePath);
        return false;
    }
    // The archive is opened writable here whatever the caller's open asks for: the restore must not depend on
    // it.
    Stream target;
    bool ok = Veltrane::File::Open(
        archivePath, Veltrane::File::OPEN_READ | Veltrane::File::OPEN_WRITE | Veltrane::File::OPEN_EXISTING,
        &target.record);
    std::vector<uint8_t> buffer(std::max<uint64_t>(headerSize, std::min<uint64_t>(kPiece, byteCount)));
    // The tables go back before the header, so a failure in this loop leaves the archive's present
    // header in place.
    for (uint64_t at = 0; ok && at < byteCount; at += kPiece) {
        const auto count = static_cast<int32_t>(std::min<uint64_t>(kPiece, byteCount - at));
        ok = Veltrane::File::ReadAtExact(side.record, buffer.data(), count,
                                         static_cast<int64_t>(kHeadSize + headerSize + at)) &&
             WriteAt(target.record, buffer.data(), static_cast<uint64_t>(count), tablesStart + at);
    }
    // Setting the size ends the file where the archive ended at the save, cutting off anything
    // written beyond that point since.
    ok = ok &&
         Veltrane::File::ReadAtExact(side.record, buffer.data(), static_cast<int32_t>(headerSize),
                                     kHeadSize) &&
         WriteAt(target.record, buffer.data(), headerSize, headerPosition) &&
         Veltrane::File::SetSize(target.record, static_cast<int64_t>(tablesStart + byteCount)) &&
         Veltrane::File::Flush(target.record);
    // A failed close counts as a failed restore, which keeps the side file.
    ok = target.Close() && ok;
    (void)side.Close();
    // A restore that did not reach the disk keeps the side file for the next open.
    if (ok) {
        DeleteWriteCacheBackup(archivePath);
    } else {
        Print("*** RestoreWriteCacheBackup: restoring \"%s\" failed\n", archivePath);
    }
    return ok;
}

}  // namespace Veltrane::Tessary
