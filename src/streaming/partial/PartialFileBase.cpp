// The partial files' bookkeeping: the helpers both on-disk forms share (PartialFileShared.h), presence
// bitfields, the partial-block tracker, the lock file, and the common base.
#include "streaming/partial/PartialFile.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/file/FileErrorState.h"
#include "foundation/hash/Md5.h"
#include "foundation/time/Time.h"
#include "platform/error/Win32Error.h"
#include "platform/fs/Fs.h"
#include "platform/fs/LockFile.h"
#include "streaming/partial/PartialFileShared.h"
#include "streaming/util/StreamingError.h"

namespace Veltrane::Storage {

namespace {

// Held just long enough to copy or replace the hooks, which are called after it is released.
std::mutex g_environmentLock;
PartialFileEnvironment g_environment;

}  // namespace

// One bit per block, rounded up to whole bytes: 1000 bytes in blocks of 256 make 3 full blocks and
// a tail, so 4 bits and 1 byte, while 9 blocks need 2 bytes. Dividing first and adding the tail as
// its own term keeps a size near the top of the range from wrapping.
uint64_t BitmapBytesFor(uint64_t size, uint32_t blockSize) {
    if (blockSize == 0) return 0;
    const uint64_t blocks = size / blockSize + (size % blockSize != 0 ? 1 : 0);
    return (blocks + 7) / 8;
}

// Replaces both hooks at once; a hook left empty makes NowMs or Pause fall back to the system.
void SetPartialFileEnvironment(const PartialFileEnvironment& environment) {
    std::lock_guard<std::mutex> lock(g_environmentLock);
    g_environment = environment;
}

namespace detail {

uint64_t NowMs() {
    std::function<uint64_t()> clock;
    {
        // The clock is copied under the lock and called outside it, so a slow clock holds up
        // nobody and one that sets the environment again does not deadlock on this non-recursive
        // mutex.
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

std::array<uint8_t, 16> Digest(const uint8_t* data, size_t length) {
    std::array<uint8_t, 16> digest{};
    Hash::MD5(digest.data(), data, length);
    return digest;
}

// False can leave the front of the buffer already filled, so a caller must discard all of it. A
// size of zero succeeds without touching the stream.
bool ReadExact(File::StreamRecord* stream, void* buffer, int64_t size, int64_t offset) {
    auto* out = static_cast<uint8_t*>(buffer);
    while (size > 0) {
        // The file layer takes a 32-bit count, so a read goes in steps of at most 1 GiB: 2.5 GiB
        // becomes 1, 1 and 0.5.
        const int32_t piece = static_cast<int32_t>(std::min<int64_t>(size, 1 << 30));
        if (!File::ReadAtExact(stream, out, piece, offset)) return false;
        out += piece;
        offset += piece;
        size -= piece;
    }
    return true;
}

// Pieces written before a failure stay in the file; nothing is rolled back.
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

// False also covers a ".meta" that cannot be opened or describes another size; true needs a
// matching header with a clear bit or an unreadable bitmap behind it.
bool MetaShowsMissing(const File::Stack& stack, const std::string& path, uint64_t size) {
    File::StreamRecord* meta = nullptr;
    const uint32_t flags =
        File::OPEN_READ | File::OPEN_SHARE_READ | File::OPEN_SHARE_WRITE | File::OPEN_EXISTING;
    // Having no ".meta" is an ordinary answer here, so the failed open must not replace the error
    // the thread already carries.
    File::ErrorState saved = *File::GetThreadErrorState();
    if (!File::OpenOnStack((path + ".meta").c_str(), stack, flags, &meta)) {
        File::SetError(saved.kind, saved.win32Code);
        return false;
    }
    bool missing = false;
    uint8_t header[SplitPartialFile::kMetaHeaderSize];
    // The header holds the magic at 0, the file size at 8, the tag at 16 and the block size at 20,
    // with the bitmap from 24. The test for a nonzero block size comes before the division below.
    if (File::ReadAtExact(meta, header, sizeof header, 0) && std::memcmp(header, kMetaMagic, 8) == 0 &&
        GetU64(header + 8) == size && GetU32(header + 20) != 0) {
        const uint32_t blockSize = GetU32(header + 20);
        const uint64_t blocks = (size + blockSize - 1) / blockSize;
        std::vector<uint8_t> bitmap(BitmapBytesFor(size, blockSize));
        if (bitmap.empty() || ReadExact(meta, bitmap.data(), static_cast<int64_t>(bitmap.size()), 24)) {
            // Bits run from the lowest upwards in each byte: block 10 is bit 2 of byte 1. The loop
            // stops at the first clear bit.
            for (uint64_t block = 0; block < blocks && !missing; ++block)
                missing = (bitmap[block / 8] & (1u << (block % 8))) == 0;
        } else {
            missing = true;  // a bitmap cut short cannot vouch for anything
        }
    }
    (void)File::Close(meta);
    return missing;
}

bool RoomFor(const std::string& path, uint64_t length, uint64_t target) {
    // Leaving here when the file need not grow also keeps the subtractions below from wrapping.
    if (target <= length) return true;
    uint64_t available = 0;
    if (platform::fs::GetFreeSpace(path.c_str(), &available) != platform::win32::kSuccess) return true;
    if (target - length <= available) return true;
    // The entries pushed here carry the header flag, which SplitPartialFile::Open looks for: it
    // gives up at once instead of retrying on a full volume.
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

}  // namespace detail

using namespace detail;

namespace {

std::mutex g_savedTrackersLock;
// Path, then block, then [begin, end) byte intervals counted from the start of that block. They
// live in this process's memory only, so a restart loses them and half-filled blocks start again.
std::map<std::string, std::map<uint64_t, std::vector<std::pair<uint32_t, uint32_t>>>> g_savedTrackers;

LocalBitfieldFactory g_localFactory;

}  // namespace

// --- bitfields ---------------------------------------------------------------------------------------

Util::BitArray* LocalBitfieldFactory::Adopt(const File::FileInfo*, uint64_t, Util::BitArray* bitfield) {
    return bitfield;
}

Util::BitArray* LocalBitfieldFactory::Create(uint64_t bitCount) {
    auto* bits = new Util::BitArray(bitCount);
    // A BitArray whose storage could not be had shows it by null data. Zero bits need no storage,
    // so null data is no failure then.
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
    // Both values come from the file size: 2500 bytes in blocks of 1000 give 3 blocks, the last
    // 500 long. A size that divides evenly leaves no tail, and the last block then has the full
    // length.
    m_blockCount = blockSize == 0 ? 0 : (fileSize + blockSize - 1) / blockSize;
    const uint64_t tail = blockSize == 0 ? 0 : fileSize % blockSize;
    m_lastBlockLength = tail == 0 ? blockSize : static_cast<uint32_t>(tail);
    std::lock_guard<std::mutex> lock(g_savedTrackersLock);
    auto saved = g_savedTrackers.find(path);
    if (saved != g_savedTrackers.end()) {
        // The saved intervals are moved out and their entry erased, so a single tracker takes them
        // over; a second one for the same path starts empty.
        m_blocks = std::move(saved->second);
        g_savedTrackers.erase(saved);
    }
}

PartialBlockTracker::~PartialBlockTracker() {
    if (m_blocks.empty()) return;
    std::lock_guard<std::mutex> lock(g_savedTrackersLock);
    // Replaces whatever an earlier tracker saved for this path; the two sets are not merged.
    g_savedTrackers[m_path] = std::move(m_blocks);
}

// Returns true just when this piece completes its block, which tells SetPresent to set the bit.
// With a block of 1000, adding 0-400 and 600-1000 returns false twice and leaves two intervals;
// 400-600 then joins them into 0-1000 and returns true.
bool PartialBlockTracker::Add(uint64_t block, uint32_t begin, uint32_t end) {
    if (block >= m_blockCount || begin >= end) return false;
    const uint32_t length = block + 1 == m_blockCount ? m_lastBlockLength : m_blockSize;
    end = std::min(end, length);
    auto& intervals = m_blocks[block];
    intervals.emplace_back(begin, end);
    // The single merging pass below compares each interval with the last merged one only, which
    // works because they are sorted by their start.
    std::sort(intervals.begin(), intervals.end());
    std::vector<std::pair<uint32_t, uint32_t>> merged;
    for (const auto& interval : intervals) {
        // Using <= joins intervals that merely touch, such as 0-400 and 400-600; with < a block
        // written in adjoining pieces would never become one interval.
        if (!merged.empty() && interval.first <= merged.back().second) {
            merged.back().second = std::max(merged.back().second, interval.second);
        } else {
            merged.push_back(interval);
        }
    }
    intervals = std::move(merged);
    if (intervals.size() == 1 && intervals[0].first == 0 && intervals[0].second >= length) {
        // From here the block's bit in the bitmap records it, so its intervals are dropped and not
        // saved for a later open.
        m_blocks.erase(block);
        return true;
    }
    return false;
}

// Drops only what closed trackers left behind; a live tracker keeps its intervals and saves them
// when it is destroyed.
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
        // Set after the push, so the thread's error ends as the lock kind with the code Acquire
        // gave. Null does not have to end the open: the split form carries on without ownership.
        File::SetError(kLockErrorKind, error);
        return nullptr;
    }
    auto lock = std::make_unique<LockRecord>();
    lock->fd = fd;
    lock->path = path;
    return lock;
}

// Resetting the caller's pointer makes a second call do nothing, so the descriptor is released
// once.
void PartialFileBase::Locking::Release(std::unique_ptr<LockRecord>& lock) {
    if (!lock) return;
    platform::lockfile::Release(lock->path.c_str(), lock->fd);
    lock.reset();
}

// Here path names the lock file itself, ".lock" included. Failing to get it is no error for the
// caller, so the thread's earlier error is put back and lock stays null.
void PartialFileBase::Locking::Retake(const std::string& path, std::unique_ptr<LockRecord>& lock) {
    if (lock) return;
    const File::ErrorState saved = *File::GetThreadErrorState();
    int fd = -1;
    if (platform::lockfile::Acquire(path.c_str(), &fd) == 0) {
        lock = std::make_unique<LockRecord>();
        lock->fd = fd;
        lock->path = path;
    } else {
        File::SetError(saved.kind, saved.win32Code);
    }
}

void PartialFileBase::Locking::Touch(const LockRecord* lock) {
    // A null lock means this process does not own the file, and there is nothing to touch.
    if (lock != nullptr) (void)platform::lockfile::Touch(lock->fd);
}

// --- the common base -----------------------------------------------------------------------------------

PartialFileBase::PartialFileBase(const std::string& path, uint64_t size, int32_t tag,
                                 std::unique_ptr<LockRecord> lock)
    : m_path(path), m_size(size), m_tag(tag), m_lock(std::move(lock)) {}

// The derived part is already destroyed at this point, so a derived class has to close its own
// streams in its own destructor.
PartialFileBase::~PartialFileBase() {
    ReleaseResources();
}

// Runs once from the destructor at the latest; a repeated call finds null pointers and changes
// nothing.
bool PartialFileBase::ReleaseResources() {
    {
        std::lock_guard<std::mutex> guard(m_trackerLock);
        m_tracker.reset();  // saves its intervals for the next open of the path
    }
    if (m_bitmap != nullptr) {
        GetBitfieldFactory().Release(m_bitmap);
        m_bitmap = nullptr;
    }
    // Comes after the tracker has saved its intervals, so another open in this process that waits
    // for the lock finds them.
    Locking::Release(m_lock);
    return true;
}

// Lets an instance opened without the lock become the owner later, once the former one is gone.
// Unlike Locking::Retake it adds ".lock" to the path itself and reports whether the lock is held.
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

// Rounds up, so a short tail counts as a block: 2500 bytes in blocks of 1000 are 3. It is 0 until
// the block size is set, so that has to happen before the bitmap is created.
uint64_t PartialFileBase::GetBlockCount() const {
    return m_blockSize == 0 ? 0 : (m_size + m_blockSize - 1) / m_blockSize;
}

void PartialFileBase::RecomputeComplete() {
    const uint64_t blocks = GetBlockCount();
    // A file of no blocks has nothing to wait for and counts as complete. The release store lets a
    // thread that loads true with acquire order also see the writes made before it.
    m_complete.store(blocks == 0 || (m_bitmap != nullptr && m_bitmap->AreFirstBitsSet(blocks - 1)),
                     std::memory_order_release);
}

// Both ends are inclusive, and the bitmap must exist. The bytes have to be in the data file before
// this is called.
void PartialFileBase::MarkBlocks(uint64_t first, uint64_t last) {
    for (uint64_t block = first; block <= last; ++block) m_bitmap->Set(block);
    RecordDirty(first, last);
    const uint64_t blocks = GetBlockCount();
    // The scan of the whole bitmap is worth running only when the last block is there, so a file
    // filled from front to back skips it until the end.
    if (blocks != 0 && m_bitmap->IsSet(blocks - 1) && m_bitmap->IsSet(first)) RecomputeComplete();
}

bool PartialFileBase::Fetch(void* buffer, int64_t offset, int64_t size) {
    // The size is compared with what remains after the offset rather than added to it, so large
    // values cannot wrap past the check.
    if (offset < 0 || size < 0 || static_cast<uint64_t>(offset) > m_size ||
        static_cast<uint64_t>(size) > m_size - static_cast<uint64_t>(offset))
        return false;
    if (size == 0) return true;
    // One missing block fails the whole read: bytes that never arrived are not handed out as
    // content.
    if (!IsFullyPresent() && !IsRangePresent(offset, size)) return false;
    return ReadExact(m_data, buffer, size, offset);
}

// Moves the start of the range to its first missing block and keeps its end. With blocks of 1000,
// blocks 0 and 1 present and a range of 500 to 3500, it steps to 1000, then 2000, and leaves
// offset 2000 and length 1500. False means nothing is missing.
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
        // Steps to the next block boundary, while a range whose first block is missing keeps its
        // offset even in mid-block.
        at = static_cast<int64_t>((block + 1) * m_blockSize);
    }
    // The larger value keeps a range that began past the end of the file from being moved
    // backwards.
    range->offset = std::max(range->offset, end);
    range->length = 0;
    return false;
}

