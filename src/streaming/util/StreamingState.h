// Whether streaming runs: set by the entry points, read by every layer below them.
#pragma once

namespace Veltrane::Streaming {

bool IsStreamingRunning();
// Called by start-up once everything is in place, and by shut-down before it takes anything down.
void SetStreamingRunning(bool running);
// Set by shut-down before it joins anything (transfers in flight end and no new ones start) and cleared once
// everything has stopped.
bool AreTransfersCancelled();
void SetTransfersCancelled(bool cancelled);

}  // namespace Veltrane::Streaming
