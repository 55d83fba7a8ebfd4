// The archive object, its handle, its open flags and the process-wide handle table.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/hash/Md5.h"
#include "tessary/TessaryConfig.h"
#include "tessary/codec/ZComp.h"
#include "tessary/format/ArchiveFormat.h"
#include "tessary/format/HetBet.h"
#include "tessary/io/IOFileObject.h"

namespace Veltrane::Tessary {

// bits 0-7 slot, 8-39 open serial, 40-47 copies of bit 39, 48-63 search priority; 0 = no archive.
using ArchiveHandle = uint64_t;

// The flags given to an open, kept in the archive.
enum ZFileArchiveFlags : uint32_t {
    ARCHIVE_HEADER_AT_START = 0x8,
    ARCHIVE_WRITABLE = 0x10,
    ARCHIVE_LAST_HEADER = 0x20,
    ARCHIVE_KEEP_MD5 = 0x40,
    ARCHIVE_KEEP_CRC32 = 0x80,
    ARCHIVE_KEEP_FILE_TIME = 0x100,
    ARCHIVE_KEEP_CHECK_FLAG = 0x200,
    ARCHIVE_HET_BET = 0x400,
    ARCHIVE_LOAD_TABLES = 0x800,
    ARCHIVE_KEEP_DELTA = 0x1000,
    ARCHIVE_NO_SET_SIZE = 0x4000,
    ARCHIVE_WRITE_SHARING = 0x8000,
    ARCHIVE_REMOVE_UNPREPARED = 0x10000,
    ARCHIVE_MUST_BE_LOCAL = 0x20000,
};

constexpr uint32_t kMaxArchives = 256;
constexpr int32_t kDestroyingCount = static_cast<int32_t>(0xDEAD8000u);
constexpr int32_t kClosedWord = static_cast<int32_t>(0x80000000u);

// One (name, block index) pair of the sorted name table; special names and unknown names have -1.
struct SortedName {
    const char* name;
    int64_t blockIndex;
};

// Where a partly verified file stopped, kept by its archive until the file is opened again.
struct VerifyResumeRecord {
    uint32_t blockIndex = 0;
    uint64_t verifiedPosition = 0;
    Veltrane::Hash::MD5Context md5{};
    uint32_t crc32 = 0;
};

// The lock of an archive's data-area bookkeeping. A file writer may enter it in one call and leave it in
// another, possibly on another thread, so it is a busy flag with an owner rather than a mutex.
class SpaceLock {
public:
    // Waits until free; false at once when this thread already holds it (waiting would never end).
    [[nodiscard]] bool Enter() {
        std::unique_lock<std::mutex> guard(m_mutex);
        if (m_busy && m_owner == std::this_thread::get_id()) return false;
        m_free.wait(guard, [this] { return !m_busy; });
        m_busy = true;
        m_owner = std::this_thread::get_id();
        return true;
    }
    // Any thread may leave it.
    void Leave() {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_busy = false;
            m_owner = std::thread::id();
        }
        m_free.notify_one();
    }
    // For scoped use (std::lock_guard).
    void lock() { (void)Enter(); }
    void unlock() { Leave(); }

private:
    std::mutex m_mutex;
    std::condition_variable m_free;
    bool m_busy = false;
    std::thread::id m_owner;
};

struct TsrArchive;
// Runs when the archive is destroyed (installed by the writing code); false fails the release.
using CloseCallback = bool (*)(TsrArchive* archive);

