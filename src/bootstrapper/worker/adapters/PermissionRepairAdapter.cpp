/*
 * Forwards the worker's permission checks to PermissionRepair, which takes the depth before the
 * path.
 */
#include "bootstrapper/worker/adapters/PermissionRepairAdapter.h"

namespace Bootstrapper {

bool PermissionRepairAdapter::RepairPermissionsTree(const std::string& path, int32_t depth, bool repair) {
    return m_repair.RepairPermissionsTree(depth, path, repair);
}

}  // namespace Bootstrapper
