// Partial files in their two on-disk forms, their lock file and their presence bookkeeping.
#include "streaming/partial/PartialFile.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "foundation/file/FileErrorState.h"
#include "foundation/hash/Md5.h"
#include "foundation/time/Time.h"
#include "platform/Fs.h"
#include "platform/LockFile.h"
#include "platform/Win32Error.h"
#include "streaming/util/StreamingError.h"

namespace Veltrane::Storage {

namespace {

constexpr uint32_t kLockErrorKind = 3;
constexpr char kTrailerMagic[4] = {'p', 't', 'v', '3'};
constexpr char kMetaMagic[8] = {'P', 'A', 'R', 'T', 'I', 'A', 'L', '1'};

std::mutex g_environmentLock;
PartialFileEnvironment g_environment;

uint64_t NowMs() {
    std::function<uint64_t()> clock;
    {
        std::lock_guard<std::mutex> lock(g_environmentLock);
        clock = g_environment.milliseconds;
    }
    return clock ? clock() : Time::GetMilliseconds();
}

void Pause(uint32_t ms) {
    std::function<void(uint32_t)> sleep;
    {
        std::lock_guard<std::mutex> lock(g_environmentLock);
        sleep = g_environment.sleep;
    }
    if (sleep) {
        sleep(ms);
    } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
}

void PutU32(uint8_t* out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}
void PutU64(uint8_t* out, uint64_t value) {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}
uint32_t GetU32(const uint8_t* in) {
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | in[i];
    return value;
}
uint64_t GetU64(const uint8_t* in) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | in[i];
    return value;
}

std::array<uint8_t, 16> Digest(const uint8_t* data, size_t length) {
    std::array<uint8_t, 16> digest{};
    Hash::MD5(digest.data(), data, length);
    return digest;
}

// Reads or writes more than 2 GiB in pieces the file layer takes.
bool ReadExact(File::StreamRecord* stream, void* buffer, int64_t size, int64_t offset) {
    auto* out = static_cast<uint8_t*>(buffer);
    while (size > 0) {
        const int32_t piece = static_cast<int32_t>(std::min<int64_t>(size, 1 << 30));
        if (!File::ReadAtExact(stream, out, piece, offset)) return false;
        out += piece;
        offset += piece;
        size -= piece;
    }
    return true;
}

bool WriteExact(File::StreamRecord* stream, const void* buffer, uint64_t size, uint64_t offset) {
    const auto* in = static_cast<const uint8_t*>(buffer);
    while (size > 0) {
        const int32_t piece = static_cast<int32_t>(std::min<uint64_t>(size, 1 << 30));
        if (!File::WriteBlockAt(piece, stream, in, static_cast<int64_t>(offset))) return false;
        in += piece;
        offset += static_cast<uint64_t>(piece);
        size -= static_cast<uint64_t>(piece);
    }
    return true;
}

bool StreamLength(File::StreamRecord* stream, uint64_t* length) {
    File::FileInfo info{};
    if (!File::GetStreamInfoCopy(stream, &info)) return false;
    *length = info.size;
    return true;
}

// Whether an entry with the flag word was pushed on top of `since` (the chain's head before an attempt).
bool PushedSince(const Debug::ErrorChainEntry* since, uint32_t flags) {
    for (const Debug::ErrorChainEntry* entry = File::GetThreadErrorState()->chain;
         entry != nullptr && entry != since; entry = entry->next) {
        if (entry->flags == flags) return true;
    }
    return false;
}

// Whether "<path>.meta" describes this size and shows a block missing: then a data file of the full
// length is the split form's, still arriving, not a complete file.
bool MetaShowsMissing(const File::Stack& stack, const std::string& path, uint64_t size) {
    File::StreamRecord* meta = nullptr;
    const uint32_t flags =
        File::OPEN_READ | File::OPEN_SHARE_READ | File::OPEN_SHARE_WRITE | File::OPEN_EXISTING;
    File::ErrorState saved = *File::GetThreadErrorState();
    if (!File::OpenOnStack((path + ".meta").c_str(), stack, flags, &meta)) {
        File::SetError(saved.kind, saved.win32Code);
        return false;
    }
    bool missing = false;
    uint8_t header[SplitPartialFile::kMetaHeaderSize];
    if (File::ReadAtExact(meta, header, sizeof header, 0) && std::memcmp(header, kMetaMagic, 8) == 0 &&
        GetU64(header + 8) == size && GetU32(header + 20) != 0) {
        const uint32_t blockSize = GetU32(header + 20);
        const uint64_t blocks = (size + blockSize - 1) / blockSize;
        std::vector<uint8_t> bitmap(BitmapBytesFor(size, blockSize));
        if (bitmap.empty() || ReadExact(meta, bitmap.data(), static_cast<int64_t>(bitmap.size()), 24)) {
            for (uint64_t block = 0; block < blocks && !missing; ++block)
                missing = (bitmap[block / 8] & (1u << (block % 8))) == 0;
        } else {
            missing = true;  // a bitmap cut short cannot vouch for anything
        }
    }
    (void)File::Close(meta);
    return missing;
}

// Whether the volume of `path` can take `target` bytes for a file now `length` long; a size beyond its free
// space is refused before anything is written (a failed query lets the write decide).
bool RoomFor(const std::string& path, uint64_t length, uint64_t target) {
    if (target <= length) return true;
    uint64_t available = 0;
    if (platform::fs::GetFreeSpace(path.c_str(), &available) != platform::win32::kSuccess) return true;
    if (target - length <= available) return true;
    File::SetError(File::ERROR_KIND_DISK_FULL, platform::win32::kDiskFull);
    File::PushError(11, "Failed to create data archive - Insufficient disk space",
                    File::ERROR_FLAG_PARTIAL_FILE_HEADER);
    Streaming::PushErrorFormat(
        112, File::ERROR_FLAG_PARTIAL_FILE_HEADER,
        "Storage::PartialFile - %llu bytes do not fit the %llu free on the volume of %s",
        static_cast<unsigned long long>(target - length), static_cast<unsigned long long>(available),
        path.c_str());
    return false;
}

std::mutex g_savedTrackersLock;
std::map<std::string, std::map<uint64_t, std::vector<std::pair<uint32_t, uint32_t>>>> g_savedTrackers;

LocalBitfieldFactory g_localFactory;

}  // namespace

