// Whether the program can raise its rights, and who it runs as.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace Bootstrapper {

// What CanElevate asks of the system; tests hand in their own answers.
struct ElevationProbes {
    std::function<bool()> isAdministrator;
    std::function<bool()> isSecondaryLogonAvailable;
    // The elevation flags (bit 0: elevation through a prompt is enabled); none when the query itself is
    // missing from the system.
    std::function<std::optional<uint32_t>()> queryElevationFlags;
};

// Elevation flag bit 0: rights are raised through a prompt.
inline constexpr uint32_t ELEVATION_FLAG_PROMPT_ENABLED = 1;

// The system's answers: administrator is root; the secondary logon is a usable elevation tool (pkexec), and
// the elevation flags have bit 0 set exactly when that tool is there.
ElevationProbes SystemElevationProbes();

// False when the user is no administrator and the secondary logon is not usable; otherwise bit 0 of the
// elevation flags (false when they cannot be queried).
bool CanElevate(const ElevationProbes& probes = SystemElevationProbes());

// Whether rights can be raised for another account's run: the elevation tool (pkexec) is installed and
// usable.
bool IsSecondaryLogonAvailable();

// Whether a failed desktop-app launch may be retried as far as elevation goes: the launch runs through the
// agent as the user and needs no elevation tool, so always true.
bool IsSecondaryLogonAvailableForLaunch();

// The process's user as a security-identifier text, "S-1-22-1-<uid>" (the form the agent reports too). Run
// elevated on a user's behalf (pkexec, sudo), that user.
std::string GetProcessUserSid();

}  // namespace Bootstrapper
