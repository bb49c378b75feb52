#include "server/ops/protect.hpp"

#include <boost/json.hpp>
#include <set>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "configwriter/document.hpp"
#include "configwriter/owned.hpp"
#include "configwriter/place_edits.hpp"
#include "configwriter/shim_entry.hpp"
#include "configwriter/writer.hpp"
#include "db/queries_client_entries.hpp"
#include "db/queries_servers.hpp"
#include "gateway/gateway.hpp"
#include "gateway/server_configs.hpp"
#include "platform/platform.hpp"
#include "scanner/redact.hpp"
#include "scanner/vault_move.hpp"
#include "secrets/store.hpp"
#include "server/ops/kept_entry.hpp"
#include "server/ops/places.hpp"
#include "server/ops/restart_flag.hpp"
#include "server/server.hpp"

namespace corvd::server {

namespace {

namespace json = boost::json;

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
                                               const std::string& argsText, const std::string& envText,
                                               const std::string& headersText) {
  ExtractedLaunch out{argsText, envText, false, {}, headersText, {}};
  secrets::SecretStore* store = s.Secrets();
  if (store == nullptr) return out;
  auto failed = [&](const scanner::MoveFailure& f) {
    base::log::Printf("protect: failed to vault credential {} for server {}: {}", base::Quote(f.secretName),
                      base::Quote(serverName), f.cause.Message());
    std::string why = f.cause.Message();
    if (!why.starts_with("vault: ")) why = "vault: credential " + base::Quote(f.secretName) + ": " + why;
    return base::Fail(std::move(why));
  };
  auto args = db::DecodeTextList(argsText).value_or(std::vector<std::string>{});
  auto env = db::DecodeTextMap(envText).value_or(std::map<std::string, std::string>{});
  auto moved = scanner::MoveCredentialsToVault(ctx, *store, serverName, args, env);
  if (!moved) return failed(moved.error());
  auto headers = db::DecodeTextMap(headersText).value_or(std::map<std::string, std::string>{});
  auto movedHeaders = scanner::MoveHeaderCredentialsToVault(ctx, *store, serverName, headers);
  if (!movedHeaders) return failed(movedHeaders.error());
  const std::size_t count = moved->moved.size() + movedHeaders->moved.size();
  if (count == 0) return out;
  base::log::Printf("protect: extracted {} credential(s) to vault for server {}", count, base::Quote(serverName));
  if (!moved->moved.empty()) {
    out.argsText = db::EncodeTextList(moved->args);
    out.envText = db::EncodeTextMap(moved->env);
    out.replaced = std::move(moved->replaced);
  }
  if (!movedHeaders->moved.empty()) {
    out.headersText = db::EncodeTextMap(movedHeaders->headers);
    out.replacedHeaders = std::move(movedHeaders->replaced);
  }
  out.moved = true;
  return out;
}

base::Status extractCredsToVaultOnProtect(const base::Context& ctx, Server& s, db::DBTX& write,
                                          const std::string& serverId, const std::string& serverName,
                                          const std::string& argsText, const std::string& envText,
                                          const std::string& headers) {
  auto moved = moveCredsToVault(ctx, s, serverName, argsText, envText, headers);
  if (!moved) return std::unexpected(moved.error());
  if (!moved->moved) return {};
  if (auto st = db::ServerQueries(write).UpdateServerArgsEnv(
          ctx, {db::NullString::Of(moved->argsText), db::NullString::Of(moved->envText), moved->headersText, serverId});
      !st)
    return base::WrapFail("store: launch data with references", st.error());
  return {};
}

namespace {

// The client's own entry as the store keeps it, so that undoing the protection gives it back
// exactly: every argument, environment and header value the credential move replaced holds its
// reference, and those places are listed (the user's own references are not: they are given back
// as written). nullopt when anything credential-like would still be kept in clear (the entry is
// then not kept, and undoing rebuilds it from the saved launch data).
std::optional<std::string> StoredOriginal(json::object entry, const std::map<std::string, std::string>& replaced) {
  std::set<std::string> vaulted;
  ForEachLaunchString(entry, [&](const std::string& spot, secrets::RefPlace, json::value& v) {
    if (auto it = replaced.find(std::string(v.get_string())); it != replaced.end()) {
      v = it->second;
      vaulted.insert(spot);
    }
  });
  std::string text = base::json::Marshal(entry);
  if (scanner::RedactArguments(text) != text) return std::nullopt;
  return EncodeKeptEntry(entry, vaulted);
}

}  // namespace

base::Status RewirePlaces(const base::Context& ctx, Server& s, const db::Server& row, const json::object& entry,
                          const std::map<std::string, std::string>& replaced,
                          const std::function<base::Status(db::DBTX&)>& statements) {
  db::DB* database = s.Database();
  if (database == nullptr) return base::Fail("no database");
  auto places = ServerPlaces(ctx, database->Read(), row);
  if (!places) return base::WrapFail("store: places of the server", places.error());
  // A place the ruleset injection keeps out of its file is rewired already; its file holds nothing.
  std::erase_if(*places, [](const db::ClientEntry& p) { return p.IsMoved(); });
  if (places->empty()) return base::Fail("server has no config path");

  configwriter::PlaceEdits edits;
  std::vector<db::NullString> originals;  // per place: the client's own entry it held, kept in the store
  for (const auto& place : *places) {
    json::object written = entry;
    if (auto* env = written.if_contains("env"); env && env->is_object())
      env->get_object()["CORVD_CLIENT"] = place.client;
    db::NullString original;
    auto found = configwriter::ReadServerEntry(place.config_path, place.name, place.client);
    if (!found) return base::Fail(place.client + ": " + found.error().Message());
    if (*found && !configwriter::IsGatewayEntry(**found))
      if (auto kept = StoredOriginal(**found, replaced)) original = db::NullString::Of(std::move(*kept));
    originals.push_back(std::move(original));
    // Written only over the entry just read: one the user changed meanwhile is another decision.
    edits.SetOver(place.client, place.config_path, place.name, std::move(written), std::move(*found));
  }
  auto recorded = configwriter::CommitWithFiles(ctx, *database, edits, [&](db::DBTX& tx) -> base::Status {
    db::ClientEntryQueries q(tx);
    for (std::size_t i = 0; i < places->size(); ++i) {
      const auto& place = (*places)[i];
      if (auto st = q.InsertClientEntry(ctx, place.client, place.config_path, place.name, row.id); !st)
        return base::WrapFail("store: place in " + place.config_path, st.error());
      if (auto st = q.MarkClientEntryProtected(ctx, originals[i], place.client, place.config_path, place.name); !st)
        return base::WrapFail("store: place in " + place.config_path, st.error());
    }
    return statements(tx);
  });
  if (!recorded) return recorded;
  std::set<std::string> clients;
  for (const auto& place : *places)
    if (clients.insert(place.client).second) setClientRestartFlag(s, ctx, place.client);
  return {};
}

ProtectResult shimServer(const base::Context& ctx, Server& s, const std::string& gatewayURL, const db::Server& row) {
  ProtectResult result{row.id, row.name, row.client, false, std::nullopt};
  if (row.config_path.empty()) {
    result.error = "server has no config path";
    return result;
  }
  // The shim only reaches what the gateway can run or call: a row with neither a program nor an
  // address would leave a shim the gateway answers "unknown server".
  if (gateway::BuildGatewayConfigs({row}).empty()) {
    result.error = "server " + base::Quote(row.name) +
                   " has neither a command nor an address the gateway can reach; its entry was left as it is";
    return result;
  }
  const std::string savedArgs = row.args.Valid && !row.args.String.empty() ? row.args.String : "[]";
  // The environment is kept with credentials as references (not dropped), so a direct entry
  // written back later still carries the server's plain variables.
  const std::string envText = row.env.Valid && !row.env.String.empty() ? row.env.String : "{}";

  // The credentials go first: a protection whose credentials cannot be stored changes nothing.
  auto moved = moveCredsToVault(ctx, s, row.name, savedArgs, envText, row.headers);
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
  entry["env"] = std::move(env);

  // Every place is rewired and the protection recorded together, or nothing is.
  // The kept entries hold references wherever a credential moved: arguments, env and headers.
  std::map<std::string, std::string> replaced = moved->replaced;
  replaced.insert(moved->replacedHeaders.begin(), moved->replacedHeaders.end());
  auto st = RewirePlaces(ctx, s, row, entry, replaced, [&](db::DBTX& tx) -> base::Status {
    db::ServerQueries w(tx);
    if (moved->moved) {
      if (auto st = w.UpdateServerArgsEnv(ctx, {db::NullString::Of(moved->argsText), db::NullString::Of(moved->envText),
                                                moved->headersText, row.id});
          !st)
        return base::WrapFail("store: launch data with references", st.error());
    }
    if (auto st =
            w.UpdateServerOrigConfig(ctx, {db::NullString::FromNonEmpty(row.command.String),
                                           db::NullString::Of(savedArgs), db::NullString::Of(moved->envText), row.id});
        !st)
      return base::WrapFail("store: saved launch data", st.error());
    if (auto st = w.UpdateRouteStatus(ctx, db::kRouteShim, row.id); !st)
      return base::WrapFail("store: route status", st.error());
    return {};
  });
  if (!st) {
    result.error = st.error().Message();
    base::log::Printf("protect: server {}: {}", base::Quote(row.name), *result.error);
    return result;
  }
  OfferToGateway(ctx, s, row.id);
  result.success = true;
  return result;
}

}  // namespace corvd::server
