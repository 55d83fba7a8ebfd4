// Storage units: one per open streamed file, answering reads from its partial file and its servers, with
// a write-behind queue served by the "Streaming Storage Thread".
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <shared_mutex>
#include <vector>

#include "streaming/partial/PartialFile.h"
#include "streaming/storage/FetchRequest.h"
#include "streaming/transport/HttpSource.h"

namespace Veltrane::Storage {

// Never holds anything.
class CacheSource : public StorageSource {
public:
    bool Fetch(void*, int64_t, int64_t) override { return false; }
    bool SkipPresent(ByteRange*) override { return false; }
    bool MeasureMissing(ByteRange*) override { return false; }
    bool AlignToBlocks(BlockRange*) override { return false; }
};

struct PendingWrite {
    FetchRequest* request;  // counted; null for blocks of a direct read
    uint32_t run;
    int64_t offset;
    int32_t size;
};

// The missing run FindRun answers.
struct Run {
    int64_t offset;
    int64_t length;
    int64_t blockCount;
    bool reachesEnd;
};

class StorageUnit {
public:
    static constexpr uint32_t kBlockSize = 16384;
    static constexpr int32_t FETCH_DONE = 0;
    static constexpr int32_t FETCH_MORE = 1;
    static constexpr int32_t FETCH_FAILED = 2;
    // Every transfer buffer is waiting for the writer: nothing failed, the run is fetched once it frees some.
    static constexpr int32_t FETCH_NO_BUFFER = 3;

    explicit StorageUnit(uint32_t key) : m_key(key) {}
    ~StorageUnit();

    // Bytes of [offset, offset + size) into the buffer, local or fetched; the size is cut at the file's end.
    [[nodiscard]] bool FetchData(int64_t offset, int64_t* size, void* buffer);
    // Fetches the next missing run of the request's range: FETCH_DONE, FETCH_MORE, FETCH_FAILED or
    // FETCH_NO_BUFFER.
    int32_t FetchForRequest(FetchRequest* request);
    // Hands a fetched run to the writer.
    void QueueWrite(FetchRequest* request, uint32_t run, int64_t offset, int32_t size);
    Run FindRun(int64_t offset, int64_t size);

    // The unit's store and sources, replaced together by the file-system layer (holding Access()).
    void Replace(std::unique_ptr<PartialFileBase> store, std::unique_ptr<HttpSource> remote, uint64_t size);
    PartialFileBase* GetStore() const { return m_store.get(); }
    uint64_t GetSize() const { return m_size; }
    uint32_t GetKey() const { return m_key; }
    // Readers share it; teardown takes it alone.
    std::shared_mutex& Access() { return m_access; }

    // A request piece finished by the writer, completed once the storage lock is let go.
    struct Finished {
        FetchRequest* request;
        bool failed;
    };
    // Storage internals (under the storage lock).
    bool WriteBehind(uint64_t* written, std::vector<Finished>* finished);
    void DropWrites(std::vector<Finished>* finished);
    void CloseStore();
    int32_t m_useCount = 1;
    std::deque<PendingWrite> m_writes;

private:
    // Whether `bytes` fit the buffers of the pool run.
    static bool FitsRun(uint32_t run, int64_t bytes);
    bool FetchThroughPool(int64_t position, int64_t take, uint8_t* out);
    bool FetchDirect(int64_t position, int64_t take, uint8_t* out);

    uint32_t m_key;
    uint64_t m_size = 0;
    uint32_t m_blockSize = kBlockSize;
    std::unique_ptr<PartialFileBase> m_store;
    std::unique_ptr<CacheSource> m_cache;
    std::unique_ptr<HttpSource> m_remote;
    std::shared_mutex m_access;
};

// A counted reference of an open file or a request to its unit.
class StorageBinding {
public:
    StorageBinding() = default;
    ~StorageBinding() { Reset(); }
    StorageBinding(const StorageBinding&) = delete;
    StorageBinding& operator=(const StorageBinding&) = delete;

    // Takes a use of the key's unit (creating it when allowed); false when there is none.
    bool Assign(uint32_t key, bool create);
    void Reset();
    uint32_t GetKey() const { return m_key; }
    StorageUnit* GetUnit() const { return m_unit.get(); }
    std::shared_ptr<StorageUnit> Share() const { return m_unit; }

private:
    uint32_t m_key = 0;
    std::shared_ptr<StorageUnit> m_unit;
};

[[nodiscard]] bool StartStorage();
void StopStorage();
bool IsStorageRunning();
// The key's unit with one more use, created when missing and allowed; null when the storage is not running.
std::shared_ptr<StorageUnit> GetUnit(uint32_t key, bool create);
void ReleaseUnit(uint32_t key);
bool StartStorageThread();

// Diagnostics for tests: units in the map and queued writes.
size_t StorageUnitCount();

}  // namespace Veltrane::Storage
