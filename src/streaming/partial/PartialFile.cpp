// The single-file form of a partial file: the bitmap and the "ptv3" trailer after the data.
#include "streaming/partial/PartialFile.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "foundation/file/FileErrorState.h"
#include "platform/error/Win32Error.h"
#include "streaming/partial/PartialFileShared.h"
#include "streaming/util/StreamingError.h"

namespace Veltrane::Storage {

using namespace detail;

// --- the single-file form ------------------------------------------------------------------------------

PartialFile::PartialFile(const std::string& path, uint64_t size, int32_t tag,
                         std::unique_ptr<LockRecord> lock)
    : PartialFileBase(path, size, tag, std::move(lock)) {
    // m_blockSize still has its default here, so this is a first estimate. Load computes the
    // target again once it has settled the block size.
    m_preallocate.targetSize = size + BitmapBytes() + kTrailerSize;
    m_preallocate.blockSize = 1000000;
    // Starts the flush interval at construction; a zero here would make the first write look long
    // overdue.
    m_lastFlush = NowMs();
}

PartialFile::~PartialFile() {
    // Has to happen in this destructor: once the base destructor runs, virtual calls no longer
    // reach this class's Flush and RecordDirty.
    Close();
}

uint64_t PartialFile::BitmapBytes() const {
    return BitmapBytesFor(m_size, m_blockSize);
}

// Tries up to kOpenAttempts times to open the stream and load its bookkeeping. The lock may be
// null: Load still accepts a file that is complete or has a valid trailer, but cannot set up a new
// one.
std::unique_ptr<PartialFile> PartialFile::Open(const File::Stack& stack, const std::string& path,
                                               uint64_t size, int32_t tag) {
    if (!File::CreateParentDirectory(path.c_str())) return nullptr;
    // Keeps the size positive in the signed offsets used below and leaves headroom for adding the
    // bitmap and trailer.
    if (size > static_cast<uint64_t>(INT64_MAX) / 2) return nullptr;
    std::unique_ptr<LockRecord> lock = Locking::CreateLockFile(path + ".lock");
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        // Remembers the head of the error chain, so that the flag test below concerns this attempt
        // and not errors left from earlier.
        const Debug::ErrorChainEntry* before = File::GetThreadErrorState()->chain;
        File::StreamRecord* stream = nullptr;
        if (File::OpenOnStack(path.c_str(), stack, kDataOpenFlags, &stream)) {
            std::unique_ptr<PartialFile> file(new PartialFile(path, size, tag, std::move(lock)));
            file->m_data = stream;
            if (file->Load(stack)) return file;
            // The lock is taken back before the object goes, so the next attempt still owns it.
            // Load failed, so m_opened is false and the destructor closes the stream without
            // flushing.
            lock = std::move(file->m_lock);
            file.reset();
            // RebuildHeader sets this flag when it cannot write the bookkeeping. That ends the
            // attempts at once, while other failures are tried again.
            if (File::ErrorChainHasFlag(File::ERROR_FLAG_PARTIAL_FILE_HEADER, before)) {
                Locking::Release(lock);
                return nullptr;
            }
        }
        // The pauses grow from 100 ms to 15 s, 55.6 s in all over ten failures. Retake follows the
        // pause, so an owner that left meanwhile makes room for the next attempt.
        Pause(kOpenPausesMs[attempt]);
        Locking::Retake(path + ".lock", lock);
    }
    Locking::Release(lock);
    return nullptr;
}

// Works backwards from the end of the file: the last 24 bytes give the data size and block size,
// and these give the place and length of the bitmap. The outputs may already be filled when it
// returns false, so they count only on true.
bool PartialFile::ReadTrailer(File::StreamRecord* stream, std::vector<uint8_t>* bitmap, uint32_t* blockSize,
                              uint64_t* size, int32_t* tag) {
    uint64_t length = 0;
    if (!StreamLength(stream, &length) || length < kTrailerSize) return false;
    uint8_t trailer[kTrailerSize];
    if (!File::ReadAtExact(stream, trailer, kTrailerSize, static_cast<int64_t>(length - kTrailerSize)))
        return false;
    if (std::memcmp(trailer, kTrailerMagic, 4) != 0 || GetU32(trailer + 4) != kVersion ||
        GetU32(trailer + 20) == 0)
        return false;
    *tag = static_cast<int32_t>(GetU32(trailer + 8));
    *size = GetU64(trailer + 12);
    *blockSize = GetU32(trailer + 20);
    // A stored size within the last 24 bytes makes the subtraction below wrap, which still fails
    // the test: length 100 and size 90 give a value near 2^64, not a bitmap length.
    const uint64_t bytes = BitmapBytesFor(*size, *blockSize);
    // The bitmap must end exactly where the trailer begins.
    if (*size > length || bytes != length - kTrailerSize - *size) return false;
    bitmap->assign(bytes, 0);
    return bytes == 0 ||
           ReadExact(stream, bitmap->data(), static_cast<int64_t>(bytes), static_cast<int64_t>(*size));
}

