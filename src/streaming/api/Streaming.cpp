// The streaming entry points.
#include "streaming/api/Streaming.h"
#include "streaming/locality/Locality.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "foundation/file/FileErrorState.h"
#include "foundation/file/Inode.h"
#include "streaming/api/StreamingRequest.h"
#include "streaming/filesystem/FileStackStreaming.h"
#include "streaming/manifest/ManifestInfo.h"
#include "streaming/util/StreamingError.h"
#include "tessary/ExtensionPoints.h"
#include "tessary/StreamingHooks.h"
#include "tessary/TessaryConfig.h"
#include "tessary/repair/RepairOnDemand.h"

namespace Veltrane::Streaming {

namespace {

std::mutex g_startLock;  // start-up and shut-down
// Null while streaming is stopped. RequestStreamingData reads it without g_startLock, so the
// pointer is swapped atomically; the queue object itself is never destroyed, which keeps an
// already loaded pointer usable during a shut-down.
std::atomic<IQueue*> g_queue{nullptr};
std::atomic<uint32_t> g_waitMs{kRequestWaitMs};

// "/a/b.xml" gives "/a" and "/b.xml" gives "/". A path without a slash gives an empty string,
// which InitializeStreaming takes as having no base folder.
std::string FolderOf(const std::string& fullPath) {
    const size_t slash = fullPath.rfind('/');
    if (slash == std::string::npos) return std::string();
    return slash == 0 ? std::string("/") : fullPath.substr(0, slash);
}

bool HookIsStreamingFile(File::StreamRecord* stream) {
    return ::IsStreamingFile(stream);
}
int32_t HookIsLocal(File::StreamRecord* stream, uint64_t first, uint64_t count) {
    return ::IsStreamingDataLocal(stream, first, count);
}
bool HookRequest(File::StreamRecord* stream, uint64_t first, uint64_t count, int32_t* status,
                 int32_t priority) {
    return ::RequestStreamingData(stream, first, count, status, priority);
}
bool HookMarkRemote(File::StreamRecord* stream, uint64_t first, uint64_t count) {
    return ::MarkStreamingDataRemote(stream, first, count);
}
int32_t HookIsFileLocal(const Tessary::HZFILERecord* file) {
    return Veltrane::Streaming::IsArchivedFileLocal(file);
}
bool HookIsStorageWritable(File::StreamRecord* stream) {
    return ::IsStreamingStorageWritable(stream);
}

}  // namespace

// The queue is published even when its worker thread could not be created: Push then finds no
// worker and ends each request as given up, so no caller waits on it.
void StartQueue() {
    BasicQueue* queue = GetQueue();
    (void)queue->Start(false);
    g_queue.store(queue);
}

// Zero brings the default wait back.
void SetRequestWaitForTesting(uint32_t ms) {
    g_waitMs.store(ms == 0 ? kRequestWaitMs : ms);
}

}  // namespace Veltrane::Streaming

using namespace Veltrane;
using namespace Veltrane::Streaming;

