// Removing a server: its entries taken out of every client file that lists it (or given back as
// the clients' own entries) together with its rows, then optionally its package uninstalled and
// its vault secrets deleted.
#include <algorithm>
#include <vector>

#include "base/log.hpp"
#include "base/strings.hpp"
#include "configwriter/place_edits.hpp"
#include "db/queries_credential_bindings.hpp"
#include "db/queries_oauth_tokens.hpp"
#include "db/queries_servers.hpp"
#include "gateway/gateway.hpp"
#include "secrets/store.hpp"
#include "server/api/servers_common.hpp"
#include "server/ops/places.hpp"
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

// What removing the server does to its client files. Given back (restore_direct, or the entries
// kept): every place whose file holds our entry gets the client's own entry back. Removed: the
// entry goes from every place whose file holds ours or the client's own entry of the server; an
// entry the user put there since under that name stays.
base::Status PlanClientFiles(const Ctx& c, db::DB& database, const db::Server& row, bool giveBack,
                             configwriter::PlaceEdits& edits) {
  auto places = ServerPlaces(c.Context(), database.Read(), row);
  if (!places) return base::WrapFail("store: places of the server", places.error());
  if (giveBack) return PlanGiveBack(c.Context(), c.server, row, *places, true, edits);
  for (const auto& place : *places) {
    if (place.IsMoved()) continue;  // its file holds nothing now
    auto holds = ReadPlace(place, row);
    if (!holds) return base::Fail(place.config_path + ": " + holds.error().Message());
    if (*holds == PlaceHolds::Ours || *holds == PlaceHolds::Own)
      edits.Remove(place.client, place.config_path, place.name);
  }
  return {};
}

void UninstallPackage(const Ctx& c, const db::Server& row) {
  const std::string argsText =
      row.orig_args.Valid && !row.orig_args.String.empty() ? row.orig_args.String : row.args.String;
  const std::string command = row.LaunchCommand();
  // The package as the installation facts name it: "npx -y pkg" uninstalls "pkg".
  const std::string package = PackageOf(db::DecodeTextList(argsText).value_or(std::vector<std::string>{}));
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

// The vault secrets the server's credential bindings name that no other server uses.
std::vector<std::string> SecretsToRemove(const Ctx& c, db::DB& database, const db::Server& row) {
  std::vector<std::string> out;
  if (c.server.Secrets() == nullptr) return out;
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

  // A server removed from the inventory names no entry any more: its entries go from every file,
  // or, asked to restore them or keep them, the client's own entries go back in their place.
  configwriter::PlaceEdits edits;
  if (auto st = PlanClientFiles(c, *database, *row, restoreDirect || !removeConfig, edits); !st)
    return std::unexpected(JSONText(base::ErrorKind::Internal, (restoreDirect ? "failed to restore the client entry: "
                                                                              : "failed to remove the client entry: ") +
                                                                   st.error().Message()));
  const auto secretNames = removeSecrets ? SecretsToRemove(c, *database, *row) : std::vector<std::string>{};
  // The row and its files change together: a store write that fails changes no file.
  auto st =
      CommitMarked(c.Context(), *database, restoreDirect ? std::vector<std::string>{id} : std::vector<std::string>{},
                   edits, [&](db::DBTX& tx) -> base::Status {
                     db::ServerQueries w(tx);
                     if (auto st = w.DeleteToolsByServer(c.Context(), id); !st) return st;
                     if (auto st = db::OAuthTokenQueries(tx).DeleteOAuthTokensByServer(c.Context(), id); !st) return st;
                     return w.DeleteServer(c.Context(), id);
                   });
  if (!st) {
    base::log::Printf("handleDeleteServer: delete {}: {}", base::Quote(id), st.error().Message());
    return std::unexpected(
        JSONText(base::ErrorKind::Internal, "failed to delete server: " + st.error().Message()).Because(st.error()));
  }
  for (const auto& client : edits.Clients()) setClientRestartFlag(c.server, c.Context(), client);
  if (uninstall) UninstallPackage(c, *row);
  RemoveSecrets(c, *row, secretNames);
  // The gateway serves it no more; its log file is closed.
  if (gateway::Gateway* gw = c.server.Gateway()) gw->Upstreams().RemoveServer(id);
  // What the ruleset injection wrote for it goes, and active projects' files are rewritten.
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