// The counterpart of SkipPresent: the offset stays, and the length is cut at the first present
// block. For 2000 to 3500 with block 2 missing and block 3 present, the length becomes 1000. A
// range that starts in a present block gets length 0 and false.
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
    // Widens outwards: with blocks of 1000, offset 1500 and length 1000 become 1000 to 3000, two
    // blocks.
    const int64_t start = range->offset / blockSize * blockSize;
    int64_t end = (range->offset + range->length + blockSize - 1) / blockSize * blockSize;
    // The file may end inside its last block, so the rounded end is cut back; the count below
    // rounds up again to include that short block.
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

// Takes whole blocks only, so the bits can be set without the partial-block tracker.
bool PartialFileBase::WriteBlocks(const void* buffer, int64_t offset, int32_t size) {
    if (offset < 0 || size <= 0 || offset % m_blockSize != 0) return false;
    const uint64_t end = static_cast<uint64_t>(offset) + static_cast<uint64_t>(size);
    if (end > m_size) return false;
    // A size that is no multiple of the block is accepted only where it ends exactly at the end of
    // the file, as the short last block does.
    if (size % static_cast<int32_t>(m_blockSize) != 0 && end != m_size) return false;
    if (!File::WriteBlockAt(size, m_data, buffer, offset)) return false;
    // The bits are set only once the bytes are written.
    MarkBlocks(static_cast<uint64_t>(offset) / m_blockSize, (end - 1) / m_blockSize);
    AfterWrite(offset);
    return true;
}

