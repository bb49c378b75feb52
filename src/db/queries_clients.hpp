/*
 * Gives callers typed access to two records kept by client, a restart flag and a config path, with
 * lists to read them and upserts to write them. Objects of the class hold no state besides the
 * DBTX they borrow, which must outlive them.
 */
#pragma once
// Client restart flags and client config overrides (queries/clients.sql).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "db/dbtx.hpp"
#include "db/rows_servers.hpp"
#include "db/typed.hpp"
#include "db/types.hpp"

namespace corvd::db {

class ClientQueries {
 public:
  using Ctx = base::Context;
  template <typename T>
  using Result = base::Result<T>;
  using Status = base::Status;
  using sv = std::string_view;

  explicit ClientQueries(DBTX& db) : db_(&db) {}

  Result<OptionalList<ClientState>> ListClientStates(const Ctx& ctx);
  Status UpsertClientState(const Ctx& ctx, sv client, int64_t restartRequired);
  Status ClearClientRestartFlag(const Ctx& ctx, sv client);
  Status ClearAllRestartFlags(const Ctx& ctx);
  Result<OptionalList<ClientConfigOverride>> ListClientConfigOverrides(const Ctx& ctx);
  Status UpsertClientConfigOverride(const Ctx& ctx, sv client, sv configPath);

 private:
  // Set from a reference, so it does not start out null; not owned.
  DBTX* db_;
};

}  // namespace corvd::db
