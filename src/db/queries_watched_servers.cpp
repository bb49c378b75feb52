/*
 * Stores servers that were found automatically and later refreshes how they are launched. The
 * insert needs no lookup beforehand, because whether an id comes back shows if a row was written.
 */
#include "db/queries_watched_servers.hpp"

#include "db/conn.hpp"
#include "db/statements.hpp"
#include "db/typed.hpp"

namespace corvd::db {

base::Result<bool> FoundServerQueries::InsertFoundServer(const base::Context& ctx, const InsertServerParams& p,
                                                         std::string_view activationStatus) {
  auto id =
      typed::One<std::string>(*db_, ctx, Sql("InsertFoundServer"), p.id, p.name, p.client, p.config_path, p.transport,
                              p.command, p.args, p.env, p.url, p.conn_status, p.route_status, activationStatus);
  if (id) return true;
  // No returned id means the insert was skipped for a row already stored, which is a normal
  // outcome; other errors still reach the caller.
  if (IsNoRows(id.error())) return false;
  return std::unexpected(id.error());
}

base::Status FoundServerQueries::UpdateFoundServerLaunch(const base::Context& ctx, std::string_view transport,
                                                         const NullString& command, const NullString& args,
                                                         const NullString& url, std::string_view id) {
  // A null command, args or url is passed on as null, not skipped, so callers supply all the
  // launch values and not just the changed ones.
  return typed::Exec(*db_, ctx, Sql("UpdateFoundServerLaunch"), transport, command, args, url, id);
}

}  // namespace corvd::db
