// The base IO handler, the plain reader and the sector reader.
#include "tessary/archive/IOHandler.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "tessary/StreamingHooks.h"
#include "tessary/archive/ErrorHandler.h"
#include "tessary/archive/TsrArchive.h"
#include "tessary/codec/Codecs.h"
#include "tessary/codec/ZComp.h"
#include "tessary/format/Crypt.h"
#include "tessary/util/Diagnostics.h"

namespace System_Tessary {

using Veltrane::Tessary::FileBlockEntry;
using Veltrane::Tessary::HZFILERecord;
using Veltrane::Tessary::PushArchiveError;
using enum Veltrane::Tessary::ZFileError;

// Turns reads of an archived file into reads of a lower file, shifted by a base offset. The base
// handler passes ranges through, the plain reader adds error texts and a repair question, and the
// sector reader maps ranges through a table of stored offsets, then decrypts, checks and
// decompresses. Calls arrive through the entry pointers in the file object. For a file split into
// sectors the read entry first points at the initializing read and moves to the plain one once the
// table is loaded, because the sector arithmetic depends on that table.
uint32_t ComputeFileKey(const char* name, const FileBlockEntry& entry) {
    uint32_t key = Veltrane::Tessary::GetFileKey(name);
    if (entry.flags & Veltrane::Tessary::BLOCK_KEY_ADJUST) {
        // Ties the key to the entry's place and size, in 32-bit wrapping arithmetic. Name key
        // 0x10, offset 0x200 and size 0x30 give 0x210 ^ 0x30 = 0x220.
        key = (key + static_cast<uint32_t>(entry.storedOffset)) ^ static_cast<uint32_t>(entry.fileSize);
    }
    return key;
}

namespace {
// Scratch for stored bytes, kept per thread between files. Reads nest when an archive is opened over a
// compressed member of another, so each nesting level has its own buffer.
constexpr size_t kScratchLevels = 8;
// These buffers only grow, so later reads on the thread reuse the memory.
thread_local std::vector<uint8_t> t_scratchLevels[kScratchLevels];
thread_local size_t t_scratchDepth = 0;
struct ScratchRef {
    std::vector<uint8_t> own;
    std::vector<uint8_t>& buffer;
    // The level is picked before the depth goes up, so a nested read gets the next buffer. From
    // the ninth level on, the reference binds to the object's own vector, which is declared first
    // and so already exists.
    ScratchRef() : buffer(t_scratchDepth < kScratchLevels ? t_scratchLevels[t_scratchDepth] : own) {
        ++t_scratchDepth;
    }
    ~ScratchRef() { --t_scratchDepth; }
    // A copy would lower the depth a second time on destruction, and two live reads could then
    // share one buffer.
    ScratchRef(const ScratchRef&) = delete;
    ScratchRef& operator=(const ScratchRef&) = delete;
};
// Stored bytes are read and transformed in groups of at most this many bytes, so a whole-file read
// needs no second copy of the file.
constexpr uint64_t kMaxGroupBytes = 4u << 20;
}  // namespace

// --- IOHandler ------------------------------------------------------------------------------------------

IOHandler::IOHandler(IOFileObject* file, HZFILERecord lower, int64_t baseOffset)
    : m_file(file), m_lower(std::move(lower)), m_baseOffset(baseOffset) {
    // A derived constructor runs after this one and may replace the read entry, as
    // SectorReadHandler does.
    m_file->readEntry = &IOHandler::ReadDataEntry;
    m_file->writeEntry = &IOHandler::WriteDataEntry;
}

IOHandler::~IOHandler() = default;

// The entries are static so that plain function pointers can hold them; the virtual call inside
// still reaches the derived handler's override.
bool IOHandler::ReadDataEntry(IOHandler* handler, void* buffer, uint64_t offset, uint32_t* length) {
    return handler->ReadData(buffer, offset, length);
}
bool IOHandler::InitializeAndReadEntry(IOHandler* handler, void* buffer, uint64_t offset, uint32_t* length) {
    return handler->InitializeAndRead(buffer, offset, length);
}
bool IOHandler::WriteDataEntry(IOHandler* handler, const void* buffer, uint64_t offset, uint32_t length) {
    return handler->WriteData(buffer, offset, length);
}

bool IOHandler::ReadData(void* buffer, uint64_t offset, uint32_t* length) {
    // A negative base offset means the stored bytes have no place yet, so the read fails before
    // any position is computed.
    if (m_baseOffset < 0) return false;
    return m_lower.Read(buffer, static_cast<int64_t>(static_cast<uint64_t>(m_baseOffset) + offset), length);
}

bool IOHandler::InitializeAndRead(void* buffer, uint64_t offset, uint32_t* length) {
    // There is nothing to prepare here, so the entry is switched at once and later reads skip this
    // step.
    m_file->readEntry = &IOHandler::ReadDataEntry;
    return ReadData(buffer, offset, length);
}

// Logical and stored positions are the same here, so the range is only clamped to the file. With
// size 100, offset 80 and length 50 the length becomes 20; a negative length means up to the end.
bool IOHandler::GetPhysicalAddressSpan(int64_t* offset, int64_t* length, uint8_t) {
    const auto size = static_cast<int64_t>(m_file->entry.fileSize);
    if (*offset < 0) *offset = 0;
    if (*offset > size) *offset = size;
    if (*length < 0 || *length > size - *offset) *length = size - *offset;
    return true;
}

bool IOHandler::WriteData(const void* buffer, uint64_t offset, uint32_t length) {
    if (m_baseOffset < 0) return false;
    uint32_t done = length;
    // A write that stores fewer bytes than asked counts as a failure.
    return m_lower.Write(buffer, static_cast<int64_t>(static_cast<uint64_t>(m_baseOffset) + offset), &done) &&
           done == length;
}

bool IOHandler::Finish() {
    return true;
}

uint32_t IOHandler::ClampAmount(uint32_t requested, IOFileObject* file, uint64_t position) {
    const uint64_t size = file->entry.fileSize;
    // Testing the position first keeps the subtraction below from wrapping. With size 1000,
    // position 900 and 200 requested, 100 remain.
    if (position >= size) return 0;
    return static_cast<uint32_t>(std::min<uint64_t>(requested, size - position));
}

// Takes the place from the entry again, so a storedOffset changed after construction reaches the
// next read.
void IOHandler::ResetBaseOffset() {
    m_baseOffset = static_cast<int64_t>(m_file->entry.storedOffset);
}

bool IOHandler::ReserveSectorTable() {
    return true;
}

void IOHandler::SetExpectedSize(uint64_t) {}

// --- TessaryReadHandler ---------------------------------------------------------------------------------

bool TessaryReadHandler::ReadPhysical(void* buffer, uint64_t offset, uint32_t length) {
    if (m_baseOffset < 0) return false;
    // The lower file reports the delivered count in done. Comparing it makes a short read a
    // failure, so callers can count on the full length.
    uint32_t done = length;
    return m_lower.Read(buffer, static_cast<int64_t>(static_cast<uint64_t>(m_baseOffset) + offset), &done) &&
           done == length;
}

bool TessaryReadHandler::ContainerIsStreamed() const {
    const Veltrane::Tessary::TsrArchive* archive = m_file->archive;
    // A file without an archive or container counts as not streamed, which is why callers test the
    // archive separately.
    if (archive == nullptr || !archive->container) return false;
    return Veltrane::Tessary::IsStreamingFile(archive->container->stream);
}

bool TessaryReadHandler::ReadData(void* buffer, uint64_t offset, uint32_t* length) {
    if (ReadPhysical(buffer, offset, *length)) return true;
    PushArchiveError(ZFILE_ERROR_CANNOT_OPEN, "%s - PerformRead error %lld %d",
                     "System_Tessary::TessaryReadHandler::ReadData", static_cast<long long>(offset),
                     static_cast<int>(*length));
    // Only a file in a container that is not streamed goes to the handler for repair. Its true
    // becomes the result of the read, so it must have filled the buffer.
    if (m_file->archive == nullptr || ContainerIsStreamed()) return false;
    return m_file->errorHandler != nullptr &&
           m_file->errorHandler->HandleNonStreamableFileError(m_file, buffer, offset, *length);
}

// The base constructor still installs the write entry, so a write to a reader arrives here and is
// refused.
bool TessaryReadHandler::WriteData(const void*, uint64_t, uint32_t) {
    return false;
}

uint32_t TessaryReadHandler::ClampAmount(uint32_t requested, IOFileObject* file, uint64_t position) {
    // This reader hands out the stored bytes as they are, so the limit is the stored size, not the
    // file size.
    const uint64_t size = file->entry.storedSize;
    if (position >= size) return 0;
    return static_cast<uint32_t>(std::min<uint64_t>(requested, size - position));
}

// --- SectorReadHandler ----------------------------------------------------------------------------------

SectorReadHandler::SectorReadHandler(IOFileObject* file, HZFILERecord lower, int64_t baseOffset,
                                     uint32_t sectorSize)
    : TessaryReadHandler(file, std::move(lower), baseOffset),
      m_sectorSize(sectorSize == 0 ? 4096 : sectorSize) {
    const FileBlockEntry& entry = file->entry;
    m_encrypted = (entry.flags & Veltrane::Tessary::BLOCK_ENCRYPTED_MASK) != 0;
    // The ZCOMP flag wins when both compression flags are set.
    m_implode = (entry.flags & Veltrane::Tessary::BLOCK_ZCOMP) == 0 &&
                (entry.flags & Veltrane::Tessary::BLOCK_IMPLODE) != 0;
    if (m_encrypted) m_fileKey = ComputeFileKey(file->name.c_str(), entry);
    // A single unit has no table in its stored bytes. One is made up here with one sector spanning
    // the whole file, so the general read path works unchanged. The size is at least 1 because it
    // serves as a divisor, even for an empty file.
    if (entry.flags & Veltrane::Tessary::BLOCK_SINGLE_UNIT) {
        m_table = {0, static_cast<uint32_t>(std::min<uint64_t>(entry.storedSize, 0xFFFFFFFFu))};
        m_sectorCount = 1;
        m_sectorSize = std::max<uint64_t>(entry.fileSize, 1);
        m_tableLoaded = true;
        file->readEntry = &IOHandler::ReadDataEntry;
    } else {
        // Replaces the entry set by the base constructor: the first read has to load the table.
        file->readEntry = &IOHandler::InitializeAndReadEntry;
    }
}

uint32_t SectorReadHandler::ClampAmount(uint32_t requested, IOFileObject* file, uint64_t position) {
    // Positions count decompressed bytes, so this goes back to the file size limit that
    // TessaryReadHandler replaced.
    return IOHandler::ClampAmount(requested, file, position);
}

// The last sector may be short: with 10000 bytes and 4096-byte sectors, sector 2 starts at 8192
// and yields 1808. The sector must lie inside the file, or the subtraction wraps.
uint32_t SectorReadHandler::OutputLength(uint32_t sector) const {
    const uint64_t size = m_file->entry.fileSize;
    const uint64_t start = static_cast<uint64_t>(sector) * m_sectorSize;
    return static_cast<uint32_t>(std::min<uint64_t>(m_sectorSize, size - start));
}

bool SectorReadHandler::IsLocal(uint64_t offset, uint64_t length) const {
    if (!m_lower || m_baseOffset < 0) return false;
    // The streaming query wants a position in the underlying stream, so the lower file's own base
    // is added to this file's base and the offset.
    const uint64_t absolute = m_lower->baseOffset + static_cast<uint64_t>(m_baseOffset) + offset;
    return Veltrane::Tessary::IsStreamingDataLocal(m_lower->stream, absolute, length) != 0;
}

// The format must take the operation, four unsigned numbers and then the five entry fields in this
// order; the casts match their printf types.
void SectorReadHandler::PushEntryError(int32_t code, const char* format, const char* operation, uint32_t a,
                                       uint32_t b, uint32_t c, uint32_t d) {
    const FileBlockEntry& e = m_file->entry;
    PushArchiveError(code, format, operation, a, b, c, d, static_cast<long long>(e.storedOffset),
                     static_cast<unsigned long long>(e.storedSize),
                     static_cast<unsigned long long>(e.fileSize), e.flags, static_cast<int>(e.deltaFlag));
}

bool SectorReadHandler::ValidateSectorTable() {
    const FileBlockEntry& e = m_file->entry;
    // From 4 GiB of stored bytes on, no 32-bit offset can pass the end, so that test is dropped.
    const bool bounded = e.storedSize < (1ull << 32);
    // The order test comes first so that the subtraction cannot wrap. For 10000 bytes in 4096-byte
    // sectors, offsets 16, 2016, 6112, 7000 pass with runs of 2000, 4096 and 888; 6113 as the
    // third offset would fail with a run of 4097.
    for (uint32_t i = 1; i <= m_sectorCount; ++i) {
        // A sector never grows when compressed; a longer stored run would overrun its output.
        const bool ordered = m_table[i - 1] < m_table[i] && (!bounded || m_table[i] <= e.storedSize) &&
                             m_table[i] - m_table[i - 1] <= OutputLength(i - 1);
        if (!ordered) {
            PushArchiveError(
                ZFILE_ERROR_CANNOT_OPEN, "%s - fail to validate %u %u %u entry: %lld %llu %llu %u %d",
                "System_Tessary::SectorReadHandler::InitializeSectorTable", i, m_table[i], m_table[i - 1],
                static_cast<long long>(e.storedOffset), static_cast<unsigned long long>(e.storedSize),
                static_cast<unsigned long long>(e.fileSize), e.flags, static_cast<int>(e.deltaFlag));
            return false;
        }
    }
    return true;
}

// Loads, decrypts and validates the table, then the checksums. The loaded mark is set last, so a
// failure on the way leaves it unset and the next call starts over. With localOnly it gives up
// instead of reading a table or checksums that are not local yet.
bool SectorReadHandler::InitializeSectorTable(bool localOnly) {
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        if (m_tableLoaded) return true;
        const FileBlockEntry& e = m_file->entry;
        // An empty file has no table to read, and the sector count formula below would wrap on
        // zero.
        if (e.fileSize == 0) {
            m_sectorCount = 0;
            m_table.assign(2, 0);
            m_tableLoaded = true;
            m_file->readEntry = &IOHandler::ReadDataEntry;
            return true;
        }
        // Rounds up without overflow: 8192 bytes in 4096-byte sectors give 2, 10000 bytes give 3.
        const uint64_t sectors = (e.fileSize - 1) / m_sectorSize + 1;
        // Keeps the table's byte count below within 32 bits; the largest accepted count needs
        // 0xFFFFFFFC bytes.
        if (sectors > (0x3FFFFFFFull - 2)) return false;
        m_sectorCount = static_cast<uint32_t>(sectors);
        // One offset per sector, one for the end of the last sector and one for the end of the
        // checksums: 3 sectors take 20 bytes.
        const uint32_t bytes = (m_sectorCount + 2) * 4;
        // The table may end where the file's stored bytes end (no checksums): read what is there.
        const uint32_t available = static_cast<uint32_t>(std::min<uint64_t>(bytes, e.storedSize));
        if (localOnly && !IsLocal(0, available)) return false;
        m_table.assign(m_sectorCount + 2, 0);
        std::vector<uint8_t> raw(bytes, 0);
        // The checksum end may be absent, but the other offsets may not: 3 sectors need at least
        // 16 bytes.
        if (available < (m_sectorCount + 1) * 4 || !ReadPhysical(raw.data(), 0, available)) {
            if (m_file->archive == nullptr) return false;
            const bool streamed = ContainerIsStreamed();
            PushArchiveError(
                ZFILE_ERROR_CANNOT_OPEN, "%s - fail to read sector table of size:%u, streaming:%d",
                "System_Tessary::SectorReadHandler::InitializeSectorTable", bytes, streamed ? 1 : 0);
            // Here the handler is asked only for a streamed container, the reverse of the data
            // reads. What it puts into the raw buffer still passes through the decryption and
            // validation below.
            if (!streamed || m_file->errorHandler == nullptr ||
                !m_file->errorHandler->HandleInitSectorTableError(m_file, raw.data(), 0, available)) {
                return false;
            }
        }
        // The table uses the key just before that of sector 0, since sectors count up from the
        // file key.
        if (m_encrypted) Veltrane::Tessary::DecryptBlock(raw.data(), bytes, m_fileKey - 1);
        // Offsets are stored low byte first and put together bytewise, so the host's byte order
        // does not matter.
        for (uint32_t i = 0; i < m_sectorCount + 2; ++i) {
            m_table[i] = static_cast<uint32_t>(raw[4 * i]) | static_cast<uint32_t>(raw[4 * i + 1]) << 8 |
                         static_cast<uint32_t>(raw[4 * i + 2]) << 16 |
                         static_cast<uint32_t>(raw[4 * i + 3]) << 24;
        }
        if (!ValidateSectorTable()) return false;
    }
    // The first offset shows where sector data starts, and so how long the table is. With 3
    // sectors, 20 means a checksum end is present; 16 means the fifth value is not an offset.
    const bool hasChecksums = m_table[0] >= (m_sectorCount + 2) * 4u;
    if (localOnly && hasChecksums && m_table[m_sectorCount + 1] > m_table[m_sectorCount] &&
        !IsLocal(m_table[m_sectorCount], m_table[m_sectorCount + 1] - m_table[m_sectorCount])) {
        return false;
    }
    if (!InitializeChecksumTable()) return false;
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_tableLoaded = true;
    m_file->readEntry = &IOHandler::ReadDataEntry;
    return true;
}

