#include "bootstrapper/worker/ports/ProgressZone.h"

namespace Bootstrapper {

namespace {

// The install-agent name keeps its leading blank: logs have always shown it so.
const char* const ZONE_NAMES[] = {
    "ZONE_NONE",
    "ZONE_VERSIONCHECK",
    "ZONE_REPLACESETUP",
    " ZONE_INSTALLAGENT",
    "ZONE_UPDATEAGENT",
    "ZONE_UPDATECLIENT",
    "ZONE_INSTALLCLIENT_DISC_START",
    "ZONE_INSTALLCLIENT_DISC",
    "ZONE_UPDATECLIENT_DISC",
    "ZONE_INSTALLCLIENT_WEB_START",
    "ZONE_INSTALLCLIENT_WEB",
    "ZONE_UPDATECLIENT_WEB",
    "ZONE_DONE",
};
static_assert(sizeof(ZONE_NAMES) / sizeof(ZONE_NAMES[0]) == ZONE_DONE + 1);

}  // namespace

const char* GetProgressZoneName(int32_t zone) {
    if (zone < 0 || zone > ZONE_DONE) return "Unknown";
    return ZONE_NAMES[zone];
}

}  // namespace Bootstrapper