uint64_t BitmapBytesFor(uint64_t size, uint32_t blockSize) {
    if (blockSize == 0) return 0;
    const uint64_t blocks = size / blockSize + (size % blockSize != 0 ? 1 : 0);
    return (blocks + 7) / 8;
}

void SetPartialFileEnvironment(const PartialFileEnvironment& environment) {
    std::lock_guard<std::mutex> lock(g_environmentLock);
    g_environment = environment;
}

// --- bitfields ---------------------------------------------------------------------------------------

Util::BitArray* LocalBitfieldFactory::Adopt(const File::FileInfo*, uint64_t, Util::BitArray* bitfield) {
    return bitfield;
}

Util::BitArray* LocalBitfieldFactory::Create(uint64_t bitCount) {
    auto* bits = new Util::BitArray(bitCount);
    if (bitCount != 0 && bits->GetData() == nullptr) {
        delete bits;
        return nullptr;
    }
    return bits;
}

void LocalBitfieldFactory::Release(Util::BitArray* bitfield) {
    delete bitfield;
}

IBitfieldFactory& GetBitfieldFactory() {
    return g_localFactory;
}

// --- partial-block tracker -----------------------------------------------------------------------------

PartialBlockTracker::PartialBlockTracker(const std::string& path, uint32_t blockSize, uint64_t fileSize)
    : m_path(path), m_blockSize(blockSize) {
    m_blockCount = blockSize == 0 ? 0 : (fileSize + blockSize - 1) / blockSize;
    const uint64_t tail = blockSize == 0 ? 0 : fileSize % blockSize;
    m_lastBlockLength = tail == 0 ? blockSize : static_cast<uint32_t>(tail);
    std::lock_guard<std::mutex> lock(g_savedTrackersLock);
    auto saved = g_savedTrackers.find(path);
    if (saved != g_savedTrackers.end()) {
        m_blocks = std::move(saved->second);
        g_savedTrackers.erase(saved);
    }
}

