// The operation class of each kind.
#include "agent/operation/GameResource.h"
#include "agent/operation/InstallOperation.h"
#include "agent/operation/ProductOperations.h"
#include "agent/operation/RegisterOperation.h"

namespace Agent {

// Builds a fresh operation for an agent kind and returns it in a counted reference. Kinds that
// work on the product's stored record also receive the shared data; launch, install-resource
// removal and shortcut creation need only the uid. A kind without its own case still yields an
// object, so callers get no null for an unknown kind.
Scoped<Operation> MakeOperation(AgentOpType kind, const std::string& uid, bool start,
                                const Scoped<GameData>& data) {
    switch (kind) {
        case AGENT_OP_INSTALL:
            return Scoped<Operation>(new InstallOperation(uid, start, data));
        case AGENT_OP_VERSION:
            return Scoped<Operation>(new VersionOperation(uid, start, data));
        case AGENT_OP_EXECUTE:
            return Scoped<Operation>(new ExecuteOperation(uid, start));
        case AGENT_OP_UNINSTALL:
            return Scoped<Operation>(new UninstallOperation(uid, start, data));
        case AGENT_OP_DELETE_INSTALL_RESOURCE:
            return Scoped<Operation>(new DeleteInstallResourceOperation(uid, start));
        case AGENT_OP_BACKFILL:
            return Scoped<Operation>(new BackfillOperation(uid, start, data));
        // Registration takes no start flag, so the caller's choice between starting and attaching
        // has no effect here.
        case AGENT_OP_REGISTER:
            return Scoped<Operation>(new RegisterOperation(uid, data));
        case AGENT_OP_CREATE_SHORTCUT:
            return Scoped<Operation>(new CreateShortcutOperation(uid, start));
        default:
            return Scoped<Operation>(new IgnoredOperation(uid));
    }
}

}  // namespace Agent
