// The streaming hook table and the calls that fall back to "not streamed, all local" without it.
#include "tessary/StreamingHooks.h"

#include <atomic>

namespace Veltrane::Tessary {

namespace {

// Each hook is its own atomic, so a reader never sees a half-installed table.
std::atomic<bool (*)(Veltrane::File::StreamRecord*)> g_isStreamingFile{nullptr};
std::atomic<int32_t (*)(Veltrane::File::StreamRecord*, uint64_t, uint64_t)> g_isStreamingDataLocal{nullptr};
std::atomic<bool (*)(Veltrane::File::StreamRecord*, uint64_t, uint64_t, int32_t*, int32_t)>
    g_requestStreamingData{nullptr};
std::atomic<bool (*)(Veltrane::File::StreamRecord*, uint64_t, uint64_t)> g_markStreamingDataRemote{nullptr};
std::atomic<int32_t (*)(const HZFILERecord*)> g_isArchivedFileLocal{nullptr};
std::atomic<bool (*)(Veltrane::File::StreamRecord*)> g_isStreamingStorageWritable{nullptr};

}  // namespace

void SetStreamingHooks(const StreamingHooks& hooks) {
    g_isStreamingFile.store(hooks.isStreamingFile, std::memory_order_release);
    g_isStreamingDataLocal.store(hooks.isStreamingDataLocal, std::memory_order_release);
    g_requestStreamingData.store(hooks.requestStreamingData, std::memory_order_release);
    g_markStreamingDataRemote.store(hooks.markStreamingDataRemote, std::memory_order_release);
    g_isArchivedFileLocal.store(hooks.isArchivedFileLocal, std::memory_order_release);
    g_isStreamingStorageWritable.store(hooks.isStreamingStorageWritable, std::memory_order_release);
}

void ResetStreamingHooks() {
    SetStreamingHooks(StreamingHooks{});
}

bool IsStreamingFile(Veltrane::File::StreamRecord* stream) {
    const auto hook = g_isStreamingFile.load(std::memory_order_acquire);
    return hook != nullptr && stream != nullptr && hook(stream);
}

int32_t IsStreamingDataLocal(Veltrane::File::StreamRecord* stream, uint64_t first, uint64_t count) {
    const auto hook = g_isStreamingDataLocal.load(std::memory_order_acquire);
    if (hook == nullptr || stream == nullptr) return 1;
    return hook(stream, first, count);
}

bool RequestStreamingData(Veltrane::File::StreamRecord* stream, uint64_t first, uint64_t count,
                          int32_t* status, int32_t priority) {
    const auto hook = g_requestStreamingData.load(std::memory_order_acquire);
    if (hook == nullptr || stream == nullptr) {
        if (status != nullptr) *status = 0;
        return true;
    }
    return hook(stream, first, count, status, priority);
}

bool MarkStreamingDataRemote(Veltrane::File::StreamRecord* stream, uint64_t first, uint64_t count) {
    const auto hook = g_markStreamingDataRemote.load(std::memory_order_acquire);
    return hook != nullptr && stream != nullptr && hook(stream, first, count);
}

}  // namespace Veltrane::Tessary

namespace Veltrane::Tessary {

int32_t ArchivedFileLocality(const HZFILERecord* file) {
    const auto hook = g_isArchivedFileLocal.load(std::memory_order_acquire);
    return hook == nullptr || file == nullptr ? 1 : hook(file);
}

}  // namespace Veltrane::Tessary

namespace Veltrane::Tessary {

bool IsStreamingStorageWritable(Veltrane::File::StreamRecord* stream) {
    const auto hook = g_isStreamingStorageWritable.load(std::memory_order_acquire);
    return hook != nullptr && stream != nullptr && hook(stream);
}

}  // namespace Veltrane::Tessary
