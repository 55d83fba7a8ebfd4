// Per-chunk MD5 checks of stored bytes, the digests of written chunks, and the verifier's attachment.
#include "tessary/archive/MD5VerifyData.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "foundation/hash/Md5.h"
#include "tessary/TessaryConfig.h"
#include "tessary/archive/ErrorHandler.h"
#include "tessary/archive/IOHandler.h"
#include "tessary/archive/TsrArchive.h"
#include "tessary/io/OpenPaths.h"
#include "tessary/util/Diagnostics.h"

namespace System_Tessary {

namespace {

using Veltrane::Tessary::HZFILERecord;
using Veltrane::Tessary::PushArchiveError;
using enum Veltrane::Tessary::ZFileError;

// An MD5 digest is 128 bits, so the digest table takes 16 bytes per chunk and the digest of chunk
// i starts at byte i * 16.
constexpr uint32_t kDigestSize = 16;
constexpr const char* kValidateBlockName = "System_Tessary::MD5VerifyData::ValidateBlock";
constexpr const char* kValidateReadName = "System_Tessary::MD5VerifyData::ValidateRead";
constexpr int kRepairAttempts = 3;
// Open flag of a file being written: all-zero digests (chunks not written yet) pass.
constexpr uint32_t kOpenWriting = 0x4;

bool IsZeroDigest(const uint8_t* digest) {
    return std::all_of(digest, digest + kDigestSize, [](uint8_t b) { return b == 0; });
}

// The file object keeps the state as an untyped pointer that VerifierOpen sets and VerifierClose
// clears, so callers here test the result for null before using it.
MD5VerifyData* StateOf(const IOStackOperation* op) {
    return static_cast<MD5VerifyData*>(op->file->chunkMD5State);
}

}  // namespace

// The chunk count rounds up, so a short last chunk gets its own digest: 40000 bytes in chunks of
// 16384 make 3 chunks. chunkSize must not be zero because it is a divisor; VerifierOpen refuses
// that value beforehand.
MD5VerifyData::MD5VerifyData(IOFileObject* file, uint32_t chunkSize, uint64_t dataSize,
                             bool zeroDigestAccepted)
    : m_file(file),
      m_chunkSize(chunkSize),
      m_dataSize(dataSize),
      m_chunkCount((dataSize + chunkSize - 1) / chunkSize),
      m_zeroDigestAccepted(zeroDigestAccepted) {}

// Every chunk is full-sized except possibly the last. With 40000 bytes in chunks of 16384 the
// lengths are 16384, 16384 and 7232, and an index past the end gives 0, which also keeps the
// subtraction from wrapping.
uint32_t MD5VerifyData::ChunkLength(uint64_t index) const {
    const uint64_t start = index * m_chunkSize;
    return start >= m_dataSize ? 0
                               : static_cast<uint32_t>(std::min<uint64_t>(m_chunkSize, m_dataSize - start));
}

// Reads through the file object's own entry without checking digests. A short read counts as a
// failure, since a digest over missing bytes would mean nothing.
bool MD5VerifyData::ReadRaw(uint8_t* out, uint64_t offset, uint32_t length) {
    if (length == 0) return true;
    if (m_file->handler == nullptr || m_file->readEntry == nullptr) return false;
    uint32_t got = length;
    return m_file->readEntry(m_file->handler.get(), out, offset, &got) && got == length;
}

bool MD5VerifyData::WriteRaw(const uint8_t* data, uint64_t offset, uint32_t length) {
    if (length == 0) return true;
    if (m_file->handler == nullptr || m_file->writeEntry == nullptr) return false;
    return m_file->writeEntry(m_file->handler.get(), data, offset, length);
}

// The digest table lies directly behind the data, at stored offset m_dataSize. It is read on first
// need and kept; requestClass and offset serve just the error report.
bool MD5VerifyData::LoadDigests(RequestClass requestClass, uint64_t offset) {
    if (m_digestsLoaded) return true;
    const uint64_t bytes = m_chunkCount * kDigestSize;
    // ReadRaw takes a 32-bit length. At 16 bytes per digest, 268435456 chunks would need
    // 4294967296 bytes, one more than fits, and the cast below would turn that into 0.
    if (bytes > UINT32_MAX) return Fail(requestClass, offset);
    m_digests.assign(bytes, 0);
    if (!ReadRaw(m_digests.data(), m_dataSize, static_cast<uint32_t>(bytes))) {
        m_digests.clear();
        return Fail(requestClass, offset);
    }
    m_digestsLoaded = true;
    return true;
}

// Returns false so that callers can report and leave in one statement. Range errors, failed reads
// and digest mismatches share this text, so the request class and offset are what tell one report
// from another.
bool MD5VerifyData::Fail(RequestClass requestClass, uint64_t offset) {
    PushArchiveError(ZFILE_ERROR_FILE_INVALID, "%s - InitializeMD5Buffer fail %d %lld", kValidateReadName,
                     static_cast<int>(requestClass), static_cast<long long>(offset));
    return false;
}

// Hashes length bytes of data and compares them with the digest at index. On a mismatch the file's
// error handler may replace the bytes in data, so the caller's buffer can change; *repaired tells
// the caller to copy the new bytes onward if data was a scratch copy.
bool MD5VerifyData::ValidateBlock(uint8_t* data, uint32_t index, uint32_t length, bool* repaired) {
    *repaired = false;
    // Covers a table that is empty or shorter than the chunk count, so that expected below stays
    // inside m_digests.
    if (index >= m_chunkCount || m_digests.size() < (uint64_t{index} + 1) * kDigestSize) return false;
    uint8_t* expected = m_digests.data() + uint64_t{index} * kDigestSize;
    // While writing, a zero digest marks a chunk that has no digest yet, and there is nothing to
    // compare it with.
    if (m_zeroDigestAccepted && IsZeroDigest(expected)) return true;
    uint8_t actual[kDigestSize];
    Veltrane::Hash::MD5(actual, data, length);
    bool equal = std::memcmp(actual, expected, kDigestSize) == 0;
    // Runs up to three times while the hash still differs, and ends early when the handler gives
    // no answer. A file without a handler fails at the first mismatch, with no report from here.
    for (int attempt = 1; !equal && m_file->errorHandler != nullptr && attempt <= kRepairAttempts;
         ++attempt) {
        uint32_t reread = length;
        const bool answered = m_file->errorHandler->HandleMD5BlockError(m_file, data, m_dataSize, index,
                                                                        m_chunkSize, &reread, expected);
        if (answered) {
            // The handler reports through reread how many bytes it supplied. The hash is capped at
            // length so that it cannot run past the block the caller passed in.
            Veltrane::Hash::MD5(actual, data, std::min(reread, length));
            equal = std::memcmp(actual, expected, kDigestSize) == 0;
            *repaired = equal;
        }
        // Each attempt is reported, even one that repaired the block; the last number is 1 in that
        // case and 0 otherwise.
        PushArchiveError(ZFILE_ERROR_FILE_INVALID, "%s - ValidateBlock fail %d %d %d %d", kValidateBlockName,
                         static_cast<int>(index), static_cast<int>(length), attempt, equal ? 1 : 0);
        if (!answered) break;
    }
    return equal;
}

// Digests cover whole chunks, so a request that starts or ends inside a chunk needs that chunk's
// remaining bytes too. A request within one chunk goes through scratch; a longer one is read
// straight into the buffer, and just its partial first and last chunks are completed in scratch.
// On failure the buffer may already hold unverified bytes, so callers must not use it after false.
bool MD5VerifyData::ValidateRead(uint64_t offset, uint8_t* buffer, uint32_t length) {
    // Comparing length with the remaining space, after offset is known to be in range, avoids an
    // overflow in offset + length.
    if (offset > m_dataSize || length > m_dataSize - offset) return Fail(REQUEST_SPANNING, offset);
    // An empty request must leave here: at offset 0, end - 1 below would wrap around.
    if (length == 0) return true;
    const uint64_t end = offset + length;
    const uint64_t first = offset / m_chunkSize;
    const uint64_t last = (end - 1) / m_chunkSize;
    const uint64_t firstStart = first * m_chunkSize;
    const uint64_t lastStart = last * m_chunkSize;
    const uint64_t lastEnd = lastStart + ChunkLength(last);
    // A read of the whole data has no partial chunks, even when the last one is short, so it needs
    // no scratch space.
    const bool whole = offset == 0 && end == m_dataSize;
    const bool headPartial = !whole && offset != firstStart;
    const bool tailPartial = !whole && end != lastEnd;
    const RequestClass requestClass = whole           ? REQUEST_WHOLE
                                      : first == last ? REQUEST_SINGLE_CHUNK
                                                      : REQUEST_SPANNING;
    // One chunk of scratch is enough for a request inside a single chunk; a spanning one may need
    // a head and a tail. The resize has to come before head and tail are taken, as it can move the
    // storage.
    if (!whole) m_scratch.resize(uint64_t{m_chunkSize} * (requestClass == REQUEST_SPANNING ? 2 : 1));
    uint8_t* head = m_scratch.data();
    uint8_t* tail = m_scratch.data() + (headPartial && requestClass == REQUEST_SPANNING ? m_chunkSize : 0);

    // The raw bytes: the request itself, and the parts of its partial chunks outside it.
    bool read = true;
    if (requestClass == REQUEST_SINGLE_CHUNK) {
        read = ReadRaw(head, firstStart, ChunkLength(first));
    } else {
        // Example with 40000 bytes in chunks of 16384 and a read of 25000 at 10000: the buffer
        // gets 10000 to 35000. The head is completed by reading 0 to 10000 and copying 6384 bytes
        // from the buffer. The tail copies the 2232 bytes from 32768 on and reads the 5000 from
        // 35000 to 40000.
        read = ReadRaw(buffer, offset, length);
        if (read && headPartial) {
            read = ReadRaw(head, firstStart, static_cast<uint32_t>(offset - firstStart));
            std::memcpy(head + (offset - firstStart), buffer,
                        static_cast<size_t>(firstStart + m_chunkSize - offset));
        }
        if (read && tailPartial) {
            std::memcpy(tail, buffer + (lastStart - offset), static_cast<size_t>(end - lastStart));
            read = ReadRaw(tail + (end - lastStart), end, static_cast<uint32_t>(lastEnd - end));
        }
    }
    if (!read) return Fail(requestClass, offset);
    if (!LoadDigests(requestClass, offset)) return false;

    bool ok = true;
    bool repaired = false;
    if (requestClass == REQUEST_SINGLE_CHUNK) {
        ok = ValidateBlock(head, static_cast<uint32_t>(first), ChunkLength(first), &repaired);
        // The caller's buffer is filled after the check, so a chunk that fails leaves it untouched
        // on this path.
        if (ok) std::memcpy(buffer, head + (offset - firstStart), length);
    } else {
        for (uint64_t index = first; ok && index <= last; ++index) {
            const uint64_t start = index * m_chunkSize;
            if (index == first && headPartial) {
                ok = ValidateBlock(head, static_cast<uint32_t>(index), ChunkLength(index), &repaired);
                // The buffer already holds the same bytes as the scratch copy unless a repair
                // changed them, so the copy back is needed just then.
                if (ok && repaired)
                    std::memcpy(buffer, head + (offset - start),
                                static_cast<size_t>(start + m_chunkSize - offset));
            } else if (index == last && tailPartial) {
                ok = ValidateBlock(tail, static_cast<uint32_t>(index), ChunkLength(index), &repaired);
                if (ok && repaired)
                    std::memcpy(buffer + (start - offset), tail, static_cast<size_t>(end - start));
            } else {
                // Fully covered chunks are checked in place, so a repair lands directly in the
                // caller's buffer.
                ok = ValidateBlock(buffer + (start - offset), static_cast<uint32_t>(index),
                                   ChunkLength(index), &repaired);
            }
        }
    }
    if (ok) return true;
    m_digestsLoaded = false;  // the next read loads the table again
    m_digests.clear();
    return Fail(requestClass, offset);
}

// Extends the data size and adds zero digests for the new chunks, which pass as not yet written.
// It never shrinks, so rewriting earlier bytes keeps the existing table.
void MD5VerifyData::Grow(uint64_t end) {
    if (end <= m_dataSize) return;
    m_dataSize = end;
    m_chunkCount = (end + m_chunkSize - 1) / m_chunkSize;
    m_digests.resize(m_chunkCount * kDigestSize, 0);
}

// The table must already have room for index; Write sizes it before any digest is set.
void MD5VerifyData::SetDigest(uint64_t index, const uint8_t* data, uint32_t length) {
    Veltrane::Hash::MD5(m_digests.data() + index * kDigestSize, data, length);
}

// A chunk the write covers in part: its bytes up to the written end are read back, checked, merged with
// the new bytes and hashed again.
bool MD5VerifyData::MergeIntoChunk(uint64_t index, uint64_t offset, const uint8_t* buffer, uint64_t end) {
    const uint64_t start = index * m_chunkSize;
    const uint32_t length = ChunkLength(index);
    std::vector<uint8_t> chunk(length, 0);
    // Bytes of this chunk stored so far. The chunk's current digest covers exactly this many, not
    // the full chunk length, so the check below has to use the same count.
    const uint64_t existing = m_writtenEnd > start ? std::min<uint64_t>(m_writtenEnd - start, length) : 0;
    if (existing > 0) {
        bool repaired = false;
        if (!ReadRaw(chunk.data(), start, static_cast<uint32_t>(existing))) return false;
        // Checking the old bytes first keeps damaged data from being given a fresh, matching
        // digest.
        if (!ValidateBlock(chunk.data(), static_cast<uint32_t>(index), static_cast<uint32_t>(existing),
                           &repaired)) {
            return false;
        }
    }
    const uint64_t from = std::max(start, offset);
    const uint64_t to = std::min<uint64_t>(start + length, end);
    std::memcpy(chunk.data() + (from - start), buffer + (from - offset), static_cast<size_t>(to - from));
    // The new digest reaches to the further of the old and new ends. With 10000 bytes stored,
    // writing 2000 at 10000 hashes 12000 bytes, while rewriting 100 at 2000 still hashes 10000.
    const uint64_t valid = std::max<uint64_t>(existing, to - start);
    SetDigest(index, chunk.data(), static_cast<uint32_t>(valid));
    return true;
}

// Updates the digests in memory and then stores the bytes; the table itself is stored by
// FinishWriting. Between calls, the digest of a partly written chunk covers its bytes up to
// m_writtenEnd.
bool MD5VerifyData::Write(uint64_t offset, const uint8_t* buffer, uint32_t length) {
    m_zeroDigestAccepted = true;
    const uint64_t end = offset + length;
    if (m_digests.size() < m_chunkCount * kDigestSize) m_digests.resize(m_chunkCount * kDigestSize, 0);
    // From now on the table in memory is the current one. Without this flag a later ValidateRead
    // would load the table from storage over the new digests.
    m_digestsLoaded = true;
    Grow(end);
    if (offset > m_writtenEnd) {
        // The gap is written as zeros first, a chunk at a time, merged like any other write.
        const std::vector<uint8_t> zeros(m_chunkSize, 0);
        while (m_writtenEnd < offset) {
            const uint64_t piece =
                std::min<uint64_t>(m_chunkSize - m_writtenEnd % m_chunkSize, offset - m_writtenEnd);
            // The nested call starts exactly at m_writtenEnd, so it finds no gap and recurses no
            // further. Pieces stop at chunk borders: with 10000 bytes written and chunks of 16384,
            // a write at 40000 is preceded by 6384, 16384 and 7232 zeros.
            if (!Write(m_writtenEnd, zeros.data(), static_cast<uint32_t>(piece))) return false;
        }
    }
    if (length > 0) {
        const uint64_t first = offset / m_chunkSize;
        const uint64_t last = (end - 1) / m_chunkSize;
        for (uint64_t index = first; index <= last; ++index) {
            const uint64_t start = index * m_chunkSize;
            const uint64_t chunkEnd = start + ChunkLength(index);
            // A chunk covered in full is hashed straight from the buffer, as none of its old bytes
            // survive.
            if (start >= offset && chunkEnd <= end) {
                SetDigest(index, buffer + (start - offset), ChunkLength(index));
            } else if (!MergeIntoChunk(index, offset, buffer, end)) {
                return false;
            }
        }
    }
    // This must follow the loop: MergeIntoChunk reads the old bytes back and checks them against
    // the old digest, which would fail if the new bytes were already stored.
    if (!WriteRaw(buffer, offset, length)) return false;
    m_writtenEnd = std::max(m_writtenEnd, end);
    return true;
}

// Stores the digest table directly after the last written byte. Nothing is stored for a file that
// was just read, or for one to which no bytes were written.
bool MD5VerifyData::FinishWriting() {
    if (!m_zeroDigestAccepted || m_writtenEnd == 0) return true;
    const uint64_t count = (m_writtenEnd + m_chunkSize - 1) / m_chunkSize;
    if (m_digests.size() < count * kDigestSize) m_digests.resize(count * kDigestSize, 0);
    return WriteRaw(m_digests.data(), m_writtenEnd, static_cast<uint32_t>(count * kDigestSize));
}

// Rounds a stored range outward to chunk borders and clips it to the data size. With 40000 bytes
// in chunks of 16384, 1000 bytes at 35000 become 7232 at 32768. A range past the data gets length
// 0.
void MD5VerifyData::WidenToChunks(uint64_t* offset, uint64_t* length) const {
    const uint64_t start = *offset / m_chunkSize * m_chunkSize;
    const uint64_t end =
        std::min<uint64_t>((*offset + *length + m_chunkSize - 1) / m_chunkSize * m_chunkSize, m_dataSize);
    *offset = start;
    *length = end > start ? end - start : 0;
}

namespace {

// For this layer op->length carries the chunk size, not a byte count. The data size is the stored
// size, or the file size when the entry has no stored size. The state is handed over as a raw
// pointer that VerifierClose takes back and frees.
bool VerifierOpen(const IOLayerTable*, IOStackOperation* op) {
    if (op->entry == nullptr || op->length == 0) return false;
    const uint64_t dataSize = op->entry->storedSize != 0 ? op->entry->storedSize : op->entry->fileSize;
    const bool writing = (op->flags & kOpenWriting) != 0;
    auto* state = new (std::nothrow) MD5VerifyData(op->file, op->length, dataSize, writing);
    if (state == nullptr) return false;
    op->file->chunkMD5State = state;
    return true;
}

bool VerifierClose(const IOLayerTable* table, IOStackOperation* op) {
    IOFileObject* file = op->file;
    std::unique_ptr<MD5VerifyData> state(StateOf(op));
    // The table is written through file->handler, so this has to run before the handler is reset
    // below.
    const bool ok = state == nullptr || state->FinishWriting();
    state.reset();
    file->chunkMD5State = nullptr;
    file->handler.reset();
    file->errorHandler.reset();
    if (file->archive != nullptr) {
        (void)Veltrane::Tessary::ReleaseArchive(file->archive);
        file->archive = nullptr;
    }
    file->stream = nullptr;
    // The layers below are closed even when storing the digests failed; that failure still makes
    // the result false.
    return PassDown(table, op) && ok;
}

// Offsets arrive in the lower file's terms; the verifier's base turns them into stored-byte offsets.
bool ToStored(const MD5VerifyData& state, int64_t offset, uint64_t* stored) {
    // An offset below the base would wrap to a huge value in the subtraction. With base 512,
    // offset 700 becomes 188 and offset 100 is refused.
    if (offset < 0 || static_cast<uint64_t>(offset) < state.Base()) return false;
    *stored = static_cast<uint64_t>(offset) - state.Base();
    return true;
}

bool VerifierRead(const IOLayerTable*, IOStackOperation* op) {
    MD5VerifyData* state = StateOf(op);
    IOFileObject* file = op->file;
    uint64_t stored = 0;
    if (state == nullptr || !ToStored(*state, op->offset, &stored)) return false;
    if (op->flags & IO_READ_BYPASS_MD5) {
        // Unchecked: straight through the read entry.
        if (file->handler == nullptr || file->readEntry == nullptr) return false;
        // The entry may change op->length to the count it read, unlike the checked path, which
        // delivers the full length or fails.
        return file->readEntry(file->handler.get(), op->data, stored, &op->length);
    }
    return state->ValidateRead(stored, static_cast<uint8_t*>(op->data), op->length);
}

bool VerifierWrite(const IOLayerTable*, IOStackOperation* op) {
    MD5VerifyData* state = StateOf(op);
    uint64_t stored = 0;
    if (state == nullptr || !ToStored(*state, op->offset, &stored)) return false;
    return state->Write(stored, static_cast<const uint8_t*>(op->data), op->length);
}

// A checked read may touch whole chunks, so the span passed down is widened to them. It is
// converted to stored offsets for the rounding and back afterwards. A span that cannot be
// converted goes down unchanged.
bool VerifierGetPhysicalSpan(const IOLayerTable* table, IOStackOperation* op) {
    MD5VerifyData* state = StateOf(op);
    uint64_t stored = 0;
    if (state != nullptr && op->size >= 0 && ToStored(*state, op->offset, &stored)) {
        auto length = static_cast<uint64_t>(op->size);
        state->WidenToChunks(&stored, &length);
        op->offset = static_cast<int64_t>(stored + state->Base());
        op->size = static_cast<int64_t>(length);
    }
    return PassDown(table, op);
}

}  // namespace

const IOLayerTable& GetMD5VerifyDataLayer() {
    // Built on the first call; initialization of a local static is thread-safe, and the returned
    // reference stays valid afterwards.
    static const IOLayerTable table = MakeLayerTable(IO_LAYER_CHUNK_MD5, "MD5VerifyData",
                                                     {{IO_OPEN, VerifierOpen},
                                                      {IO_CLOSE, VerifierClose},
                                                      {IO_READ, VerifierRead},
                                                      {IO_WRITE, VerifierWrite},
                                                      {IO_GET_PHYSICAL_SPAN, VerifierGetPhysicalSpan}});
    return table;
}

// Inserts a verifier between the file's handler and the lower file it reads. With storedOffset
// 4096, a read at 100 reaches the verifier as 4196, its base turns that back into 100 to find the
// chunk, and its own handler adds 4096 again for the old lower file.
bool AttachMD5Verifier(const HZFILERecord& record, uint32_t rawChunkSize, uint32_t openFlags) {
    IOFileObject* file = record.Get();
    if (file == nullptr || rawChunkSize == 0 || file->archive == nullptr || !file->archive->container)
        return false;
    const auto storedOffset = static_cast<int64_t>(file->entry.storedOffset);
    // A file without a handler gets one on the container, because the steps below take its lower
    // file and then replace it.
    if (file->handler == nullptr) {
        file->handler = Own<IOHandler>(
            std::make_unique<TessaryReadHandler>(file, file->archive->container, storedOffset));
    }
    IOStackOperation op{};
    op.operation = IO_OPEN;
    op.name = file->name.c_str();
    op.entry = &file->entry;
    op.length = rawChunkSize;
    op.flags = openFlags;
    HZFILERecord verifier;
    if (!Veltrane::Tessary::OpenFileObject(IO_LAYER_CHUNK_MD5, op, &verifier)) return false;
    IOFileObject* object = verifier.Get();
    object->entry = file->entry;
    object->name = file->name;
    // Takes the present lower file, so it must come before SetLower; afterwards Lower() would
    // return the verifier itself and its reads would lead back to it.
    object->handler =
        Own<IOHandler>(std::make_unique<IOHandler>(object, file->handler->Lower(), storedOffset));
    const bool repair = Veltrane::Tessary::GetTessaryConfig().repairDisabled == 0;
    object->errorHandler = Own<Veltrane::Tessary::TsrErrorHandler>(
        repair ? Veltrane::Tessary::MakeRepairOnDemandErrorHandler()
               : std::make_unique<Veltrane::Tessary::TsrErrorHandler>());
    // The verifier takes its own archive pointer, which VerifierClose gives back through
    // ReleaseArchive. The stream is borrowed from the container and is merely cleared on close.
    object->archive = Veltrane::Tessary::GetArchivePtr(file->archive->handle, true);
    object->stream = file->archive->container->stream;
    verifier.SetVerifierBase(static_cast<uint64_t>(std::max<int64_t>(storedOffset, 0)));
    // Comes last, once the verifier is complete, since reads through the file's handler go to it
    // from here on. The record is moved from and must not be used afterwards.
    file->handler->SetLower(std::move(verifier));
    return true;
}

// The cast is unchecked: state must be the pointer VerifierOpen stored in chunkMD5State. Null, as
// after a close, is ignored.
void SetMD5VerifierBase(void* state, uint64_t base) {
    if (state != nullptr) static_cast<MD5VerifyData*>(state)->SetBase(base);
}

}  // namespace System_Tessary