PartialBlockTracker::~PartialBlockTracker() {
    if (m_blocks.empty()) return;
    std::lock_guard<std::mutex> lock(g_savedTrackersLock);
    g_savedTrackers[m_path] = std::move(m_blocks);
}

bool PartialBlockTracker::Add(uint64_t block, uint32_t begin, uint32_t end) {
    if (block >= m_blockCount || begin >= end) return false;
    const uint32_t length = block + 1 == m_blockCount ? m_lastBlockLength : m_blockSize;
    end = std::min(end, length);
    auto& intervals = m_blocks[block];
    intervals.emplace_back(begin, end);
    std::sort(intervals.begin(), intervals.end());
    std::vector<std::pair<uint32_t, uint32_t>> merged;
    for (const auto& interval : intervals) {
        if (!merged.empty() && interval.first <= merged.back().second) {
            merged.back().second = std::max(merged.back().second, interval.second);
        } else {
            merged.push_back(interval);
        }
    }
    intervals = std::move(merged);
    if (intervals.size() == 1 && intervals[0].first == 0 && intervals[0].second >= length) {
        m_blocks.erase(block);
        return true;
    }
    return false;
}

void PartialBlockTracker::ClearSaved() {
    std::lock_guard<std::mutex> lock(g_savedTrackersLock);
    g_savedTrackers.clear();
}

// --- locking -----------------------------------------------------------------------------------------

std::unique_ptr<PartialFileBase::LockRecord> PartialFileBase::Locking::CreateLockFile(
    const std::string& path) {
    int fd = -1;
    const uint32_t error = platform::lockfile::Acquire(path.c_str(), &fd);
    if (error != 0) {
        Streaming::PushErrorFormat(3, File::ERROR_FLAG_PARTIAL_FILE_LOCK, "%s - Fail to create lock: %s",
                                   "Veltrane::Storage::PartialFileBase::Locking::CreateLockFile",
                                   path.c_str());
        File::SetError(kLockErrorKind, error);
        return nullptr;
    }
    auto lock = std::make_unique<LockRecord>();
    lock->fd = fd;
    lock->path = path;
    return lock;
}

void PartialFileBase::Locking::Release(std::unique_ptr<LockRecord>& lock) {
    if (!lock) return;
    platform::lockfile::Release(lock->path.c_str(), lock->fd);
    lock.reset();
}

void PartialFileBase::Locking::Touch(const LockRecord* lock) {
    if (lock != nullptr) (void)platform::lockfile::Touch(lock->fd);
}

// --- the common base -----------------------------------------------------------------------------------

PartialFileBase::PartialFileBase(const std::string& path, uint64_t size, int32_t tag,
                                 std::unique_ptr<LockRecord> lock)
    : m_path(path), m_size(size), m_tag(tag), m_lock(std::move(lock)) {}

PartialFileBase::~PartialFileBase() {
    ReleaseResources();
}

bool PartialFileBase::ReleaseResources() {
    {
        std::lock_guard<std::mutex> guard(m_trackerLock);
        m_tracker.reset();  // saves its intervals for the next open of the path
    }
    if (m_bitmap != nullptr) {
        GetBitfieldFactory().Release(m_bitmap);
        m_bitmap = nullptr;
    }
    Locking::Release(m_lock);
    return true;
}

bool PartialFileBase::RetakeLock() {
    if (m_lock) return true;
    // An owner that died dropped its lock with its descriptor; a live one keeps it, however idle.
    File::ErrorState saved = *File::GetThreadErrorState();
    int fd = -1;
    if (platform::lockfile::Acquire((m_path + ".lock").c_str(), &fd) != 0) {
        File::SetError(saved.kind, saved.win32Code);
        return false;
    }
    m_lock = std::make_unique<LockRecord>();
    m_lock->fd = fd;
    m_lock->path = m_path + ".lock";
    return true;
}

uint64_t PartialFileBase::GetBlockCount() const {
    return m_blockSize == 0 ? 0 : (m_size + m_blockSize - 1) / m_blockSize;
}

