// Whether streaming runs: set by the entry points, read by every layer below them.
#pragma once

namespace Veltrane::Streaming {

bool IsStreamingRunning();
// Called by start-up once everything is in place, and by shut-down before it takes anything down.
void SetStreamingRunning(bool running);

}  // namespace Veltrane::Streaming
