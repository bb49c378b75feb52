#include "server/api/client_inject.hpp"

#include "base/json.hpp"
#include "base/log.hpp"
#include "configwriter/shim_entry.hpp"
#include "configwriter/writer.hpp"
#include "db/queries_servers.hpp"
#include "server/ops/restart_flag.hpp"
#include "server/server.hpp"

namespace corvd::server {

namespace {

// The saved pre-takeover argument list; none when absent or not a list of texts.
std::vector<std::string> OrigArgs(const db::NullString& text) {
  std::vector<std::string> out;
  if (!text.Valid || text.String.empty()) return out;
  auto v = base::json::Parse(text.String);
  if (!v || !v->is_array()) return out;
  for (const auto& a : v->get_array())
    if (a.is_string()) out.emplace_back(a.get_string());
  return out;
}

}  // namespace

void injectAllShimsIntoClient(Server& s, const base::Context& ctx, const std::string& client, const std::string& path) {
  db::DB* database = s.Database();
  if (!database) {
    base::log::Printf("injectAllShimsIntoClient: list servers: no database");
    return;
  }
  auto rows = db::ServerQueries(database->Read()).ListServers(ctx);
  if (!rows) {
    base::log::Printf("injectAllShimsIntoClient: list servers: {}", rows.error().Message());
    return;
  }
  const int port = configwriter::PortOfListenAddr(s.cfg().Addr);
  for (const auto& row : *rows) {
    if (row.route_status != "shim") continue;
    configwriter::ShimEntryInput in;
    in.serverID = row.id;
    in.serverName = row.name;
    in.origCommand = row.orig_command.Valid ? row.orig_command.String : "";
    in.origArgs = OrigArgs(row.orig_args);
    in.clientID = client;
    in.port = port;
    auto results = configwriter::InjectServerMulti({{client, path}}, row.name, configwriter::ShimEntry(in));
    for (const auto& r : results) {
      if (r.Success) {
        setClientRestartFlag(s, ctx, client);
      } else if (!r.Error.empty()) {
        base::log::Printf("injectAllShimsIntoClient({}): {}: {}", client, row.name, r.Error);
      }
    }
  }
}

}  // namespace corvd::server
