// The calls that reach streaming through its hooks, falling back to "not streamed, all local" without them.
#include "tessary/StreamingHooks.h"

namespace Veltrane::Tessary {

// Each call copies one entry out of a snapshot of the hooks, then tests and calls that same copy,
// so a reset in between cannot make the tested pointer null. A missing hook or null argument gives
// the fallback: true or 1 where the caller needs the data local, false elsewhere.
bool IsStreamingFile(Veltrane::File::StreamRecord* stream) {
    const auto hook = GetStreamingHooks().isStreamingFile;
    return hook != nullptr && stream != nullptr && hook(stream);
}

int32_t IsStreamingDataLocal(Veltrane::File::StreamRecord* stream, uint64_t first, uint64_t count) {
    const auto hook = GetStreamingHooks().isStreamingDataLocal;
    if (hook == nullptr || stream == nullptr) return 1;
    return hook(stream, first, count);
}

bool RequestStreamingData(Veltrane::File::StreamRecord* stream, uint64_t first, uint64_t count,
                          int32_t* status, int32_t priority) {
    const auto hook = GetStreamingHooks().requestStreamingData;
    if (hook == nullptr || stream == nullptr) {
        // Only the fallback writes 0 here; otherwise `status` reaches the hook as it came, null
        // included.
        if (status != nullptr) *status = 0;
        return true;
    }
    return hook(stream, first, count, status, priority);
}

bool MarkStreamingDataRemote(Veltrane::File::StreamRecord* stream, uint64_t first, uint64_t count) {
    const auto hook = GetStreamingHooks().markStreamingDataRemote;
    return hook != nullptr && stream != nullptr && hook(stream, first, count);
}

int32_t ArchivedFileLocality(const HZFILERecord* file) {
    const auto hook = GetStreamingHooks().isArchivedFileLocal;
    // A hook's -1 passes through unchanged and counts as true in a plain condition, so compare
    // with 1.
    return hook == nullptr || file == nullptr ? 1 : hook(file);
}

bool IsStreamingStorageWritable(Veltrane::File::StreamRecord* stream) {
    const auto hook = GetStreamingHooks().isStreamingStorageWritable;
    return hook != nullptr && stream != nullptr && hook(stream);
}

}  // namespace Veltrane::Tessary