// Returns true without checksums as well; the list then stays empty and TransformSector skips the
// comparison.
bool SectorReadHandler::InitializeChecksumTable() {
    const uint32_t n = m_sectorCount;
    const bool hasChecksums = m_table[0] >= (n + 2) * 4u;
    if (!hasChecksums || m_table[n + 1] <= m_table[n]) return true;
    const uint32_t length = m_table[n + 1] - m_table[n];
    const FileBlockEntry& e = m_file->entry;
    bool ok = false;
    // There are four checksum bytes per sector, and their stored form may not be longer than that
    // or run past the stored bytes.
    if (length > n * 4 || (e.storedSize < (1ull << 32) && m_table[n + 1] > e.storedSize)) {
        PushArchiveError(ZFILE_ERROR_CANNOT_OPEN, "%s - fail to validate checksum %u %u",
                         "System_Tessary::SectorReadHandler::InitializeChecksumTable", length, n * 4);
    } else {
        std::vector<uint8_t> bytes(static_cast<size_t>(n) * 4, 0);
        if (!ReadPhysical(bytes.data(), m_table[n], length)) {
            PushArchiveError(ZFILE_ERROR_CANNOT_OPEN, "%s - fail to read checksum %u %u",
                             "System_Tessary::SectorReadHandler::InitializeChecksumTable", length, n * 4);
        } else {
            uint32_t size = n * 4;
            // Works in place: the buffer has room for the full output and the stored bytes sit at
            // its start. Any other output size would leave sectors without a checksum.
            if (!System_ZComp::Decompress(bytes.data(), &size, bytes.data(), length) || size != n * 4) {
                PushArchiveError(ZFILE_ERROR_FILE_INVALID, "%s - fail to decompress checksum %u",
                                 "System_Tessary::SectorReadHandler::InitializeChecksumTable", length);
            } else {
                m_checksums.resize(n);
                for (uint32_t i = 0; i < n; ++i) {
                    m_checksums[i] = static_cast<uint32_t>(bytes[4 * i]) |
                                     static_cast<uint32_t>(bytes[4 * i + 1]) << 8 |
                                     static_cast<uint32_t>(bytes[4 * i + 2]) << 16 |
                                     static_cast<uint32_t>(bytes[4 * i + 3]) << 24;
                }
                ok = true;
            }
        }
    }
    if (ok) return true;
    m_checksums.clear();
    // The handler is told, but its answer does not change the result: the table load fails.
    if (m_file->errorHandler != nullptr) (void)m_file->errorHandler->HandleReadChecksumError(m_file);
    return false;
}