void PartialFileBase::RecomputeComplete() {
    const uint64_t blocks = GetBlockCount();
    m_complete.store(blocks == 0 || (m_bitmap != nullptr && m_bitmap->AreFirstBitsSet(blocks - 1)),
                     std::memory_order_release);
}

void PartialFileBase::MarkBlocks(uint64_t first, uint64_t last) {
    for (uint64_t block = first; block <= last; ++block) m_bitmap->Set(block);
    RecordDirty(first, last);
    const uint64_t blocks = GetBlockCount();
    if (blocks != 0 && m_bitmap->IsSet(blocks - 1) && m_bitmap->IsSet(first)) RecomputeComplete();
}

bool PartialFileBase::Fetch(void* buffer, int64_t offset, int64_t size) {
    if (offset < 0 || size < 0 || static_cast<uint64_t>(offset) > m_size ||
        static_cast<uint64_t>(size) > m_size - static_cast<uint64_t>(offset))
        return false;
    if (size == 0) return true;
    if (!IsFullyPresent() && !IsRangePresent(offset, size)) return false;
    return ReadExact(m_data, buffer, size, offset);
}

bool PartialFileBase::SkipPresent(ByteRange* range) {
    const int64_t end = std::min<int64_t>(range->offset + range->length, static_cast<int64_t>(m_size));
    int64_t at = range->offset;
    while (at < end) {
        const uint64_t block = static_cast<uint64_t>(at) / m_blockSize;
        if (!IsFullyPresent() && !m_bitmap->IsSet(block)) {
            range->length = end - at;
            range->offset = at;
            return true;
        }
        at = static_cast<int64_t>((block + 1) * m_blockSize);
    }
    range->offset = std::max(range->offset, end);
    range->length = 0;
    return false;
}

bool PartialFileBase::MeasureMissing(ByteRange* range) {
    const int64_t end = std::min<int64_t>(range->offset + range->length, static_cast<int64_t>(m_size));
    int64_t at = range->offset;
    while (at < end) {
        const uint64_t block = static_cast<uint64_t>(at) / m_blockSize;
        if (IsFullyPresent() || m_bitmap->IsSet(block)) break;
        at = std::min<int64_t>(static_cast<int64_t>((block + 1) * m_blockSize), end);
    }
    range->length = std::max<int64_t>(at - range->offset, 0);
    return range->length > 0;
}

bool PartialFileBase::AlignToBlocks(BlockRange* range) {
    if (range->length <= 0 || range->offset < 0) {
        range->length = 0;
        range->blockCount = 0;
        return true;
    }
    const int64_t blockSize = m_blockSize;
    const int64_t start = range->offset / blockSize * blockSize;
    int64_t end = (range->offset + range->length + blockSize - 1) / blockSize * blockSize;
    end = std::min<int64_t>(end, static_cast<int64_t>(m_size));
    range->offset = start;
    range->length = std::max<int64_t>(end - start, 0);
    range->blockCount = (range->length + blockSize - 1) / blockSize;
    return true;
}

uint64_t PartialFileBase::GetPresentBytes() const {
    if (IsFullyPresent()) return m_size;
    uint64_t bits = 0;
    for (uint64_t i = 0; i < m_bitmap->GetByteCount(); ++i) {
        uint8_t byte = 0;
        m_bitmap->CopyBytes(i, 1, &byte);
        bits += static_cast<uint64_t>(__builtin_popcount(byte));
    }
    return bits * m_blockSize;
}

bool PartialFileBase::WriteBlocks(const void* buffer, int64_t offset, int32_t size) {
    if (offset < 0 || size <= 0 || offset % m_blockSize != 0) return false;
    const uint64_t end = static_cast<uint64_t>(offset) + static_cast<uint64_t>(size);
    if (end > m_size) return false;
    if (size % static_cast<int32_t>(m_blockSize) != 0 && end != m_size) return false;
    if (!File::WriteBlockAt(size, m_data, buffer, offset)) return false;
    // The bits are set only once the bytes are written.
    MarkBlocks(static_cast<uint64_t>(offset) / m_blockSize, (end - 1) / m_blockSize);
    AfterWrite(offset);
    return true;
}

