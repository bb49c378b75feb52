#include "server/api/credential_support.hpp"

#include "db/queries_servers.hpp"
#include "registry/registry.hpp"
#include "server/server.hpp"

namespace corvd::server {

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

}  // namespace corvd::server
