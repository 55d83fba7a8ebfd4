// The streaming entry points the archive library calls, as a hook table the streaming start-up fills.
#pragma once

#include <cstdint>

#include "foundation/file/File.h"

namespace Veltrane::Tessary {

class HZFILERecord;

// Streaming sits above the archive library in the link order, so the library reaches it only through
// these hooks. Every hook may be null; the defaults answer as when streaming is not running.
struct StreamingHooks {
    // True when the open file is bound to a storage unit.
    bool (*isStreamingFile)(Veltrane::File::StreamRecord* stream);
    // 1 when the range is local, 0 when it is not.
    int32_t (*isStreamingDataLocal)(Veltrane::File::StreamRecord* stream, uint64_t first, uint64_t count);
    // Makes the range local; `status` may be null.
    bool (*requestStreamingData)(Veltrane::File::StreamRecord* stream, uint64_t first, uint64_t count,
                                 int32_t* status, int32_t priority);
    // Clears the range's presence so that it is fetched again.
    bool (*markStreamingDataRemote)(Veltrane::File::StreamRecord* stream, uint64_t first, uint64_t count);
    // 1 when an open archived file's stored bytes (and their digests, and its patch chain) are local, 0 when
    // not, -1 when a link of its patch chain cannot be found.
    int32_t (*isArchivedFileLocal)(const HZFILERecord* file);
    // True when the stream's storage unit can write its partial file (repairs rewrite it).
    bool (*isStreamingStorageWritable)(Veltrane::File::StreamRecord* stream);
};

// Installs the hooks (copied); streaming's InitializeStreaming calls it.
void SetStreamingHooks(const StreamingHooks& hooks);
// Back to the defaults; streaming's ShutdownStreaming calls it.
void ResetStreamingHooks();

// The calls the library makes; each falls back to "not streamed, all local" without a hook.
bool IsStreamingFile(Veltrane::File::StreamRecord* stream);
int32_t IsStreamingDataLocal(Veltrane::File::StreamRecord* stream, uint64_t first, uint64_t count);
bool RequestStreamingData(Veltrane::File::StreamRecord* stream, uint64_t first, uint64_t count,
                          int32_t* status, int32_t priority);
bool MarkStreamingDataRemote(Veltrane::File::StreamRecord* stream, uint64_t first, uint64_t count);
int32_t ArchivedFileLocality(const HZFILERecord* file);
// False without a hook (nothing to rewrite).
bool IsStreamingStorageWritable(Veltrane::File::StreamRecord* stream);

}  // namespace Veltrane::Tessary