// An open archive. Callers lock it through Lock(archive).
struct TsrArchive {
    std::recursive_mutex lock;
    ArchiveHandle handle = 0;
    HZFILERecord container;  // none for a folder archive
    int32_t priority = 0;
    int32_t serial = 0;
    ArchiveHandle parent = 0;  // a view's parent
    ArchiveHeader header{};
    uint64_t archiveBase = 0;
    uint64_t archiveEnd = 0;
    uint64_t userDataPosition = 0;
    uint32_t userDataSize = 0;
    uint32_t flags = 0;
    uint32_t sectorSize = 16384;
    bool tablesCompressed = false;
    bool setSizeOnWrite = true;
    bool isFolder = false;
    std::string name;
    std::string rootPath;
    // Name tables.
    std::vector<std::unique_ptr<char[]>> listfilePool;
    size_t poolBlockUsed = 0;
    size_t poolBlockSize = 0;
    std::vector<const char*> listfileNames;
    std::vector<SortedName> sortedNames;
    int32_t listfileUseCount = 0;
    bool listfileComplete = false;
    // Tables.
    std::vector<HashEntry> hashEntries;
    std::vector<FileBlockEntry> blockEntries;
    std::unique_ptr<HetTable> het;
    std::unique_ptr<BetTable> bet;
    bool tablesLoaded = false;
    uint16_t locale = 0;
    uint8_t platform = 0;
    std::vector<System_ZComp::MethodEntry> methods{{System_ZComp::ZCOMP_ZLIB, 0}};
    CloseCallback closeCallback = nullptr;
    // Data-area bookkeeping of the writing code.
    SpaceLock spaceLock;
    uint64_t endOfData = 0;
    uint64_t reservedBytes = 0;
    // Free gaps as (data size, block index); bytes below the floor are held by the backed-up tables.
    std::set<std::pair<uint64_t, uint32_t>> freeGaps;
    uint64_t endOfDataFloor = 0;
    std::vector<std::array<uint8_t, 16>> expectedMD5s;
    std::atomic<int32_t> openCount{0};
    // Which "(attributes)" blocks were loaded (CRC32 and MD5 decide whole-file verification).
    uint32_t attributesFlags = 0;
    // Partly verified files, most recent last.
    std::vector<VerifyResumeRecord> resumeRecords;

    bool IsView() const { return parent != 0; }
    bool HasRawChunkMD5() const { return header.rawChunkSize != 0; }
};

inline void Lock(TsrArchive* archive) {
    archive->lock.lock();
}
inline void Unlock(TsrArchive* archive) {
    archive->lock.unlock();
}

// Looks a handle up; with `takeReference` the caller gives the pointer back with ReleaseArchive. Handle 0
// answers null without an error; a stale handle pushes error 6.
TsrArchive* GetArchivePtr(ArchiveHandle handle, bool takeReference);
// Gives back a reference; the last one destroys the archive. False when the close callback or the
// parent's release failed.
bool ReleaseArchive(TsrArchive* archive);
// Marks the slot closed; false when it already was.
bool MarkArchiveClosing(TsrArchive* archive);
// Enters the archive in a free slot and builds its handle; false when every slot is taken.
[[nodiscard]] bool AllocateArchiveHandle(TsrArchive* archive);
// Handles of the used slots, higher priority first, then the later open; 256 when `out` is null.
uint32_t GetSortedArchiveHandles(ArchiveHandle* out);
// The next open serial (the counter's value before its increment).
int32_t TakeOpenSerial();
// Builds a handle from its parts (0 when the priority exceeds 0xFFFF).
ArchiveHandle MakeArchiveHandle(uint32_t serial, uint32_t slot, uint32_t priority);

// How deeply this thread is inside the destruction of an archive.
int32_t& GetThreadState();

// A counted reference for a scope, optionally holding the archive's lock.
class ScopedArchiveRef {
public:
    explicit ScopedArchiveRef(ArchiveHandle handle, bool lockNow = false);
    ~ScopedArchiveRef();
    ScopedArchiveRef(const ScopedArchiveRef&) = delete;
    ScopedArchiveRef& operator=(const ScopedArchiveRef&) = delete;
    // Moves to another archive, keeping the lock state.
    void Reset(ArchiveHandle handle);
    TsrArchive* Get() const { return m_archive; }
    TsrArchive* operator->() const { return m_archive; }
    explicit operator bool() const { return m_archive != nullptr; }

private:
    TsrArchive* m_archive = nullptr;
    bool m_locked = false;
};

}  // namespace Veltrane::Tessary
