#include "server/api/servers_common.hpp"

#include <boost/json.hpp>

#include "base/log.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"
#include "configwriter/project_sync.hpp"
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
  entry["env"] = std::move(env);
  return entry;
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
