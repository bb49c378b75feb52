#include "server/ops/protect.hpp"

#include <boost/json.hpp>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "configwriter/shim_entry.hpp"
#include "configwriter/writer.hpp"
#include "db/queries_clients.hpp"
#include "db/queries_servers.hpp"
#include "discovery/descriptor_registry.hpp"
#include "gateway/gateway.hpp"
#include "gateway/server_configs.hpp"
#include "platform/platform.hpp"
#include "scanner/vault_move.hpp"
#include "server/ops/restart_flag.hpp"
#include "server/server.hpp"

namespace corvd::server {

namespace {

namespace json = boost::json;

std::string ListText(const std::vector<std::string>& list) {
  json::array a;
  for (const auto& s : list) a.emplace_back(s);
  return base::json::Marshal(a);
}

std::string MapText(const std::map<std::string, std::string>& m) {
  json::object o;
  for (const auto& [k, v] : m) o[k] = v;
  return base::json::Marshal(o);
}

// Hands a server the running gateway does not hold (registered after its start) to it, so
// the shim's calls are answered before the next start.
void OfferToGateway(const base::Context& ctx, Server& s, const std::string& serverId) {
  gateway::Gateway* gw = s.Gateway();
  db::DB* database = s.Database();
  if (gw == nullptr || database == nullptr) return;
  if (gw->Upstreams().ConfigFor(serverId) || gw->Upstreams().IsSkipped(serverId)) return;
  auto row = db::ServerQueries(database->Read()).GetServer(ctx, serverId);
  if (!row) return;
  auto configs = gateway::BuildGatewayConfigs({*row});
  if (!configs.empty()) gw->Upstreams().AddServer(ctx, configs.front());
}

}  // namespace

std::string gatewayURL(const Server& s) {
  return "http://" + platform::GatewayIP() + ":" + std::to_string(configwriter::PortOfListenAddr(s.cfg().Addr));
}

std::optional<ExtractedLaunch> extractCredsToVaultOnProtect(const base::Context& ctx, Server& s,
                                                            const std::string& serverId, const std::string& serverName,
                                                            const std::string& argsText, const std::string& envText,
                                                            const std::string& headers) {
  secrets::SecretStore* store = s.Secrets();
  db::DB* database = s.Database();
  if (store == nullptr || database == nullptr) return std::nullopt;
  auto args = gateway::DecodeStringList(argsText).value_or(std::vector<std::string>{});
  auto env = gateway::DecodeStringMap(envText).value_or(std::map<std::string, std::string>{});
  auto moved = scanner::MoveCredentialsToVault(ctx, *store, serverName, args, env);
  if (!moved) {
    base::log::Printf("protect: failed to vault credential {} for server {}: {}", base::Quote(moved.error().secretName),
                      base::Quote(serverName), moved.error().cause.Message());
    return std::nullopt;
  }
  if (moved->moved.empty()) return std::nullopt;
  ExtractedLaunch out{ListText(moved->args), MapText(moved->env)};
  (void)db::ServerQueries(database->Write())
      .UpdateServerArgsEnv(ctx, {db::NullString::Of(out.argsText), db::NullString::Of(out.envText), headers, serverId});
  base::log::Printf("protect: extracted {} credential(s) to vault for server {}", moved->moved.size(),
                    base::Quote(serverName));
  return out;
}

ProtectResult shimServer(const base::Context& ctx, Server& s, const std::string& gatewayURL, const db::Server& row) {
  ProtectResult result{row.id, row.name, row.client, false, std::nullopt};
  if (row.config_path.empty()) {
    result.error = "server has no config path";
    return result;
  }
  db::DB* database = s.Database();
  if (database == nullptr) {
    result.error = "no database";
    return result;
  }
  const std::string savedArgs = row.args.Valid && !row.args.String.empty() ? row.args.String : "[]";

  json::object entry = configwriter::ReducedShimEntry(row.id);
  json::object env;
  env["CORVD_GATEWAY_URL"] = gatewayURL;
  env["CORVD_SERVER_ID"] = row.id;
  env["CORVD_SERVER_NAME"] = row.name;
  env["CORVD_ORIG_COMMAND"] = row.command.String;
  env["CORVD_ORIG_ARGS"] = savedArgs;
  // The original environment stays in the inventory, never in a client file.
  env["CORVD_ORIG_ENV"] = "{}";

  std::vector<configwriter::InjectTarget> targets;
  auto listed = db::ClientQueries(database->Read()).ListServerClients(ctx, row.id);
  if (listed && *listed)
    for (const auto& sc : **listed) targets.push_back({sc.client, sc.config_path});
  if (targets.empty()) targets.push_back({row.client, row.config_path});

  std::vector<std::string> failures;
  for (const auto& target : targets) {
    if (target.ConfigPath.empty()) continue;
    env["CORVD_CLIENT"] = target.Client;
    entry["env"] = env;
    std::string destination = target.ConfigPath;
    // An entry found in a project or other file moves to the client's global file.
    if (std::string global = discovery::GlobalConfigPath(target.Client); !global.empty() && global != destination) {
      (void)configwriter::RemoveServer(target.ConfigPath, row.name, target.Client);
      destination = global;
    }
    if (auto st = configwriter::InjectServer(destination, row.name, target.Client, entry); !st) {
      failures.push_back(target.Client + ": " + st.error().Message());
      continue;
    }
    if (destination != target.ConfigPath) {
      (void)db::ClientQueries(database->Write()).UpsertServerClient(ctx, row.id, target.Client, destination);
      if (target.Client == row.client)
        (void)db::ServerQueries(database->Write()).UpdateServerConfigPath(ctx, row.id, target.Client, destination);
    }
    setClientRestartFlag(s, ctx, target.Client);
  }
  if (!failures.empty()) {
    result.error = base::Join(failures, "; ");
    return result;
  }

  // The environment is kept with credentials as references (not dropped), so a direct entry
  // written back later still carries the server's plain variables.
  const std::string envText = row.env.Valid && !row.env.String.empty() ? row.env.String : "{}";
  auto moved = extractCredsToVaultOnProtect(ctx, s, row.id, row.name, savedArgs, envText, row.headers);
  db::ServerQueries w(database->Write());
  (void)w.UpdateServerOrigConfig(ctx, {db::NullString::FromNonEmpty(row.command.String), db::NullString::Of(savedArgs),
                                       db::NullString::Of(moved ? moved->envText : envText), row.id});
  (void)w.UpdateRouteStatus(ctx, "shim", row.id);
  OfferToGateway(ctx, s, row.id);
  result.success = true;
  return result;
}

}  // namespace corvd::server
