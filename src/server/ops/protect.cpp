#include "server/ops/protect.hpp"

#include <boost/json.hpp>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "configwriter/document.hpp"
#include "configwriter/file_batch.hpp"
#include "configwriter/owned.hpp"
#include "configwriter/shim_entry.hpp"
#include "configwriter/writer.hpp"
#include "db/queries_clients.hpp"
#include "db/queries_servers.hpp"
#include "db/tx.hpp"
#include "discovery/descriptor_registry.hpp"
#include "gateway/gateway.hpp"
#include "gateway/server_configs.hpp"
#include "platform/platform.hpp"
#include "scanner/redact.hpp"
#include "scanner/vault_move.hpp"
#include "secrets/store.hpp"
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

// Hands the protected server to the running gateway (registered after its start, or set up
// with the launch data it had before), so the shim's calls are answered before the next start.
// One set up with the same launch data keeps its set-up and its sessions.
void OfferToGateway(const base::Context& ctx, Server& s, const std::string& serverId) {
  gateway::Gateway* gw = s.Gateway();
  db::DB* database = s.Database();
  if (gw == nullptr || database == nullptr) return;
  auto row = db::ServerQueries(database->Read()).GetServer(ctx, serverId);
  if (!row) return;
  auto configs = gateway::BuildGatewayConfigs({*row});
  if (configs.empty()) return;
  const gateway::ServerConfig& cfg = configs.front();
  if (auto current = gw->Upstreams().ConfigFor(serverId);
      current && current->Command == cfg.Command && current->Args == cfg.Args && current->Env == cfg.Env &&
      current->URL == cfg.URL && current->Headers == cfg.Headers && !gw->Upstreams().IsSkipped(serverId))
    return;
  gw->Upstreams().AddServer(ctx, cfg);
}

}  // namespace

std::string gatewayURL(const Server& s) {
  return "http://" + platform::GatewayIP() + ":" + std::to_string(configwriter::PortOfListenAddr(s.cfg().Addr));
}

base::Result<ExtractedLaunch> moveCredsToVault(const base::Context& ctx, Server& s, const std::string& serverName,
                                               const std::string& argsText, const std::string& envText) {
  ExtractedLaunch out{argsText, envText, false, {}};
  secrets::SecretStore* store = s.Secrets();
  if (store == nullptr) return out;
  auto args = gateway::DecodeStringList(argsText).value_or(std::vector<std::string>{});
  auto env = gateway::DecodeStringMap(envText).value_or(std::map<std::string, std::string>{});
  auto moved = scanner::MoveCredentialsToVault(ctx, *store, serverName, args, env);
  if (!moved) {
    base::log::Printf("protect: failed to vault credential {} for server {}: {}", base::Quote(moved.error().secretName),
                      base::Quote(serverName), moved.error().cause.Message());
    std::string why = moved.error().cause.Message();
    if (!why.starts_with("vault: ")) why = "vault: credential " + base::Quote(moved.error().secretName) + ": " + why;
    return base::Fail(std::move(why));
  }
  if (moved->moved.empty()) return out;
  base::log::Printf("protect: extracted {} credential(s) to vault for server {}", moved->moved.size(),
                    base::Quote(serverName));
  return ExtractedLaunch{ListText(moved->args), MapText(moved->env), true, std::move(moved->replaced)};
}

base::Status extractCredsToVaultOnProtect(const base::Context& ctx, Server& s, db::DBTX& write,
                                          const std::string& serverId, const std::string& serverName,
                                          const std::string& argsText, const std::string& envText,
                                          const std::string& headers) {
  auto moved = moveCredsToVault(ctx, s, serverName, argsText, envText);
  if (!moved) return std::unexpected(moved.error());
  if (!moved->moved) return {};
  if (auto st = db::ServerQueries(write).UpdateServerArgsEnv(
          ctx, {db::NullString::Of(moved->argsText), db::NullString::Of(moved->envText), headers, serverId});
      !st)
    return base::WrapFail("store: launch data with references", st.error());
  return {};
}