// Works on the stored bytes in place, in a fixed order: decrypt, compare the checksum, decompress.
// The checksum covers the decrypted but still compressed bytes, so it has to be taken between the
// two.
bool SectorReadHandler::TransformSector(uint32_t sector, uint8_t* stored, uint32_t storedLength,
                                        uint8_t* output, uint32_t outputLength) {
    // Only whole 4-byte words are decrypted: of 1003 bytes the last 3 stay as stored. The key
    // moves with the sector number, so a sector can be read without its neighbours.
    if (m_encrypted) Veltrane::Tessary::DecryptBlock(stored, storedLength & ~3u, m_fileKey + sector);
    if (sector < m_checksums.size() && m_checksums[sector] != 0) {
        uint32_t sum = static_cast<uint32_t>(adler32(0, stored, storedLength));
        // A zero in the list means no checksum for that sector, so a computed sum of zero is
        // compared as 0xFFFFFFFF.
        if (sum == 0) sum = 0xFFFFFFFFu;
        if (sum != m_checksums[sector]) return false;
    }
    // Equal lengths mark a sector that was stored uncompressed, so it must not go to a
    // decompressor.
    if (storedLength == outputLength) {
        std::memcpy(output, stored, storedLength);
        return true;
    }
    uint32_t size = outputLength;
    if (m_implode) {
        if (!Veltrane::Tessary::Codec::ExplodeDecompress(output, outputLength, &size, stored, storedLength)) {
            return false;
        }
    } else if (!System_ZComp::Decompress(output, &size, stored, storedLength)) {
        return false;
    }
    // Too little output is a failure too, since the caller counts on a full sector.
    return size == outputLength;
}