// Handles three cases: a file of exactly the data size counts as complete, a valid matching
// trailer restores its bitmap, and anything else starts over with an empty bitmap. m_openDigest
// records the starting bits in each case, for Close to compare.
bool PartialFile::Load(const File::Stack& stack) {
    if (m_opened) return true;
    uint64_t length = 0;
    if (!StreamLength(m_data, &length)) return false;
    IBitfieldFactory& factory = GetBitfieldFactory();
    const File::FileInfo* info = File::GetStreamInfo(m_data);
    // The length alone does not prove completeness, since the data file of the split form has
    // exactly this size too, even with blocks missing.
    if (length == m_size && !MetaShowsMissing(stack, m_path, m_size)) {
        // A complete file without bookkeeping.
        m_bitmap = factory.Adopt(info, GetBlockCount(), factory.Create(GetBlockCount()));
        if (m_bitmap == nullptr) return false;
        for (uint64_t block = 0; block < GetBlockCount(); ++block) m_bitmap->Set(block);
        m_complete = true;
        // Without the lock the owner writes the bookkeeping; the bytes are all there to read meanwhile.
        if (m_lock && !RebuildHeader()) return false;
        m_openDigest = Digest(m_bitmap->GetData(), m_bitmap->GetByteCount());
        m_opened = true;
        return true;
    }
    std::vector<uint8_t> stored;
    uint32_t blockSize = 0;
    uint64_t size = 0;
    // The stored tag may equal m_tag or its negative. The comparison widens both to 64 bits
    // because negating INT32_MIN would overflow in 32.
    int32_t tag = 0;
    // A trailer naming a block size the storage does not use counts as damage: the buffers that carry
    // blocks hold kBlockSize bytes each.
    if (length != m_size && ReadTrailer(m_data, &stored, &blockSize, &size, &tag) && size == m_size &&
        blockSize == kBlockSize &&
        (tag == m_tag || static_cast<int64_t>(tag) == -static_cast<int64_t>(m_tag))) {
        m_blockSize = blockSize;
        m_bitmap = factory.Adopt(info, GetBlockCount(), factory.Create(GetBlockCount()));
        if (m_bitmap == nullptr) return false;
        // The checks above tied the stored size and block size to this object's, so the stored
        // bitmap has the length that BitmapBytes gives.
        if (!stored.empty()) std::memcpy(m_bitmap->GetData(), stored.data(), stored.size());
        m_openDigest = Digest(stored.data(), stored.size());
        m_preallocate.targetSize = m_size + BitmapBytes() + kTrailerSize;
        // Derives m_complete from the bits, so it must follow the copy.
        RecomputeComplete();
        m_opened = true;
        return true;
    }
    m_blockSize = kBlockSize;
    m_preallocate.targetSize = m_size + BitmapBytes() + kTrailerSize;
    if (m_lock && !RoomFor(m_path, length, m_preallocate.targetSize)) return false;
    m_bitmap = factory.Adopt(info, GetBlockCount(), factory.Create(GetBlockCount()));
    // Starting over rewrites the bookkeeping, which only the lock's holder may do. Without the
    // lock this fails and Open tries again after a pause.
    if (m_bitmap == nullptr || !m_lock) return false;
    // With no blocks, nothing can be missing.
    m_complete = GetBlockCount() == 0;
    if (!File::Preallocate(&m_preallocate, m_data) || !RebuildHeader()) return false;
    m_openDigest = Digest(m_bitmap->GetData(), m_bitmap->GetByteCount());
    m_opened = true;
    return true;
}

// Writes the layout that ReadTrailer expects: data up to m_size, then the bitmap, then the
// trailer. Each step runs only if the one before succeeded, and the bitmap must already exist.
bool PartialFile::RebuildHeader() {
    if (!m_lock) return false;
    const uint64_t bytes = BitmapBytes();
    const uint64_t total = m_size + bytes + kTrailerSize;
    uint64_t length = 0;
    bool ok = StreamLength(m_data, &length);
    // Cuts as well as extends: the trailer is looked for at the very end of the file, so no
    // surplus bytes may follow it.
    if (ok && length != total) ok = File::SetSize(m_data, static_cast<int64_t>(total));
    uint8_t trailer[kTrailerSize];
    std::memcpy(trailer, kTrailerMagic, 4);
    PutU32(trailer + 4, kVersion);
    PutU32(trailer + 8, static_cast<uint32_t>(m_tag));
    PutU64(trailer + 12, m_size);
    PutU32(trailer + 20, m_blockSize);
    if (ok && bytes != 0) ok = WriteExact(m_data, m_bitmap->GetData(), bytes, m_size);
    if (ok) ok = File::WriteBlockAt(kTrailerSize, m_data, trailer, static_cast<int64_t>(m_size + bytes));
    if (ok) ok = File::Flush(m_data);
    if (!ok) {
        const File::ErrorState* state = File::GetThreadErrorState();
        // Read before the pushes below, so that the code reported is that of the failed step.
        const auto code = static_cast<int32_t>(state->win32Code);
        if (state->kind == File::ERROR_KIND_DISK_FULL)
            File::PushError(11, "Failed to create data archive - Insufficient disk space",
                            File::ERROR_FLAG_PARTIAL_FILE_HEADER);
        File::PushError(code, "Storage::PartialFile::RebuildHeader - Failed to write to disk",
                        File::ERROR_FLAG_PARTIAL_FILE_HEADER);
        return false;
    }
    Locking::Touch(m_lock.get());
    return true;
}

