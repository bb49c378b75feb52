// Plain credentials found in the servers' launch data: listed masked, and moved into the vault
// on request, the stored row and the client's file then holding vault references instead.
#include <array>
#include <functional>
#include <mutex>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "db/queries_credential_bindings.hpp"
#include "db/queries_servers.hpp"
#include "secrets/derived_name.hpp"
#include "secrets/store.hpp"
#include "server/api/credential_support.hpp"
#include "server/api/groups.hpp"
#include "server/config_env.hpp"
#include "server/helpers.hpp"
#include "server/ops/protect.hpp"
#include "server/server.hpp"
#include "server/vault_refs.hpp"

namespace corvd::server {

namespace {

struct MigratableEnvVar {
  std::string name;
  std::string masked;
  bool already_in_vault = false;
};
BOOST_DESCRIBE_STRUCT(MigratableEnvVar, (), (name, masked, already_in_vault))

struct MigratableServer {
  std::string server_id;
  std::string server_name;
  std::string client;
  std::string config_path;
  std::vector<MigratableEnvVar> env_vars;
};
BOOST_DESCRIBE_STRUCT(MigratableServer, (), (server_id, server_name, client, config_path, env_vars))

struct MigrateServerRequest {
  std::string server_id;
  std::vector<std::string> env_vars;
};
BOOST_DESCRIBE_STRUCT(MigrateServerRequest, (), (server_id, env_vars))

struct MigrateReply {
  std::vector<std::string> migrated;
  std::string server_id;
};
BOOST_DESCRIBE_STRUCT(MigrateReply, (), (migrated, server_id))

// The reply when the server was protected in the same request.
struct ProtectedMigrateReply {
  std::vector<std::string> migrated;
  bool protected_ = false;
  std::string server_id;
};

boost::json::value ProtectedReplyJSON(const ProtectedMigrateReply& r) {
  boost::json::array migrated;
  for (const auto& m : r.migrated) migrated.emplace_back(m);
  return boost::json::object{
      {"migrated", std::move(migrated)}, {"protected", r.protected_}, {"server_id", r.server_id}};
}

Failure NoVault() {
  return Plain(base::ErrorKind::Unavailable, "vault not initialized");
}
Failure Fail500(std::string message) {
  return Plain(base::ErrorKind::Internal, std::move(message));
}
Failure Fail400(std::string message) {
  return Plain(base::ErrorKind::InvalidArgument, std::move(message));
}

// Short values show nothing; longer ones their first and last three bytes.
std::string Mask(const std::string& value) {
  if (value.size() <= 8) return "***";
  return value.substr(0, 3) + "..." + value.substr(value.size() - 3);
}

// The environment the scans look at: nullopt for none, "{}", or one that is not an object of
// texts.
std::optional<std::map<std::string, std::string>> ScanEnv(const db::Server& s) {
  auto env = EnvOf(s.env);
  if (!env || env->empty()) return std::nullopt;
  return env;
}

// A server listed in a client file is looked at only while that file's entry still holds a
// plain value: a hand-edited file wins over the stored copy.
bool FileStillPlain(const db::Server& s) {
  return s.config_path.empty() || configEnvBlockExists(s.config_path, s.name, s.client);
}

Result<Reply> handleMigrateScan(const Ctx& c, NoBody) {
  if (!c.server.Secrets()) return std::unexpected(NoVault());
  auto rows = ServersRaw(c);
  if (!rows) return std::unexpected(Fail500("scan: list servers: " + rows.error().Message()));
  std::vector<MigratableServer> out;
  for (const auto& s : *rows) {
    auto env = ScanEnv(s);
    if (!env || !FileStillPlain(s)) continue;
    MigratableServer m{s.id, s.name, s.client, s.config_path, {}};
    bool anyPlain = false;
    for (const auto& [name, value] : *env) {
      const bool ref = secrets::IsValueRef(value);
      anyPlain = anyPlain || !ref;
      m.env_vars.push_back({name, ref ? value : Mask(value), ref});
    }
    if (anyPlain) out.push_back(std::move(m));
  }
  return Reply::JSON(out);
}

Result<Reply> handleServerEnvScan(const Ctx& c, NoBody) {
  if (!c.server.Secrets()) return Reply::Status(204);
  const std::string id(c.Param("id"));
  if (id.empty()) return std::unexpected(JSONText(base::ErrorKind::InvalidArgument, "missing server id"));
  auto database = Store(c);
  if (!database) return std::unexpected(database.error());
  auto row = db::ServerQueries((*database)->Read()).GetServer(c.Context(), id);
  if (!row) return std::unexpected(JSONText(base::ErrorKind::NotFound, "server not found"));
  auto env = ScanEnv(*row);
  if (!env || !FileStillPlain(*row)) return Reply::Status(204);
  MigratableServer m{row->id, row->name, row->client, row->config_path, {}};
  for (const auto& [name, value] : *env)
    if (!secrets::IsValueRef(value)) m.env_vars.push_back({name, Mask(value), false});
  if (m.env_vars.empty()) return Reply::Status(204);
  return Reply::JSON(m);
}

// The server's stored environment as a table of texts; an absent or malformed one is an error.
std::expected<std::map<std::string, std::string>, Failure> MigrationEnv(const db::Server& row) {
  if (!row.env.Valid || row.env.String.empty()) return std::unexpected(Fail400("server has no env block"));
  std::map<std::string, std::string> env;
  auto parsed = base::json::Parse(row.env.String);
  if (!parsed) return std::unexpected(Fail500("malformed env JSON: " + parsed.error().Message()));
  if (!parsed->is_object()) return std::unexpected(Fail500("malformed env JSON: not an object"));
  for (const auto& m : parsed->get_object()) {
    if (!m.value().is_string())
      return std::unexpected(Fail500("malformed env JSON: value of " + base::Quote(m.key()) + " is not a string"));
    env[std::string(m.key())] = std::string(m.value().get_string());
  }
  return env;
}

// Two migrations of one server would each read the row before the other writes it; one lock
// per stripe of server ids keeps them apart.
std::mutex& MigrationLock(const std::string& serverId) {
  static std::array<std::mutex, 64> locks;
  return locks[std::hash<std::string>{}(serverId) % locks.size()];
}

// The gateway launches a protected server from its saved environment and fills credentials
// only through bindings, so each migrated variable gets one for every ruleset.
base::Status BindMigrated(const Ctx& c, db::DB& database, const std::string& serverId,
                          const std::map<std::string, std::string>& refs) {
  for (const auto& [var, ref] : refs)
    if (auto st = BindServerWide(c.Context(), database, serverId, var, ref); !st) return st;
  return {};
}

Result<Reply> handleMigrateServer(const Ctx& c, NoBody) {
  auto* store = c.server.Secrets();
  if (!store) return std::unexpected(NoVault());
  MigrateServerRequest req;
  if (!DecodeInto(c, req)) return std::unexpected(BadBody());
  if (req.server_id.empty()) return std::unexpected(Fail400("server_id is required"));
  if (req.env_vars.empty()) return std::unexpected(Fail400("env_vars must be non-empty"));
  auto database = Store(c);
  if (!database) return std::unexpected(database.error());

  std::lock_guard serialised(MigrationLock(req.server_id));
  auto row = db::ServerQueries((*database)->Read()).GetServer(c.Context(), req.server_id);
  if (!row) {
    if (row.error().Is(base::ErrorKind::NotFound))
      return std::unexpected(Plain(base::ErrorKind::NotFound, "server not found"));
    return std::unexpected(Fail500("get server: " + row.error().Message()));
  }
  auto env = MigrationEnv(*row);
  if (!env) return std::unexpected(env.error());
  for (const auto& name : req.env_vars) {
    auto it = env->find(name);
    if (it == env->end())
      return std::unexpected(Fail400("env var " + base::Quote(name) + " not found in server config"));
    if (secrets::IsValueRef(it->second))
      return std::unexpected(Fail400("env var " + base::Quote(name) + " is already a vault reference"));
  }
  // A server its client starts directly cannot read vault references from the client's file:
  // it is protected first, by the protect route's own steps, so that the shim starts it with
  // the values from the vault. Protection may move some of the credentials itself.
  bool protectedNow = false;
  if (!row->config_path.empty() && !row->IsProtected()) {
    ProtectResult p = shimServer(c.Context(), c.server, gatewayURL(c.server), *row);
    if (!p.success) return std::unexpected(Fail500("protect: " + p.error.value_or("failed")));
    protectedNow = true;
    base::log::Printf("migrate: protected server {} before moving its credentials", base::Quote(row->name));
    row = db::ServerQueries((*database)->Read()).GetServer(c.Context(), req.server_id);
    if (!row) return std::unexpected(Fail500("get server: " + row.error().Message()));
    env = MigrationEnv(*row);
    if (!env) return std::unexpected(env.error());
  }

  std::map<std::string, std::string> refs, moved;
  for (const auto& name : req.env_vars) {
    auto it = env->find(name);
    // Already moved by the protection: its reference is bound like the others.
    if (it != env->end() && secrets::IsValueRef(it->second)) {
      moved[name] = CurrentRef(it->second);
      continue;
    }
    auto stored =
        secrets::StoreServerCredential(c.Context(), *store, secrets::ServerVariableSecretName(row->name, name),
                                       row->name, it == env->end() ? std::string() : it->second);
    if (!stored) return std::unexpected(Fail500("vault write failed for " + name + ": " + stored.error().Message()));
    refs[name] = stored->reference;
  }
  for (const auto& [name, ref] : refs) (*env)[name] = ref;

  if (!row->config_path.empty() && !refs.empty()) {
    if (auto st = rewriteConfigEnv(row->config_path, row->name, row->client, refs); !st)
      return std::unexpected(
          Fail500("config rewrite failed (vault writes succeeded — safe to retry): " + st.error().Message()));
  }
  if (!refs.empty()) {
    const std::string encoded = base::json::Marshal(ToJSON(*env));
    if (auto st =
            db::ServerQueries((*database)->Write()).UpdateServerEnv(c.Context(), db::NullString::Of(encoded), row->id);
        !st)
      return std::unexpected(Fail500("db update failed: " + st.error().Message()));
  }
  // What a protected server is started from holds the reference too, not the plain value.
  if (auto orig = EnvOf(row->orig_env); orig && !refs.empty()) {
    bool changed = false;
    for (const auto& [name, ref] : refs)
      if (auto it = orig->find(name); it != orig->end() && it->second != ref) {
        it->second = ref;
        changed = true;
      }
    if (changed) {
      db::UpdateServerOrigConfigParams p{row->orig_command, row->orig_args,
                                         db::NullString::Of(base::json::Marshal(ToJSON(*orig))), row->id};
      if (auto st = db::ServerQueries((*database)->Write()).UpdateServerOrigConfig(c.Context(), p); !st)
        return std::unexpected(Fail500("db update failed: " + st.error().Message()));
    }
  }
  refs.insert(moved.begin(), moved.end());
  if (auto st = BindMigrated(c, **database, row->id, refs); !st)
    return std::unexpected(Fail500("db update failed: " + st.error().Message()));
  base::log::Printf("migrate: moved {} credential(s) to vault for server {}", refs.size(), base::Quote(row->name));
  if (!protectedNow) return Reply::JSON(MigrateReply{req.env_vars, row->id});
  // The reply says that both happened.
  return Reply::JSON(ProtectedReplyJSON(ProtectedMigrateReply{req.env_vars, true, row->id}));
}

}  // namespace

std::vector<Row> MigrateRows() {
  return {
      {"GET", "/api/migrate/scan", "handleMigrateScan", Typed(handleMigrateScan)},
      {"POST", "/api/migrate/server", "handleMigrateServer", Typed(handleMigrateServer)},
      {"GET", "/api/servers/{id}/env-scan", "handleServerEnvScan", Typed(handleServerEnvScan)},
  };
}

}  // namespace corvd::server