bool PartialFileBase::WriteRange(const void* buffer, int64_t offset, int32_t size) {
    if (offset < 0 || size < 0 || static_cast<uint64_t>(offset) + static_cast<uint64_t>(size) > m_size)
        return false;
    if (size == 0) return true;
    if (!File::WriteBlockAt(size, m_data, buffer, offset)) return false;
    SetPresent(offset, size);
    AfterWrite(offset);
    return true;
}

void PartialFileBase::SetPresent(int64_t offset, int32_t size) {
    if (offset < 0 || size <= 0) return;
    const uint64_t first = static_cast<uint64_t>(offset);
    const uint64_t end = std::min<uint64_t>(first + static_cast<uint64_t>(size), m_size);
    uint64_t at = first;
    while (at < end) {
        const uint64_t block = at / m_blockSize;
        const uint64_t blockStart = block * m_blockSize;
        const uint64_t blockEnd = std::min<uint64_t>(blockStart + m_blockSize, m_size);
        const uint64_t pieceEnd = std::min(blockEnd, end);
        if (!m_bitmap->IsSet(block)) {
            bool whole = at == blockStart && pieceEnd == blockEnd;
            if (!whole) {
                std::lock_guard<std::mutex> guard(m_trackerLock);
                if (!m_tracker)
                    m_tracker = std::make_unique<PartialBlockTracker>(m_path, m_blockSize, m_size);
                whole = m_tracker->Add(block, static_cast<uint32_t>(at - blockStart),
                                       static_cast<uint32_t>(pieceEnd - blockStart));
            }
            if (whole) MarkBlocks(block, block);
        }
        at = pieceEnd;
    }
}

bool PartialFileBase::IsRangePresent(int64_t offset, int64_t size) const {
    if (IsFullyPresent()) return true;
    if (offset < 0 || size <= 0) return size == 0;
    const uint64_t end =
        std::min<uint64_t>(static_cast<uint64_t>(offset) + static_cast<uint64_t>(size), m_size);
    if (static_cast<uint64_t>(offset) >= end) return false;
    for (uint64_t block = static_cast<uint64_t>(offset) / m_blockSize; block <= (end - 1) / m_blockSize;
         ++block) {
        if (!m_bitmap->IsSet(block)) return false;
    }
    return true;
}

uint64_t PartialFileBase::GetPresentLength(int64_t offset, int64_t size) const {
    if (offset < 0 || size <= 0) return 0;
    const uint64_t end =
        std::min<uint64_t>(static_cast<uint64_t>(offset) + static_cast<uint64_t>(size), m_size);
    uint64_t present = 0;
    for (uint64_t at = static_cast<uint64_t>(offset); at < end;) {
        const uint64_t block = at / m_blockSize;
        const uint64_t pieceEnd = std::min<uint64_t>((block + 1) * m_blockSize, end);
        if (IsFullyPresent() || m_bitmap->IsSet(block)) present += pieceEnd - at;
        at = pieceEnd;
    }
    return present;
}

bool PartialFileBase::ClearPresence(int64_t offset, int64_t size) {
    if (offset < 0 || size <= 0 || static_cast<uint64_t>(offset) >= m_size) return true;
    const uint64_t end =
        std::min<uint64_t>(static_cast<uint64_t>(offset) + static_cast<uint64_t>(size), m_size);
    const uint64_t first = static_cast<uint64_t>(offset) / m_blockSize;
    const uint64_t last = (end - 1) / m_blockSize;
    for (uint64_t block = first; block <= last; ++block) m_bitmap->Clear(block);
    m_complete.store(false, std::memory_order_release);
    RecordDirty(first, last);
    // Cleared bits reach the disk before the blocks can be written again, so a crash in the middle of a
    // rewrite never leaves a half-new block marked present.
    (void)Flush();
    return true;
}

