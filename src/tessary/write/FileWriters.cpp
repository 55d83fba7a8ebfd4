// The archived-file writers: plain and sectored files appended at the end of data or rewritten in place.
#include "tessary/write/FileWriters.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "tessary/archive/TsrArchive.h"
#include "tessary/format/ByteOrder.h"
#include "tessary/format/Crypt.h"
#include "tessary/util/Diagnostics.h"
#include "tessary/write/ArchiveWriting.h"

namespace System_Tessary {

using Veltrane::Tessary::FileBlockEntry;
using Veltrane::Tessary::HZFILERecord;
using Veltrane::Tessary::TsrArchive;

namespace {

// All ones is what AllocateSpace returns when no place could be had; Complete also treats it as a
// stored offset that was never assigned.
constexpr uint64_t kNoPlace = ~0ull;
// Plain files are refused writes that start at or beyond this offset; a write that starts below it
// may still run past it.
constexpr uint64_t k4GiB = 1ull << 32;

// The per-chunk verifier below a handler (when the archive has raw-chunk digests) follows its base.
void FollowBase(const HZFILERecord& lower, uint64_t base) {
    // A lower record without an object or without chunk digest state has no base to follow, so the
    // call then does nothing. Otherwise the lower entry, its handler and the verifier must all
    // move to the same base, or digests would be looked up for the wrong chunks.
    IOFileObject* object = lower.Get();
    if (object == nullptr || object->chunkMD5State == nullptr) return;
    object->entry.storedOffset = base;
    if (object->handler != nullptr) object->handler->ResetBaseOffset();
    lower.SetVerifierBase(base);
}

// Writes all of `length` or fails: a short write counts as an error even when the lower record
// reports success. Zero bytes succeed without touching the record, which lets callers pass a null
// buffer.
bool WriteLower(const HZFILERecord& lower, const void* buffer, uint64_t at, uint32_t length) {
    if (length == 0) return true;
    uint32_t done = length;
    return lower.Write(buffer, static_cast<int64_t>(at), &done) && done == length;
}

}  // namespace

// --- plain writers --------------------------------------------------------------------------------------

TessaryReadWriteHandler::TessaryReadWriteHandler(IOFileObject* file, HZFILERecord lower, int64_t baseOffset)
    : TessaryReadHandler(file, std::move(lower), baseOffset) {}

// Takes `span` bytes at the end of data; the two flags say that the size already includes digests
// and that gaps are not used. The new base is then copied to the handler, the file's own entry,
// the verifier below and the archive's block entry, which must agree. The archive lock is taken
// before AllocateSpace enters the space lock, so other code has to keep that order.
bool TessaryReadWriteHandler::TakePlace(uint64_t span) {
    TsrArchive* archive = m_file->archive;
    if (archive == nullptr) return false;
    std::lock_guard<std::recursive_mutex> guard(archive->lock);
    const uint64_t place = Veltrane::Tessary::AllocateSpace(archive, span, true, false);
    if (place == kNoPlace) return false;
    m_baseOffset = static_cast<int64_t>(place);
    m_file->entry.storedOffset = place;
    FollowBase(m_lower, place);
    if (m_file->blockIndex < archive->blockEntries.size())
        archive->blockEntries[m_file->blockIndex].storedOffset = place;
    return true;
}

// Closes the file for writing and publishes its entry. The handler works on the file object's own
// copy of the entry, and only here are sizes and flags copied into the archive's block table,
// under the archive lock. Without an archive or a valid block index just the own copy changes.
void TessaryReadWriteHandler::Complete(uint64_t storedSize) {
    FileBlockEntry& entry = m_file->entry;
    entry.flags |= Veltrane::Tessary::BLOCK_EXISTS;
    entry.storedSize = storedSize;
    // A file that never got a place is recorded at offset 0 instead of all ones.
    if (entry.storedOffset == kNoPlace) entry.storedOffset = 0;
    m_finished = true;
    TsrArchive* archive = m_file->archive;
    if (archive == nullptr) return;
    std::lock_guard<std::recursive_mutex> guard(archive->lock);
    if (m_file->blockIndex >= archive->blockEntries.size()) return;
    FileBlockEntry& target = archive->blockEntries[m_file->blockIndex];
    target.storedOffset = entry.storedOffset;
    target.storedSize = entry.storedSize;
    target.fileSize = entry.fileSize;
    target.flags = entry.flags;
}

// Accepts strictly sequential writes: `offset` must equal the bytes already written. The place is
// taken at the first non-empty write, so a file that is never written uses no space. Reaching the
// declared size completes the file without a call to Finish.
bool TessaryReadWriteHandler::WriteData(const void* buffer, uint64_t offset, uint32_t length) {
    FileBlockEntry& entry = m_file->entry;
    const uint64_t limit = std::max(entry.fileSize, entry.storedSize);
    // The 4 GiB test comes before the sum, so `offset + length` cannot wrap.
    if (m_finished || offset != m_bytesWritten || offset >= k4GiB || offset + length > limit) return false;
    if (length == 0) return true;
    if (m_baseOffset < 0) {
        // The span covers data and digests: with raw chunks of 16384 bytes, 32768 bytes of data
        // need two digests of 16 bytes, so 32800 bytes are taken.
        const uint64_t size = entry.storedSize != 0 ? entry.storedSize : entry.fileSize;
        TsrArchive* archive = m_file->archive;
        if (archive == nullptr ||
            !TakePlace(Veltrane::Tessary::GetStoredSpan(archive->header.rawChunkSize, size)))
            return false;
    }
    if (!WriteLower(m_lower, buffer, static_cast<uint64_t>(m_baseOffset) + offset, length)) return false;
    m_bytesWritten += length;
    if (m_bytesWritten == entry.fileSize) Complete(entry.fileSize);
    return true;
}

// Settles a file that did not reach its declared size. With no bytes it becomes empty; with fewer
// than declared, the unused tail is given back and the written length becomes the file size.
bool TessaryReadWriteHandler::Finish() {
    if (m_finished) return true;
    FileBlockEntry& entry = m_file->entry;
    if (m_bytesWritten == 0) {
        // Nothing came: the file is empty and owns no bytes.
        entry.storedOffset = 0;
        entry.fileSize = 0;
        Complete(0);
        return true;
    }
    if (m_bytesWritten == entry.fileSize) return true;
    // Has to run before `fileSize` is overwritten, since that still holds the old size. For 100000
    // bytes declared and 60000 written, the place shrinks from 100000 to 60000, with digests
    // accounted for by ReleaseSpace because these are data sizes.
    if (m_file->archive != nullptr && m_baseOffset >= 0)
        Veltrane::Tessary::ReleaseSpace(m_file->archive, static_cast<uint64_t>(m_baseOffset), entry.fileSize,
                                        m_bytesWritten, false);
    entry.fileSize = m_bytesWritten;
    Complete(m_bytesWritten);
    return true;
}

// Replaces the whole file in one call: the offset must be 0 and the new data no longer than the
// present file. Complete marks the file finished, so a second call is refused.
bool TessaryInPlaceReadWriteHandler::WriteData(const void* buffer, uint64_t offset, uint32_t length) {
    FileBlockEntry& entry = m_file->entry;
    if (m_finished || offset != 0 || length > entry.fileSize) return false;
    TsrArchive* archive = m_file->archive;
    if (archive == nullptr) return false;
    // Kept aside because Complete overwrites `storedSize`, and the old size is needed to work out
    // what to release.
    const uint64_t oldStored = entry.storedSize;
    if (m_baseOffset < 0 &&
        !TakePlace(Veltrane::Tessary::GetStoredSpan(archive->header.rawChunkSize, length)))
        return false;
    if (!WriteLower(m_lower, buffer, static_cast<uint64_t>(m_baseOffset), length)) return false;
    entry.fileSize = length;
    m_bytesWritten = length;
    // What the shorter file no longer needs goes back when it ends the data area.
    if (oldStored > length)
        Veltrane::Tessary::ReleaseSpace(archive, static_cast<uint64_t>(m_baseOffset), oldStored, length,
                                        false);
    Complete(length);
    return true;
}

// --- sector writers -------------------------------------------------------------------------------------

SectorReadWriteHandler::SectorReadWriteHandler(IOFileObject* file, HZFILERecord lower, int64_t baseOffset,
                                               uint32_t sectorSize)
    : TessaryReadWriteHandler(file, std::move(lower), baseOffset),
      m_sectorSize(sectorSize == 0 ? 4096 : sectorSize) {
    if (file->archive != nullptr) m_methods = file->archive->methods;
    // An archive without a method list, or a file without an archive, falls back to zlib.
    if (m_methods.empty()) m_methods = {{System_ZComp::ZCOMP_ZLIB, 0}};
}

// WritePhysical enters the space lock and FinishChecksums normally leaves it through CommitSpace.
// If the file is dropped in between, the lock is left here; otherwise later appends could not
// enter it.
SectorReadWriteHandler::~SectorReadWriteHandler() {
    // A file left unfinished still keeps the bytes it wrote out of the next writer's way.
    if (m_holdsSpaceLock && m_file->archive != nullptr)
        Veltrane::Tessary::CommitSpace(m_file->archive, m_physicalEnd, m_file->entry.fileSize);
}

// Sectors cannot be read back through this handler while the file is being written.
bool SectorReadWriteHandler::ReadData(void*, uint64_t, uint32_t*) {
    return false;
}

// Raw bytes of one sector, 0 past the end of the file. A file of 10000 bytes with sectors of 4096
// gives 4096, 4096 and 1808. It depends on `entry.fileSize`, so a changed size must be set before
// sectors are compressed.
uint32_t SectorReadWriteHandler::InputLength(uint32_t sector) const {
    const uint64_t start = static_cast<uint64_t>(sector) * m_sectorSize;
    const uint64_t size = m_file->entry.fileSize;
    return start >= size ? 0 : static_cast<uint32_t>(std::min<uint64_t>(m_sectorSize, size - start));
}

// Fixes the sector count and the offset table from the declared size. The table has count + 2
// entries: the start of each sector, the end of the last one (where the checksums begin) and the
// end of the checksums. Offsets are relative to the file's base.
void SectorReadWriteHandler::DecideLayout() {
    FileBlockEntry& entry = m_file->entry;
    const uint64_t sectors = (entry.fileSize + m_sectorSize - 1) / m_sectorSize;
    if (sectors < 2 || (entry.flags & Veltrane::Tessary::BLOCK_SINGLE_UNIT)) {
        entry.flags |= Veltrane::Tessary::BLOCK_SINGLE_UNIT;
        entry.flags &= ~Veltrane::Tessary::BLOCK_SECTOR_CRC;
        // The whole file is one sector, so writes are collected until it is complete. The minimum
        // of 1 keeps later divisions by the sector size valid for an empty file.
        m_sectorSize = std::max<uint64_t>(entry.fileSize, 1);
        m_sectorCount = 1;
        m_table.assign(3, 0);
        m_file->readEntry = &IOHandler::ReadDataEntry;
    } else {
        m_sectorCount = static_cast<uint32_t>(sectors);
        m_table.assign(m_sectorCount + 2, 0);
        // The first sector starts behind the table itself: 10000 bytes in sectors of 4096 make 3
        // sectors, 5 entries, and so offset 20.
        m_table[0] = m_sectorCount * 4 + 8;
    }
    m_layoutDecided = true;
}

// Only answers whether a table can still be laid out; the memory is assigned by DecideLayout.
bool SectorReadWriteHandler::ReserveSectorTable() {
    // The table is sized from the declared size at the first write; after that it cannot grow.
    return !m_layoutDecided && m_bytesWritten == 0;
}

// Packs `count` sectors back to back into `out` and records their offsets and checksums, without
// writing to the archive. It builds on `m_table[first]`, so sectors must be compressed in
// ascending order.
bool SectorReadWriteHandler::CompressSectors(const uint8_t* buffer, uint32_t first, uint32_t count,
                                             std::vector<uint8_t>* out) {
    const FileBlockEntry& entry = m_file->entry;
    const bool single = (entry.flags & Veltrane::Tessary::BLOCK_SINGLE_UNIT) != 0;
    const bool encrypted = (entry.flags & Veltrane::Tessary::BLOCK_ENCRYPTED_MASK) != 0;
    const uint32_t key = encrypted ? ComputeFileKey(m_file->name.c_str(), entry) : 0;
    out->clear();
    for (uint32_t s = first; s < first + count; ++s) {
        const uint32_t inLength = InputLength(s);
        const size_t at = out->size();
        out->resize(at + inLength + 1);
        // Goes in as the input length and comes back as the packed length; a result larger than
        // the input is treated as failure.
        uint32_t packed = inLength;
        uint8_t flag = 0;
        if (!System_ZComp::Compress(out->data() + at, &packed, &flag, buffer, inLength, m_methods.data(),
                                    static_cast<uint32_t>(m_methods.size())) ||
            packed > inLength) {
            return false;
        }
        out->resize(at + packed);
        if (!single && m_sectorCount > 1) {
            if (m_checksums.empty()) m_checksums.assign(m_sectorCount, 0);
            // The checksum covers the packed bytes before encryption, so it has to be computed
            // ahead of EncryptBlock. Packed bytes that are all zero would sum to 0 with this seed;
            // 0xFFFFFFFF is stored instead, so 0 remains the value of a sector not yet summed.
            uint32_t sum = static_cast<uint32_t>(adler32(0, out->data() + at, packed));
            m_checksums[s] = sum == 0 ? 0xFFFFFFFFu : sum;
        }
        // Encryption works on whole 4-byte words: of 1503 packed bytes, 1500 are encrypted and the
        // last 3 stay as they are. The key differs per sector.
        if (encrypted) Veltrane::Tessary::EncryptBlock(out->data() + at, packed & ~3u, key + s);
        // With the first sector at 20 and packed lengths 1500 and 900, the next entries become
        // 1520 and 2420.
        m_table[s + 1] = m_table[s] + packed;
        buffer += inLength;
    }
    return true;
}

// The empty write below puts the base into the entry before the key is computed. Files without key
// adjustment take their place only after compression succeeded, so a compression failure on the
// first sector leaves the space lock untouched.
bool SectorReadWriteHandler::CompressAndWriteSectors(const uint8_t* buffer, uint32_t first, uint32_t count) {
    std::vector<uint8_t> out;
    // Enciphered sectors need their key, which may depend on the place: it is taken first.
    if ((m_file->entry.flags & Veltrane::Tessary::BLOCK_KEY_ADJUST) && m_baseOffset < 0 &&
        !WritePhysical(nullptr, 0, 0)) {
        return false;
    }
    if (!CompressSectors(buffer, first, count, &out)) return false;
    return WritePhysical(out.data(), m_table[first], static_cast<uint32_t>(out.size()));
}

bool SectorReadWriteHandler::WritePhysical(const void* buffer, uint64_t offset, uint32_t length) {
    if (m_baseOffset < 0) {
        TsrArchive* archive = m_file->archive;
        // Held until the file is finished: nothing else may append behind this file meanwhile.
        if (archive == nullptr || !archive->spaceLock.Enter()) return false;
        m_holdsSpaceLock = true;
        // Read under the space lock, so it stays valid until CommitSpace moves it. The packed size
        // is not known beforehand, which is why the lock is held instead of a fixed span being
        // allocated.
        const uint64_t base = archive->endOfData;
        m_baseOffset = static_cast<int64_t>(base);
        m_file->entry.storedOffset = base;
        FollowBase(m_lower, base);
    }
    if (!WriteLower(m_lower, buffer, static_cast<uint64_t>(m_baseOffset) + offset, length)) return false;
    // High-water mark relative to the base. The offset table is written last at offset 0 and does
    // not lower it; CommitSpace uses the mark when finishing fails.
    m_physicalEnd = std::max(m_physicalEnd, offset + length);
    return true;
}

// Success with an empty `out` means there is nothing to store, as for a single unit. Otherwise the
// checksums are laid out as 4 bytes each and packed with the sparse method, whatever methods the
// archive uses for data.
bool SectorReadWriteHandler::CompressChecksums(std::vector<uint8_t>* out) const {
    out->clear();
    if (m_checksums.empty() || m_sectorCount < 2) return true;
    std::vector<uint8_t> raw(m_checksums.size() * 4);
    for (size_t i = 0; i < m_checksums.size(); ++i)
        Veltrane::Tessary::WriteU32(raw.data() + 4 * i, m_checksums[i]);
    out->resize(raw.size() + 1);
    uint32_t packed = static_cast<uint32_t>(raw.size());
    uint8_t flag = 0;
    const System_ZComp::MethodEntry sparse[] = {{System_ZComp::ZCOMP_SPARSE, 0}};
    if (!System_ZComp::Compress(out->data(), &packed, &flag, raw.data(), static_cast<uint32_t>(raw.size()),
                                sparse, 1)) {
        return false;
    }
    out->resize(packed);
    return true;
}

// Puts the checksums directly behind the last sector. The final table entry is set even when there
// are none, and then equals the one before it.
bool SectorReadWriteHandler::WriteChecksumTable() {
    const uint32_t n = m_sectorCount;
    std::vector<uint8_t> packed;
    if (!CompressChecksums(&packed)) return false;
    if (!packed.empty() && !WritePhysical(packed.data(), m_table[n], static_cast<uint32_t>(packed.size())))
        return false;
    m_table[n + 1] = m_table[n] + static_cast<uint32_t>(packed.size());
    return true;
}

// Writes the checksums, then the offset table, then publishes the entry. The table goes last
// because its final entry is known only once the checksums are packed; its room at the front was
// set aside by DecideLayout.
bool SectorReadWriteHandler::FinishChecksums() {
    FileBlockEntry& entry = m_file->entry;
    const uint32_t n = m_sectorCount;
    bool ok = WriteChecksumTable();
    const bool single = (entry.flags & Veltrane::Tessary::BLOCK_SINGLE_UNIT) != 0;
    if (ok && !single) {
        std::vector<uint8_t> table((n + 2) * 4);
        for (uint32_t i = 0; i < n + 2; ++i) Veltrane::Tessary::WriteU32(table.data() + 4 * i, m_table[i]);
        if (entry.flags & Veltrane::Tessary::BLOCK_ENCRYPTED_MASK) {
            const uint32_t key = ComputeFileKey(m_file->name.c_str(), entry);
            // The table is encrypted with the file key minus 1, while sectors use the key plus
            // their index, so sector 0 and the table do not share a key.
            Veltrane::Tessary::EncryptBlock(table.data(), table.size(), key - 1);
        }
        ok = WritePhysical(table.data(), 0, static_cast<uint32_t>(table.size()));
    }
    const uint64_t stored = single ? m_table[1] : m_table[n + 1];
    if (m_holdsSpaceLock && m_file->archive != nullptr) {
        // Cleared first so that the destructor does not commit a second time. After a failure the
        // end of data still moves past the bytes already written, but the entry is not published.
        m_holdsSpaceLock = false;
        Veltrane::Tessary::CommitSpace(m_file->archive, ok ? stored : m_physicalEnd, entry.fileSize);
    }
    if (!ok) return false;
    Complete(stored);
    return true;
}

// Works in three steps: fill a sector begun earlier, compress whole sectors straight from the
// caller's buffer, and keep the rest for the next call. For 10000 bytes in sectors of 4096, a
// first write of 5000 sends sector 0 and keeps 904; a second takes 3192 to fill sector 1 and sends
// the remaining 1808 as sector 2.
bool SectorReadWriteHandler::WriteData(const void* buffer, uint64_t offset, uint32_t length) {
    FileBlockEntry& entry = m_file->entry;
    if (m_finished || offset != m_bytesWritten || offset + length > entry.fileSize) return false;
    if ((entry.flags & Veltrane::Tessary::BLOCK_IMPLODE) && !(entry.flags & Veltrane::Tessary::BLOCK_ZCOMP))
        return false;
    if (length == 0) return true;
    if (!m_layoutDecided) DecideLayout();
    const auto* in = static_cast<const uint8_t*>(buffer);
    const uint64_t end = entry.fileSize;
    uint64_t at = offset;
    uint64_t left = length;
    if (m_sectorFill > 0 || at % m_sectorSize != 0) {
        // Inside a sector: collect until it fills or the file ends.
        if (m_sector.size() < m_sectorSize) m_sector.resize(m_sectorSize);
        const uint64_t take = std::min<uint64_t>(left, m_sectorSize - m_sectorFill);
        std::memcpy(m_sector.data() + m_sectorFill, in, take);
        m_sectorFill += static_cast<uint32_t>(take);
        in += take;
        at += take;
        left -= take;
        if (m_sectorFill == m_sectorSize || at == end) {
            // `at` is already past the collected bytes, so 1 is subtracted: a sector ending at
            // 8192 is sector 1, not 2.
            const auto sector = static_cast<uint32_t>((at - 1) / m_sectorSize);
            if (!CompressAndWriteSectors(m_sector.data(), sector, 1)) return false;
            m_sectorFill = 0;
        }
    }
    uint64_t whole = left / m_sectorSize;
    // The last sector of the file may be short and is sent without waiting for more.
    if (at + left == end && left % m_sectorSize != 0) ++whole;
    if (whole > 0) {
        if (!CompressAndWriteSectors(in, static_cast<uint32_t>(at / m_sectorSize),
                                     static_cast<uint32_t>(whole)))
            return false;
        const uint64_t moved = std::min<uint64_t>(whole * m_sectorSize, left);
        in += moved;
        at += moved;
        left -= moved;
    }
    if (left > 0) {
        if (m_sector.size() < m_sectorSize) m_sector.resize(m_sectorSize);
        std::memcpy(m_sector.data(), in, left);
        m_sectorFill = static_cast<uint32_t>(left);
    }
    m_bytesWritten += length;
    if (m_bytesWritten == end) return FinishChecksums();
    return true;
}

bool SectorReadWriteHandler::Finish() {
    if (m_finished) return true;
    FileBlockEntry& entry = m_file->entry;
    if (m_bytesWritten == 0) {
        entry.storedOffset = 0;
        entry.fileSize = 0;
        entry.flags &= ~Veltrane::Tessary::BLOCK_SINGLE_UNIT;
        Complete(0);
        return true;
    }
    // All bytes arrived but the file is not finished, so the last step in WriteData failed; this
    // returns false rather than trying again.
    if (m_bytesWritten == entry.fileSize) return m_finished;
    // A short file: what was written is the file.
    entry.fileSize = m_bytesWritten;
    const bool single = (entry.flags & Veltrane::Tessary::BLOCK_SINGLE_UNIT) != 0;
    if (!single) {
        const auto sectors = static_cast<uint32_t>((entry.fileSize + m_sectorSize - 1) / m_sectorSize);
        // With 10000 bytes declared and 3000 written, all data is still in `m_sector` and can be
        // stored without a table. Once a sector is out it lies behind the room kept for the table,
        // so the file stays sectored even with one sector.
        if (sectors < 2 && m_physicalEnd == 0) {
            // Nothing went out yet: the collected bytes become a single unit.
            entry.flags |= Veltrane::Tessary::BLOCK_SINGLE_UNIT;
            entry.flags &= ~Veltrane::Tessary::BLOCK_SECTOR_CRC;
            m_sectorSize = std::max<uint64_t>(entry.fileSize, 1);
            m_table.assign(3, 0);
            m_checksums.clear();
        } else {
            // The sectors written stay where they are; the table shrinks to the new count.
            m_table.resize(sectors + 2);
            // `m_table[0]` keeps its old value. With 20000 bytes declared (5 sectors, first at 28)
            // and 10000 written, the table has 5 entries in 20 bytes, and 8 unused bytes stay in
            // front of sector 0.
            if (sectors < 2) m_checksums.clear();
            if (!m_checksums.empty()) m_checksums.resize(sectors);
        }
        m_sectorCount = (entry.flags & Veltrane::Tessary::BLOCK_SINGLE_UNIT) ? 1 : sectors;
    }
    // The collected partial sector goes out now; InputLength already sees the shortened file size
    // and so yields just the bytes held.
    if (m_sectorFill > 0) {
        const uint32_t sector = m_sectorCount == 1 && (entry.flags & Veltrane::Tessary::BLOCK_SINGLE_UNIT)
                                    ? 0
                                    : static_cast<uint32_t>((entry.fileSize - 1) / m_sectorSize);
        if (!CompressAndWriteSectors(m_sector.data(), sector, 1)) return false;
        m_sectorFill = 0;
    }
    return FinishChecksums();
}

// --- sector in place ------------------------------------------------------------------------------------

bool SectorInPlaceReadWriteHandler::WritePhysical(const void* buffer, uint64_t offset, uint32_t length) {
    // The file keeps its place: no space is taken.
    if (m_baseOffset < 0) return false;
    if (!WriteLower(m_lower, buffer, static_cast<uint64_t>(m_baseOffset) + offset, length)) return false;
    m_physicalEnd = std::max(m_physicalEnd, offset + length);
    return true;
}

bool SectorInPlaceReadWriteHandler::WriteChecksumTable() {
    const uint32_t n = m_sectorCount;
    std::vector<uint8_t> packed;
    if (!CompressChecksums(&packed)) return false;
    // `storedSize` is still the old one here, since Complete has not run. Writing beyond it would
    // overwrite whatever follows the file.
    if (m_table[n] + packed.size() > m_file->entry.storedSize) return false;
    if (!packed.empty() && !WritePhysical(packed.data(), m_table[n], static_cast<uint32_t>(packed.size())))
        return false;
    m_table[n + 1] = m_table[n] + static_cast<uint32_t>(packed.size());
    return true;
}

// Replaces the whole file in one call, and only if the new packed form fits the old stored size.
// Empty data, data longer than the present file and a file without a place are refused.
bool SectorInPlaceReadWriteHandler::WriteData(const void* buffer, uint64_t offset, uint32_t length) {
    FileBlockEntry& entry = m_file->entry;
    if (m_finished || offset != 0 || length > entry.fileSize || m_baseOffset < 0 || length == 0) return false;
    // Everything is compressed first: the old bytes are touched only once the new ones are known to fit.
    const FileBlockEntry before = entry;
    const uint64_t oldStored = entry.storedSize;
    // The new size and a cleared single-unit flag must be in place before DecideLayout, which
    // chooses the layout again from them.
    entry.fileSize = length;
    entry.flags &= ~Veltrane::Tessary::BLOCK_SINGLE_UNIT;
    m_layoutDecided = false;
    DecideLayout();
    std::vector<uint8_t> sectors, checksums;
    bool fits = CompressSectors(static_cast<const uint8_t*>(buffer), 0, m_sectorCount, &sectors) &&
                CompressChecksums(&checksums);
    const bool single = (entry.flags & Veltrane::Tessary::BLOCK_SINGLE_UNIT) != 0;
    // With sectors ending at 3120 and 12 bytes of checksums, 3132 bytes are needed; the table is
    // included because the first sector starts behind it.
    const uint64_t total = single ? m_table[1] : uint64_t{m_table[m_sectorCount]} + checksums.size();
    fits = fits && total <= oldStored;
    if (!fits) {
        // Nothing has been written yet, so restoring the entry leaves the file as it was.
        entry = before;
        m_checksums.clear();
        return false;
    }
    if (!WritePhysical(sectors.data(), m_table[0], static_cast<uint32_t>(sectors.size()))) return false;
    m_bytesWritten = length;
    if (!FinishChecksums()) return false;
    // Uses the size saved at the start, because FinishChecksums has already stored the new one in
    // the entry.
    if (oldStored > total && m_file->archive != nullptr)
        Veltrane::Tessary::ReleaseSpace(m_file->archive, static_cast<uint64_t>(m_baseOffset), oldStored,
                                        total, false);
    return true;
}

bool SectorInPlaceReadWriteHandler::Finish() {
    // Only a whole rewrite changes the file; a file never written keeps its old bytes and entry.
    return true;
}

// The plain writers have no use for `sectorSize`. The lower record is moved into the handler
// created; an unknown kind gives null.
std::unique_ptr<IOHandler> MakeWriteHandler(WriteHandlerKind kind, IOFileObject* file, HZFILERecord lower,
                                            int64_t baseOffset, uint32_t sectorSize) {
    switch (kind) {
        case WRITE_HANDLER_SECTOR_IN_PLACE:
            return std::make_unique<SectorInPlaceReadWriteHandler>(file, std::move(lower), baseOffset,
                                                                   sectorSize);
        case WRITE_HANDLER_TESSARY_IN_PLACE:
            return std::make_unique<TessaryInPlaceReadWriteHandler>(file, std::move(lower), baseOffset);
        case WRITE_HANDLER_SECTOR:
            return std::make_unique<SectorReadWriteHandler>(file, std::move(lower), baseOffset, sectorSize);
        case WRITE_HANDLER_TESSARY:
            return std::make_unique<TessaryReadWriteHandler>(file, std::move(lower), baseOffset);
    }
    return nullptr;
}

}  // namespace System_Tessary