// Keeps one range that spans all pending blocks: 3 to 5 followed by 40 to 41 becomes 3 to 41. The
// blocks between are harmless, as the flush writes their current bits. Takes m_flushLock, so the
// caller must not hold it.
void PartialFile::RecordDirty(uint64_t firstBlock, uint64_t lastBlock) {
    std::lock_guard<std::mutex> guard(m_flushLock);
    const auto first = static_cast<int64_t>(firstBlock);
    const auto last = static_cast<int64_t>(lastBlock);
    if (m_pendingFirst < 0 || first < m_pendingFirst) m_pendingFirst = first;
    if (m_pendingLast < 0 || last > m_pendingLast) m_pendingLast = last;
}

void PartialFile::AfterWrite(int64_t offset) {
    uint64_t last = 0;
    {
        // The lock is held just for this read. Flush takes the same non-recursive mutex, so
        // calling it inside this scope would deadlock.
        std::lock_guard<std::mutex> guard(m_flushLock);
        last = m_lastFlush;
    }
    // The low 12 bits of the offset add up to 4095 ms to the interval: offset 5000 adds 904,
    // giving 28904 ms. A failed flush may be ignored here because Flush keeps its range pending
    // and a later write tries again.
    if (NowMs() - last >= kFlushIntervalMs + (static_cast<uint64_t>(offset) & 0xFFF)) (void)Flush();
}

bool PartialFile::WriteBitmapBlocks(uint64_t firstBlock, uint64_t lastBlock) {
    if (!m_lock && !RetakeLock()) return true;  // another process owns the bookkeeping
    // One byte holds eight blocks, so blocks 10 to 20 touch bytes 1 and 2, written from m_size +
    // 1.
    const uint64_t firstByte = firstBlock / 8;
    // For an empty bitmap the subtraction wraps and the minimum keeps lastBlock / 8; the next test
    // then returns before any byte is touched.
    const uint64_t lastByte = std::min<uint64_t>(lastBlock / 8, m_bitmap->GetByteCount() - 1);
    if (m_bitmap->GetByteCount() == 0 || firstByte > lastByte) return true;
    // A snapshot taken before the data reaches the disk: every bit in it was set after its block's bytes
    // were written, so once the data is flushed the bitmap never claims a block that is not there.
    // Writers set bits while it is taken, so each byte is read as they write it: atomically.
    std::vector<uint8_t> snapshot(lastByte + 1 - firstByte);
    uint8_t* bits = m_bitmap->GetData();
    for (uint64_t i = firstByte; i <= lastByte; ++i)
        snapshot[i - firstByte] = std::atomic_ref<uint8_t>(bits[i]).load(std::memory_order_acquire);
    if (!File::Flush(m_data)) return false;
    if (!WriteExact(m_data, snapshot.data(), snapshot.size(), m_size + firstByte)) return false;
    Locking::Touch(m_lock.get());
    return true;
}

// Holds m_flushLock throughout, so a range recorded meanwhile waits for the next flush. Returns
// true when nothing is pending and false once the stream is closed.
bool PartialFile::Flush() {
    std::lock_guard<std::mutex> guard(m_flushLock);
    if (m_data == nullptr) return false;
    if (m_pendingFirst < 0) return true;
    const auto first = static_cast<uint64_t>(m_pendingFirst);
    const auto last = static_cast<uint64_t>(m_pendingLast);
    m_pendingFirst = m_pendingLast = -1;
    if (!WriteBitmapBlocks(first, last)) {
        // Puts the range back whole. No other range can have been recorded since it was taken,
        // because the lock is still held.
        m_pendingFirst = static_cast<int64_t>(first);
        m_pendingLast = static_cast<int64_t>(last);
        return false;
    }
    // Moves on only after success, so after a failure the interval stays expired.
    m_lastFlush = NowMs();
    return true;
}

// May run twice, as an explicit call is followed by the destructor's: the second finds m_opened
// false and m_data null. It must not hold m_flushLock, which RecordDirty and Flush take
// themselves.
void PartialFile::Close() {
    if (m_opened && m_bitmap != nullptr) {
        const std::array<uint8_t, 16> digest = Digest(m_bitmap->GetData(), m_bitmap->GetByteCount());
        // Changed bits mark the whole bitmap for writing. The block count test keeps the
        // subtraction from wrapping for an empty file.
        if (digest != m_openDigest && GetBlockCount() != 0) RecordDirty(0, GetBlockCount() - 1);
        // Bits set since the last flush reach the disk too: a bitmap back to its state at open may still
        // differ from the disk after a range was cleared and written again.
        (void)Flush();
    }
    // Comes after the flush, which needs the stream open.
    if (m_data != nullptr) {
        (void)File::Close(m_data);
        m_data = nullptr;
    }
    m_opened = false;
}

}  // namespace Veltrane::Storage
