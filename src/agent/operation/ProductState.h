// The part of a product record that the product-state message reads and changes.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "agent/api/AgentTypes.h"
#include "agent/api/Records.h"
#include "agent/api/Scoped.h"
#include "agent/operation/Operation.h"
#include "foundation/thread/RefCounted.h"

namespace Agent {

// The agent's (operation name, URI) list of a product reply.
using OperationsList = std::vector<std::pair<std::string, std::string>>;

// Implemented by GameResource, which makes the message as one of its policies: the message holds its
// product through this, so it needs nothing of the record beyond these calls.
class ProductState : public Veltrane::Lock::RefCounted {
public:
    virtual const std::string& GetUid() const = 0;
    // Empty when the uid cannot be a path segment.
    virtual std::string GetLink() = 0;
    virtual Scoped<GameData> GetGameData() = 0;
    // The product data of a reply and the agent's operation list; true when anything changed.
    virtual bool ApplyOperationsList(const OperationsList& operations, const ServerDataValues& fresh) = 0;
    // Finds or creates the operation of the kind.
    virtual Scoped<Operation> GetOperation(AgentOpType kind, bool start) = 0;
    // True once, until SetReportKnown(true) asks for the next report.
    virtual bool TakeReportKnown() = 0;

protected:
    ~ProductState() override = default;
};

}  // namespace Agent
