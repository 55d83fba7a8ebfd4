// Partial files: a file of the full size whose 16 KiB blocks arrive one by one, with a presence bitmap kept
// in a trailer of the same file (PartialFile) or in a ".meta" companion (SplitPartialFile).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/file/File.h"
#include "foundation/file/FileLayer.h"
#include "foundation/util/BitArray.h"

namespace Veltrane::Storage {

// A byte range being narrowed by SkipPresent and MeasureMissing.
struct ByteRange {
    int64_t offset;
    int64_t length;
};

// A range widened to whole blocks.
struct BlockRange {
    int64_t offset;
    int64_t length;
    int64_t blockCount;
};

// Everything that can deliver bytes of a streamed file.
class StorageSource {
public:
    virtual ~StorageSource() = default;
    [[nodiscard]] virtual bool Fetch(void* buffer, int64_t offset, int64_t size) = 0;
    virtual bool SkipPresent(ByteRange* range) = 0;
    virtual bool MeasureMissing(ByteRange* range) = 0;
    virtual bool AlignToBlocks(BlockRange* range) = 0;
};

// Base of the local stores.
class BackingStore : public StorageSource {};

// Makes and adopts presence bitmaps; one process-wide LocalBitfieldFactory.
class IBitfieldFactory {
public:
    virtual ~IBitfieldFactory() = default;
    virtual Util::BitArray* Adopt(const File::FileInfo* info, uint64_t bitCount,
                                  Util::BitArray* bitfield) = 0;
    virtual Util::BitArray* Create(uint64_t bitCount) = 0;
    virtual void Release(Util::BitArray* bitfield) = 0;
};

class LocalBitfieldFactory : public IBitfieldFactory {
public:
    Util::BitArray* Adopt(const File::FileInfo* info, uint64_t bitCount, Util::BitArray* bitfield) override;
    Util::BitArray* Create(uint64_t bitCount) override;
    void Release(Util::BitArray* bitfield) override;
};

IBitfieldFactory& GetBitfieldFactory();

// Bytes written into blocks outside the block grid, as covered intervals per block, so that a block counts
// as whole only when every byte of it was written. Kept across opens of one path.
class PartialBlockTracker {
public:
    PartialBlockTracker(const std::string& path, uint32_t blockSize, uint64_t fileSize);
    ~PartialBlockTracker();

    // Adds [begin, end) within the block; true when the block is now wholly covered (it then leaves the
    // tracker).
    bool Add(uint64_t block, uint32_t begin, uint32_t end);
    size_t TrackedBlocks() const { return m_blocks.size(); }

    // Empties the process-wide map of saved trackers (the storage's stop).
    static void ClearSaved();

private:
    std::string m_path;
    uint32_t m_blockSize;
    uint32_t m_lastBlockLength;
    uint64_t m_blockCount;
    std::map<uint64_t, std::vector<std::pair<uint32_t, uint32_t>>> m_blocks;
};

// Injectable clock and pause of the partial files (tests); empty members restore the system's.
struct PartialFileEnvironment {
    std::function<uint64_t()> milliseconds;
    std::function<void(uint32_t ms)> sleep;
};
void SetPartialFileEnvironment(const PartialFileEnvironment& environment);

class PartialFileBase : public BackingStore {
public:
    static constexpr uint32_t kBlockSize = 16384;
    static constexpr int kOpenAttempts = 10;
    static constexpr uint32_t kOpenPausesMs[kOpenAttempts] = {100,  500,  1000,  2000,  3000,
                                                              5000, 7000, 10000, 12000, 15000};
    static constexpr uint32_t kDataOpenFlags = 0x620F;
    static constexpr uint32_t kMetaOpenFlags = 0x20F;

    // The lock file a store holds while it owns the bookkeeping.
    struct LockRecord {
        int fd = -1;
        std::string path;
    };
    struct Locking {
        // The lock, or null with "Fail to create lock" on the error chain and error kind 3.
        static std::unique_ptr<LockRecord> CreateLockFile(const std::string& path);
        static void Release(std::unique_ptr<LockRecord>& lock);
        // Between open attempts: takes the lock at `path` when it has come free; when it has not, the
        // thread's error state stays as the failed attempt left it.
        static void Retake(const std::string& path, std::unique_ptr<LockRecord>& lock);
        static void Touch(const LockRecord* lock);
    };

    ~PartialFileBase() override;

    // StorageSource: Fetch reads present bytes (the store's Read).
    [[nodiscard]] bool Fetch(void* buffer, int64_t offset, int64_t size) override;
    bool SkipPresent(ByteRange* range) override;
    bool MeasureMissing(ByteRange* range) override;
    bool AlignToBlocks(BlockRange* range) override;