bool SectorReadHandler::ProcessSectors(uint8_t* stored, uint8_t* output, uint32_t first, uint32_t last) {
    uint8_t* in = stored;
    uint8_t* out = output;
    // The stored runs lie back to back, so both pointers simply move on by each sector's lengths,
    // after a bad sector as well; otherwise the sectors behind it would be misplaced.
    for (uint32_t s = first; s <= last; ++s) {
        const uint32_t storedLength = m_table[s + 1] - m_table[s];
        const uint32_t outputLength = OutputLength(s);
        if (!TransformSector(s, in, storedLength, out, outputLength)) {
            const FileBlockEntry& e = m_file->entry;
            PushArchiveError(
                ZFILE_ERROR_FILE_INVALID, "%s - transform error %u, %u %u entry: %lld %llu %llu %u %d",
                "System_Tessary::SectorReadHandler::ProcessSectors", s, storedLength, outputLength,
                static_cast<long long>(e.storedOffset), static_cast<unsigned long long>(e.storedSize),
                static_cast<unsigned long long>(e.fileSize), e.flags, static_cast<int>(e.deltaFlag));
            // The handler decides whether one bad sector ends the whole read; without a handler it
            // does.
            if (m_file->errorHandler == nullptr || !m_file->errorHandler->RecordBadSector(s)) return false;
            // A recorded bad sector reads as zeros, never as what a failed transform left behind.
            std::memset(out, 0, outputLength);
        }
        in += storedLength;
        out += outputLength;
    }
    return true;
}

