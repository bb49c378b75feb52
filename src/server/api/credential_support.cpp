/*
 * Helpers that spare the credential handlers their own choice of data source and their own upsert.
 * Reads prefer the inventory or go through the read connection, changes go through the write
 * connection, and failures come back as values for the caller to pass on.
 */
#include "server/api/credential_support.hpp"

#include "db/queries_credential_bindings.hpp"
#include "db/queries_servers.hpp"
#include "registry/registry.hpp"
#include "server/helpers.hpp"
#include "server/server.hpp"

namespace corvd::server {

// An inventory's error is returned as it is; the store is asked only when there is no inventory.
base::Result<std::vector<db::Server>> ServersRaw(const Ctx& c) {
  if (auto* inv = c.server.Inventory()) return inv->ListServersRaw(c.Context());
  db::DB* database = c.server.Database();
  if (!database) return base::Fail("no database");
  return db::ServerQueries(database->Read()).ListServers(c.Context());
}

Result<db::DB*> Store(const Ctx& c) {
  if (db::DB* database = c.server.Database()) return database;
  return std::unexpected(Plain(base::ErrorKind::Unavailable, "database not available"));
}

base::Status BindServerWide(const base::Context& ctx, db::DB& database, const std::string& serverId,
                            const std::string& var, const std::string& ref) {
  auto existing = db::CredentialBindingQueries(database.Read()).ListCredentialBindingsByServer(ctx, serverId);
  if (!existing) return base::WrapFail("list credential bindings", existing.error());
  db::CredentialBindingQueries write(database.Write());
  if (*existing) {
    for (const auto& b : **existing) {
      // Bindings made for one ruleset are passed over, so they keep their own secret.
      if (b.ruleset_id.Valid || b.env_var != var) continue;
      // Already pointing at ref: nothing is written.
      if (b.secret_ref == ref) return {};
      if (auto st = write.UpdateCredentialBinding(ctx, ref, b.id); !st)
        return base::WrapFail("update credential binding of " + var, st.error());
      return {};
    }
  }
  if (auto st = write.InsertCredentialBinding(ctx, newUUID(), serverId, db::NullString::Null(), var, ref); !st)
    return base::WrapFail("bind " + var, st.error());
  return {};
}

}  // namespace corvd::server
