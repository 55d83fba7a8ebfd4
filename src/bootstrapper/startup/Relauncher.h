// Starting another copy of the program: a newer setup copy, the copy started first, or an elevated one.
#pragma once

#include <functional>
#include <string>

#include "bootstrapper/worker/ports/ServicePorts.h"
#include "foundation/process/Process.h"

namespace Bootstrapper {

// The STATE_TRIGGER_RESTART handler. Options are added to the run's options only when it does not hold
// them yet; all of them travel as argument words, without a shell.
class Relauncher : public RestartPort {
public:
    using LaunchFunction =
        std::function<bool(const std::string& path, const Veltrane::Process::LaunchOptions&)>;

    // `launch` starts the program; empty means Veltrane::Process::Launch.
    explicit Relauncher(LaunchFunction launch = LaunchFunction());

    void Restart(Bootstrap& worker) override;
    // Adds "--elevated" when elevating and "--mode", turns the options into argument words and starts the
    // program; true when it was started. An elevated copy gets only the options that name no folder, path
    // or URL it would trust: it derives those again.
    bool Respawn(Bootstrap& worker, const std::string& path, bool elevate);

    // Whether an option (any spelling) is passed on to an elevated copy.
    static bool PassesToElevatedCopy(const std::string& key);

private:
    LaunchFunction m_launch;
};

}  // namespace Bootstrapper
