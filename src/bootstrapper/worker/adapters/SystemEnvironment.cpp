// The operating system as the worker's EnvironmentPort.
#include "bootstrapper/worker/adapters/SystemEnvironment.h"

#include <chrono>

#include "foundation/file/File.h"
#include "foundation/file/FileErrorState.h"
#include "foundation/log/Log.h"
#include "foundation/process/Process.h"
#include "foundation/process/ProcessQuery.h"

namespace Bootstrapper {

std::optional<int32_t> SystemEnvironment::CountOtherInstances(const std::string& name) {
    int32_t count = 0;
    // A failed count becomes none, so that 0 can only mean that no other instance was found.
    if (!Veltrane::Process::CountOtherInstances(count, name.c_str())) return std::nullopt;
    return count;
}

bool SystemEnvironment::IsAdministrator() {
    return Veltrane::Process::IsAdministrator();
}

std::optional<uint64_t> SystemEnvironment::GetFreeSpace(const std::string& path) {
    // The file layer answers 0 for a failure too; its error state tells the two apart.
    Veltrane::File::ClearThreadErrorState();
    // The error state is cleared first because an error left by an earlier call on this thread
    // would make a true 0 look like a failure.
    const uint64_t bytes = Veltrane::File::GetFreeSpace(path.c_str());
    if (bytes == 0) {
        const Veltrane::File::ErrorState* state = Veltrane::File::GetThreadErrorState();
        // Either field being set marks a failure. A full volume with a clean state returns 0,
        // which HandleException turns into ERROR_DISK_FULL, while none only makes it log a
        // warning.
        if (state->kind != Veltrane::File::ERROR_KIND_NONE || state->win32Code != 0) return std::nullopt;
    }
    return bytes;
}

int64_t SystemEnvironment::GetMonotonicMilliseconds() {
    // The steady clock's starting point is arbitrary, so only differences between two readings
    // mean anything. The cast drops fractions: 1.9 ms gives 1.
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void SystemEnvironment::ShutdownLogging() {
    qmch::log::Shutdown();
}

}  // namespace Bootstrapper
