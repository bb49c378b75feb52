// The vault's named secrets: listed without values, created or overwritten, deleted, renamed.
// A value goes in through create and never comes back out of these routes.
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "db/queries_client_entries.hpp"
#include "db/queries_credential_bindings.hpp"
#include "db/queries_secrets.hpp"
#include "db/queries_servers.hpp"
#include "db/tx.hpp"
#include "gateway/gateway.hpp"
#include "secrets/store.hpp"
#include "server/api/credential_support.hpp"
#include "server/api/groups.hpp"
#include "server/ops/kept_entry.hpp"
#include "server/server.hpp"

namespace corvd::server {

namespace {

struct SecretMeta {
  std::string id;
  std::string name;
  std::string created_at;
};
BOOST_DESCRIBE_STRUCT(SecretMeta, (), (id, name, created_at))

struct CreateSecretBody {
  std::string name;
  std::string value;
};
BOOST_DESCRIBE_STRUCT(CreateSecretBody, (), (name, value))

struct RenameSecretBody {
  std::string name;
};
BOOST_DESCRIBE_STRUCT(RenameSecretBody, (), (name))

Failure NoVault() {
  return Plain(base::ErrorKind::Unavailable, "vault not initialized");
}
Failure Internal(std::string_view prefix, const base::Error& err) {
  return Plain(base::ErrorKind::Internal, std::string(prefix) + err.Message());
}

Result<Reply> handleListSecrets(const Ctx& c, NoBody) {
  auto* store = c.server.Secrets();
  if (!store) return std::unexpected(NoVault());
  auto list = store->List(c.Context());
  if (!list) return std::unexpected(Internal("list secrets: ", list.error()));
  std::vector<SecretMeta> out;
  for (const auto& s : *list) out.push_back({s.id, s.name, s.created_at});
  return Reply::JSON(out);
}

Result<Reply> handleCreateSecret(const Ctx& c, NoBody) {
  auto* store = c.server.Secrets();
  if (!store) return std::unexpected(NoVault());
  CreateSecretBody body;
  if (!DecodeInto(c, body)) return std::unexpected(BadBody());
  if (body.name.empty() || body.value.empty())
    return std::unexpected(Plain(base::ErrorKind::InvalidArgument, "name and value are required"));
  if (auto st = store->Set(c.Context(), body.name, body.value); !st)
    return std::unexpected(Internal("store secret: ", st.error()));
  return Reply::Status(201);
}

Result<Reply> handleDeleteSecret(const Ctx& c, NoBody) {
  auto* store = c.server.Secrets();
  if (!store) return std::unexpected(NoVault());
  const std::string name(c.Param("name"));
  if (name.empty()) return std::unexpected(Plain(base::ErrorKind::InvalidArgument, "name required"));
  if (auto st = store->Delete(c.Context(), name); !st) return std::unexpected(Internal("delete secret: ", st.error()));
  // The client entries kept at protection that need it can no longer be given back as they were:
  // their Restore stops and names the secret, rather than write its reference into the file.
  if (auto database = Store(c))
    if (auto places = db::ClientEntryQueries((*database)->Read()).ListClientEntries(c.Context()))
      for (const auto& p : *places)
        if (p.original.Valid && KeptEntryNames(p.original.String, name))
          base::log::Printf("secrets: {} in {} refers to the deleted secret {}; its Restore needs the secret again",
                            base::Quote(p.name), p.config_path, base::Quote(name));
  return Reply::Status(204);
}

// A stored launch column (a JSON object of texts, or a list of texts for arguments) with every
// reference to oldName, wherever secrets::FindRef finds one, naming newName under the current
// prefix. A column without such a reference (or unreadable) is returned as it was.
db::NullString Repoint(const db::NullString& col, secrets::RefPlace place, const std::string& oldName,
                       const std::string& newName) {
  if (!col.Valid || col.String.empty()) return col;
  auto doc = base::json::Parse(col.String);
  if (!doc) return col;
  bool changed = false;
  auto repoint = [&](boost::json::value& v) {
    if (!v.is_string()) return;
    const std::string text(v.as_string());
    auto spot = secrets::FindRef(place, text);
    if (!spot || spot->name != oldName) return;
    v = secrets::WithValue(text, *spot, std::string(secrets::kRefPrefix) + newName);
    changed = true;
  };
  if (doc->is_object()) {
    for (auto& member : doc->as_object()) repoint(member.value());
  } else if (doc->is_array()) {
    for (auto& item : doc->as_array()) repoint(item);
  }
  return changed ? db::NullString::Of(base::json::Marshal(*doc)) : col;
}

// The running gateway starts every session of a server from the launch data published at its
// set-up, which still names the old secret: the servers it knows are set up again from their
// rows, as a registration is set up, so their new sessions and probes start.
void RepublishRepointed(const Ctx& c, const std::vector<std::string>& serverIds) {
  gateway::Gateway* gw = c.server.Gateway();
  if (gw == nullptr || serverIds.empty()) return;
  std::vector<std::string> known;
  for (const auto& id : serverIds)
    if (gw->Upstreams().StateOf(id).phase != gateway::SetupPhase::Unknown) known.push_back(id);
  gw->Upstreams().reloadUpstreams(c.Context(), known);
}

Result<Reply> handleRenameSecret(const Ctx& c, NoBody) {
  auto* store = c.server.Secrets();
  if (!store) return std::unexpected(NoVault());
  const std::string current(c.Param("name"));
  if (current.empty()) return std::unexpected(Plain(base::ErrorKind::InvalidArgument, "name required"));
  RenameSecretBody body;
  if (!DecodeInto(c, body)) return std::unexpected(BadBody());
  const std::string next(base::TrimSpace(body.name));
  if (next.empty()) return std::unexpected(Plain(base::ErrorKind::InvalidArgument, "new name is required"));
  if (next == current) return Reply::Status(204);

  auto database = Store(c);
  if (!database) return std::unexpected(database.error());
  db::SecretQueries pool((*database)->Write());
  auto exists = pool.SecretExists(c.Context(), current);
  if (!exists) return std::unexpected(Internal("check secret: ", exists.error()));
  if (*exists == 0) return std::unexpected(Plain(base::ErrorKind::NotFound, "secret not found"));
  auto taken = pool.SecretExists(c.Context(), next);
  if (!taken) return std::unexpected(Internal("check conflict: ", taken.error()));
  if (*taken != 0)
    return std::unexpected(Plain(base::ErrorKind::AlreadyExists, "a secret with that name already exists"));

  // Everything from here commits together or not at all: the transaction rolls back when it
  // goes out of scope uncommitted.
  auto tx = (*database)->Write().BeginTx(c.Context());
  if (!tx) return std::unexpected(Internal("begin transaction: ", tx.error()));
  db::DBTX& t = **tx;
  if (auto renamed = db::SecretQueries(t).RenameSecret(c.Context(), next, current); !renamed)
    return std::unexpected(Internal("rename secret: ", renamed.error()));
  const std::string newRef = std::string(secrets::kRefPrefix) + next;
  db::CredentialBindingQueries bindings(t);
  for (auto prefix : {secrets::kRefPrefix, secrets::kLegacyRefPrefix}) {
    if (auto st = bindings.RepointCredentialBindings(c.Context(), newRef, std::string(prefix) + current); !st)
      return std::unexpected(Internal("cascade bindings: ", st.error()));
  }
  db::ServerQueries servers(t);
  auto rows = servers.ListServers(c.Context());
  if (!rows) return std::unexpected(Internal("list servers: ", rows.error()));
  std::vector<std::string> repointed;
  for (const auto& row : *rows) {
    using secrets::RefPlace;
    db::UpdateServerArgsEnvParams p{
        Repoint(row.args, RefPlace::Argument, current, next), Repoint(row.env, RefPlace::Value, current, next),
        Repoint(db::NullString::Of(row.headers), RefPlace::Header, current, next).String, row.id};
    // The remote connect keeps "Bearer $CORVD_SECRET:<name>" in the headers, so they follow too.
    const bool launch = p.args != row.args || p.env != row.env || p.headers != row.headers;
    if (launch)
      if (auto st = servers.UpdateServerArgsEnv(c.Context(), p); !st)
        return std::unexpected(Internal("cascade server env: ", st.error()));
    // A protected server is started from what it was taken from, so those references follow too.
    db::UpdateServerOrigConfigParams o{row.orig_command, Repoint(row.orig_args, RefPlace::Argument, current, next),
                                       Repoint(row.orig_env, RefPlace::Value, current, next), row.id};
    const bool kept = o.orig_args != row.orig_args || o.orig_env != row.orig_env;
    if (kept)
      if (auto st = servers.UpdateServerOrigConfig(c.Context(), o); !st)
        return std::unexpected(Internal("cascade server env: ", st.error()));
    if (launch || kept) repointed.push_back(row.id);
  }
  // The client entries kept at protection are given back from what they hold: their references
  // follow the secret too.
  db::ClientEntryQueries places(t);
  auto kept = places.ListClientEntries(c.Context());
  if (!kept) return std::unexpected(Internal("list client entries: ", kept.error()));
  for (const auto& p : *kept) {
    if (!p.original.Valid) continue;
    auto text = RepointKeptEntry(p.original.String, current, next);
    if (!text) continue;
    if (auto st =
            places.SetClientEntryOriginal(c.Context(), db::NullString::Of(*text), p.client, p.config_path, p.name);
        !st)
      return std::unexpected(Internal("cascade client entries: ", st.error()));
  }
  if (auto st = (*tx)->Commit(); !st) return std::unexpected(Internal("commit: ", st.error()));
  RepublishRepointed(c, repointed);
  return Reply::Status(204);
}

}  // namespace

std::vector<Row> SecretRows() {
  return {
      {"GET", "/api/secrets", "handleListSecrets", Typed(handleListSecrets)},
      {"POST", "/api/secrets", "handleCreateSecret", Typed(handleCreateSecret)},
      {"DELETE", "/api/secrets/{name}", "handleDeleteSecret", Typed(handleDeleteSecret)},
      {"PATCH", "/api/secrets/{name}/rename", "handleRenameSecret", Typed(handleRenameSecret)},
  };
}

}  // namespace corvd::server
