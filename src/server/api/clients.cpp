// The AI clients: the client list, a configuration path added by hand (with every protected
// server written into it in the background) and the clearing of a client's restart mark.
#include <filesystem>
#include <map>
#include <set>

#include "db/queries_client_entries.hpp"
#include "db/queries_clients.hpp"
#include "db/queries_rulesets.hpp"
#include "db/queries_servers.hpp"
#include "discovery/descriptor_registry.hpp"
#include "discovery/discovery.hpp"
#include "server/api/client_inject.hpp"
#include "server/api/groups.hpp"
#include "server/server.hpp"

namespace corvd::server {

namespace {

// One row of the client list; the dashboard and the terminal UI read these members.
struct ClientInfo {
  std::string client_id;
  std::string name;
  std::string config_path;
  bool config_exists = false;
  bool connected = false;
  int64_t server_count = 0;
  std::string ruleset_id;
  std::string ruleset_name;
  bool restart_required = false;
  std::string domain;
  std::string client_state;
  // Where the client's file is or would be made: a newcomer without one is told where to look.
  std::string usual_path;
};
BOOST_DESCRIBE_STRUCT(ClientInfo, (),
                      (client_id, name, config_path, config_exists, connected, server_count, ruleset_id, ruleset_name,
                       restart_required, domain, client_state, usual_path))

struct AddClientRequest {
  std::string client_id;
  std::string config_path;
};
BOOST_DESCRIBE_STRUCT(AddClientRequest, (), (client_id, config_path))

struct AddClientReply {
  std::string client_id;
  std::string config_path;
};
BOOST_DESCRIBE_STRUCT(AddClientReply, (), (client_id, config_path))

bool Exists(const std::string& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::exists(path, ec);
}

// The tables the list joins in; a failed read leaves its table empty.
struct ClientTables {
  std::map<std::string, std::string> defaults;   // client -> ruleset id
  std::map<std::string, std::string> rulesets;   // ruleset id -> name
  std::map<std::string, bool> restart;           // client -> restart flag
  std::map<std::string, std::string> overrides;  // client -> config path
};

ClientTables ReadClientTables(db::DBTX& read, const base::Context& ctx) {
  ClientTables t;
  if (auto rows = db::RulesetQueries(read).ListClientDefaultRulesets(ctx))
    for (const auto& r : *rows) t.defaults[r.client] = r.ruleset_id;
  if (auto rows = db::RulesetQueries(read).ListRulesets(ctx))
    for (const auto& r : *rows) t.rulesets[r.id] = r.name;
  if (auto rows = db::ClientQueries(read).ListClientStates(ctx); rows && *rows)
    for (const auto& r : **rows) t.restart[r.client] = r.restart_required != 0;
  if (auto rows = db::ClientQueries(read).ListClientConfigOverrides(ctx); rows && *rows)
    for (const auto& r : **rows) t.overrides[r.client] = r.config_path;
  return t;
}

template <class Map>
typename Map::mapped_type Lookup(const Map& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? typename Map::mapped_type{} : it->second;
}

Result<Reply> handleListClients(const Ctx& c, NoBody) {
  db::DB* database = c.server.Database();
  if (!database) return std::unexpected(JSONText(base::ErrorKind::Internal, "failed to list servers"));
  auto servers = db::ServerQueries(database->Read()).ListServersForClients(c.Context());
  if (!servers)
    return std::unexpected(JSONText(base::ErrorKind::Internal, "failed to list servers").Because(servers.error()));

  // Servers per exact file, and per client for project files (one client keeps many).
  std::map<std::string, int64_t> perPath;
  std::map<std::string, int64_t> perProjectClient;
  std::set<std::string> listedIDs;
  if (*servers) {
    for (const auto& row : **servers) {
      ++perPath[row.config_path];
      listedIDs.insert(row.id);
      if (auto client = discovery::ClientIDForProjectConfig(row.config_path); !client.empty())
        ++perProjectClient[client];
    }
  }
  // Each client counts every server its files list: a server two clients list counts for both.
  std::map<std::string, std::set<std::string>> perClient;
  if (auto places = db::ClientEntryQueries(database->Read()).ListClientEntries(c.Context()))
    for (const auto& p : *places)
      if (listedIDs.contains(p.server_id)) perClient[p.client].insert(p.server_id);
  const ClientTables t = ReadClientTables(database->Read(), c.Context());
  const auto& discovered = c.server.ClientDiscoveryStates();
  const discovery::Logger log = [](const std::string&) {};

  std::vector<ClientInfo> out;
  auto reg = discovery::SharedRegistry();
  for (const auto& d : reg->ordered) {
    ClientInfo info;
    info.client_id = d.id;
    info.name = d.name;
    auto ov = t.overrides.find(d.id);
    // Read now: a file broken or mended since the start is named as it is.
    const discovery::ParseOutcome read = discovery::ParseByDescriptor(d, log);
    info.config_path = ov != t.overrides.end() ? ov->second : discovery::ShownConfigPath(read);
    info.config_exists = Exists(info.config_path);
    info.usual_path = info.config_path.empty() ? discovery::GlobalConfigPath(d.id) : info.config_path;
    const int64_t projectCount = Lookup(perProjectClient, d.id);
    info.server_count = static_cast<int64_t>(Lookup(perClient, d.id).size());
    if (info.server_count == 0) info.server_count = Lookup(perPath, info.config_path);
    if (info.server_count == 0) info.server_count = projectCount;
    info.connected = info.server_count > 0;
    info.ruleset_id = Lookup(t.defaults, d.id);
    info.ruleset_name = Lookup(t.rulesets, info.ruleset_id);
    info.restart_required = Lookup(t.restart, d.id);
    info.domain = d.domain;
    if (c.server.LiveDiscovery()) {
      info.client_state = discovery::ClientStateOf(read);
    } else if (auto st = discovered.find(d.id); st != discovered.end()) {
      info.client_state = st->second;
    } else {
      info.client_state = info.config_exists ? discovery::kStateInstalledEmpty : discovery::kStateNotInstalled;
    }
    if (info.client_state == discovery::kStateNotInstalled && projectCount > 0)
      info.client_state = discovery::kStateInstalledWithServers;
    out.push_back(std::move(info));
  }
  return Reply::JSON(out);
}

Result<Reply> handleAddCustomClient(const Ctx& c, const AddClientRequest& body) {
  if (body.client_id.empty() || body.config_path.empty())
    return std::unexpected(JSONText(base::ErrorKind::InvalidArgument, "client_id and config_path are required"));
  const Failure failed = JSONText(base::ErrorKind::Internal, "failed to save client config path");
  db::DB* database = c.server.Database();
  if (!database) return std::unexpected(failed);
  if (auto st = db::ClientQueries(database->Write())
                    .UpsertClientConfigOverride(c.Context(), body.client_id, body.config_path);
      !st)
    return std::unexpected(Failure(failed).Because(st.error()));
  // The file is written after the reply: the task outlives the request and never uses its context.
  Server& s = c.server;
  s.Background().Go(std::nullopt, [&s, client = body.client_id, path = body.config_path](const base::Context& ctx) {
    injectAllShimsIntoClient(s, ctx, client, path);
  });
  return Reply::JSON(AddClientReply{body.client_id, body.config_path}, 201);
}

Result<Reply> handleClearRestartFlag(const Ctx& c, NoBody) {
  const std::string client(c.Param("client"));
  if (client.empty()) return std::unexpected(JSONText(base::ErrorKind::InvalidArgument, "missing client"));
  const Failure failed = JSONText(base::ErrorKind::Internal, "failed to clear restart flag");
  db::DB* database = c.server.Database();
  if (!database) return std::unexpected(failed);
  if (auto st = db::ClientQueries(database->Write()).ClearClientRestartFlag(c.Context(), client); !st)
    return std::unexpected(Failure(failed).Because(st.error()));
  return Reply::Status(204);
}

}  // namespace

std::vector<Row> ClientRows() {
  return {
      {"GET", "/api/clients", "handleListClients", Typed(handleListClients)},
      {"POST", "/api/clients/add", "handleAddCustomClient",
       Typed(handleAddCustomClient, JSONText(base::ErrorKind::InvalidArgument, "invalid request body"))},
      {"DELETE", "/api/clients/{client}/restart-flag", "handleClearRestartFlag", Typed(handleClearRestartFlag)},
  };
}

}  // namespace corvd::server
