// Protection through the shim: one server, every unprotected stdio server, and the preview
// of that set.
#include "db/queries_servers.hpp"
#include "server/api/servers_common.hpp"
#include "server/ops/protect.hpp"
#include "server/server.hpp"

namespace corvd::server::servers {

namespace {

Failure DBError() {
  return Plain(base::ErrorKind::Internal, "db error");
}

Result<Reply> handleProtectServer(const Ctx& c, NoBody) {
  const std::string id(c.Param("id"));
  if (id.empty()) return std::unexpected(MissingServerID());
  db::DB* database = c.server.Database();
  if (database == nullptr) return std::unexpected(ServerNotFound());
  auto row = db::ServerQueries(database->Read()).GetServer(c.Context(), id);
  if (!row) return std::unexpected(ServerNotFound());
  // shimServer gets the whole row and reports failure inside its result, so the error has to be
  // turned into a failed reply here.
  ProtectResult result = shimServer(c.Context(), c.server, gatewayURL(c.server), *row);
  if (result.error) return std::unexpected(Plain(base::ErrorKind::Internal, *result.error));
  return Reply::JSON(result);
}

// One server's failure does not stop the run. Each server gets its own entry in the results, and
// the request succeeds even if some entries carry an error, so a caller has to look at each one.
Result<Reply> handleProtectAll(const Ctx& c, NoBody) {
  db::DB* database = c.server.Database();
  if (database == nullptr) return std::unexpected(DBError());
  auto set = db::ServerQueries(database->Read()).ListUnprotectedStdioServers(c.Context());
  if (!set) return std::unexpected(DBError().Because(set.error()));
  const std::string url = gatewayURL(c.server);
  std::vector<ProtectResult> results;
  // The query's result may hold no list at all; the reply is then an empty array.
  if (*set) {
    for (const auto& item : **set) {
      // The listed item is not the full row that shimServer takes, so each row is read just before
      // use. A server deleted since the listing gets an error entry and the loop goes on.
      auto row = db::ServerQueries(database->Read()).GetServer(c.Context(), item.id);
      if (!row) {
        results.push_back({item.id, item.name, item.client, false, "server not found: " + row.error().Message()});
        continue;
      }
      results.push_back(shimServer(c.Context(), c.server, url, *row));
    }
  }
  return Reply::JSON(results);
}

// Runs the same query as handleProtectAll but changes nothing, so the set may differ by the time
// protection is requested.
Result<Reply> handleProtectAllPreview(const Ctx& c, NoBody) {
  db::DB* database = c.server.Database();
  if (database == nullptr) return std::unexpected(DBError());
  auto set = db::ServerQueries(database->Read()).ListUnprotectedStdioServers(c.Context());
  if (!set) return std::unexpected(DBError().Because(set.error()));
  return Reply::JSON(set->value_or(std::vector<db::ListUnprotectedStdioServersRow>{}));
}

}  // namespace

std::vector<Row> ProtectRows() {
  return {
      {"GET", "/api/servers/protect-all/preview", "handleProtectAllPreview", Typed(handleProtectAllPreview)},
      {"POST", "/api/servers/protect-all", "handleProtectAll", Typed(handleProtectAll)},
      {"POST", "/api/servers/{id}/protect", "handleProtectServer", Typed(handleProtectServer)},
  };
}

}  // namespace corvd::server::servers
