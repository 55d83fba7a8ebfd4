// Storage units, their write-behind queue and the "Streaming Storage Thread".
#include "streaming/storage/StorageUnit.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "foundation/file/FileErrorState.h"
#include "foundation/lock/Lock.h"
#include "foundation/thread/Thread.h"
#include "streaming/storage/BlockPool.h"
#include "streaming/util/StreamingError.h"

namespace Veltrane::Storage {

namespace {

// Bytes after which one write-behind pass stops, 1 MiB or 64 full blocks of 16 KiB. It bounds how
// long a pass holds the storage lock against GetUnit and QueueWrite.
constexpr uint64_t kPassBytes = 0x100000;
constexpr const char* kFetchData = "Veltrane::Storage::StorageUnit::FetchData";

struct StorageState {
    std::atomic<int32_t> initLock{0};  // the spin lock of start and stop
    std::atomic<bool> initialised{false};
    std::mutex lock;  // the unit map, every write queue and each write-behind pass
    std::map<uint32_t, std::shared_ptr<StorageUnit>> units;
    Lock::Event wake;
    std::atomic<bool> stop{false};
    // Starts true because no thread runs yet. StartStorage clears it and the storage thread sets
    // it again on leaving.
    std::atomic<bool> stopped{true};
    Lock::Event stoppedEvent;  // auto-reset: set by the storage thread as its last act
};

// Never destroyed: the storage thread may still wait on its event when a program exits without
// ShutdownStreaming, and destroying the event under it would hang the exit.
StorageState& State() {
    static StorageState* state = new StorageState;
    return *state;
}

class InitSpinLock {
public:
    InitSpinLock() {
        int32_t expected = 0;
        while (!State().initLock.compare_exchange_weak(expected, 1)) {
            // A failed exchange writes the value it found into expected, so without this reset the
            // next try would swap 1 for 1 and enter a held lock.
            expected = 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ~InitSpinLock() { State().initLock.store(0); }
};

// Division rounded up: 16384 bytes in units of 16384 give 1, 16385 give 2, and 0 gives 0. The unit
// must not be 0.
uint64_t Ceil(uint64_t value, uint64_t unit) {
    return (value + unit - 1) / unit;
}

// Call this without the storage lock. CompletePiece drops the reference the piece held, so the
// request pointer must not be used after it.
void CompleteAll(const std::vector<StorageUnit::Finished>& finished) {
    for (const StorageUnit::Finished& piece : finished) piece.request->CompletePiece(piece.failed);
}

// One pass for the first unit (in key order) with queued writes; false when none has any.
bool WriteOnePass() {
    StorageState& state = State();
    std::vector<StorageUnit::Finished> finished;
    bool wrote = false;
    {
        // Held across the disk writes. ReleaseUnit takes a unit out of the map under the same lock
        // before it closes the store, so a store is not closed in the middle of a pass.
        std::lock_guard<std::mutex> guard(state.lock);
        for (auto& [key, unit] : state.units) {
            if (unit->m_writes.empty()) continue;
            uint64_t written = 0;
            unit->WriteBehind(&written, &finished);
            // Set even when the writes failed: the entries have left the queue either way, so the
            // draining loops still come to an end.
            wrote = true;
            break;
        }
    }
    // Completing may drop a request's last reference, which releases its unit under the storage lock.
    CompleteAll(finished);
    return wrote;
}

void* StorageThreadMain(void*) {
    StorageState& state = State();
    while (!state.stop.load()) {
        state.wake.Wait(Lock::INFINITE);
        // One wake-up may stand for several queued runs, so the queues are drained before the
        // thread sleeps again.
        while (WriteOnePass()) {
        }
    }
    // What was fetched is still written, so no request is left waiting on a write that never comes.
    while (WriteOnePass()) {
    }
    // The flag goes first, because StopStorage tests it again after each wake-up; with the event
    // first it could find the flag still false and sleep for good.
    state.stopped.store(true);
    state.stoppedEvent.Set();
    return nullptr;
}

}  // namespace

// --- units ---------------------------------------------------------------------------------------------

StorageUnit::~StorageUnit() {
    // Needs no storage lock, since the last owner is going. It also catches runs queued after the
    // unit left the map, which the storage thread no longer reaches.
    std::vector<Finished> finished;
    DropWrites(&finished);
    CompleteAll(finished);
}

void StorageUnit::Replace(std::unique_ptr<PartialFileBase> store, std::unique_ptr<HttpSource> remote,
                          uint64_t size) {
    m_size = size;
    m_store = std::move(store);
    m_cache = std::make_unique<CacheSource>();
    m_remote = std::move(remote);
    // Reads the block size from m_store, as the parameter is already moved from. Without a store
    // FetchData goes straight to the remote source and stores nothing.
    m_blockSize = m_store ? m_store->GetBlockSize() : kBlockSize;
}

// Gives back the pool use of each queued run and reports its request piece as failed. The pieces
// are collected, not completed, because callers may hold the storage lock. The caller needs that
// lock unless it is the last owner.
void StorageUnit::DropWrites(std::vector<Finished>* finished) {
    BlockPool& pool = GetBlockPool();
    while (!m_writes.empty()) {
        PendingWrite entry = m_writes.front();
        m_writes.pop_front();
        pool.Release(entry.run);
        if (entry.request != nullptr) finished->push_back(Finished{entry.request, true});
    }
}

// m_size stays as it was, so a later FetchData passes its range check and then fails for want of
// both store and remote source.
void StorageUnit::CloseStore() {
    m_store.reset();
    m_cache.reset();
    m_remote.reset();
}

// Narrows the range step by step: skip what is present, measure the missing stretch behind it,
// then align that to blocks. Aligning can move the start below the offset asked for, and callers
// allow for it.
Run StorageUnit::FindRun(int64_t offset, int64_t size) {
    // The answer when nothing is missing or there is no store: length 0, placed at the end of the
    // range, with reachesEnd set.
    Run run{offset + size, 0, 0, true};
    if (!m_store) return run;
    ByteRange range{offset, size};
    if (!m_store->SkipPresent(&range)) return run;
    if (m_cache) m_cache->SkipPresent(&range);
    if (!m_store->MeasureMissing(&range)) return run;
    if (m_cache) m_cache->MeasureMissing(&range);
    BlockRange blocks{range.offset, range.length, 0};
    m_store->AlignToBlocks(&blocks);
    run.offset = blocks.offset;
    run.length = blocks.length;
    run.blockCount = blocks.blockCount;
    run.reachesEnd = blocks.offset + blocks.length >= offset + size;
    return run;
}

// Walks the range from run to run: bytes before a missing run are read from the store, bytes
// inside it are fetched. An offset at or past the file's end is a failure, not an empty read.
// After a failure the buffer may be partly filled.
bool StorageUnit::FetchData(int64_t offset, int64_t* size, void* buffer) {
    if (buffer == nullptr || size == nullptr || offset < 0 || *size < 0 ||
        static_cast<uint64_t>(offset) >= m_size)
        return false;
    *size = std::min<int64_t>(*size, static_cast<int64_t>(m_size) - offset);
    if (!m_store) return m_remote && m_remote->Fetch(buffer, offset, *size);
    auto* out = static_cast<uint8_t*>(buffer);
    const int64_t end = offset + *size;
    const int64_t blockSize = m_blockSize;
    int64_t position = offset;
    Run run{0, 0, 0, false};
    bool haveRun = false;
    while (position < end) {
        // A run is kept until the position passes its end, so the store is not searched again for
        // each piece of the same run.
        if (!haveRun || position >= run.offset + run.length) {
            run = FindRun(position, end - position);
            haveRun = true;
        }
        uint8_t* target = out + (position - offset);
        if (run.length == 0 || position < run.offset) {
            const int64_t upto = run.length == 0 ? end : std::min(run.offset, end);
            if (!m_store->Read(target, position, upto - position)) {
                Streaming::PushErrorFormat(
                    104, File::ERROR_FLAG_ARCHIVE, "%s - fail to fetch local data: offset %lld amount %lld",
                    kFetchData, static_cast<long long>(position), static_cast<long long>(upto - position));
                return false;
            }
            position = upto;
            if (run.length == 0) haveRun = false;
            continue;
        }
        int64_t take = std::min(run.offset + run.length, end) - position;
        // The file's short last block is whole where the file ends: it goes out with the blocks before it.
        const bool toFileEnd = static_cast<uint64_t>(position + take) == m_size;
        // Partial blocks go through the pool, whole ones straight to the caller. With 16 KiB
        // blocks, 40000 missing bytes at offset 10000 of a large file go as 6384 bytes through the
        // pool up to 16384, then 32768 direct (two blocks), then the last 848 through the pool.
        if (position % blockSize != 0 || (take < blockSize && !toFileEnd)) {
            take = std::min(take, (position / blockSize + 1) * blockSize - position);
            if (!FetchThroughPool(position, take, target)) {
                Streaming::PushErrorFormat(
                    104, File::ERROR_FLAG_ARCHIVE,
                    "%s - fail to fetch remote unaligned data: offset %lld amount %lld", kFetchData,
                    static_cast<long long>(position), static_cast<long long>(take));
                return false;
            }
        } else {
            if (!toFileEnd) take = take / blockSize * blockSize;
            if (!FetchDirect(position, take, target)) {
                Streaming::PushErrorFormat(104, File::ERROR_FLAG_ARCHIVE,
                                           "%s - fail to fetch remote aligned data: offset %lld amount %lld",
                                           kFetchData, static_cast<long long>(position),
                                           static_cast<long long>(take));
                return false;
            }
        }
        position += take;
    }
    return true;
}

static_assert(StorageUnit::kBlockSize == BlockPool::kBufferSize, "a pool buffer carries one block");

// The block size comes from the store while pool buffers are fixed at 16 KiB, so this keeps a
// fetch or copy from running past its run. A run of 2 carries at most 32768 bytes.
bool StorageUnit::FitsRun(uint32_t run, int64_t bytes) {
    return bytes >= 0 && static_cast<uint64_t>(bytes) <=
                             static_cast<uint64_t>(BlockPool::CountOf(run)) * BlockPool::kBufferSize;
}

// Fetches the whole block around the piece, so that it can be stored, and copies out the part
// wanted: 6384 bytes at 10000 come from the block at 0, starting 10000 bytes into the buffer. It
// does not wait for a buffer; with none free the read fails.
bool StorageUnit::FetchThroughPool(int64_t position, int64_t take, uint8_t* out) {
    if (!m_remote) return false;
    BlockRange block{position, take, 0};
    m_store->AlignToBlocks(&block);
    BlockPool& pool = GetBlockPool();
    const uint32_t run = pool.AcquireUpTo(1);
    if (run == 0) return false;
    if (!FitsRun(run, block.length) || !m_remote->Fetch(pool.Buffer(run), block.offset, block.length)) {
        pool.Release(run);
        return false;
    }
    std::memcpy(out, pool.Buffer(run) + (position - block.offset), static_cast<size_t>(take));
    // The queue takes its own use of the run before ours is released below. The other way round
    // the buffer could be handed out again before it is written.
    QueueWrite(nullptr, run, block.offset, static_cast<int32_t>(block.length));
    pool.Release(run);
    return true;
}

// The result depends on the fetch alone. Storing the blocks afterwards spares a later fetch, and a
// failure there leaves the caller's data intact.
bool StorageUnit::FetchDirect(int64_t position, int64_t take, uint8_t* out) {
    if (!m_remote || !m_remote->Fetch(out, position, take)) return false;
    BlockPool& pool = GetBlockPool();
    int64_t done = 0;
    while (done < take) {
        // Long pieces are cut into runs a handle can name: 200 blocks go as 127 and then 73.
        const auto blocks = static_cast<uint32_t>(
            std::min<uint64_t>(Ceil(static_cast<uint64_t>(take - done), m_blockSize), BlockPool::kMaxRun));
        const uint32_t run = pool.AcquireExact(blocks);
        if (run == 0) break;
        const int64_t bytes = std::min<int64_t>(static_cast<int64_t>(blocks) * m_blockSize, take - done);
        if (!FitsRun(run, bytes)) {
            pool.Release(run);
            break;
        }
        std::memcpy(pool.Buffer(run), out + done, static_cast<size_t>(bytes));
        QueueWrite(nullptr, run, position + done, static_cast<int32_t>(bytes));
        pool.Release(run);
        done += bytes;
    }
    // The pool is exhausted: the rest is written here, on the reading thread.
    while (done < take) {
        // WriteBlocks takes a 32-bit size, so pieces stop at 1 GiB, which is a multiple of 16 KiB
        // and keeps the next piece on a block boundary.
        const int64_t bytes = std::min<int64_t>(take - done, 1 << 30);
        if (!m_store->WriteBlocks(out + done, position + done, static_cast<int32_t>(bytes))) break;
        done += bytes;
    }
    return true;
}

// Handles one run per call and does not wait for buffers; the caller repeats it on FETCH_MORE. The
// caller must hold its own reference to the request throughout, since the writer may complete the
// queued piece and drop that piece's reference before this returns.
int32_t StorageUnit::FetchForRequest(FetchRequest* request) {
    if (!m_store || !m_remote || request->m_first + request->m_count > m_size) return FETCH_FAILED;
    // Runs already handed to the writer are not fetched again while they wait for the disk.
    const uint64_t from = std::max(request->m_first, request->m_fetchedUpTo.load());
    const uint64_t end = request->m_first + request->m_count;
    if (from >= end) return FETCH_DONE;
    Run run = FindRun(static_cast<int64_t>(from), static_cast<int64_t>(end - from));
    if (run.length == 0) return FETCH_DONE;
    BlockPool& pool = GetBlockPool();
    const uint32_t handle =
        pool.AcquireUpTo(static_cast<uint32_t>(std::min<int64_t>(run.blockCount, BlockPool::kMaxRun)));
    if (handle == 0) return FETCH_NO_BUFFER;
    // The pool may lend fewer buffers than the run has blocks. With 16 KiB blocks, a run of 10
    // blocks given 4 buffers shrinks to 65536 bytes, and clearing reachesEnd makes the answer
    // FETCH_MORE. The cut at m_size allows for a short last block.
    if (BlockPool::CountOf(handle) < run.blockCount) {
        run.blockCount = BlockPool::CountOf(handle);
        run.length =
            std::min<int64_t>(run.blockCount * m_blockSize, static_cast<int64_t>(m_size) - run.offset);
        run.reachesEnd = false;
    }
    if (!FitsRun(handle, run.length) || !m_remote->Fetch(pool.Buffer(handle), run.offset, run.length)) {
        pool.Release(handle);
        return FETCH_FAILED;
    }
    QueueWrite(request, handle, run.offset, static_cast<int32_t>(run.length));
    pool.Release(handle);
    // Runs are block-aligned, so this may lie past the request's end: a request for bytes 0 to
    // 20000 ends up at 32768, and the next call answers FETCH_DONE from the comparison above.
    request->m_fetchedUpTo.store(static_cast<uint64_t>(run.offset + run.length));
    return run.reachesEnd ? FETCH_DONE : FETCH_MORE;
}

void StorageUnit::QueueWrite(FetchRequest* request, uint32_t run, int64_t offset, int32_t size) {
    StorageState& state = State();
    {
        std::lock_guard<std::mutex> guard(state.lock);
        if (request != nullptr) {
            // The reference and the count are taken before the entry can be seen, so the writer
            // cannot complete a piece that was not yet counted.
            request->AddRef();
            request->m_outstanding.fetch_add(1);
        }
        // The uses cover the buffers the bytes fill, which may be fewer than the run holds: 20000
        // bytes take 2. The entry keeps this handle, not the caller's, so that Release gives back
        // exactly what was added.
        const uint32_t queued = GetBlockPool().AddUse(static_cast<uint64_t>(size), run);
        m_writes.push_back(PendingWrite{request, queued, offset, size});
    }
    // Set after the entry is queued; set earlier, the thread could find nothing and go back to
    // sleep with the run still waiting.
    state.wake.Set();
}

// Runs under the storage lock and writes in queue order. The limit is tested before an entry is
// taken, so a pass may exceed it by one entry. Returns whether the queue is now empty.
bool StorageUnit::WriteBehind(uint64_t* written, std::vector<Finished>* finished) {
    BlockPool& pool = GetBlockPool();
    while (!m_writes.empty() && *written < kPassBytes) {
        PendingWrite entry = m_writes.front();
        m_writes.pop_front();
        // With no store the write counts as failed, but the buffers are still released and the
        // request is still completed.
        const bool ok = m_store && m_store->WriteBlocks(pool.Buffer(entry.run), entry.offset, entry.size);
        pool.Release(entry.run);
        if (entry.request != nullptr) finished->push_back(Finished{entry.request, !ok});
        *written += static_cast<uint64_t>(entry.size);
    }
    return m_writes.empty();
}

// --- bindings and the unit map -------------------------------------------------------------------------

bool StorageBinding::Assign(uint32_t key, bool create) {
    // The old use goes first, even for the same key, so a unit with no other user is closed and
    // made anew. On failure the binding is left empty with key 0.
    Reset();
    m_unit = Storage::GetUnit(key, create);
    if (!m_unit) return false;
    m_key = key;
    return true;
}

void StorageBinding::Reset() {
    if (!m_unit) return;
    // Emptying the pointer makes a second Reset do nothing, so one Assign is matched by one
    // ReleaseUnit. The key is cleared last because ReleaseUnit needs it.
    m_unit.reset();
    ReleaseUnit(m_key);
    m_key = 0;
}

std::shared_ptr<StorageUnit> GetUnit(uint32_t key, bool create) {
    StorageState& state = State();
    // Refused from the moment a stop begins, so no unit joins the map while StopStorage empties
    // it.
    if (!state.initialised.load() || state.stop.load()) return nullptr;
    std::lock_guard<std::mutex> guard(state.lock);
    auto found = state.units.find(key);
    if (found != state.units.end()) {
        ++found->second->m_useCount;
        return found->second;
    }
    if (!create) return nullptr;
    // A new unit starts with a use count of 1, which is this caller's use, so nothing is added
    // here.
    auto unit = std::make_shared<StorageUnit>(key);
    state.units[key] = unit;
    return unit;
}

// The use count decides when the store closes; shared pointers merely keep the object alive. A
// holder of a pointer from Share may therefore outlast the store and see its reads fail.
void ReleaseUnit(uint32_t key) {
    StorageState& state = State();
    if (!state.initialised.load()) return;
    std::shared_ptr<StorageUnit> gone;
    std::vector<StorageUnit::Finished> finished;
    {
        std::lock_guard<std::mutex> guard(state.lock);
        auto found = state.units.find(key);
        if (found == state.units.end()) return;
        if (--found->second->m_useCount > 0) return;
        gone = std::move(found->second);
        state.units.erase(found);
        gone->DropWrites(&finished);
    }
    CompleteAll(finished);
    // Waits for readers to finish before the store goes. The storage lock must be free by now,
    // because a reader holding Access takes it in QueueWrite and the two would deadlock.
    std::unique_lock<std::shared_mutex> access(gone->Access());
    gone->CloseStore();
}

size_t StorageUnitCount() {
    std::lock_guard<std::mutex> guard(State().lock);
    return State().units.size();
}

bool IsStorageRunning() {
    return State().initialised.load() && !State().stop.load();
}

bool StartStorageThread() {
    Thread::ThreadRecord* record = nullptr;
    if (!Thread::Create(record, &StorageThreadMain, nullptr, "Streaming Storage Thread")) return false;
    Thread::Release(record);
    return true;
}

bool StartStorage() {
    InitSpinLock spin;
    StorageState& state = State();
    if (state.initialised.load()) return true;
    // Both flags are set before the thread exists, as it tests stop first and would leave at once
    // on a value from an earlier stop.
    state.stop = false;
    state.stopped = false;
    if (!StartStorageThread()) {
        state.stopped = true;
        return false;
    }
    // Set once the thread runs, so GetUnit gives out no unit whose writes nobody would serve.
    state.initialised = true;
    return true;
}

void StopStorage() {
    InitSpinLock spin;
    StorageState& state = State();
    if (!state.initialised.load()) return;
    // Stop is set before the wake-up, so the woken thread sees it, drains the queues and leaves
    // its loop.
    state.stop = true;
    state.wake.Set();
    while (!state.stopped.load()) state.stoppedEvent.Wait(Lock::INFINITE);
    std::map<uint32_t, std::shared_ptr<StorageUnit>> units;
    {
        std::lock_guard<std::mutex> guard(state.lock);
        // With the map empty, a ReleaseUnit from a file still open finds no unit and returns,
        // leaving the teardown to the loop below.
        units.swap(state.units);
    }
    // Units still held by open files lose their store and sources: their reads fail from now on.
    for (auto& [key, unit] : units) {
        std::vector<StorageUnit::Finished> finished;
        {
            // Access comes before the storage lock, the same order as a reader that queues a
            // write; the reverse could deadlock.
            std::unique_lock<std::shared_mutex> access(unit->Access());
            std::lock_guard<std::mutex> guard(state.lock);
            unit->DropWrites(&finished);
            unit->CloseStore();
        }
        CompleteAll(finished);
    }
    units.clear();
    PartialBlockTracker::ClearSaved();
    state.initialised = false;
}

}  // namespace Veltrane::Storage
