// The system helpers as the worker's SecurityPort.
#include "bootstrapper/worker/adapters/SecurityAdapter.h"

#include "bootstrapper/system/Elevation.h"

namespace Bootstrapper {

// The `Bootstrapper::` prefix selects the free function of the same name; in the methods without
// arguments, leaving it out would make the method call itself.
bool SecurityAdapter::CanElevate() {
    return Bootstrapper::CanElevate();
}
bool SecurityAdapter::IsSecondaryLogonAvailable() {
    return Bootstrapper::IsSecondaryLogonAvailable();
}
bool SecurityAdapter::IsSecondaryLogonAvailableForLaunch() {
    return Bootstrapper::IsSecondaryLogonAvailableForLaunch();
}
bool SecurityAdapter::RemoveDebuggerHijack() {
    // The registry is held by reference and must outlive this adapter.
    return Bootstrapper::RemoveDebuggerHijack(m_registry);
}
std::string SecurityAdapter::GetProcessUserSid() {
    return Bootstrapper::GetProcessUserSid();
}

}  // namespace Bootstrapper
