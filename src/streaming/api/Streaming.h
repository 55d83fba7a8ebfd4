// The streaming entry points: start-up and shut-down around a download, and the locality calls the
// application and the archive library make on open streamed files.
#pragma once

#include <cstdint>

#include "foundation/file/File.h"
#include "streaming/util/StreamingState.h"

// Loads the manifest (a URL or a local path; either argument may be null) with the working folder as its
// base folder, starts the storage and the queue and pushes FileStack_Streaming; a second call while
// streaming runs answers true at once. The process working folder is never changed.
[[nodiscard]] bool InitializeStreaming(const char* manifestPathOrUrl, const char* workingFolder);
void ShutdownStreaming();
bool IsStreamingFile(Veltrane::File::StreamRecord* stream);
// 1 when the range is local, 0 when it is not.
int32_t IsStreamingDataLocal(Veltrane::File::StreamRecord* stream, uint64_t first, uint64_t count);
// What RequestStreamingData reports in its status.
enum StreamingRequestStatus : int32_t {
    STREAMING_STATUS_PRESENT = 0,
    STREAMING_STATUS_MISSING = 1,  // still missing, or given up
    STREAMING_STATUS_FAILED = 2,
    STREAMING_STATUS_UNIT_GONE = 3,  // the file's storage unit went away
};
// Makes the range local; the status is set when given and the request was queued or could not be built.
[[nodiscard]] bool RequestStreamingData(Veltrane::File::StreamRecord* stream, uint64_t first, uint64_t count,
                                        int32_t* status, int32_t priority);
[[nodiscard]] bool MarkStreamingDataRemote(Veltrane::File::StreamRecord* stream, uint64_t first,
                                           uint64_t count);
// True when the stream's partial file can be written (its storage holds the bookkeeping lock).
bool IsStreamingStorageWritable(Veltrane::File::StreamRecord* stream);
bool IsStreamingPath(const char* path);

namespace Veltrane::Streaming {

void StartQueue();

// How long RequestStreamingData waits each time, and how many times (tests shorten the wait).
constexpr uint32_t kRequestWaitMs = 3600000;
constexpr int kRequestWaits = 4;
void SetRequestWaitForTesting(uint32_t ms);

}  // namespace Veltrane::Streaming
