// The operation classes by kind, with their names, paths and re-run intervals.
#include "agent/operation/GameResource.h"

namespace Agent {
namespace {

struct KindInfo {
    AgentOpType kind;
    const char* name;
    const char* path;
    uint32_t rerunMs;
    bool keepOnAbortAll;
};

constexpr KindInfo kKinds[] = {
    {AGENT_OP_INSTALL, "Update", "/install", RERUN_WHEN_TRIGGERED, false},
    {AGENT_OP_VERSION, "Version", "/version", 3600000u, true},
    {AGENT_OP_EXECUTE, "Execute", "/gamesession", RERUN_WHEN_TRIGGERED, true},
    {AGENT_OP_UNINSTALL, "Uninstall", "/game", RERUN_WHEN_TRIGGERED, true},
    {AGENT_OP_DELETE_INSTALL_RESOURCE, "delinstallres", "/install", RERUN_WHEN_TRIGGERED, true},
    {AGENT_OP_BACKFILL, "backfill", "/backfill", RERUN_WHEN_TRIGGERED, true},
    {AGENT_OP_REGISTER, "Register", "/register", RERUN_WHEN_TRIGGERED, false},
    {AGENT_OP_CREATE_SHORTCUT, "CreateShortcut", "/createshortcut", RERUN_WHEN_TRIGGERED, true},
};

// An operation with the framework's default behaviour for its kind.
class StandardOperation : public Operation {
public:
    StandardOperation(const KindInfo& info, const std::string& uid, bool start)
        : Operation(uid, start, info.keepOnAbortAll), m_info(info) {}
    AgentOpType GetType() override { return m_info.kind; }
    std::string GetName() override { return m_info.name; }
    std::string GetPath() override { return m_info.path; }
    uint32_t GetRerunInterval() override { return m_info.rerunMs; }

private:
    const KindInfo& m_info;
};

}  // namespace

Scoped<Operation> MakeOperation(AgentOpType kind, const std::string& uid, bool start,
                                const Scoped<GameData>&) {
    for (const KindInfo& info : kKinds) {
        if (info.kind == kind) return Scoped<Operation>(new StandardOperation(info, uid, start));
    }
    return Scoped<Operation>(new IgnoredOperation(uid));
}

}  // namespace Agent