bool PartialFileBase::GetRun(int64_t offset, int64_t size, BlockRange* run) const {
    *run = BlockRange{0, 0, 0};
    if (IsFullyPresent() || offset < 0 || size <= 0 || static_cast<uint64_t>(offset) >= m_size) return false;
    const uint64_t end =
        std::min<uint64_t>(static_cast<uint64_t>(offset) + static_cast<uint64_t>(size), m_size);
    const uint64_t lastBlock = (end - 1) / m_blockSize;
    uint64_t block = static_cast<uint64_t>(offset) / m_blockSize;
    while (block <= lastBlock && m_bitmap->IsSet(block)) ++block;
    if (block > lastBlock) return false;
    uint64_t stop = block;
    while (stop + 1 <= lastBlock && !m_bitmap->IsSet(stop + 1)) ++stop;
    run->offset = static_cast<int64_t>(block * m_blockSize);
    run->length =
        static_cast<int64_t>(std::min<uint64_t>((stop + 1) * m_blockSize, m_size) - block * m_blockSize);
    run->blockCount = static_cast<int64_t>(stop - block + 1);
    return stop == lastBlock;
}

bool PartialFileBase::Matches(const std::string& path, uint64_t size, int32_t tag) const {
    // Linux names are case-sensitive, so the whole path is compared as it is.
    return m_tag == tag && m_size == size && m_path == path;
}

// --- the single-file form ------------------------------------------------------------------------------

PartialFile::PartialFile(const std::string& path, uint64_t size, int32_t tag,
                         std::unique_ptr<LockRecord> lock)
    : PartialFileBase(path, size, tag, std::move(lock)) {
    m_preallocate.targetSize = size + BitmapBytes() + kTrailerSize;
    m_preallocate.blockSize = 1000000;
    m_lastFlush = NowMs();
}

PartialFile::~PartialFile() {
    Close();
}

uint64_t PartialFile::BitmapBytes() const {
    return BitmapBytesFor(m_size, m_blockSize);
}

std::unique_ptr<PartialFile> PartialFile::Open(const File::Stack& stack, const std::string& path,
                                               uint64_t size, int32_t tag) {
    if (!File::CreateParentDirectory(path.c_str())) return nullptr;
    if (size > static_cast<uint64_t>(INT64_MAX) / 2) return nullptr;
    std::unique_ptr<LockRecord> lock = Locking::CreateLockFile(path + ".lock");
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        const Debug::ErrorChainEntry* before = File::GetThreadErrorState()->chain;
        File::StreamRecord* stream = nullptr;
        if (File::OpenOnStack(path.c_str(), stack, kDataOpenFlags, &stream)) {
            std::unique_ptr<PartialFile> file(new PartialFile(path, size, tag, std::move(lock)));
            file->m_data = stream;
            if (file->Load(stack)) return file;
            lock = std::move(file->m_lock);
            file.reset();
            if (PushedSince(before, File::ERROR_FLAG_PARTIAL_FILE_HEADER)) {
                Locking::Release(lock);
                return nullptr;
            }
        }
        Pause(kOpenPausesMs[attempt]);
        if (!lock) {
            File::ErrorState saved = *File::GetThreadErrorState();
            int fd = -1;
            if (platform::lockfile::Acquire((path + ".lock").c_str(), &fd) == 0) {
                lock = std::make_unique<LockRecord>();
                lock->fd = fd;
                lock->path = path + ".lock";
            } else {
                File::SetError(saved.kind, saved.win32Code);
            }
        }
    }
    Locking::Release(lock);
    return nullptr;
}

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
    const uint64_t bytes = BitmapBytesFor(*size, *blockSize);
    // The bitmap must end exactly where the trailer begins.
    if (*size > length || bytes != length - kTrailerSize - *size) return false;
    bitmap->assign(bytes, 0);
    return bytes == 0 ||
           ReadExact(stream, bitmap->data(), static_cast<int64_t>(bytes), static_cast<int64_t>(*size));
}

