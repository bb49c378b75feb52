#include "server/api/servers_common.hpp"

#include <boost/json.hpp>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"
#include "configwriter/config_file.hpp"
#include "configwriter/document.hpp"
#include "configwriter/file_batch.hpp"
#include "configwriter/owned.hpp"
#include "configwriter/project_sync.hpp"
#include "configwriter/writer.hpp"
#include "db/queries_clients.hpp"
#include "gateway/server_configs.hpp"
#include "secrets/store.hpp"
#include "server/api/groups.hpp"
#include "server/server.hpp"

namespace corvd::server {

std::vector<Row> ServerRows() {
  std::vector<Row> all;
  for (auto group :
       {servers::InventoryRows, servers::ProbeRows, servers::ProtectRows, servers::RemovalRows, servers::ProxyRows}) {
    auto rows = group();
    all.insert(all.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
  }
  return all;
}

namespace servers {

namespace json = boost::json;

Failure MissingServerID() {
  return JSONText(base::ErrorKind::InvalidArgument, "missing server id");
}

Failure ServerNotFound() {
  return JSONText(base::ErrorKind::NotFound, "server not found");
}

namespace {

bool HasText(const db::NullString& s) {
  return s.Valid && !s.String.empty();
}

std::string Member(const std::map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

// An environment value with its reference replaced by the secret's value; the reference
// stays (and is logged) when it cannot be resolved.
std::string ResolveValue(const base::Context& ctx, secrets::SecretStore* store, const std::string& serverName,
                         const std::string& value) {
  auto ref = secrets::ParseValueRef(value);
  if (!ref || store == nullptr) return value;
  auto secret = store->Get(ctx, ref->name);
  if (!secret) {
    base::log::Printf("restore direct entry of {}: resolve secret {} (non-fatal): {}", base::Quote(serverName),
                      base::Quote(ref->name), secret.error().Message());
    return value;
  }
  return secret->Value;
}

std::string ResolveArgument(const base::Context& ctx, secrets::SecretStore* store, const std::string& serverName,
                            const std::string& arg) {
  if (store == nullptr) return arg;
  auto resolved = secrets::ResolveArg(ctx, *store, arg);
  if (!resolved) {
    base::log::Printf("restore direct entry of {}: resolve argument (non-fatal): {}", base::Quote(serverName),
                      resolved.error().Message());
    return arg;
  }
  return *resolved;
}

}  // namespace

std::optional<json::object> DirectEntry(const base::Context& ctx, Server& s, const db::Server& row) {
  std::string command;
  std::string argsText = "[]";
  std::string envText = "{}";
  if (HasText(row.orig_command)) {
    command = row.orig_command.String;
    if (row.orig_args.Valid) argsText = row.orig_args.String;
    if (row.orig_env.Valid) envText = row.orig_env.String;
  } else {
    command = row.command.String;
    auto env = gateway::DecodeStringMap(row.env.String);
    const bool shimEntry = env && (env->contains("CORVD_ORIG_COMMAND") || env->contains("CORVD_SERVER_ID"));
    if (shimEntry) {
      // The row's own launch data is a shim entry: what it stands in for is in its env.
      if (std::string c = Member(*env, "CORVD_ORIG_COMMAND"); !c.empty()) command = c;
      if (std::string a = Member(*env, "CORVD_ORIG_ARGS"); !a.empty()) argsText = a;
      if (std::string e = Member(*env, "CORVD_ORIG_ENV"); !e.empty()) envText = e;
    } else {
      // A server never rewired is launched with what it has.
      if (HasText(row.args)) argsText = row.args.String;
      if (HasText(row.env)) envText = row.env.String;
    }
  }
  secrets::SecretStore* store = s.Secrets();
  if (command.empty() && HasText(row.url)) {
    // A remote server's own entry: its address (and headers) as the client called it.
    json::object entry;
    entry["type"] = row.transport == "sse" ? "sse" : "http";
    entry["url"] = row.url.String;
    auto headers = gateway::DecodeStringMap(row.headers);
    if (headers && !headers->empty()) {
      json::object h;
      for (const auto& [k, v] : *headers) h[k] = ResolveValue(ctx, store, row.name, v);
      entry["headers"] = std::move(h);
    }
    return entry;
  }
  if (command.empty()) return std::nullopt;

  json::array args;
  for (const auto& a : gateway::DecodeStringList(argsText).value_or(std::vector<std::string>{}))
    args.emplace_back(ResolveArgument(ctx, store, row.name, a));
  json::object env;
  for (const auto& [k, v] : gateway::DecodeStringMap(envText).value_or(std::map<std::string, std::string>{}))
    env[k] = ResolveValue(ctx, store, row.name, v);
  json::object entry;
  entry["command"] = command;
  entry["args"] = std::move(args);
  if (!env.empty()) entry["env"] = std::move(env);
  return entry;
}

namespace {

// The named server's entry in a client document, found under the client's servers key.
std::optional<json::object> FindEntry(const json::object& doc, const std::string& client, const std::string& name) {
  std::vector<std::string> path = configwriter::WriteServersKeyPath(client);
  if (path.empty()) path = {configwriter::serversKeyForClient(client)};
  const json::object* servers = &doc;
  for (const auto& key : path) {
    const json::value* next = servers->if_contains(key);
    if (next == nullptr || !next->is_object()) return std::nullopt;
    servers = &next->get_object();
  }
  const json::value* entry = servers->if_contains(name);
  if (entry == nullptr || !entry->is_object()) return std::nullopt;
  return entry->get_object();
}

// The server's entry in the ".bak" copy when that is its own entry (not one of ours); nullopt
// otherwise. missing is set when there is no copy at all.
std::optional<json::object> BackupDirectEntry(const db::Server& row, bool& missing) {
  missing = false;
  auto content = configwriter::ReadConfigBackup(configwriter::ClassifyConfigFile(row.config_path));
  if (!content || !*content) {
    missing = true;
    return std::nullopt;
  }
  auto doc = configwriter::DecodeDocument(**content, configwriter::CommentsAllowed(row.client));
  if (!doc) return std::nullopt;
  auto e = FindEntry(*doc, row.client, row.name);
  if (!e || configwriter::IsGatewayEntry(*e)) return std::nullopt;
  return e;
}

std::string EnvMember(const json::object& entry, std::string_view key) {
  const auto* env = entry.if_contains("env");
  if (!env || !env->is_object()) return "";
  const auto* v = env->get_object().if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : "";
}

}  // namespace

std::optional<bool> HoldsOurEntry(const db::Server& row) {
  if (row.config_path.empty()) return false;
  auto e = configwriter::ReadServerEntry(row.config_path, row.name, row.client);
  if (!e) return std::nullopt;
  return *e && configwriter::IsGatewayEntry(**e);
}

namespace {

// The client's own entry kept at protection, its references resolved; nullopt when none.
std::optional<json::object> KeptOriginalEntry(const base::Context& ctx, Server& s, const db::Server& row) {
  db::DB* database = s.Database();
  if (database == nullptr) return std::nullopt;
  auto text = db::ClientQueries(database->Read()).GetOriginalClientEntry(ctx, row.id, row.config_path);
  if (!text) return std::nullopt;
  auto v = base::json::Parse(*text);
  if (!v || !v->is_object()) return std::nullopt;
  json::object entry = std::move(v->get_object());
  secrets::SecretStore* store = s.Secrets();
  if (auto* args = entry.if_contains("args"); args && args->is_array())
    for (auto& a : args->get_array())
      if (a.is_string()) a = ResolveArgument(ctx, store, row.name, std::string(a.get_string()));
  if (auto* env = entry.if_contains("env"); env && env->is_object())
    for (auto& m : env->get_object())
      if (m.value().is_string()) m.value() = ResolveValue(ctx, store, row.name, std::string(m.value().get_string()));
  return entry;
}

}  // namespace

base::Result<bool> StageClientEntry(const base::Context& ctx, Server& s, const db::Server& row,
                                    configwriter::FileBatch& batch, bool withSecrets) {
  if (row.config_path.empty()) return base::Fail("server has no config path");
  bool noBackup = false;
  std::optional<json::object> entry;
  bool kept = false;
  if (withSecrets) {
    entry = KeptOriginalEntry(ctx, s, row);
    kept = entry.has_value();
  }
  // The launch data saved at protection is the server's own; the ".bak" copy is only the file
  // before its last write, which other writes (a project's clean-up among them) may have made.
  if (withSecrets && !entry && !HasText(row.orig_command)) entry = BackupDirectEntry(row, noBackup);
  if (!entry) {
    db::Server source = row;
    // A row rewired before its launch data was kept: the shim entry in the file carries it.
    if (!HasText(row.orig_command)) {
      auto shim = configwriter::ReadServerEntry(row.config_path, row.name, row.client);
      if (shim && *shim && configwriter::IsGatewayEntry(**shim)) {
        if (std::string cmd = EnvMember(**shim, "CORVD_ORIG_COMMAND"); !cmd.empty()) {
          source.orig_command = db::NullString::Of(cmd);
          source.orig_args = db::NullString::FromNonEmpty(EnvMember(**shim, "CORVD_ORIG_ARGS"));
          source.orig_env = db::NullString::FromNonEmpty(EnvMember(**shim, "CORVD_ORIG_ENV"));
        }
      }
    }
    entry = DirectEntry(ctx, s, source);
  }
  if (entry && !withSecrets) entry->erase("env");
  if (!entry) {
    const std::string bak = row.config_path + ".bak";
    return base::Fail(
        noBackup ? "configwriter: no backup found at " + bak +
                       " — cannot restore automatically; manually remove the gateway entry from " + row.config_path
                 : "no direct entry for " + base::Quote(row.name) + " in " + bak +
                       " or in the saved launch data; manually remove the gateway entry from " + row.config_path);
  }
  batch.InjectServer(row.config_path, row.name, row.client, *entry);
  return kept;
}

void ForgetKeptEntry(const base::Context& ctx, Server& s, const db::Server& row) {
  // Given back: a later protection keeps the entry the file then holds.
  if (db::DB* database = s.Database())
    if (auto st = db::ClientQueries(database->Write()).DeleteOriginalClientEntry(ctx, row.id, row.config_path); !st)
      base::log::Printf("restore entry of {}: forget the kept entry (non-fatal): {}", base::Quote(row.name),
                        st.error().Message());
}

base::Status RestoreClientEntry(const base::Context& ctx, Server& s, const db::Server& row, bool withSecrets) {
  // The store already says the entry goes back: a kill while it is written completes it.
  configwriter::FileBatch batch(configwriter::FileBatch::Settle::After);
  auto kept = StageClientEntry(ctx, s, row, batch, withSecrets);
  if (!kept) return std::unexpected(kept.error());
  if (auto st = batch.Commit(); !st) return st;
  batch.Finish();
  if (*kept) ForgetKeptEntry(ctx, s, row);
  return {};
}

void syncAllActiveProjects(Server& s, const base::Context& ctx) {
  if (auto* sync = s.ProjectFiles()) sync->syncAllActiveProjects(ctx);
}

void syncAllActiveProjectsAsync(Server& s) {
  if (s.ProjectFiles() == nullptr) return;
  s.Background().Go(std::nullopt, [&s](const base::Context& ctx) { syncAllActiveProjects(s, ctx); });
}

base::Result<std::string> RunProgram(const base::Context& ctx, const std::vector<std::string>& argv,
                                     std::string* combined) {
  base::ProcessOptions opts;
  opts.argv = argv;
  opts.stdoutMode = base::Stdio::Pipe;
  opts.stderrMode = base::Stdio::Pipe;
  auto proc = base::Process::Start(opts);
  if (!proc) return std::unexpected(proc.error());
  // A caller that goes away stops the program.
  auto stop = ctx.OnDone([p = proc->get()] { (void)p->Kill(); });
  auto out = (*proc)->Communicate();
  auto status = (*proc)->Wait();
  stop.Release();
  if (!out) return std::unexpected(out.error());
  if (combined) *combined = out->out + out->err;
  if (!status) return std::unexpected(status.error());
  if (ctx.Done()) return std::unexpected(*ctx.Err());
  if (!status->Success()) return base::Fail(status->String());
  return out->out;
}

std::string PackageOf(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a.empty() || !a.starts_with("-")) return a;
  return "";
}

}  // namespace servers
}  // namespace corvd::server
