// What the worker reads from, and writes to, the GUI controller.
#pragma once

#include <cstdint>
#include <string>

namespace Bootstrapper {

// The progress zone of the desktop app's launch.
constexpr int32_t CONTROLLER_ZONE_DONE = 12;

// The GUI controller as the worker sees it; every call may come from the worker thread.
class ControllerPort {
public:
    virtual ~ControllerPort() = default;
    // The user closed the window or chose to exit.
    virtual bool IsQuitRequested() const = 0;
    // Fraction from 0 to 1 of the zone.
    virtual void SetProgress(int32_t zone, double fraction) = 0;
    // The error the error screen shows.
    virtual void PostError(const std::string& displayCode, const std::string& message, bool native) = 0;
    // The worker thread has finished, with or without an error.
    virtual void SetWorkerDone() = 0;
    // The window is not to be shown any more (an elevated copy takes over).
    virtual void SetKeepHidden() = 0;
    // The agent holds the registration until another install ends; the status text says so meanwhile.
    virtual void SetWaitingForAgent(bool /*waiting*/) {}
};

}  // namespace Bootstrapper
