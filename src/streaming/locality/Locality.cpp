// Locality of archived files: stored ranges and their digests asked of the streamed container.
#include "streaming/locality/Locality.h"

#include <algorithm>
#include <cstring>

#include "tessary/StreamingHooks.h"
#include "tessary/api/FileApi.h"
#include "tessary/archive/ArchiveTables.h"
#include "tessary/archive/TsrArchive.h"
#include "tessary/patch/PatchOnRead.h"

namespace Veltrane::Streaming {

namespace {

using Tessary::ArchiveHandle;
using Tessary::HZFILERecord;

// Decides whether the stored bytes of an archived file, or of a logical range in it, are already
// local by turning the question into byte ranges of the archive's container and putting them to
// Tessary::IsStreamingDataLocal. Whole files are followed by name from patch to patch down to an
// unpatched entry. Partial ranges go through LocalityHelper::Run, which picks one test and reads
// the open file through HZFileSource. A file's digests lie right after its stored data in the
// container, so the tests on container ranges count them in. No state is kept between calls.
constexpr uint64_t kDigestSize = 16;
// Bounds the walk, so a chain that loops through several versions still ends, with
// LOCALITY_NOT_FOUND.
constexpr int kMaxChainLength = 64;
constexpr uint8_t kNoMD5[16] = {};

// One 16-byte digest per started chunk: 40000 bytes in chunks of 16384 make 3 chunks, so 48 bytes.
// A chunk size of 0 means no digests and also keeps the division from failing.
uint64_t DigestBytes(uint32_t chunk, uint64_t size) {
    return chunk == 0 ? 0 : (size + chunk - 1) / chunk * kDigestSize;
}

bool IsCompressed(const Tessary::FileBlockEntry& entry) {
    return (entry.flags & Tessary::BLOCK_COMPRESSED_MASK) != 0;
}

// The archive that holds a found file's tables (a view's parent).
Tessary::TsrArchive* Owner(Tessary::TsrArchive* archive, Tessary::ScopedArchiveRef* parent) {
    // The result may be null for a view. Otherwise it is held by `parent`, so the caller must keep
    // that reference in scope while using the pointer.
    if (!archive->IsView()) return archive;
    parent->Reset(archive->parent);
    return parent->Get();
}

}  // namespace

// Writes `out` only on success. The handle is the one the lookup found, while the container, chunk
// size and entry come from the owner of the tables.
bool FindEntryInfo(ArchiveHandle handle, const char* name, const uint8_t expectedMD5[16],
                   uint32_t lookupFlags, EntryRecord* out) {
    ArchiveHandle found = 0;
    Tessary::TsrArchive* archive = nullptr;
    int64_t index = -1;
    const int32_t result = Tessary::GetFileBlockEntry(handle, name, expectedMD5, lookupFlags, &found,
                                                      &archive, &index, nullptr, -1);
    bool ok = false;
    if (result == Tessary::LOOKUP_IN_ARCHIVE && archive != nullptr) {
        Tessary::ScopedArchiveRef parent(0);
        Tessary::TsrArchive* owner = Owner(archive, &parent);
        if (owner != nullptr && owner->container) {
            out->handle = found;
            out->baseStream = owner->container->stream;
            out->baseOffset = owner->container->baseOffset;
            out->rawChunkSize = owner->header.rawChunkSize;
            out->entry = Tessary::GetBlockEntry(owner, static_cast<uint32_t>(index));
            ok = true;
        }
    }
    // The lookup hands back a reference, which must be dropped on the failing paths too, whatever
    // the result code was.
    if (archive != nullptr) (void)Tessary::ReleaseArchive(archive);
    return ok;
}

uint64_t StoredSizeWithDigests(ArchiveHandle handle, uint64_t size) {
    Tessary::ScopedArchiveRef archive(handle);
    // With no archive behind the handle the chunk size is unknown, so the size comes back without
    // digests.
    if (!archive) return size;
    Tessary::ScopedArchiveRef parent(0);
    Tessary::TsrArchive* owner = Owner(archive.Get(), &parent);
    return size + (owner != nullptr ? DigestBytes(owner->header.rawChunkSize, size) : 0);
}

// Visits the newest version first and returns the first answer that is not local. A link that
// cannot be read or found ends the walk with LOCALITY_NOT_FOUND, which callers must keep apart
// from LOCALITY_NOT_LOCAL.
int32_t IsPatchChainLocal(ArchiveHandle handle, const char* name) {
    EntryRecord record;
    if (!FindEntryInfo(handle, name, kNoMD5, 0, &record)) return LOCALITY_NOT_FOUND;
    for (int link = 0; link < kMaxChainLength; ++link) {
        // Data and digests adjoin, so one range covers both: 40000 stored bytes in chunks of 16384
        // are asked for as 40048.
        const uint64_t stored =
            record.entry.storedSize + DigestBytes(record.rawChunkSize, record.entry.storedSize);
        const int32_t local = Tessary::IsStreamingDataLocal(
            record.baseStream, record.baseOffset + record.entry.storedOffset, stored);
        if (local != LOCALITY_LOCAL) return local;
        if (record.entry.deltaFlag == 0) return LOCALITY_LOCAL;
        // The patch names the version it applies to: that one must be local too.
        HZFILERecord* patch = nullptr;
        uint8_t base[16];
        uint8_t target[16];
        bool digests = false;
        if (Tessary::ZFileOpenFileEx(record.handle, name, record.entry.md5, System_Tessary::kArchiveRawDeltas,
                                     &patch, nullptr, -1) == Tessary::ZFILE_OPENED_FROM_ARCHIVE) {
            digests = System_Tessary::GetDeltaDigests(*patch, base, target);
        }
        (void)Tessary::ZFileCloseFile(patch);
        // A patch whose base equals its target would lead back to itself, so it ends the walk.
        if (!digests || std::memcmp(base, target, 16) == 0) return LOCALITY_NOT_FOUND;
        // The handle is passed by value before `record` is overwritten, so the same record can
        // serve as input and output.
        if (!FindEntryInfo(record.handle, name, base, Tessary::ZFILE_OPEN_AFTER_ARCHIVE, &record)) {
            return LOCALITY_NOT_FOUND;
        }
    }
    return LOCALITY_NOT_FOUND;
}

bool LocalityHelper::HZFileSource::MapToStored(int64_t* offset, int64_t* length) {
    return Tessary::ZFileGetPhysicalSpan(m_file, offset, length, 0);
}
const char* LocalityHelper::HZFileSource::Name() {
    return Tessary::ZFileGetFileName(m_file);
}
ArchiveHandle LocalityHelper::HZFileSource::SourceArchiveHandle() {
    const ArchiveHandle source = Tessary::ZFileGetSourceArchiveHandle(m_file);
    return source != 0 ? source : Tessary::ZFileGetArchiveHandle(m_file);
}
const Tessary::FileBlockEntry& LocalityHelper::HZFileSource::Entry() {
    return m_file->entry;
}
bool LocalityHelper::HZFileSource::EntryInfo(EntryRecord* out) {
    // A file with no archive or container has no container range; SpanTest then falls back to the
    // file's own stream.
    if (!m_file || m_file->archive == nullptr || !m_file->archive->container) return false;
    out->handle = SourceArchiveHandle();
    out->baseStream = m_file->archive->container->stream;
    out->baseOffset = m_file->archive->container->baseOffset;
    out->rawChunkSize = m_file->archive->header.rawChunkSize;
    out->entry = m_file->entry;
    return true;
}
Veltrane::File::StreamRecord* LocalityHelper::HZFileSource::ArchiveBaseStream() {
    return Tessary::ZFileGetArchiveBaseStream(m_file);
}
Veltrane::File::StreamRecord* LocalityHelper::HZFileSource::FileBaseStream() {
    return Tessary::ZFileGetBaseStream(m_file);
}

// The order matters: a patched file's range depends on the whole chain, so it is tested before any
// mapping. A range that covers the file exactly needs no mapping either, and the rest is split by
// compression.
bool LocalityHelper::Run() {
    const Tessary::FileBlockEntry& entry = m_source.Entry();
    if (entry.deltaFlag != 0) return WholeFileTest();
    if (m_offset == 0 && m_length == entry.fileSize) return WholeRangeTest();
    if (IsCompressed(entry)) {
        auto offset = static_cast<int64_t>(m_offset);
        // The mapping works on signed values, so a huge "to the end" length is capped instead of
        // turning negative.
        auto length = static_cast<int64_t>(std::min<uint64_t>(m_length, INT64_MAX));
        if (!m_source.MapToStored(&offset, &length) || offset < 0 || length < 0) return FailedMappingAnswer();
        return SpanTest(static_cast<uint64_t>(offset), static_cast<uint64_t>(length));
    }
    // Must come before the subtraction below, which would wrap for an offset past the end. With a
    // file size of 1000, offset 900 and length 500 become the span 900, 100.
    if (m_offset >= entry.fileSize) return EmptyRangeAnswer();
    return SpanTest(m_offset, std::min(m_length, entry.fileSize - m_offset));
}

bool IsLogicalLocalHelper::WholeFileTest() {
    return IsPatchChainLocal(m_source.SourceArchiveHandle(), m_source.Name()) == LOCALITY_LOCAL;
}

bool IsLogicalLocalHelper::WholeRangeTest() {
    return WholeFileTest();
}

// The offset counts from the start of the file's stored data, not of the container. The span is
// local only when the digests of its chunks are too.
bool IsLogicalLocalHelper::SpanTest(uint64_t storedOffset, uint64_t storedLength) {
    EntryRecord record;
    Veltrane::File::StreamRecord* archiveStream = m_source.ArchiveBaseStream();
    if (archiveStream != nullptr && m_source.EntryInfo(&record)) {
        const Tessary::FileBlockEntry& entry = record.entry;
        const uint32_t chunk = record.rawChunkSize;
        const uint64_t start = record.baseOffset + entry.storedOffset;
        if (chunk != 0) {
            // A span that reaches the end of the data touches the digest table, so lengthening it
            // covers data and all digests in one question.
            if (storedOffset + storedLength == entry.storedSize) {
                storedLength += DigestBytes(chunk, entry.storedSize);
            } else {
                // The digests of the chunks the span touches sit after the stored data.
                const uint64_t first = storedOffset / chunk;
                // The minimum of 1 keeps an empty span at offset 0 from wrapping. With chunks of
                // 16384, offset 20000 and length 20000 touch chunks 1 to 2, so 32 digest bytes are
                // asked for, starting 16 bytes into the table.
                const uint64_t last = (storedOffset + std::max<uint64_t>(storedLength, 1) - 1) / chunk;
                const uint64_t digests = start + entry.storedSize + first * kDigestSize;
                if (Tessary::IsStreamingDataLocal(archiveStream, digests, (last - first + 1) * kDigestSize) !=
                    LOCALITY_LOCAL) {
                    return false;
                }
            }
        }
        return Tessary::IsStreamingDataLocal(archiveStream, start + storedOffset, storedLength) ==
               LOCALITY_LOCAL;
    }
    Veltrane::File::StreamRecord* own = m_source.FileBaseStream();
    // With no stream behind the file there is nothing left to fetch.
    if (own == nullptr) return true;
    return Tessary::IsStreamingDataLocal(own, storedOffset, storedLength) == LOCALITY_LOCAL;
}

// Keeps the three-way answer of the chain test. A null file, or one with no streamed container or
// stream of its own, counts as local.
int32_t IsArchivedFileLocal(const HZFILERecord* file) {
    if (file == nullptr || !*file) return LOCALITY_LOCAL;
    LocalityHelper::HZFileSource source(*file);
    const Tessary::FileBlockEntry& entry = source.Entry();
    if (entry.deltaFlag != 0) return IsPatchChainLocal(source.SourceArchiveHandle(), source.Name());
    EntryRecord record;
    Veltrane::File::StreamRecord* archiveStream = source.ArchiveBaseStream();
    if (Tessary::IsStreamingFile(archiveStream) && source.EntryInfo(&record)) {
        const uint64_t stored = entry.storedSize + DigestBytes(record.rawChunkSize, entry.storedSize);
        return Tessary::IsStreamingDataLocal(archiveStream, record.baseOffset + entry.storedOffset, stored);
    }
    Veltrane::File::StreamRecord* own = source.FileBaseStream();
    if (Tessary::IsStreamingFile(own))
        return Tessary::IsStreamingDataLocal(own, entry.storedOffset, entry.storedSize);
    return LOCALITY_LOCAL;
}

bool IsLogicalLocal(const HZFILERecord* file, uint64_t offset, uint64_t length) {
    if (file == nullptr || !*file) return true;
    LocalityHelper::HZFileSource source(*file);
    IsLogicalLocalHelper helper(source, offset, length);
    return helper.Run();
}

}  // namespace Veltrane::Streaming