// Writes whole sectors to the output, so the offset must be a sector start and the range must end
// at a sector end or the file end. ReadData and ReadThroughCache see to that.
bool SectorReadHandler::ReadAndDecompressData(void* buffer, uint64_t offset, uint32_t length) {
    // With length zero the last-byte formula below would wrap at offset 0.
    if (length == 0) return true;
    const auto first = static_cast<uint32_t>(offset / m_sectorSize);
    const auto last = static_cast<uint32_t>((offset + length - 1) / m_sectorSize);
    if (last >= m_sectorCount) return false;
    auto* output = static_cast<uint8_t*>(buffer);
    // Neighbouring sectors share one physical read. With uncompressed 4096-byte sectors a 4 MiB
    // group holds 1024 of them.
    uint32_t group = first;
    while (group <= last) {
        // A group of sectors whose stored bytes fit the scratch bound (at least one sector).
        uint32_t end = group;
        while (end < last && m_table[end + 2] - m_table[group] <= kMaxGroupBytes) ++end;
        const uint32_t storedLength = m_table[end + 1] - m_table[group];
        const uint64_t outputs = static_cast<uint64_t>(end - group) * m_sectorSize + OutputLength(end);
        // The table made up for a single unit never went through ValidateSectorTable, so this is
        // where stored bytes longer than the file are refused.
        if (storedLength > outputs) return false;
        // The scratch level is held for one group only. A read nested inside ReadPhysical takes
        // the next level and leaves these bytes alone.
        ScratchRef held;
        std::vector<uint8_t>& scratch = held.buffer;
        try {
            if (scratch.size() < storedLength) scratch.resize(storedLength);
        } catch (const std::bad_alloc&) {
            // Running out of memory becomes a failed read instead of an exception.
            return false;
        }
        if (!ReadPhysical(scratch.data(), m_table[group], storedLength)) {
            PushEntryError(104, "%s - PerformRead error %u %u %u %u entry: %lld %llu %llu %u %d",
                           "System_Tessary::SectorReadHandler::ReadAndDecompressData", group, end,
                           m_table[group], storedLength);
            return false;
        }
        if (!ProcessSectors(scratch.data(), output, group, end)) return false;
        for (uint32_t s = group; s <= end; ++s) output += OutputLength(s);
        group = end + 1;
    }
    return true;
}

