// Proxy activation and restore, and the correction of the client file a server belongs to.
#include <sys/stat.h>

#include <boost/json.hpp>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "configwriter/place_edits.hpp"
#include "configwriter/project_sync.hpp"
#include "configwriter/shim_entry.hpp"
#include "db/queries_client_entries.hpp"
#include "db/queries_servers.hpp"
#include "server/api/servers_common.hpp"
#include "server/ops/places.hpp"
#include "server/ops/protect.hpp"
#include "server/ops/restart_flag.hpp"
#include "server/ops/restore_mark.hpp"
#include "server/server.hpp"

namespace corvd::server::servers {

namespace {

namespace json = boost::json;

// route_status repeats the state the handler has just stored, as fixed text: "proxied" after
// activation, "direct" after a restore.
struct ProxyReply {
  std::string id;
  std::string message;
  std::string route_status;
};
BOOST_DESCRIBE_STRUCT(ProxyReply, (), (id, message, route_status))

struct ConfigPathBody {
  // An empty client is allowed and becomes "claude-code" in the handler; an empty config_path is
  // refused.
  std::string config_path;
  std::string client;
};
BOOST_DESCRIBE_STRUCT(ConfigPathBody, (), (config_path, client))

struct ConfigPathReply {
  std::string config_path;
  std::string id;
};
BOOST_DESCRIBE_STRUCT(ConfigPathReply, (), (config_path, id))

// The proxy activation's own message shape: "type" and "payload", not the usual envelope.
void SendProxied(Server& s, const db::Server& row) {
  const auto& hub = s.ActivityHub();
  // Announcing is optional: without a hub nothing is sent, and the result of the broadcast is
  // dropped, so it cannot fail an activation that is already stored.
  if (!hub) return;
  json::object payload;
  payload["id"] = row.id;
  payload["name"] = row.name;
  json::object msg;
  msg["payload"] = std::move(payload);
  msg["type"] = "server.proxied";
  (void)hub->TryBroadcast(base::json::Marshal(msg));
}

Result<Reply> handleProxyActivate(const Ctx& c, NoBody) {
  const std::string id(c.Param("id"));
  if (id.empty()) return std::unexpected(MissingServerID());
  db::DB* database = c.server.Database();
  if (database == nullptr) return std::unexpected(ServerNotFound());
  auto row = db::ServerQueries(database->Read()).GetServer(c.Context(), id);
  if (!row) return std::unexpected(ServerNotFound());
  // For stdio servers only the client "vscode" gets through. Other transports pass whatever their
  // client is.
  if (row->transport == "stdio" && row->client != "vscode")
    return std::unexpected(
        JSONText(base::ErrorKind::InvalidArgument,
                 "proxy-activate is not allowed for stdio servers with stdio-capable clients — use shim mode instead"));

  std::string message = "server marked as protected";
  // The update takes its database handle as a parameter, so it can run on the handle RewirePlaces
  // supplies or directly on the write connection. It captures local variables by reference and
  // must not be kept beyond this call.
  auto markProxied = [&](db::DBTX& tx) -> base::Status {
    if (auto st = db::ServerQueries(tx).UpdateRouteStatus(c.Context(), db::kRouteProxied, id); !st)
      return base::WrapFail("store: route status", st.error());
    return {};
  };
  // A remote server too: its client must call the gateway, not the upstream, to be protected.
  if (!row->config_path.empty()) {
    // With a config path, the new client entry and the status update are handed over together, so
    // a failure of either comes back through this one status and ends the request before any sync
    // or broadcast.
    if (auto st = RewirePlaces(c.Context(), c.server, *row, configwriter::ReducedShimEntry(id), {}, markProxied); !st)
      return std::unexpected(Plain(base::ErrorKind::Internal, st.error().Message()));
    message = "config rewritten; restart your AI client to apply changes";
  } else if (auto st = markProxied(database->Write()); !st) {
    return std::unexpected(Plain(base::ErrorKind::Internal, st.error().Message()));
  }

  // Started only once the status is stored, and in the background, so the reply does not wait for
  // the project files to be written.
  syncAllActiveProjectsAsync(c.server);
  // The row was read before the update and still carries the old route status, but only its id and
  // name are sent.
  SendProxied(c.server, *row);
  return Reply::JSON(ProxyReply{id, message, "proxied"});
}

// Only the server's own entry is put back: restoring the whole file from a one-deep copy
// would undo later changes of other servers (their protection, for instance).
Result<Reply> handleProxyRestore(const Ctx& c, NoBody) {
  const std::string id(c.Param("id"));
  if (id.empty()) return std::unexpected(MissingServerID());
  db::DB* database = c.server.Database();
  if (database == nullptr) return std::unexpected(ServerNotFound());
  auto row = db::ServerQueries(database->Read()).GetServer(c.Context(), id);
  if (!row) return std::unexpected(ServerNotFound());
  auto places = ServerPlaces(c.Context(), database->Read(), *row);
  if (!places) return std::unexpected(JSONText(base::ErrorKind::Internal, "store: " + places.error().Message()));
  // Without a place there is no client entry to put back, so the request is refused and the route
  // status stays as it was.
  if (places->empty()) return std::unexpected(JSONText(base::ErrorKind::InvalidArgument, "server has no config path"));
  configwriter::PlaceEdits edits;
  // This step only fills edits; they are applied by the commit below. A failed plan is answered as
  // an invalid argument, while store and commit failures are internal errors.
  if (auto st = PlanGiveBack(c.Context(), c.server, *row, *places, true, edits); !st)
    return std::unexpected(JSONText(base::ErrorKind::InvalidArgument, st.error().Message()));
  // Every place given back and the row marked direct together, or nothing changes.
  auto st = CommitMarked(c.Context(), *database, {id}, edits, [&](db::DBTX& tx) -> base::Status {
    // The marks and the route status use the same handle, so they belong to one transaction.
    // Places that are neither routed nor moved get no mark, and the first mark that fails returns
    // before the status is touched.
    db::ClientEntryQueries q(tx);
    for (const auto& place : *places)
      if (place.IsRouted() || place.IsMoved())
        if (auto st = q.MarkClientEntryRestored(c.Context(), place.client, place.config_path, place.name); !st)
          return st;
    return db::ServerQueries(tx).UpdateRouteStatus(c.Context(), db::kRouteDirect, id);
  });
  if (!st) return std::unexpected(JSONText(base::ErrorKind::Internal, st.error().Message()).Because(st.error()));
  // The flags are set only after the commit has succeeded, so a failed restore asks nobody to
  // restart.
  for (const auto& client : edits.Clients()) setClientRestartFlag(c.server, c.Context(), client);
  // This and the sync after it come once the row is marked direct, so both work from the new
  // state.
  if (auto* sync = c.server.ProjectFiles()) sync->ReconcileInjection(c.Context());
  syncAllActiveProjectsAsync(c.server);
  return Reply::JSON(ProxyReply{id, "config restored; restart your AI client to apply changes", "direct"});
}

Result<Reply> handleUpdateServerConfigPath(const Ctx& c, const ConfigPathBody& body) {
  const std::string id(c.Param("id"));
  if (id.empty()) return std::unexpected(MissingServerID());
  // The trimmed path is the one that is checked, stored and returned, so spaces around the input
  // never reach the database.
  const std::string path(base::TrimSpace(body.config_path));
  if (path.empty()) return std::unexpected(JSONText(base::ErrorKind::InvalidArgument, "config_path is required"));
  struct stat st {};
  // stat follows symbolic links, so a link with a missing target counts as not found. A relative
  // path is resolved against this process's working directory, not the caller's.
  if (::stat(path.c_str(), &st) != 0)
    return std::unexpected(JSONText(base::ErrorKind::InvalidArgument, "config file not found"));
  const std::string client = body.client.empty() ? std::string("claude-code") : body.client;
  db::DB* database = c.server.Database();
  if (database == nullptr) return std::unexpected(JSONText(base::ErrorKind::Internal, "db update failed"));
  // Only the server's row changes; neither the old nor the new client file is written here.
  if (auto r = db::ServerQueries(database->Write()).UpdateServerConfigPath(c.Context(), id, client, path); !r)
    return std::unexpected(JSONText(base::ErrorKind::Internal, "db update failed").Because(r.error()));
  return Reply::JSON(ConfigPathReply{path, id});
}

}  // namespace

std::vector<Row> ProxyRows() {
  return {
      {"POST", "/api/servers/{id}/proxy-activate", "handleProxyActivate", Typed(handleProxyActivate)},
      {"POST", "/api/servers/{id}/proxy-restore", "handleProxyRestore", Typed(handleProxyRestore)},
      {"PUT", "/api/servers/{id}/config-path", "handleUpdateServerConfigPath",
       Typed(handleUpdateServerConfigPath, JSONText(base::ErrorKind::InvalidArgument, "invalid request body"))},
  };
}

}  // namespace corvd::server::servers