    [[nodiscard]] bool Read(void* buffer, int64_t offset, int64_t size) {
        return Fetch(buffer, offset, size);
    }
    uint32_t GetBlockSize() const { return m_blockSize; }
    uint64_t GetPresentBytes() const;
    // Whole blocks at a block-aligned offset (a short size only for the last block).
    [[nodiscard]] bool WriteBlocks(const void* buffer, int64_t offset, int32_t size);
    [[nodiscard]] virtual bool Flush() = 0;
    virtual void Close() = 0;
    // Any bytes within the file; blocks become present once every byte of them was written.
    [[nodiscard]] bool WriteRange(const void* buffer, int64_t offset, int32_t size);
    void SetPresent(int64_t offset, int32_t size);
    bool IsRangePresent(int64_t offset, int64_t size) const;
    uint64_t GetPresentLength(int64_t offset, int64_t size) const;
    bool ClearPresence(int64_t offset, int64_t size);
    bool IsFullyPresent() const { return m_complete.load(std::memory_order_acquire); }
    bool HasNoLock() const { return m_lock == nullptr; }
    // The first run of missing blocks touched by the range; true when it reaches the range's last block.
    bool GetRun(int64_t offset, int64_t size, BlockRange* run) const;
    bool Matches(const std::string& path, uint64_t size, int32_t tag) const;
    bool HasTag(int32_t tag) const { return m_tag == tag; }

    uint64_t GetFileSize() const { return m_size; }
    int32_t GetTag() const { return m_tag; }
    uint64_t GetBlockCount() const;
    const std::string& GetPath() const { return m_path; }
    File::StreamRecord* GetDataStream() const { return m_data; }
    // The presence bitmap as it stands in memory.
    const Util::BitArray* GetBitmap() const { return m_bitmap; }

protected:
    PartialFileBase(const std::string& path, uint64_t size, int32_t tag, std::unique_ptr<LockRecord> lock);
    virtual void RecordDirty(uint64_t firstBlock, uint64_t lastBlock) = 0;
    // Flushes when the form's flush rule says so after a write at that offset.
    virtual void AfterWrite(int64_t offset) = 0;
    // Takes the lock when its owner has gone.
    bool RetakeLock();
    void MarkBlocks(uint64_t first, uint64_t last);
    void RecomputeComplete();
    bool ReleaseResources();

    std::string m_path;
    uint64_t m_size;
    uint32_t m_blockSize = kBlockSize;
    int32_t m_tag;
    Util::BitArray* m_bitmap = nullptr;
    std::atomic<bool> m_complete{false};
    std::unique_ptr<LockRecord> m_lock;
    File::StreamRecord* m_data = nullptr;
    std::mutex m_trackerLock;
    std::unique_ptr<PartialBlockTracker> m_tracker;
    std::mutex m_flushLock;  // pending range, flush time and bookkeeping writes
};

// The single-file form: data, bitmap, then the 24-byte "ptv3" trailer.
class PartialFile : public PartialFileBase {
public:
    static constexpr uint32_t kTrailerSize = 24;
    static constexpr uint32_t kVersion = 3;
    static constexpr uint64_t kFlushIntervalMs = 28000;

    static std::unique_ptr<PartialFile> Open(const File::Stack& stack, const std::string& path, uint64_t size,
                                             int32_t tag);
    ~PartialFile() override;

    [[nodiscard]] bool Flush() override;
    void Close() override;
    [[nodiscard]] bool RebuildHeader();
    // The trailer and the bitmap before it; false when the trailer is not valid.
    [[nodiscard]] static bool ReadTrailer(File::StreamRecord* stream, std::vector<uint8_t>* bitmap,
                                          uint32_t* blockSize, uint64_t* size, int32_t* tag);

private:
    PartialFile(const std::string& path, uint64_t size, int32_t tag, std::unique_ptr<LockRecord> lock);
    [[nodiscard]] bool Load(const File::Stack& stack);
    bool WriteBitmapBlocks(uint64_t firstBlock, uint64_t lastBlock);
    void RecordDirty(uint64_t firstBlock, uint64_t lastBlock) override;
    void AfterWrite(int64_t offset) override;
    uint64_t BitmapBytes() const;

    File::PreallocateOptions m_preallocate;
    int64_t m_pendingFirst = -1;
    int64_t m_pendingLast = -1;
    uint64_t m_lastFlush = 0;
    bool m_opened = false;
    std::array<uint8_t, 16> m_openDigest{};
};

// The split form: the data file holds exactly the data; "PARTIAL1", size, tag, block size and the bitmap
// live in "<path>.meta".
class SplitPartialFile : public PartialFileBase {
public:
    static constexpr uint32_t kMetaHeaderSize = 24;

    static std::unique_ptr<SplitPartialFile> Open(const File::Stack& stack, const std::string& path,
                                                  uint64_t size, int32_t tag);
    ~SplitPartialFile() override;

    [[nodiscard]] bool Flush() override;
    void Close() override;
    [[nodiscard]] bool WriteMeta();
    [[nodiscard]] bool ReadMeta();

private:
    SplitPartialFile(const std::string& path, uint64_t size, int32_t tag, std::unique_ptr<LockRecord> lock);
    [[nodiscard]] bool Setup(const File::Stack& stack);
    bool WriteMetaBytes(const std::vector<uint8_t>& bitmap);
    void RecordDirty(uint64_t, uint64_t) override {}
    void AfterWrite(int64_t) override;

    File::StreamRecord* m_meta = nullptr;
};

// Bytes of the presence bitmap of a file of that size.
uint64_t BitmapBytesFor(uint64_t size, uint32_t blockSize);

}  // namespace Veltrane::Storage
