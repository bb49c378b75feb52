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

// The server's entry in the ".bak" copy when that is its own direct entry (not one of our
// shim entries); nullopt otherwise. missing is set when there is no copy at all.
std::optional<json::object> BackupDirectEntry(const db::Server& row, bool& missing) {
  missing = false;
  auto content = base::ReadFile(row.config_path + ".bak");
  if (!content) {
    missing = true;
    return std::nullopt;
  }
  auto doc = configwriter::DecodeDocument(*content);
  if (!doc) return std::nullopt;
  std::vector<std::string> path = configwriter::WriteServersKeyPath(row.client);
  if (path.empty()) path = {configwriter::serversKeyForClient(row.client)};
  const json::object* servers = &*doc;
  for (const auto& key : path) {
    const json::value* next = servers->if_contains(key);
    if (next == nullptr || !next->is_object()) return std::nullopt;
    servers = &next->get_object();
  }
  const json::value* entry = servers->if_contains(row.name);
  if (entry == nullptr || !entry->is_object()) return std::nullopt;
  const json::object& e = entry->get_object();
  if (const json::value* env = e.if_contains("env");
      env && env->is_object() && env->get_object().contains("CORVD_SERVER_ID"))
    return std::nullopt;
  if (const json::value* args = e.if_contains("args"); args && args->is_array()) {
    const json::array& a = args->get_array();
    for (std::size_t i = 0; i + 1 < a.size(); ++i)
      if (a[i] == "--server" && a[i + 1].is_string() && a[i + 1].get_string() == row.id) return std::nullopt;
  }
  return e;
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

  bool noBackup = false;
  std::optional<json::object> entry = BackupDirectEntry(*row, noBackup);
  if (!entry) entry = DirectEntry(c.Context(), c.server, *row);
  if (!entry) {
    const std::string bak = row->config_path + ".bak";
    std::string why =
        noBackup ? "configwriter: no backup found at " + bak +
                       " — cannot restore automatically; manually remove the gateway entry from " + row->config_path
                 : "no direct entry for " + base::Quote(row->name) + " in " + bak +
                       " or in the saved launch data; manually remove the gateway entry from " + row->config_path;
    return std::unexpected(JSONText(base::ErrorKind::InvalidArgument, std::move(why)));
  }
  if (auto st = configwriter::InjectServer(row->config_path, row->name, row->client, *entry); !st)
    return std::unexpected(JSONText(base::ErrorKind::InvalidArgument, st.error().Message()));
  setClientRestartFlag(c.server, c.Context(), row->client);

  (void)db::ServerQueries(database->Write()).UpdateRouteStatus(c.Context(), "direct", id);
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
