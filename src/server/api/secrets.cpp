// The vault's named secrets: listed without values, created or overwritten, deleted, renamed.
// A value goes in through create and never comes back out of these routes.
#include "base/json.hpp"
#include "base/strings.hpp"
#include "db/queries_credential_bindings.hpp"
#include "db/queries_secrets.hpp"
#include "db/queries_servers.hpp"
#include "db/tx.hpp"
#include "secrets/store.hpp"
#include "server/api/credential_support.hpp"
#include "server/api/groups.hpp"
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
  return Reply::Status(204);
}

// A reference as it stands inside a stored JSON text, up to and with the closing quote: the
// name in its escaped form, so a name with a quote or a backslash neither breaks the text nor
// goes unfound.
std::string StoredRefEnd(std::string_view prefix, const std::string& name) {
  std::string quoted = base::json::Marshal(boost::json::value(std::string(prefix) + name));
  return quoted.substr(1);  // the opening quote may follow other text of the same string
}

// Rewrites the references to a renamed secret inside a stored JSON text: only where the name
// ends a JSON string (the closing quote follows), so a longer name that begins with the old one
// is left alone.
std::string Repoint(const std::string& text, const std::string& oldName, const std::string& newName) {
  const std::string to = StoredRefEnd(secrets::kRefPrefix, newName);
  std::string out = base::ReplaceAll(text, StoredRefEnd(secrets::kRefPrefix, oldName), to);
  return base::ReplaceAll(out, StoredRefEnd(secrets::kLegacyRefPrefix, oldName), to);
}

db::NullString Repoint(const db::NullString& col, const std::string& oldName, const std::string& newName) {
  if (!col.Valid) return col;
  return db::NullString::Of(Repoint(col.String, oldName, newName));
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
  for (const auto& row : *rows) {
    db::UpdateServerArgsEnvParams p{Repoint(row.args, current, next), Repoint(row.env, current, next),
                                    Repoint(row.headers, current, next), row.id};
    // The remote connect keeps "Bearer $CORVD_SECRET:<name>" in the headers, so they follow too.
    if (p.args != row.args || p.env != row.env || p.headers != row.headers)
      if (auto st = servers.UpdateServerArgsEnv(c.Context(), p); !st)
        return std::unexpected(Internal("cascade server env: ", st.error()));
    // A protected server is started from what it was taken from, so those references follow too.
    db::UpdateServerOrigConfigParams o{row.orig_command, Repoint(row.orig_args, current, next),
                                       Repoint(row.orig_env, current, next), row.id};
    if (o.orig_args != row.orig_args || o.orig_env != row.orig_env)
      if (auto st = servers.UpdateServerOrigConfig(c.Context(), o); !st)
        return std::unexpected(Internal("cascade server env: ", st.error()));
  }
  if (auto st = (*tx)->Commit(); !st) return std::unexpected(Internal("commit: ", st.error()));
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