// Keeps one decompressed sector, so a run of small reads inside it decompresses it once. The
// wanted part must lie within the sector's output length.
bool SectorReadHandler::ReadThroughCache(uint32_t sector, uint8_t* buffer, uint32_t within, uint32_t count) {
    if (m_cachedSector != static_cast<int64_t>(sector)) {
        // The mark is cleared before the buffer is overwritten; after a failure the old number
        // would otherwise vouch for damaged contents.
        m_cachedSector = -1;
        try {
            if (m_cache.size() < m_sectorSize) m_cache.resize(m_sectorSize);
        } catch (const std::bad_alloc&) {
            return false;
        }
        if (!ReadAndDecompressData(m_cache.data(), static_cast<uint64_t>(sector) * m_sectorSize,
                                   OutputLength(sector))) {
            return false;
        }
        m_cachedSector = sector;
    }
    std::memcpy(buffer, m_cache.data() + within, count);
    return true;
}

bool SectorReadHandler::ReadData(void* buffer, uint64_t offset, uint32_t* length) {
    const uint64_t fileSize = m_file->entry.fileSize;
    const uint32_t requested = *length;
    // Comparing against the remainder avoids the overflow that adding offset and length could
    // cause.
    if (offset > fileSize || requested > fileSize - offset) return false;
    const uint64_t end = offset + requested;
    const bool endsWell = end == fileSize || end % m_sectorSize == 0;
    bool ok;
    // A range on sector borders is decompressed straight into the caller's buffer.
    if (offset % m_sectorSize == 0 && endsWell) {
        ok = ReadAndDecompressData(buffer, offset, requested);
    } else {
        auto* out = static_cast<uint8_t*>(buffer);
        uint64_t at = offset;
        uint32_t left = requested;
        ok = true;
        // Other ranges are split into head, whole sectors and tail. For 10000 bytes in 4096-byte
        // sectors, reading 8000 at 1000 takes 3096 from sector 0 through the cache, 4096 directly,
        // and 808 from sector 2 through the cache.
        if (at % m_sectorSize != 0 && left > 0) {
            const auto sector = static_cast<uint32_t>(at / m_sectorSize);
            const auto within = static_cast<uint32_t>(at % m_sectorSize);
            const uint32_t count = std::min<uint32_t>(left, OutputLength(sector) - within);
            ok = ReadThroughCache(sector, out, within, count);
            out += count;
            at += count;
            left -= count;
        }
        if (ok && left > 0) {
            // A range that reaches the file end needs no tail, because the short last sector is
            // complete.
            const uint32_t whole =
                (at + left == fileSize) ? left : static_cast<uint32_t>(left / m_sectorSize * m_sectorSize);
            if (whole > 0) {
                ok = ReadAndDecompressData(out, at, whole);
                out += whole;
                at += whole;
                left -= whole;
            }
        }
        if (ok && left > 0) ok = ReadThroughCache(static_cast<uint32_t>(at / m_sectorSize), out, 0, left);
    }
    if (ok) return true;
    // A repair is asked for the whole original range, since any part of the buffer may be unfilled
    // by now.
    if (m_file->archive == nullptr || ContainerIsStreamed()) return false;
    if (m_file->errorHandler == nullptr ||
        !m_file->errorHandler->HandleNonStreamableFileError(m_file, buffer, offset, requested)) {
        PushArchiveError(ZFILE_ERROR_INVALID_PARAMETER,
                         "%s - fail to repair non-streamed file offset %lld amount %d",
                         "System_Tessary::SectorReadHandler::ReadData", static_cast<long long>(offset),
                         static_cast<int>(requested));
        return false;
    }
    // The handler put the bytes of the range into the buffer.
    return true;
}