bool PartialFile::Load(const File::Stack& stack) {
    if (m_opened) return true;
    uint64_t length = 0;
    if (!StreamLength(m_data, &length)) return false;
    IBitfieldFactory& factory = GetBitfieldFactory();
    const File::FileInfo* info = File::GetStreamInfo(m_data);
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
    int32_t tag = 0;
    // A trailer naming a block size the storage does not use counts as damage: the buffers that carry
    // blocks hold kBlockSize bytes each.
    if (length != m_size && ReadTrailer(m_data, &stored, &blockSize, &size, &tag) && size == m_size &&
        blockSize == kBlockSize &&
        (tag == m_tag || static_cast<int64_t>(tag) == -static_cast<int64_t>(m_tag))) {
        m_blockSize = blockSize;
        m_bitmap = factory.Adopt(info, GetBlockCount(), factory.Create(GetBlockCount()));
        if (m_bitmap == nullptr) return false;
        if (!stored.empty()) std::memcpy(m_bitmap->GetData(), stored.data(), stored.size());
        m_openDigest = Digest(stored.data(), stored.size());
        m_preallocate.targetSize = m_size + BitmapBytes() + kTrailerSize;
        RecomputeComplete();
        m_opened = true;
        return true;
    }
    m_blockSize = kBlockSize;
    m_preallocate.targetSize = m_size + BitmapBytes() + kTrailerSize;
    if (m_lock && !RoomFor(m_path, length, m_preallocate.targetSize)) return false;
    m_bitmap = factory.Adopt(info, GetBlockCount(), factory.Create(GetBlockCount()));
    if (m_bitmap == nullptr || !m_lock) return false;
    m_complete = GetBlockCount() == 0;
    if (!File::Preallocate(&m_preallocate, m_data) || !RebuildHeader()) return false;
    m_openDigest = Digest(m_bitmap->GetData(), m_bitmap->GetByteCount());
    m_opened = true;
    return true;
}

bool PartialFile::RebuildHeader() {
    if (!m_lock) return false;
    const uint64_t bytes = BitmapBytes();
    const uint64_t total = m_size + bytes + kTrailerSize;
    uint64_t length = 0;
    bool ok = StreamLength(m_data, &length);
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
        std::lock_guard<std::mutex> guard(m_flushLock);
        last = m_lastFlush;
    }
    if (NowMs() - last >= kFlushIntervalMs + (static_cast<uint64_t>(offset) & 0xFFF)) (void)Flush();
}

