// Proxy activation and restore, and the correction of the client file a server belongs to.
#include <sys/stat.h>

#include <boost/json.hpp>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "configwriter/document.hpp"
#include "configwriter/shim_entry.hpp"
#include "configwriter/writer.hpp"
#include "db/queries_clients.hpp"
#include "db/queries_servers.hpp"
#include "server/api/servers_common.hpp"
#include "server/ops/restart_flag.hpp"
#include "server/ops/restore_mark.hpp"
#include "server/server.hpp"

namespace corvd::server::servers {

namespace {

namespace json = boost::json;

struct ProxyReply {
  std::string id;
  std::string message;
  std::string route_status;
};
BOOST_DESCRIBE_STRUCT(ProxyReply, (), (id, message, route_status))

struct ConfigPathBody {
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
  if (row->transport == "stdio" && row->client != "vscode")
    return std::unexpected(
        JSONText(base::ErrorKind::InvalidArgument,
                 "proxy-activate is not allowed for stdio servers with stdio-capable clients — use shim mode instead"));

  std::string message = "server marked as protected";
  // A remote server too: its client must call the gateway, not the upstream, to be protected.
  if (!row->config_path.empty()) {
    std::vector<configwriter::InjectTarget> targets;
    auto listed = db::ClientQueries(database->Read()).ListServerClients(c.Context(), id);
    if (listed && *listed)
      for (const auto& sc : **listed) targets.push_back({sc.client, sc.config_path});
    if (targets.empty()) targets.push_back({row->client, row->config_path});
    const json::object entry = configwriter::ReducedShimEntry(id);
    std::vector<std::string> failures;
    int written = 0;
    for (const auto& t : targets) {
      if (t.ConfigPath.empty()) continue;
      if (auto st = configwriter::InjectServer(t.ConfigPath, row->name, t.Client, entry); !st) {
        failures.push_back(t.Client + ": " + st.error().Message());
        continue;
      }
      ++written;
      setClientRestartFlag(c.server, c.Context(), t.Client);
    }
    // With files to write and none written the server is not proxied: say so, as protect does.
    if (written == 0 && !failures.empty())
      return std::unexpected(Plain(base::ErrorKind::Internal, base::Join(failures, "; ")));
    if (!failures.empty())
      base::log::Printf("handleProxyActivate: partial write failures for {}: [{}]", base::Quote(row->name),
                        base::Join(failures, " "));
    message = "config rewritten; restart your AI client to apply changes";
  }

  (void)db::ServerQueries(database->Write()).UpdateRouteStatus(c.Context(), "proxied", id);
  syncAllActiveProjectsAsync(c.server);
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
  if (row->config_path.empty())
    return std::unexpected(JSONText(base::ErrorKind::InvalidArgument, "server has no config path"));
  // Marked while the file and the row disagree, for a start after a kill in between; a store
  // that refuses the mark would refuse the row too, so the file is then left as it is.
  const Failure failed = JSONText(base::ErrorKind::Internal, "failed to restore config");
  if (auto st = MarkRestoring(*database, c.Context(), id); !st)
    return std::unexpected(Failure(failed).Because(st.error()));
  if (auto st = RestoreClientEntry(c.Context(), c.server, *row); !st) {
    UnmarkRestoring(*database, c.Context(), id);
    return std::unexpected(JSONText(base::ErrorKind::InvalidArgument, st.error().Message()));
  }
  setClientRestartFlag(c.server, c.Context(), row->client);

  // The mark stays when the row cannot follow: the next start takes the file's word.
  if (auto st = db::ServerQueries(database->Write()).UpdateRouteStatus(c.Context(), "direct", id); !st)
    return std::unexpected(Failure(failed).Because(st.error()));
  UnmarkRestoring(*database, c.Context(), id);
  syncAllActiveProjectsAsync(c.server);
  return Reply::JSON(ProxyReply{id, "config restored; restart your AI client to apply changes", "direct"});
}

Result<Reply> handleUpdateServerConfigPath(const Ctx& c, const ConfigPathBody& body) {
  const std::string id(c.Param("id"));
  if (id.empty()) return std::unexpected(MissingServerID());
  const std::string path(base::TrimSpace(body.config_path));
  if (path.empty()) return std::unexpected(JSONText(base::ErrorKind::InvalidArgument, "config_path is required"));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return std::unexpected(JSONText(base::ErrorKind::InvalidArgument, "config file not found"));
  const std::string client = body.client.empty() ? std::string("claude-code") : body.client;
  db::DB* database = c.server.Database();
  if (database == nullptr) return std::unexpected(JSONText(base::ErrorKind::Internal, "db update failed"));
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