bool SectorReadHandler::InitializeAndRead(void* buffer, uint64_t offset, uint32_t* length) {
    // The table has to be loaded before ReadData can use it. If loading fails, the entry stays on
    // this method and the next read tries again.
    if (!InitializeSectorTable(false) || !ReadData(buffer, offset, length)) {
        PushArchiveError(ZFILE_ERROR_INVALID_PARAMETER, "%s - fail to repair offset %lld amount %d",
                         "System_Tessary::SectorReadHandler::InitializeAndRead",
                         static_cast<long long>(offset), static_cast<int>(*length));
        return false;
    }
    return true;
}

// Maps a range of file bytes to the stored bytes needed to produce it, rounded out to whole
// sectors.
bool SectorReadHandler::GetPhysicalAddressSpan(int64_t* offset, int64_t* length, uint8_t flag) {
    const FileBlockEntry& e = m_file->entry;
    const auto fileSize = static_cast<int64_t>(e.fileSize);
    if (*offset >= fileSize) {
        *offset = static_cast<int64_t>(e.storedSize);
        *length = 0;
        return true;
    }
    // The whole file needs all its stored bytes, table and checksums included, so this is answered
    // without loading the table.
    if (*offset <= 0 && *length >= fileSize) {
        *offset = 0;
        *length = static_cast<int64_t>(e.storedSize);
        return true;
    }
    // A nonzero flag restricts the table load to local data.
    if (!InitializeSectorTable(flag != 0)) {
        PushArchiveError(ZFILE_ERROR_INVALID_PARAMETER,
                         "%s - fail to initialize sector table for read offset %lld amount %d",
                         "System_Tessary::SectorReadHandler::GetPhysicalAddressSpan",
                         static_cast<long long>(*offset), static_cast<int>(*length));
        return false;
    }
    if (*offset < 0) *offset = 0;
    // A single unit can only be decompressed as a whole, so any range inside it needs the full
    // stored run.
    if (e.flags & Veltrane::Tessary::BLOCK_SINGLE_UNIT) {
        *offset = 0;
        *length = m_table[1];
    } else {
        // With offsets 16, 2016, 6112, 7000 and 4096-byte sectors, 2000 bytes at 5000 lie in
        // sector 1, which gives offset 2016 and length 4096.
        const auto first = static_cast<uint32_t>(static_cast<uint64_t>(*offset) / m_sectorSize);
        // A length of zero or less is treated as the single byte at the offset.
        const uint64_t endByte = *length <= 0
                                     ? static_cast<uint64_t>(*offset)
                                     : static_cast<uint64_t>(*offset) + static_cast<uint64_t>(*length) - 1;
        // The cap keeps a range that runs past the file end inside the table.
        const auto last =
            static_cast<uint32_t>(std::min<uint64_t>(endByte / m_sectorSize, m_sectorCount - 1));
        *offset = m_table[first];
        *length = static_cast<int64_t>(m_table[last + 1]) - m_table[first];
    }
    // The span now counts stored bytes, and the lower file's mapping of it is the final answer.
    return m_lower.GetPhysicalSpan(offset, length, flag);
}

}  // namespace System_Tessary
