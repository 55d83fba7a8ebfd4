// Elevation tests and the process user's identifier text over the platform layer.
#include "bootstrapper/system/Elevation.h"

#include "platform/process/Identity.h"
#include "platform/process/Proc.h"

namespace Bootstrapper {

// Answers whether rights can be raised by asking a set of replaceable probes, which by default go
// to the platform layer. CanElevate asks for an administrator first, then for the elevation tool,
// and the prompt flag has the last word, so with the default probes even root is told no when the
// tool is not there.
ElevationProbes SystemElevationProbes() {
    ElevationProbes probes;
    probes.isAdministrator = [] { return platform::proc::IsRoot(); };
    probes.isSecondaryLogonAvailable = [] { return IsSecondaryLogonAvailable(); };
    probes.queryElevationFlags = []() -> std::optional<uint32_t> {
        return IsSecondaryLogonAvailable() ? ELEVATION_FLAG_PROMPT_ENABLED : 0u;
    };
    return probes;
}

bool CanElevate(const ElevationProbes& probes) {
    // An unset probe counts as a no; calling an empty std::function would throw.
    const bool administrator = probes.isAdministrator && probes.isAdministrator();
    if (!administrator && !(probes.isSecondaryLogonAvailable && probes.isSecondaryLogonAvailable()))
        return false;
    if (!probes.queryElevationFlags) return false;
    const std::optional<uint32_t> flags = probes.queryElevationFlags();
    return flags && (*flags & ELEVATION_FLAG_PROMPT_ENABLED) != 0;
}

bool IsSecondaryLogonAvailable() {
    return !platform::proc::ElevationTool().empty();
}

bool IsSecondaryLogonAvailableForLaunch() {
    return true;
}

std::string GetProcessUserSid() {
    // Under pkexec or sudo the effective user is root, so the invoking user is asked for first.
    if (const std::optional<platform::proc::Credentials> invoker = platform::proc::InvokingUser())
        return "S-1-22-1-" + std::to_string(invoker->uid);
    return "S-1-22-1-" + std::to_string(platform::identity::EffectiveUserId());
}

}  // namespace Bootstrapper
