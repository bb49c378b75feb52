#include "db/queries.hpp"
#include "db/statements.hpp"

namespace corvd::db {

using typed::Exec;
using typed::MaybeMany;

base::Status Queries::UpsertServerClient(const Ctx& ctx, sv serverId, sv client, sv configPath) {
  return Exec(*db_, ctx, Sql("UpsertServerClient"), serverId, client, configPath);
}

base::Result<OptionalList<ServerClient>> Queries::ListServerClients(const Ctx& ctx, sv serverId) {
  return MaybeMany<ServerClient>(*db_, ctx, Sql("ListServerClients"), serverId);
}

base::Result<OptionalList<ClientState>> Queries::ListClientStates(const Ctx& ctx) {
  return MaybeMany<ClientState>(*db_, ctx, Sql("ListClientStates"));
}

base::Status Queries::UpsertClientState(const Ctx& ctx, sv client, int64_t restartRequired) {
  return Exec(*db_, ctx, Sql("UpsertClientState"), client, restartRequired);
}

base::Status Queries::ClearClientRestartFlag(const Ctx& ctx, sv client) {
  return Exec(*db_, ctx, Sql("ClearClientRestartFlag"), client);
}

base::Status Queries::ClearAllRestartFlags(const Ctx& ctx) {
  return Exec(*db_, ctx, Sql("ClearAllRestartFlags"));
}

base::Result<OptionalList<ClientConfigOverride>> Queries::ListClientConfigOverrides(const Ctx& ctx) {
  return MaybeMany<ClientConfigOverride>(*db_, ctx, Sql("ListClientConfigOverrides"));
}

base::Status Queries::UpsertClientConfigOverride(const Ctx& ctx, sv client, sv configPath) {
  return Exec(*db_, ctx, Sql("UpsertClientConfigOverride"), client, configPath);
}

}  // namespace corvd::db
