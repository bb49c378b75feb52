#include "server/ops/protect.hpp"

#include <boost/json.hpp>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "configwriter/config_file.hpp"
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
  auto args = gateway::DecodeStringList(argsText).value_or(std::vector<std::string>{});
  auto env = gateway::DecodeStringMap(envText).value_or(std::map<std::string, std::string>{});
  auto moved = scanner::MoveCredentialsToVault(ctx, *store, serverName, args, env);
  if (!moved) return failed(moved.error());
  auto headers = gateway::DecodeStringMap(headersText).value_or(std::map<std::string, std::string>{});
  auto movedHeaders = scanner::MoveHeaderCredentialsToVault(ctx, *store, serverName, headers);
  if (!movedHeaders) return failed(movedHeaders.error());
  const std::size_t count = moved->moved.size() + movedHeaders->moved.size();
  if (count == 0) return out;
  base::log::Printf("protect: extracted {} credential(s) to vault for server {}", count, base::Quote(serverName));
  if (!moved->moved.empty()) {
    out.argsText = ListText(moved->args);
    out.envText = MapText(moved->env);
    out.replaced = std::move(moved->replaced);
  }
  if (!movedHeaders->moved.empty()) {
    out.headersText = MapText(movedHeaders->headers);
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

// A client file as it was before the protection touched it: nullopt bytes for a file that did
// not exist.
struct FileBefore {
  std::string path;
  std::optional<std::string> bytes;
};

// The file's bytes now; nullopt for a missing file, an error when it cannot be read.
base::Result<FileBefore> Snapshot(const std::string& path) {
  auto data = configwriter::ReadConfigFile(configwriter::ClassifyConfigFile(path));
  if (!data) return std::unexpected(data.error());
  return FileBefore{path, std::move(*data)};
}

// Puts each file back as it was, the last one changed first; the paths that could not be put
// back are named.
std::vector<std::string> PutBack(const std::vector<FileBefore>& files) {
  std::vector<std::string> failed;
  for (auto it = files.rbegin(); it != files.rend(); ++it) {
    const auto file = configwriter::ClassifyConfigFile(it->path);
    base::Status st =
        it->bytes ? configwriter::WriteConfigFile(file, *it->bytes) : configwriter::RemoveConfigFile(file);
    if (!st) {
      base::log::Printf("protect: put back {}: {}", it->path, st.error().Message());
      failed.push_back(it->path);
    }
  }
  return failed;
}

// An entry that moved out of a project or other file into the client's global file.
struct MovedEntry {
  std::string client;
  std::string destination;
};

// The client's own entry as the store keeps it, so that undoing the protection gives it back
// exactly: every argument, environment and header value the credential move replaced holds its
// reference. nullopt when anything credential-like would still be kept in clear (the entry is
// then not kept, and undoing rebuilds it from the saved launch data).
std::optional<std::string> KeptEntry(json::object entry, const ExtractedLaunch& moved) {
  auto swapper = [](const std::map<std::string, std::string>& replaced) {
    return [&replaced](json::value& v) {
      if (!v.is_string()) return;
      if (auto it = replaced.find(std::string(v.get_string())); it != replaced.end()) v = it->second;
    };
  };
  auto swap = swapper(moved.replaced);
  if (auto* args = entry.if_contains("args"); args && args->is_array())
    for (auto& a : args->get_array()) swap(a);
  if (auto* env = entry.if_contains("env"); env && env->is_object())
    for (auto& m : env->get_object()) swap(m.value());
  auto swapHeader = swapper(moved.replacedHeaders);
  if (auto* headers = entry.if_contains("headers"); headers && headers->is_object())
    for (auto& m : headers->get_object()) swapHeader(m.value());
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
  env["CORVD_ORIG_ARGS"] = savedArgs;
  // The original environment stays in the inventory, never in a client file.
  env["CORVD_ORIG_ENV"] = "{}";

  std::vector<configwriter::InjectTarget> targets;
  auto listed = db::ClientQueries(database->Read()).ListServerClients(ctx, row.id);
  if (listed && *listed)
    for (const auto& sc : **listed) targets.push_back({sc.client, sc.config_path});
  if (targets.empty()) targets.push_back({row.client, row.config_path});

  std::vector<std::string> failures;
  std::vector<FileBefore> touched;   // every file rewritten, in order, as it was before
  std::vector<std::string> written;  // the clients whose files now start the shim
  std::vector<MovedEntry> movedEntries;
  std::vector<OriginalEntry> originals;
  for (const auto& target : targets) {
    if (target.ConfigPath.empty()) continue;
    env["CORVD_CLIENT"] = target.Client;
    entry["env"] = env;
    std::string destination = target.ConfigPath;
    std::string global = discovery::GlobalConfigPath(target.Client);
    if (!global.empty() && global != destination) destination = global;
    auto before = Snapshot(destination);
    if (!before) {
      failures.push_back(target.Client + ": " + before.error().Message());
      continue;
    }
    // The client's own entry (not one a protection wrote), to give back exactly when undone.
    std::optional<json::object> own;
    if (auto found = configwriter::ReadServerEntry(target.ConfigPath, row.name, target.Client);
        found && *found && !configwriter::IsGatewayEntry(**found))
      own = std::move(**found);
    // An entry found in a project or other file moves to the client's global file.
    if (destination != target.ConfigPath) {
      if (auto source = Snapshot(target.ConfigPath)) {
        if (auto st = configwriter::RemoveServer(target.ConfigPath, row.name, target.Client); st)
          touched.push_back(std::move(*source));
      }
    }
    if (auto st = configwriter::InjectServer(destination, row.name, target.Client, entry); !st) {
      failures.push_back(target.Client + ": " + st.error().Message());
      continue;
    }
    touched.push_back(std::move(*before));
    written.push_back(target.Client);
    if (own) originals.push_back({destination, std::move(*own)});
    if (destination != target.ConfigPath) movedEntries.push_back({target.Client, destination});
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
    if (auto st = w.UpdateRouteStatus(ctx, "shim", row.id); !st)
      return base::WrapFail("store: route status", st.error());
    for (const auto& o : originals) {
      auto kept = KeptEntry(o.entry, *moved);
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
    auto notBack = PutBack(touched);
    if (notBack.empty()) {
      why += "; client files left as they were";
    } else {
      why += "; could not put back " + base::Join(notBack, ", ");
    }
    result.error = std::move(why);
    return result;
  }

  for (const auto& client : written) setClientRestartFlag(s, ctx, client);
  OfferToGateway(ctx, s, row.id);
  result.success = true;
  return result;
}

}  // namespace corvd::server