// Takes any offset and size within the file; SetPresent works out which blocks are now whole.
bool PartialFileBase::WriteRange(const void* buffer, int64_t offset, int32_t size) {
    if (offset < 0 || size < 0 || static_cast<uint64_t>(offset) + static_cast<uint64_t>(size) > m_size)
        return false;
    if (size == 0) return true;
    if (!File::WriteBlockAt(size, m_data, buffer, offset)) return false;
    SetPresent(offset, size);
    AfterWrite(offset);
    return true;
}

// Cuts the range at block borders. With blocks of 1000, 500 to 2500 gives the tracker 500-1000 of
// block 0, marks block 1 at once, and gives the tracker the first 500 bytes of block 2.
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
            // The block's end is already cut to the file size, so a short last block written in
            // full counts as whole without the tracker.
            bool whole = at == blockStart && pieceEnd == blockEnd;
            if (!whole) {
                std::lock_guard<std::mutex> guard(m_trackerLock);
                // Built at the first partial piece only, which is also when intervals saved by an
                // earlier open of this path come back.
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
    // An empty range is present wherever it lies; a negative offset or size otherwise is not.
    if (offset < 0 || size <= 0) return size == 0;
    const uint64_t end =
        std::min<uint64_t>(static_cast<uint64_t>(offset) + static_cast<uint64_t>(size), m_size);
    // A range that starts at or past the end of the file is absent, while one that merely runs
    // past it is judged by the part inside.
    if (static_cast<uint64_t>(offset) >= end) return false;
    for (uint64_t block = static_cast<uint64_t>(offset) / m_blockSize; block <= (end - 1) / m_blockSize;
         ++block) {
        if (!m_bitmap->IsSet(block)) return false;
    }
    return true;
}

// Counts bytes, not blocks, and gaps do not stop it: for 500 to 2500 with blocks 0 and 2 present,
// it adds 500 and 500 and returns 1000.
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
    // A block touched by a single byte loses its bit as a whole, since the bitmap knows nothing
    // smaller: with blocks of 1000, clearing 900 to 1100 drops blocks 0 and 1.
    for (uint64_t block = first; block <= last; ++block) m_bitmap->Clear(block);
    // Must go false along with the bits, because readers such as Fetch and IsRangePresent skip the
    // bitmap while the file counts as complete.
    m_complete.store(false, std::memory_order_release);
    RecordDirty(first, last);
    // Cleared bits reach the disk before the blocks can be written again, so a crash in the middle of a
    // rewrite never leaves a half-new block marked present.
    (void)Flush();
    return true;
}

// Finds the first run of missing blocks in the range. True means the run reaches the range's last
// block; false means either no run, with blockCount 0, or more to look at behind it. For blocks 0
// to 5 with 0 and 3 present, the run is blocks 1 and 2 and the result is false.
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
    // The run is given in whole blocks, so it can begin before the requested offset and end after
    // the requested range; only the end of the file cuts it.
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

}  // namespace Veltrane::Storage