namespace {

// An entry that moved out of a project or other file into the client's global file.
struct MovedEntry {
  std::string client;
  std::string destination;
};

// The client's own entry as the store keeps it, so that undoing the protection gives it back
// exactly: every argument and environment value the credential move replaced holds its
// reference. nullopt when anything credential-like would still be kept in clear (the entry is
// then not kept, and undoing rebuilds it from the saved launch data).
std::optional<std::string> KeptEntry(json::object entry, const std::map<std::string, std::string>& replaced) {
  auto swap = [&replaced](json::value& v) {
    if (!v.is_string()) return;
    if (auto it = replaced.find(std::string(v.get_string())); it != replaced.end()) v = it->second;
  };
  if (auto* args = entry.if_contains("args"); args && args->is_array())
    for (auto& a : args->get_array()) swap(a);
  if (auto* env = entry.if_contains("env"); env && env->is_object())
    for (auto& m : env->get_object()) swap(m.value());
  std::string text = base::json::Marshal(entry);
  if (scanner::RedactArguments(text) != text) return std::nullopt;
  return text;
}

// An entry the client held for the server before this protection, to keep in the store.
struct OriginalEntry {
  std::string destination;  // the file the shim entry went to, where undoing puts it back
  json::object entry;
};

}  // namespace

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
  // The environment is kept with credentials as references (not dropped), so a direct entry
  // written back later still carries the server's plain variables.
  const std::string envText = row.env.Valid && !row.env.String.empty() ? row.env.String : "{}";

  // The credentials go first: a protection whose credentials cannot be stored changes nothing.
  auto moved = moveCredsToVault(ctx, s, row.name, savedArgs, envText);
  if (!moved) {
    result.error = moved.error().Message();
    return result;
  }

  json::object entry = configwriter::ReducedShimEntry(row.id);
  json::object env;
  env["CORVD_GATEWAY_URL"] = gatewayURL;
  env["CORVD_SERVER_ID"] = row.id;
  env["CORVD_SERVER_NAME"] = row.name;
  env["CORVD_ORIG_COMMAND"] = row.command.String;
  env["CORVD_ORIG_ARGS"] = configwriter::PlainJSONText(savedArgs);
  // The original environment stays in the inventory, never in a client file.
  env["CORVD_ORIG_ENV"] = "{}";

  std::vector<configwriter::InjectTarget> targets;
  auto listed = db::ClientQueries(database->Read()).ListServerClients(ctx, row.id);
  if (listed && *listed)
    for (const auto& sc : **listed) targets.push_back({sc.client, sc.config_path});
  if (targets.empty()) targets.push_back({row.client, row.config_path});

  // Every file is rewired or none; a kill before the store has it puts them all back.
  configwriter::FileBatch batch;
  std::vector<std::string> written;  // the clients whose files now start the shim
  std::vector<MovedEntry> movedEntries;
  std::vector<OriginalEntry> originals;
  std::vector<std::string> failures;
  for (const auto& target : targets) {
    if (target.ConfigPath.empty()) continue;
    env["CORVD_CLIENT"] = target.Client;
    entry["env"] = env;
    std::string destination = target.ConfigPath;
    std::string global = discovery::GlobalConfigPath(target.Client);
    if (!global.empty() && global != destination) destination = global;
    // The client's own entry (not one a protection wrote), to give back exactly when undone.
    auto found = configwriter::ReadServerEntry(target.ConfigPath, row.name, target.Client);
    if (!found) {
      failures.push_back(target.Client + ": " + found.error().Message());
      continue;
    }
    if (*found && !configwriter::IsGatewayEntry(**found)) originals.push_back({destination, std::move(**found)});
    // An entry found in a project or other file moves to the client's global file.
    if (destination != target.ConfigPath) {
      batch.RemoveServer(target.ConfigPath, row.name, target.Client, target.Client);
      movedEntries.push_back({target.Client, destination});
    }
    batch.InjectServer(destination, row.name, target.Client, entry, target.Client);
    written.push_back(target.Client);
  }
  if (failures.empty()) {
    if (auto st = batch.Commit(); !st) {
      for (const auto& f : batch.Failures())
        failures.push_back(f.label.empty() ? f.message : f.label + ": " + f.message);
      if (failures.empty()) failures.push_back(st.error().Message());
    }
  }
  if (!failures.empty()) {
    result.error = base::Join(failures, "; ");
    return result;
  }

  // What the protection did is recorded together or not at all.
  auto recorded = [&]() -> base::Status {
    auto tx = database->Write().BeginTx(ctx);
    if (!tx) return base::WrapFail("store: begin transaction", tx.error());
    db::ServerQueries w(**tx);
    for (const auto& m : movedEntries) {
      if (auto st = db::ClientQueries(**tx).UpsertServerClient(ctx, row.id, m.client, m.destination); !st)
        return base::WrapFail("store: client file of " + m.client, st.error());
      if (m.client == row.client)
        if (auto st = w.UpdateServerConfigPath(ctx, row.id, m.client, m.destination); !st)
          return base::WrapFail("store: config path", st.error());
    }
    if (moved->moved) {
      if (auto st = w.UpdateServerArgsEnv(
              ctx, {db::NullString::Of(moved->argsText), db::NullString::Of(moved->envText), row.headers, row.id});
          !st)
        return base::WrapFail("store: launch data with references", st.error());
    }
    if (auto st =
            w.UpdateServerOrigConfig(ctx, {db::NullString::FromNonEmpty(row.command.String),
                                           db::NullString::Of(savedArgs), db::NullString::Of(moved->envText), row.id});
        !st)
      return base::WrapFail("store: saved launch data", st.error());
    if (auto st = w.UpdateRouteStatus(ctx, "shim", row.id); !st)
      return base::WrapFail("store: route status", st.error());
    for (const auto& o : originals) {
      auto kept = KeptEntry(o.entry, moved->replaced);
      if (!kept) continue;
      if (auto st = db::ClientQueries(**tx).SaveOriginalClientEntry(ctx, row.id, o.destination, *kept); !st)
        return base::WrapFail("store: the client's own entry", st.error());
    }
    if (auto st = (*tx)->Commit(); !st) return base::WrapFail("store: commit", st.error());
    return {};
  }();
  if (!recorded) {
    std::string why = recorded.error().Message();
    base::log::Printf("protect: server {}: {}; putting its client files back", base::Quote(row.name), why);
    if (auto back = batch.Undo(); back) {
      why += "; client files left as they were";
    } else {
      why += "; " + back.error().Message();
    }
    result.error = std::move(why);
    return result;
  }
  batch.Finish();

  for (const auto& client : written) setClientRestartFlag(s, ctx, client);
  OfferToGateway(ctx, s, row.id);
  result.success = true;
  return result;
}

}  // namespace corvd::server
