// Record construction and the snapshots handed to listeners.
#include "agent/api/Records.h"

#include "foundation/hash/Hash.h"

namespace Agent {

// Builds a product's record with its two sub-records in place, and makes the copies handed to
// listeners by copying only the value part of each record, so that every copy starts its own
// reference count.
GameData::GameData(const std::string& uid)
    : name("game data " + uid),
      nameHash(Veltrane::Hash::Fnv1a64NoCase(name.data(), name.size())),
      serverData(MakeScoped<ServerData>()),
      localRequest(MakeScoped<LocalRequestInfo>()) {}

Scoped<ServerData> Snapshot(const ServerData& record) {
    return MakeScoped<ServerData>(static_cast<const ServerDataValues&>(record));
}

Scoped<LocalRequestInfo> Snapshot(const LocalRequestInfo& record) {
    return MakeScoped<LocalRequestInfo>(static_cast<const LocalRequestValues&>(record));
}

Scoped<InstallProgressInfo> Snapshot(const InstallProgressInfo& record) {
    return MakeScoped<InstallProgressInfo>(static_cast<const InstallProgressValues&>(record));
}

Scoped<InstallForm> Snapshot(const InstallForm& record) {
    return MakeScoped<InstallForm>(static_cast<const InstallFormValues&>(record));
}

Scoped<GameData> Snapshot(const GameData& record) {
    // The constructor adds the prefix again, so it is cut off here: "game data abc" gives "abc",
    // and the copy ends with the same name and hash.
    auto copy = Scoped<GameData>(new GameData(record.name.substr(sizeof("game data ") - 1)));
    copy->serverData = Snapshot(*record.serverData);
    copy->localRequest = Snapshot(*record.localRequest);
    return copy;
}

}  // namespace Agent
