// The streaming entry points the archive library calls, through the streaming hooks of ExtensionPoints.h.
#pragma once

#include <cstdint>

#include "foundation/file/File.h"
#include "tessary/ExtensionPoints.h"

namespace Veltrane::Tessary {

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