bool PartialFile::WriteBitmapBlocks(uint64_t firstBlock, uint64_t lastBlock) {
    if (!m_lock && !RetakeLock()) return true;  // another process owns the bookkeeping
    const uint64_t firstByte = firstBlock / 8;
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

bool PartialFile::Flush() {
    std::lock_guard<std::mutex> guard(m_flushLock);
    if (m_data == nullptr) return false;
    if (m_pendingFirst < 0) return true;
    const auto first = static_cast<uint64_t>(m_pendingFirst);
    const auto last = static_cast<uint64_t>(m_pendingLast);
    m_pendingFirst = m_pendingLast = -1;
    if (!WriteBitmapBlocks(first, last)) {
        m_pendingFirst = static_cast<int64_t>(first);
        m_pendingLast = static_cast<int64_t>(last);
        return false;
    }
    m_lastFlush = NowMs();
    return true;
}

void PartialFile::Close() {
    if (m_opened && m_bitmap != nullptr) {
        const std::array<uint8_t, 16> digest = Digest(m_bitmap->GetData(), m_bitmap->GetByteCount());
        if (digest != m_openDigest && GetBlockCount() != 0) RecordDirty(0, GetBlockCount() - 1);
        // Bits set since the last flush reach the disk too: a bitmap back to its state at open may still
        // differ from the disk after a range was cleared and written again.
        (void)Flush();
    }
    if (m_data != nullptr) {
        (void)File::Close(m_data);
        m_data = nullptr;
    }
    m_opened = false;
}

// --- the split form ------------------------------------------------------------------------------------

SplitPartialFile::SplitPartialFile(const std::string& path, uint64_t size, int32_t tag,
                                   std::unique_ptr<LockRecord> lock)
    : PartialFileBase(path, size, tag, std::move(lock)) {}

SplitPartialFile::~SplitPartialFile() {
    Close();
}

std::unique_ptr<SplitPartialFile> SplitPartialFile::Open(const File::Stack& stack, const std::string& path,
                                                         uint64_t size, int32_t tag) {
    if (!File::CreateParentDirectory(path.c_str())) return nullptr;
    if (size > static_cast<uint64_t>(INT64_MAX) / 2) return nullptr;
    std::unique_ptr<LockRecord> lock = Locking::CreateLockFile(path + ".lock");
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        const Debug::ErrorChainEntry* before = File::GetThreadErrorState()->chain;
        std::unique_ptr<SplitPartialFile> file(new SplitPartialFile(path, size, tag, std::move(lock)));
        if (file->Setup(stack)) return file;
        file->Close();
        lock = std::move(file->m_lock);
        file.reset();
        if (PushedSince(before, File::ERROR_FLAG_PARTIAL_FILE_HEADER)) {
            Locking::Release(lock);
            return nullptr;
        }
        Pause(kOpenPausesMs[attempt]);
        if (!lock) {
            File::ErrorState saved = *File::GetThreadErrorState();
            int fd = -1;
            if (platform::lockfile::Acquire((path + ".lock").c_str(), &fd) == 0) {
                lock = std::make_unique<LockRecord>();
                lock->fd = fd;
                lock->path = path + ".lock";
            } else {
                File::SetError(saved.kind, saved.win32Code);
            }
        }
    }
    Locking::Release(lock);
    return nullptr;
}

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
        if (!RoomFor(m_path, length, m_size)) return false;
        if (!File::Preallocate(&options, m_data) || !File::SetSize(m_data, static_cast<int64_t>(m_size)))
            return false;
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
    if (metaLength != bitmapBytes + kMetaHeaderSize) newMeta = true;
    if (!newMeta) {
        // A ".meta" of another size or file version describes other bytes: start it again.
        uint8_t header[kMetaHeaderSize];
        if (!File::ReadAtExact(m_meta, header, kMetaHeaderSize, 0) ||
            std::memcmp(header, kMetaMagic, 8) != 0 || GetU64(header + 8) != m_size ||
            GetU32(header + 20) != kBlockSize || static_cast<int32_t>(GetU32(header + 16)) != m_tag)
            newMeta = true;
    }
    m_blockSize = kBlockSize;
    if (newMeta) {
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
    m_tag = static_cast<int32_t>(GetU32(header + 16));
    m_blockSize = blockSize;
    const uint64_t bytes = BitmapBytesFor(m_size, m_blockSize);
    IBitfieldFactory& factory = GetBitfieldFactory();
    Util::BitArray* bits =
        factory.Adopt(File::GetStreamInfo(m_data), GetBlockCount(), factory.Create(GetBlockCount()));
    if (bits == nullptr) return false;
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
    if (!m_lock && !RetakeLock()) return true;  // another process owns the bookkeeping
    uint8_t header[kMetaHeaderSize];
    std::memcpy(header, kMetaMagic, 8);
    PutU64(header + 8, m_size);
    PutU32(header + 16, static_cast<uint32_t>(m_tag));
    PutU32(header + 20, m_blockSize);
    bool ok = File::WriteBlockAt(kMetaHeaderSize, m_meta, header, 0);
    if (ok && !bitmap.empty()) ok = WriteExact(m_meta, bitmap.data(), bitmap.size(), kMetaHeaderSize);
    if (ok) ok = File::SetSize(m_meta, static_cast<int64_t>(bitmap.size() + kMetaHeaderSize));
    if (ok) Locking::Touch(m_lock.get());
    return ok;
}

bool SplitPartialFile::Flush() {
    std::lock_guard<std::mutex> guard(m_flushLock);
    if (m_data == nullptr || m_meta == nullptr || m_bitmap == nullptr) return false;
    RecomputeComplete();
    // The snapshot is taken before the data is flushed, for the reason given at the single form.
    std::vector<uint8_t> bitmap(m_bitmap->GetData(), m_bitmap->GetData() + m_bitmap->GetByteCount());
    if (!File::Flush(m_data)) return false;
    return WriteMetaBytes(bitmap);
}

void SplitPartialFile::AfterWrite(int64_t) {
    (void)Flush();
}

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