// Holds g_startLock to the end, so two starts, or a start and a stop, cannot interleave. Each
// failure returns before the running flag is set, so a later call tries again from the beginning.
bool InitializeStreaming(const char* manifestPathOrUrl, const char* workingFolder) {
    std::lock_guard<std::mutex> guard(g_startLock);
    if (IsStreamingRunning()) return true;
    SetTransfersCancelled(false);
    // The base folder and the manifest's path are resolved here, once: other threads keep the process's
    // working folder as it is.
    std::string base;
    std::string manifestPath = manifestPathOrUrl == nullptr ? std::string() : std::string(manifestPathOrUrl);
    const bool isUrl = manifestPathOrUrl != nullptr && IsHttpUrl(manifestPath);
    // A working folder that is not an existing directory leaves the base empty, and the manifest's
    // own folder is tried next.
    if (workingFolder != nullptr && workingFolder[0] != '\0') {
        const std::string full = File::GetFullPathNative(workingFolder);
        if (!full.empty() && File::IsDirectory(full.c_str())) base = full;
    }
    // With no working folder, a manifest at /srv/data/m.xml makes /srv/data the base. A URL names
    // no local folder, so a URL or a null manifest needs a usable working folder.
    if (base.empty() && manifestPathOrUrl != nullptr && !isUrl)
        base = FolderOf(File::GetFullPathNative(manifestPathOrUrl));
    if (base.empty()) {
        File::PushError(0, "InitializeStreaming - Failed to change working directory",
                        File::ERROR_FLAG_FILE_LAYER);
        return false;
    }
    // With the working folder /game, the manifest data/m.xml is loaded from /game/data/m.xml.
    if (manifestPathOrUrl != nullptr && !isUrl && !File::IsAbsolutePath(manifestPath.c_str())) {
        manifestPath = workingFolder != nullptr && workingFolder[0] != '\0'
                           ? base + "/" + manifestPath
                           : File::GetFullPathNative(manifestPathOrUrl);
    }
    ManifestInfo* manifest = GetManifest();
    // The folder the manifest's file names are relative to: the working folder, else the manifest's own.
    if (manifestPathOrUrl != nullptr && !LoadManifest(manifest, manifestPath.c_str(), base.c_str())) {
        ResetManifest(manifest);
        File::PushError(0, "InitializeStreaming - Could not load manifest", File::ERROR_FLAG_STREAMING);
        return false;
    }
    // Without a manifest the base folder is still handed over, and a failed load does not stop the
    // start.
    if (manifestPathOrUrl == nullptr) (void)LoadManifest(manifest, nullptr, base.c_str());
    // Storage comes before the queue, whose worker fetches through storage units.
    if (!Storage::StartStorage()) {
        DestroyManifest();
        File::PushError(0, "InitializeStreaming - Could not initialize storage", File::ERROR_FLAG_STREAMING);
        return false;
    }
    StartQueue();
    manifest->m_serverList->Shuffle();
    // Set before the layer is reachable, because a shut-down of the file stack calls this handler
    // from the layer's shut-down slot.
    FileStack_Streaming::SetShutdownHandler(&::ShutdownStreaming);
    File::Stack stack = File::GetCurrentStack();
    File::PushLayer(stack, &FileStack_Streaming::GetTable());
    File::GetGlobalStack().Replace(stack);
    {
        std::lock_guard<std::recursive_mutex> config(Tessary::GetTessaryGlobalsLock());
        Tessary::GetTessaryConfig().streamingEnabled = 1;
    }
    // The fields are filled by position. The first and the last hook have the same signature, so
    // swapping them would still compile.
    Tessary::InstallStreamingHooks(Tessary::StreamingHooks{&HookIsStreamingFile, &HookIsLocal, &HookRequest,
                                                           &HookMarkRemote, &HookIsFileLocal,
                                                           &HookIsStorageWritable});
    // Damaged stored bytes of streamed archives are repaired by fetching them again.
    Tessary::InstallRepairOnDemand();
    // Set last: until then the layer finds no manifest file for any path and passes opens down,
    // and IsStreamingDataLocal answers 1.
    SetStreamingRunning(true);
    return true;
}

// Runs when called directly and also as the layer's shut-down handler. PopLayer leads back here
// through that handler, so g_startLock, which is not recursive, must be free by then; the nested
// call finds streaming stopped and returns.
void ShutdownStreaming() {
    {
        std::lock_guard<std::mutex> guard(g_startLock);
        if (!IsStreamingRunning()) return;
        // Fetches in flight (the queue's worker and readers) end before anything waits for them.
        SetTransfersCancelled(true);
        // New requests see a null queue and return false. Stop joins the worker and wakes the
        // waiters of requests still queued.
        if (IQueue* queue = g_queue.exchange(nullptr)) queue->Stop();
        SetStreamingRunning(false);
        Tessary::ResetStreamingHooks();
        Storage::StopStorage();
    }
    FileStack_Streaming::PopLayer();
    {
        std::lock_guard<std::mutex> guard(g_startLock);
        // Checked again because the lock was free during PopLayer: another thread may have started
        // streaming meanwhile, and the manifest is then in use.
        if (!IsStreamingRunning()) DestroyManifest();
        // Every fetch has ended: the storage's stop waited for the readers' fetches.
        SetTransfersCancelled(false);
    }
    Inode::Clear();
}

bool IsStreamingFile(File::StreamRecord* stream) {
    return FileStack_Streaming::GetStreamUnit(stream) != nullptr;
}

// A stopped system, an empty range and a stream that is not streamed all count as local, since
// nothing would have to be fetched for them.
int32_t IsStreamingDataLocal(File::StreamRecord* stream, uint64_t first, uint64_t count) {
    if (!IsStreamingRunning() || count == 0) return 1;
    const std::shared_ptr<Storage::StorageUnit> unit = FileStack_Streaming::GetStreamUnit(stream);
    if (!unit) return 1;
    // Shared access keeps the store in place while it is asked; StreamingOpen takes exclusive
    // access to replace it.
    std::shared_lock<std::shared_mutex> access(unit->Access());
    Storage::PartialFileBase* store = unit->GetStore();
    if (store == nullptr) return 0;
    return store->IsRangePresent(static_cast<int64_t>(first), static_cast<int64_t>(count)) ? 1 : 0;
}

