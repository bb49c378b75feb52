// Removing a server: its client entry taken out or given back as a direct entry, optionally
// its package uninstalled and its vault secrets deleted, then its rows.
#include "base/log.hpp"
#include "base/strings.hpp"
#include "configwriter/file_batch.hpp"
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

bool IsSecretNameChar(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_' || ch == '-' ||
         ch == '.';
}

// The text holds a vault reference (either prefix) to exactly this name.
bool ReferencesSecret(std::string_view text, const std::string& name) {
  for (std::string_view prefix : {secrets::kRefPrefix, secrets::kLegacyRefPrefix}) {
    const std::string ref = std::string(prefix) + name;
    for (auto pos = text.find(ref); pos != std::string_view::npos; pos = text.find(ref, pos + 1)) {
      const auto end = pos + ref.size();
      if (end == text.size() || !IsSecretNameChar(text[end])) return true;
    }
  }
  return false;
}

std::string SecretNameOf(const std::string& ref) {
  for (std::string_view prefix : {secrets::kRefPrefix, secrets::kLegacyRefPrefix})
    if (ref.starts_with(prefix)) return ref.substr(prefix.size());
  return ref;
}

// The name of another server that still uses the secret (a binding or its launch data);
// "" when none does.
std::string OtherUser(const base::Context& ctx, db::DB& database, const std::string& serverId,
                      const std::string& secret) {
  auto rows = db::ServerQueries(database.Read()).ListServers(ctx);
  if (!rows) return "";
  for (const auto& other : *rows) {
    if (other.id == serverId) continue;
    for (const auto* col : {&other.args, &other.env, &other.orig_args, &other.orig_env, &other.url})
      if (col->Valid && ReferencesSecret(col->String, secret)) return other.name;
    if (ReferencesSecret(other.headers, secret)) return other.name;
    auto bindings = db::CredentialBindingQueries(database.Read()).ListCredentialBindingsByServer(ctx, other.id);
    if (bindings && *bindings)
      for (const auto& b : **bindings)
        if (SecretNameOf(b.secret_ref) == secret) return other.name;
  }
  return "";
}

// The server's own entry is staged to go back into its client file, as its Restore puts it
// back: the entry kept at protection first, so it holds the members it had and no others. A
// file that still starts the shim for a server whose entry cannot be put back keeps its row:
// deleting it would leave the client an entry that names no server.
base::Status StageDirectEntry(const Ctx& c, db::DB& database, const db::Server& row, configwriter::FileBatch& batch,
                              bool& kept) {
  if (row.config_path.empty()) return {};
  MarkRestoring(database, c.Context(), row.id);
  auto staged = StageClientEntry(c.Context(), c.server, row, batch);
  if (!staged) {
    UnmarkRestoring(database, c.Context(), row.id);
    if (HoldsOurEntry(row).value_or(true)) return std::unexpected(staged.error());
    base::log::Printf("delete server {}: restore direct config (non-fatal): {}", base::Quote(row.name),
                      staged.error().Message());
    return {};
  }
  kept = *staged;
  return {};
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

void RemoveSecrets(const Ctx& c, db::DB& database, const db::Server& row) {
  secrets::SecretStore* store = c.server.Secrets();
  if (store == nullptr) return;
  auto bindings = db::CredentialBindingQueries(database.Read()).ListCredentialBindingsByServer(c.Context(), row.id);
  if (!bindings || !*bindings) return;
  for (const auto& b : **bindings) {
    const std::string name = SecretNameOf(b.secret_ref);
    if (name.empty()) continue;
    // Deleting a secret another server still names would break that server.
    if (std::string user = OtherUser(c.Context(), database, row.id, name); !user.empty()) {
      base::log::Printf("delete server {}: keep secret {}, still used by server {} (non-fatal)", base::Quote(row.name),
                        base::Quote(name), base::Quote(user));
      continue;
    }
    if (auto st = store->Delete(c.Context(), name); !st)
      base::log::Printf("delete server {}: remove secret {} (non-fatal): {}", base::Quote(row.name), base::Quote(name),
                        st.error().Message());
  }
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

  // The client file changes first and goes back if the row cannot be deleted; a kill before
  // the row is gone puts it back too.
  configwriter::FileBatch batch;
  bool kept = false;
  if (restoreDirect) {
    if (auto st = StageDirectEntry(c, *database, *row, batch, kept); !st)
      return std::unexpected(
          JSONText(base::ErrorKind::Internal, "failed to restore the client entry: " + st.error().Message()));
  } else if (removeConfig && !row->config_path.empty()) {
    batch.RemoveServer(row->config_path, row->name, row->client);
  }
  if (auto st = batch.Commit(); !st) {
    if (restoreDirect) {
      UnmarkRestoring(*database, c.Context(), id);
      if (HoldsOurEntry(*row).value_or(true))
        return std::unexpected(
            JSONText(base::ErrorKind::Internal, "failed to restore the client entry: " + st.error().Message()));
      base::log::Printf("delete server {}: restore direct config (non-fatal): {}", base::Quote(row->name),
                        st.error().Message());
    } else {
      base::log::Printf("delete server {}: remove from config (non-fatal): {}", base::Quote(row->name),
                        st.error().Message());
    }
  } else if (!batch.ChangedPaths().empty()) {
    setClientRestartFlag(c.server, c.Context(), row->client);
  }
  if (restoreDirect) restoreArgsEnvOnUnprotect(c.Context(), *database, *row);
  if (uninstall) UninstallPackage(c, *row);
  if (removeSecrets) RemoveSecrets(c, *database, *row);

  db::ServerQueries w(database->Write());
  (void)w.DeleteToolsByServer(c.Context(), id);
  (void)db::OAuthTokenQueries(database->Write()).DeleteOAuthTokensByServer(c.Context(), id);
  if (auto st = w.DeleteServer(c.Context(), id); !st) {
    base::log::Printf("handleDeleteServer: delete {}: {}", base::Quote(id), st.error().Message());
    if (auto back = batch.Undo(); !back)
      base::log::Printf("handleDeleteServer: {}: {}", base::Quote(id), back.error().Message());
    if (restoreDirect) UnmarkRestoring(*database, c.Context(), id);
    return std::unexpected(JSONText(base::ErrorKind::Internal, "failed to delete server").Because(st.error()));
  }
  batch.Finish();
  if (kept) ForgetKeptEntry(c.Context(), c.server, *row);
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
