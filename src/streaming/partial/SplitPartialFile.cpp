// The split form of a partial file: the data alone, the bitmap in "<path>.meta".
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

// --- the split form ------------------------------------------------------------------------------------

SplitPartialFile::SplitPartialFile(const std::string& path, uint64_t size, int32_t tag,
                                   std::unique_ptr<LockRecord> lock)
    : PartialFileBase(path, size, tag, std::move(lock)) {}

// The streams are closed here, before the base destructor gives up the lock, so no stream of this
// object outlives its ownership.
SplitPartialFile::~SplitPartialFile() {
    Close();
}

// Each attempt builds a new object and runs Setup on it, passing the one lock along. Without the
// lock an open can still succeed, if the data file and ".meta" already have the right shape. Null
// is returned after the last attempt or at an error that retrying cannot cure.
std::unique_ptr<SplitPartialFile> SplitPartialFile::Open(const File::Stack& stack, const std::string& path,
                                                         uint64_t size, int32_t tag) {
    if (!File::CreateParentDirectory(path.c_str())) return nullptr;
    // Half the signed range leaves headroom for offset plus length, which the range methods add as
    // int64_t.
    if (size > static_cast<uint64_t>(INT64_MAX) / 2) return nullptr;
    std::unique_ptr<LockRecord> lock = Locking::CreateLockFile(path + ".lock");
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        // Remembered so that only errors pushed during this attempt are searched for the header
        // flag below.
        const Debug::ErrorChainEntry* before = File::GetThreadErrorState()->chain;
        std::unique_ptr<SplitPartialFile> file(new SplitPartialFile(path, size, tag, std::move(lock)));
        if (file->Setup(stack)) return file;
        file->Close();
        // Taken back before the object is destroyed, since its destructor would otherwise release
        // the lock between attempts.
        lock = std::move(file->m_lock);
        file.reset();
        if (File::ErrorChainHasFlag(File::ERROR_FLAG_PARTIAL_FILE_HEADER, before)) {
            Locking::Release(lock);
            return nullptr;
        }
        Pause(kOpenPausesMs[attempt]);
        // If another process held the lock at first, it may have let go during the pause; a lock
        // already held is left as it is.
        Locking::Retake(path + ".lock", lock);
    }
    Locking::Release(lock);
    return nullptr;
}

// Brings the data file to its full length, decides whether ".meta" can be kept, and ends by
// loading the bitmap. On failure the streams may stay open, and Open closes them.
bool SplitPartialFile::Setup(const File::Stack& stack) {
    if (!File::OpenOnStack(m_path.c_str(), stack, kDataOpenFlags, &m_data)) {
        m_data = nullptr;
        return false;
    }
    uint64_t length = 0;
    if (!StreamLength(m_data, &length)) return false;
    bool newMeta = false;
    if (length != m_size) {
        if (!m_lock) return false;  // only the owner shapes the data file
        File::PreallocateOptions options;
        options.targetSize = m_size;
        options.blockSize = 1000000;
        // Asked before preallocation, so a file that cannot fit is refused before it grows.
        if (!RoomFor(m_path, length, m_size)) return false;
        if (!File::Preallocate(&options, m_data) || !File::SetSize(m_data, static_cast<int64_t>(m_size)))
            return false;
        // A data file that had another length holds nothing an old bitmap could describe, so every
        // block starts as missing.
        newMeta = true;
    }
    const std::string metaPath = m_path + ".meta";
    if (!newMeta && File::GetFileTypeOnStack(metaPath.c_str(), stack) != File::FILE_TYPE_FILE) newMeta = true;
    if (!File::OpenOnStack(metaPath.c_str(), stack, kMetaOpenFlags, &m_meta)) {
        m_meta = nullptr;
        return false;
    }
    uint64_t metaLength = 0;
    if (!StreamLength(m_meta, &metaLength)) return false;
    const uint64_t bitmapBytes = BitmapBytesFor(m_size, kBlockSize);
    // Also catches an empty or cut-short ".meta", before its header is read.
    if (metaLength != bitmapBytes + kMetaHeaderSize) newMeta = true;
    if (!newMeta) {
        // A ".meta" of another size or file version describes other bytes: start it again.
        uint8_t header[kMetaHeaderSize];
        if (!File::ReadAtExact(m_meta, header, kMetaHeaderSize, 0) ||
            std::memcmp(header, kMetaMagic, 8) != 0 || GetU64(header + 8) != m_size ||
            GetU32(header + 20) != kBlockSize || static_cast<int32_t>(GetU32(header + 16)) != m_tag)
            newMeta = true;
    }
    // Needed before the two calls below: WriteMetaBytes puts it in the header.
    m_blockSize = kBlockSize;
    if (newMeta) {
        // Checked here because WriteMetaBytes reports success without writing when another process
        // has the lock, and ReadMeta would then read a stale ".meta".
        if (!m_lock) return false;
        if (!WriteMetaBytes(std::vector<uint8_t>(bitmapBytes, 0))) return false;
    }
    return ReadMeta();
}

