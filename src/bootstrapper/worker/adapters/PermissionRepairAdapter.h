// The permission repair as the worker's PermissionRepairPort.
#pragma once

#include "bootstrapper/permissions/PermissionRepair.h"
#include "bootstrapper/worker/ports/ServicePorts.h"

namespace Bootstrapper {

class PermissionRepairAdapter : public PermissionRepairPort {
public:
    explicit PermissionRepairAdapter(PermissionRepairOptions options = PermissionRepairOptions())
        : m_repair(std::move(options)) {}

    // The default filter; `repair` repairs every entry (the elevated copy).
    bool RepairPermissionsTree(const std::string& path, int32_t depth, bool repair) override;

private:
    PermissionRepair m_repair;
};

}  // namespace Bootstrapper
