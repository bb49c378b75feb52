/*
 * Keeps a restart flag and a config path override per client, with one named statement per method
 * over the borrowed DBTX. Both lists are read with MaybeMany and so come back as an OptionalList,
 * not a plain vector.
 */
#include "db/queries_clients.hpp"

#include "db/statements.hpp"

namespace corvd::db {

using typed::Exec;
using typed::MaybeMany;

base::Result<OptionalList<ClientState>> ClientQueries::ListClientStates(const Ctx& ctx) {
  return MaybeMany<ClientState>(*db_, ctx, Sql("ListClientStates"));
}

// restartRequired is passed on as given; nothing here narrows it to 0 or 1.
base::Status ClientQueries::UpsertClientState(const Ctx& ctx, sv client, int64_t restartRequired) {
  return Exec(*db_, ctx, Sql("UpsertClientState"), client, restartRequired);
}

base::Status ClientQueries::ClearClientRestartFlag(const Ctx& ctx, sv client) {
  return Exec(*db_, ctx, Sql("ClearClientRestartFlag"), client);
}

base::Status ClientQueries::ClearAllRestartFlags(const Ctx& ctx) {
  return Exec(*db_, ctx, Sql("ClearAllRestartFlags"));
}

base::Result<OptionalList<ClientConfigOverride>> ClientQueries::ListClientConfigOverrides(const Ctx& ctx) {
  return MaybeMany<ClientConfigOverride>(*db_, ctx, Sql("ListClientConfigOverrides"));
}

base::Status ClientQueries::UpsertClientConfigOverride(const Ctx& ctx, sv client, sv configPath) {
  return Exec(*db_, ctx, Sql("UpsertClientConfigOverride"), client, configPath);
}

}  // namespace corvd::db
