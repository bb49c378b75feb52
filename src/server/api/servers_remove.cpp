// Removing a server: its client entry taken out or given back as a direct entry, optionally
// its package uninstalled and its vault secrets deleted, then its rows.
#include <algorithm>
#include <filesystem>
#include <vector>

#include "base/log.hpp"
#include "base/strings.hpp"
#include "configwriter/writer.hpp"
#include "db/queries_credential_bindings.hpp"
#include "db/queries_oauth_tokens.hpp"
#include "db/queries_servers.hpp"
#include "gateway/gateway.hpp"
#include "gateway/server_configs.hpp"
#include "secrets/store.hpp"
#include "server/api/servers_common.hpp"
#include "server/ops/restart_flag.hpp"
#include "server/ops/restore_mark.hpp"
#include "server/server.hpp"
#include "server/vault_refs.hpp"

namespace corvd::server::servers {

namespace {

struct DeletedReply {
  std::string id;
};
BOOST_DESCRIBE_STRUCT(DeletedReply, (), (id))

bool HasText(const db::NullString& s) {
  return s.Valid && !s.String.empty();
}

// The saved launch data goes back into the row (the row is deleted right after; it stays
// visible only when that fails).
void restoreArgsEnvOnUnprotect(const base::Context& ctx, db::DB& database, const db::Server& row) {
  if (!row.orig_args.Valid && !row.orig_env.Valid) return;
  (void)db::ServerQueries(database.Write())
      .UpdateServerArgsEnv(
          ctx, {db::NullString::Of(HasText(row.orig_args) ? row.orig_args.String : "[]"),
                db::NullString::Of(HasText(row.orig_env) ? row.orig_env.String : "{}"), row.headers, row.id});
}

std::string SecretNameOf(const std::string& ref) {
  auto spot = secrets::FindRef(secrets::RefPlace::Value, ref);
  return spot ? spot->name : ref;
}

// The name of another server that still uses the secret (a binding or its launch data);
// "" when none does.
std::string OtherUser(const base::Context& ctx, db::DB& database, const std::string& serverId,
                      const std::string& secret) {
  auto rows = db::ServerQueries(database.Read()).ListServers(ctx);
  if (!rows) return "";
  for (const auto& other : *rows) {
    if (other.id == serverId) continue;
    const auto names = LaunchSecretNames(other, true);
    if (std::find(names.begin(), names.end(), secret) != names.end()) return other.name;
    auto bindings = db::CredentialBindingQueries(database.Read()).ListCredentialBindingsByServer(ctx, other.id);
    if (bindings && *bindings)
      for (const auto& b : **bindings)
        if (SecretNameOf(b.secret_ref) == secret) return other.name;
  }
  return "";
}

// The server's own entry goes back into its client file, as its Restore puts it back: the
// entry kept at protection first, so it holds the members it had and no others. A file that
// still starts the shim for a server whose entry could not be put back keeps its row: deleting
// it would leave the client an entry that names no server.
base::Status RestoreDirectEntry(const Ctx& c, db::DB& database, const db::Server& row) {
  if (row.config_path.empty()) return {};
  // A store that refuses the mark would refuse the row's removal too: the file is left as it is.
  if (auto st = MarkRestoring(database, c.Context(), row.id); !st) return st;
  if (auto st = RestoreClientEntry(c.Context(), c.server, row); !st) {
    UnmarkRestoring(database, c.Context(), row.id);
    if (HoldsOurEntry(row).value_or(true)) return st;
    base::log::Printf("delete server {}: restore direct config (non-fatal): {}", base::Quote(row.name),
                      st.error().Message());
    return {};
  }
  setClientRestartFlag(c.server, c.Context(), row.client);
  restoreArgsEnvOnUnprotect(c.Context(), database, row);
  return {};
}

void RemoveClientEntry(const Ctx& c, const db::Server& row) {
  std::error_code ec;
  const bool existed = std::filesystem::exists(row.config_path, ec);
  if (auto st = configwriter::RemoveServer(row.config_path, row.name, row.client); !st) {
    base::log::Printf("delete server {}: remove from config (non-fatal): {}", base::Quote(row.name),
                      st.error().Message());
  } else if (existed) {
    setClientRestartFlag(c.server, c.Context(), row.client);
  }
}

void UninstallPackage(const Ctx& c, const db::Server& row) {
  const std::string argsText = HasText(row.orig_args) ? row.orig_args.String : row.args.String;
  const std::string command = HasText(row.orig_command) ? row.orig_command.String : row.command.String;
  // The package as the installation facts name it: "npx -y pkg" uninstalls "pkg".
  const std::string package = PackageOf(gateway::DecodeStringList(argsText).value_or(std::vector<std::string>{}));
  if (package.empty()) return;
  std::vector<std::string> argv;
  if (command.starts_with("npx") || command == "npm") {
    argv = {"npm", "uninstall", "-g", package};
  } else if (command.starts_with("uvx") || command.starts_with("uv ")) {
    argv = {"uv", "tool", "uninstall", package};
  } else {
    return;
  }
  std::string output;
  if (auto out = RunProgram(c.Context(), argv, &output); !out)
    base::log::Printf("delete server {}: uninstall {} (non-fatal): {}\n{}", base::Quote(row.name), base::Quote(package),
                      out.error().Message(), output);
}

// The secrets bound to the server that no other server uses, read while its bindings are there
// (they go with its row).
std::vector<std::string> SecretsToRemove(const Ctx& c, db::DB& database, const db::Server& row) {
  std::vector<std::string> out;
  auto bindings = db::CredentialBindingQueries(database.Read()).ListCredentialBindingsByServer(c.Context(), row.id);
  if (!bindings || !*bindings) return out;
  for (const auto& b : **bindings) {
    const std::string name = SecretNameOf(b.secret_ref);
    if (name.empty()) continue;
    // Deleting a secret another server still names would break that server.
    if (std::string user = OtherUser(c.Context(), database, row.id, name); !user.empty()) {
      base::log::Printf("delete server {}: keep secret {}, still used by server {} (non-fatal)", base::Quote(row.name),
                        base::Quote(name), base::Quote(user));
      continue;
    }
    out.push_back(name);
  }
  return out;
}

void RemoveSecrets(const Ctx& c, const db::Server& row, const std::vector<std::string>& names) {
  secrets::SecretStore* store = c.server.Secrets();
  if (store == nullptr) return;
  for (const auto& name : names)
    if (auto st = store->Delete(c.Context(), name); !st)
      base::log::Printf("delete server {}: remove secret {} (non-fatal): {}", base::Quote(row.name), base::Quote(name),
                        st.error().Message());
}

Result<Reply> handleDeleteServer(const Ctx& c, NoBody) {
  const std::string id(c.Param("id"));
  if (id.empty()) return std::unexpected(MissingServerID());
  if (id == kControlPlaneID)
    return std::unexpected(JSONText(base::ErrorKind::PermissionDenied, "system server cannot be removed"));
  const bool restoreDirect = c.Query("action") == "restore_direct";
  const bool uninstall = c.QuerySwitch("uninstall");
  const bool removeSecrets = c.QuerySwitch("remove_secrets");
  const bool removeConfig = c.QuerySwitchDefaultOn("remove_config");
  db::DB* database = c.server.Database();
  if (database == nullptr) return std::unexpected(ServerNotFound());
  auto row = db::ServerQueries(database->Read()).GetServer(c.Context(), id);
  if (!row) return std::unexpected(ServerNotFound());

  const std::vector<std::string> secretNames =
      removeSecrets ? SecretsToRemove(c, *database, *row) : std::vector<std::string>{};
  if (restoreDirect) {
    if (auto st = RestoreDirectEntry(c, *database, *row); !st)
      return std::unexpected(
          JSONText(base::ErrorKind::Internal, "failed to restore the client entry: " + st.error().Message()));
  }

  // The rows go before the entry, the package and the secrets: a store that refuses the delete
  // leaves the client's file as it was (with restore_direct, the mark lets the next start take
  // the file's word).
  db::ServerQueries w(database->Write());
  (void)w.DeleteToolsByServer(c.Context(), id);
  (void)db::OAuthTokenQueries(database->Write()).DeleteOAuthTokensByServer(c.Context(), id);
  if (auto st = w.DeleteServer(c.Context(), id); !st)
    return std::unexpected(JSONText(base::ErrorKind::Internal, "failed to delete server").Because(st.error()));
  if (!restoreDirect && removeConfig && !row->config_path.empty()) RemoveClientEntry(c, *row);
  if (uninstall) UninstallPackage(c, *row);
  RemoveSecrets(c, *row, secretNames);
  // The gateway serves it no more; its log file is closed.
  if (restoreDirect) UnmarkRestoring(*database, c.Context(), id);
  if (gateway::Gateway* gw = c.server.Gateway()) gw->Upstreams().RemoveServer(id);
  // Active projects' files keep shim entries of their rulesets' servers: rewrite them now.
  syncAllActiveProjects(c.server, c.Context());
  return Reply::JSON(DeletedReply{id});
}

}  // namespace

std::vector<Row> RemovalRows() {
  return {
      {"DELETE", "/api/servers/{id}", "handleDeleteServer", Typed(handleDeleteServer)},
  };
}

}  // namespace corvd::server::servers