bool SplitPartialFile::ReadMeta() {
    uint8_t header[kMetaHeaderSize];
    if (m_meta == nullptr || !File::ReadAtExact(m_meta, header, kMetaHeaderSize, 0)) return false;
    if (std::memcmp(header, kMetaMagic, 8) != 0) return false;
    const uint64_t size = GetU64(header + 8);
    const uint32_t blockSize = GetU32(header + 20);
    if (size != m_size || blockSize != kBlockSize) return false;
    // The tag in the file replaces the one given to the constructor.
    m_tag = static_cast<int32_t>(GetU32(header + 16));
    m_blockSize = blockSize;
    const uint64_t bytes = BitmapBytesFor(m_size, m_blockSize);
    IBitfieldFactory& factory = GetBitfieldFactory();
    Util::BitArray* bits =
        factory.Adopt(File::GetStreamInfo(m_data), GetBlockCount(), factory.Create(GetBlockCount()));
    if (bits == nullptr) return false;
    // The bitmap is read straight into the new bitfield, and the old one is released only after
    // that succeeds, so a failed read leaves the previous state in place.
    if (bytes != 0 && !ReadExact(m_meta, bits->GetData(), static_cast<int64_t>(bytes), kMetaHeaderSize)) {
        factory.Release(bits);
        return false;
    }
    if (m_bitmap != nullptr) factory.Release(m_bitmap);
    m_bitmap = bits;
    RecomputeComplete();
    return true;
}

bool SplitPartialFile::WriteMeta() {
    if (m_bitmap == nullptr) return false;
    std::vector<uint8_t> bitmap(m_bitmap->GetByteCount());
    m_bitmap->CopyBytes(0, bitmap.size(), bitmap.data());
    return WriteMetaBytes(bitmap);
}

bool SplitPartialFile::WriteMetaBytes(const std::vector<uint8_t>& bitmap) {
    // An instance without the lock first tries to become the owner. If it cannot, true keeps its
    // own writes going: its bits then stay in memory and the file is left to the owner.
    if (!m_lock && !RetakeLock()) return true;  // another process owns the bookkeeping
    uint8_t header[kMetaHeaderSize];
    std::memcpy(header, kMetaMagic, 8);
    PutU64(header + 8, m_size);
    PutU32(header + 16, static_cast<uint32_t>(m_tag));
    PutU32(header + 20, m_blockSize);
    bool ok = File::WriteBlockAt(kMetaHeaderSize, m_meta, header, 0);
    if (ok && !bitmap.empty()) ok = WriteExact(m_meta, bitmap.data(), bitmap.size(), kMetaHeaderSize);
    // Cuts off what a longer earlier bitmap left behind, since Setup rejects a ".meta" whose
    // length is not exactly header plus bitmap.
    if (ok) ok = File::SetSize(m_meta, static_cast<int64_t>(bitmap.size() + kMetaHeaderSize));
    if (ok) Locking::Touch(m_lock.get());
    return ok;
}

// Serialized by m_flushLock, so two flushes cannot mix their headers and bitmaps. The data reaches
// the disk first and the bitmap follows, so a crash between them loses bits but never claims
// missing bytes.
bool SplitPartialFile::Flush() {
    std::lock_guard<std::mutex> guard(m_flushLock);
    if (m_data == nullptr || m_meta == nullptr || m_bitmap == nullptr) return false;
    RecomputeComplete();
    // The snapshot is taken before the data is flushed, for the reason given at the single form.
    std::vector<uint8_t> bitmap(m_bitmap->GetData(), m_bitmap->GetData() + m_bitmap->GetByteCount());
    if (!File::Flush(m_data)) return false;
    return WriteMetaBytes(bitmap);
}

// Each write is followed by a flush, and its failure does not fail the write: the bytes are in the
// file, and a later flush stores the bits.
void SplitPartialFile::AfterWrite(int64_t) {
    (void)Flush();
}

// Flushes nothing itself. Clearing the pointers lets Open and the destructor both call it, and
// makes a later Flush return false.
void SplitPartialFile::Close() {
    if (m_meta != nullptr) {
        (void)File::Close(m_meta);
        m_meta = nullptr;
    }
    if (m_data != nullptr) {
        (void)File::Close(m_data);
        m_data = nullptr;
    }
}

}  // namespace Veltrane::Storage
