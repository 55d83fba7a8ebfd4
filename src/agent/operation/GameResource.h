// One product: its record, its operations and its two policies.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "agent/api/Records.h"
#include "agent/api/Scoped.h"
#include "agent/operation/Operation.h"
#include "agent/operation/ProductState.h"
#include "agent/policy/PolicyHandler.h"
#include "foundation/json/Elements.h"
#include "foundation/lock/Lock.h"

namespace Agent {

// The operation list is locked because the application looks operations up from its own threads.
class GameResource : public ProductState {
public:
    // Unless disabled: the version operation (rescheduled and triggered) and the "game data <uid>" policy
    // every 60000 ms.
    static Scoped<GameResource> Create(const std::string& uid, Scoped<PolicyHandler> handler, bool disabled);

    Scoped<Operation> FindOperation(AgentOpType kind);
    // Finds or creates the operation of the kind, with its own policy (interval -1, due at once).
    Scoped<Operation> GetOperation(AgentOpType kind, bool start) override;
    Scoped<Operation> CreateOperation(AgentOpType kind, bool start);
    // The product data of a reply and the agent's (operation name, URI) list; true when anything changed.
    bool ApplyOperationsList(const OperationsList& operations, const ServerDataValues& fresh) override;
    // Merges answer changes into localRequest; an answer change triggers the install operation.
    void MergeParsedData(const json::Object& data);
    Scoped<GameData> GetGameData() override;
    void CancelOperations();
    void CancelBackgroundDownloads(AgentOpType callerKind);
    std::vector<Scoped<Operation>> GetOperations();

    const std::string& GetUid() const override { return m_uid; }
    std::string GetLink() override;
    void SetLink(const std::string& link);
    bool TakeReportKnown() override;
    void SetReportKnown(bool reportKnown);
    bool IsDisabled() const { return m_disabled; }
    const Scoped<PolicyHandler>& GetPolicyHandler() const { return m_handler; }

private:
    GameResource(const std::string& uid, Scoped<PolicyHandler> handler, bool disabled);

    std::string m_uid;
    bool m_reportKnown = true;
    Veltrane::Lock::CriticalSection m_lock;
    std::string m_link;  // empty when the uid cannot be a path segment
    std::vector<Scoped<Operation>> m_operations;
    Scoped<PolicyHandler> m_handler;
    Scoped<GameData> m_gameData;
    bool m_disabled;
};

// The operation of a kind, made in the given start state; kinds without a class give an IgnoredOperation.
Scoped<Operation> MakeOperation(AgentOpType kind, const std::string& uid, bool start,
                                const Scoped<GameData>& data);

}  // namespace Agent