// Blocks the calling thread until the range is present, a write fails or the waits run out. The
// request is counted: this function holds one reference and drops it on each way out, while Push
// takes another for the queue.
bool RequestStreamingData(File::StreamRecord* stream, uint64_t first, uint64_t count, int32_t* status,
                          int32_t priority) {
    IQueue* queue = g_queue.load();
    if (queue == nullptr) return false;
    auto* request = new StreamingRequest(first, count, priority);
    request->AddRef();
    // Tells a plain disk file from a streamed one whose unit is gone, once the request could not
    // be bound.
    const bool streamed = IsStreamingFile(stream);
    Storage::StorageBinding* binding = Storage::GetBinding(stream);
    const uint32_t key = binding != nullptr ? binding->GetKey() : 0;
    if (binding == nullptr || !request->m_binding.Assign(key, false)) {
        request->m_state.store(REQUEST_FAILED);
    } else if (request->IsPresent()) {
        request->m_state.store(REQUEST_PRESENT);
    } else {
        request->m_state.store(REQUEST_MISSING);
        // The one outstanding piece is the queue's own. The worker completes it after FETCH_DONE,
        // so the count cannot reach zero, and signal the waiter, while fetching is still being set
        // up.
        request->m_outstanding.store(1);
        request->m_fetchedUpTo.store(first);
    }
    const int32_t created = request->m_state.load();
    if (created == REQUEST_PRESENT) {
        queue->Complete(request);
        request->Release();
        return true;
    }
    if (created == REQUEST_FAILED) {
        queue->Discard(request);
        request->Release();
        // A file that is not streamed has nothing to fetch and counts as present.
        if (!streamed) {
            if (status != nullptr) *status = STREAMING_STATUS_PRESENT;
            return true;
        }
        if (status != nullptr) *status = STREAMING_STATUS_UNIT_GONE;
        return false;
    }
    queue->Push(request);
    const uint32_t waitMs = g_waitMs.load();
    // By default four waits of one hour each. REQUEST_FAILED also wakes the waiter but does not
    // end the loop, as the worker retries; each such wake uses up one wait, so four failures can
    // end it well before four hours.
    for (int waits = 0;; ++waits) {
        const bool fired = request->Wait(waitMs);
        const int32_t state = request->m_state.load();
        if ((fired && state == REQUEST_PRESENT) || state == REQUEST_WRITE_FAILED || state == REQUEST_GIVEN_UP)
            break;
        if (waits + 1 >= kRequestWaits) {
            // The worker checks this flag when the request reaches the front, then drops it with
            // the queue's reference.
            request->m_cancelled.store(true);
            request->m_state.store(REQUEST_GIVEN_UP);
            request->Signal();
            break;
        }
    }
    // Read before Release, which may free the request.
    const int32_t final = request->m_state.load();
    request->Release();
    if (status != nullptr) {
        *status = final == REQUEST_PRESENT                                  ? STREAMING_STATUS_PRESENT
                  : (final == REQUEST_MISSING || final == REQUEST_GIVEN_UP) ? STREAMING_STATUS_MISSING
                                                                            : STREAMING_STATUS_FAILED;
    }
    // A request that was given up returns true with STREAMING_STATUS_MISSING, so true alone does
    // not prove the range is local.
    return final == REQUEST_PRESENT || final == REQUEST_GIVEN_UP;
}

// Takes only shared access: the store object stays the same and just its presence marks change.
bool MarkStreamingDataRemote(File::StreamRecord* stream, uint64_t first, uint64_t count) {
    const std::shared_ptr<Storage::StorageUnit> unit = FileStack_Streaming::GetStreamUnit(stream);
    if (!unit) return false;
    std::shared_lock<std::shared_mutex> access(unit->Access());
    Storage::PartialFileBase* store = unit->GetStore();
    if (store == nullptr) return false;
    return store->ClearPresence(static_cast<int64_t>(first), static_cast<int64_t>(count));
}

bool IsStreamingStorageWritable(File::StreamRecord* stream) {
    const std::shared_ptr<Storage::StorageUnit> unit = FileStack_Streaming::GetStreamUnit(stream);
    if (!unit) return false;
    std::shared_lock<std::shared_mutex> access(unit->Access());
    const Storage::PartialFileBase* store = unit->GetStore();
    return store != nullptr && !store->HasNoLock();
}

// Unlike StreamingOpenSlot this does not exclude folders, so a folder item found in the manifest
// also answers true.
bool IsStreamingPath(const char* path) {
    if (path == nullptr || !IsStreamingRunning()) return false;
    return GetManifest()->FindFile(Inode::GetInode(path)) != nullptr;
}
