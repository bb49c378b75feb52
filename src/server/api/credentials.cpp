// Credential bindings of a server (which vault secret fills which environment variable, for
// every ruleset or for one) and the server's authentication status.
#include "base/json.hpp"
#include "db/queries_credential_bindings.hpp"
#include "db/queries_servers.hpp"
#include "secrets/store.hpp"
#include "server/api/credential_support.hpp"
#include "server/api/groups.hpp"
#include "server/helpers.hpp"
#include "server/server.hpp"
#include "server/vault_refs.hpp"

namespace corvd::server {

namespace {

// The prefix is spelled out in this text, while CheckRef tests secrets::kRefPrefix, so a change to
// that constant has to be made here too.
constexpr std::string_view kPrefixRefused =
    "secret_ref must start with \"$CORVD_SECRET:\" — it must reference a vault secret, not a plaintext value";

struct BindingView {
  std::string id;
  std::string server_id;
  // A JSON value rather than a string, so the reply can tell a binding without a ruleset from one
  // whose ruleset id is a text.
  boost::json::value ruleset_id;  // null: every ruleset
  std::string env_var;
  std::string secret_ref;
  std::string created_at;
  std::string updated_at;
};
// Boost.Describe shows generic code just the members listed here, so a new field has to be added
// to this list as well.
BOOST_DESCRIBE_STRUCT(BindingView, (), (id, server_id, ruleset_id, env_var, secret_ref, created_at, updated_at))

struct CreateBindingBody {
  std::string env_var;
  std::string secret_ref;
  // Left out of the body, it stays empty and the binding is stored with a null ruleset, which
  // means every ruleset.
  std::optional<std::string> ruleset_id;
};
BOOST_DESCRIBE_STRUCT(CreateBindingBody, (), (env_var, secret_ref, ruleset_id))

struct UpdateBindingBody {
  // The reference is all an update can change; moving a binding to another variable or ruleset
  // takes a delete and a create.
  std::string secret_ref;
};
BOOST_DESCRIBE_STRUCT(UpdateBindingBody, (), (secret_ref))

struct AuthStatusBody {
  std::string auth_status;
};
BOOST_DESCRIBE_STRUCT(AuthStatusBody, (), (auth_status))

BindingView ViewOf(const db::CredentialBindingRow& b) {
  return {b.id,
          b.server_id,
          b.ruleset_id.Valid ? boost::json::value(b.ruleset_id.String) : boost::json::value(nullptr),
          b.env_var,
          b.secret_ref,
          b.created_at,
          b.updated_at};
}

// An absent list and an empty one both give an empty vector, so the caller need not tell them
// apart.
std::vector<BindingView> ViewsOf(const db::OptionalList<db::CredentialBindingRow>& rows) {
  std::vector<BindingView> out;
  if (rows)
    for (const auto& b : *rows) out.push_back(ViewOf(b));
  return out;
}

Failure Bad(std::string message) {
  return Plain(base::ErrorKind::InvalidArgument, std::move(message));
}
// The prefix brings its own colon and space, since the error's message is joined straight onto it.
Failure Internal(std::string_view prefix, const base::Error& err) {
  return Plain(base::ErrorKind::Internal, std::string(prefix) + err.Message());
}

// A server without bindings gets one, for every ruleset, per vault reference in its stored
// environment: servers found in client files carry their references there.
void SeedFromEnvironment(const Ctx& c, db::DB& database, const std::string& serverId) {
  // An unknown server or an environment that cannot be read ends the seeding without an error, and
  // the list handler then simply finds no bindings.
  auto row = db::ServerQueries(database.Read()).GetServer(c.Context(), serverId);
  if (!row) return;
  auto env = EnvOf(row->env);
  if (!env) return;
  db::CredentialBindingQueries w(database.Write());
  // Each insert stands alone: its result is dropped and the loop goes on. The list handler reads
  // the table again afterwards, so it shows what was stored and not what was tried.
  for (const auto& [name, value] : *env) {
    // Plain values get no binding: of PORT=8080 and a TOKEN holding a vault reference, only TOKEN
    // is seeded.
    if (!secrets::IsValueRef(value)) continue;
    (void)w.InsertCredentialBinding(c.Context(), newUUID(), serverId, db::NullString::Null(), name, CurrentRef(value));
  }
}

// This read can write: a first listing that comes back empty seeds bindings from the server's
// environment and then lists again. A server that already has one binding is never seeded, even if
// its environment holds further references.
Result<Reply> handleListCredentialBindings(const Ctx& c, NoBody) {
  const std::string id(c.Param("id"));
  if (id.empty()) return std::unexpected(Bad("missing server id"));
  auto database = Store(c);
  if (!database) return std::unexpected(database.error());
  db::CredentialBindingQueries r((*database)->Read());
  auto rows = r.ListCredentialBindingsByServer(c.Context(), id);
  if (!rows) return std::unexpected(Internal("failed to list credential bindings: ", rows.error()));
  if (!*rows || (*rows)->empty()) {
    SeedFromEnvironment(c, **database, id);
    rows = r.ListCredentialBindingsByServer(c.Context(), id);
    // The first read has already succeeded with nothing to show, so a failure here is answered as
    // an empty list, while a failure of the first read is answered as an error.
    if (!rows) return Reply::JSON(std::vector<BindingView>{});
  }
  return Reply::JSON(ViewsOf(*rows));
}

// Shared by create and update, so both refuse the same texts. It looks at the form alone: "abc" is
// refused for its missing prefix, and no lookup of the named secret is made here.
std::optional<Failure> CheckRef(const std::string& ref) {
  if (ref.empty()) return Bad("secret_ref is required");
  if (!ref.starts_with(secrets::kRefPrefix)) return Bad(std::string(kPrefixRefused));
  return std::nullopt;
}

// The checks run in a fixed order, path, body, variable, reference and then store, so a malformed
// request gets its own message even when there is no database.
Result<Reply> handleCreateCredentialBinding(const Ctx& c, NoBody) {
  const std::string id(c.Param("id"));
  if (id.empty()) return std::unexpected(Bad("missing server id"));
  CreateBindingBody body;
  if (!DecodeInto(c, body)) return std::unexpected(BadBody());
  if (body.env_var.empty()) return std::unexpected(Bad("env_var is required"));
  if (auto f = CheckRef(body.secret_ref)) return std::unexpected(*f);
  auto database = Store(c);
  if (!database) return std::unexpected(database.error());
  // Made here rather than by the store, so the new row can be read back by its id.
  const std::string bindingId = newUUID();
  const db::NullString ruleset = body.ruleset_id ? db::NullString::Of(*body.ruleset_id) : db::NullString::Null();
  db::CredentialBindingQueries w((*database)->Write());
  // This insert alone decides between success and failure; the change to "configured" after it is
  // best effort, and its result is dropped.
  if (auto st = w.InsertCredentialBinding(c.Context(), bindingId, id, ruleset, body.env_var, body.secret_ref); !st)
    return std::unexpected(Internal("failed to create credential binding: ", st.error()));
  (void)db::ServerQueries((*database)->Write()).UpdateServerAuthStatus(c.Context(), "configured", id);
  auto row = db::CredentialBindingQueries((*database)->Read()).GetCredentialBinding(c.Context(), bindingId);
  // The binding is stored by now, so a failed read back still answers 201 with the new id, leaving
  // the reference and the times empty.
  if (!row) return Reply::JSON(BindingView{bindingId, id, nullptr, body.env_var, "", "", ""}, 201);
  return Reply::JSON(ViewOf(*row), 201);
}

Result<Reply> handleUpdateCredentialBinding(const Ctx& c, NoBody) {
  const std::string id(c.Param("id"));
  const std::string bindingId(c.Param("bindingID"));
  if (id.empty() || bindingId.empty()) return std::unexpected(Bad("missing server id or binding id"));
  UpdateBindingBody body;
  if (!DecodeInto(c, body)) return std::unexpected(BadBody());
  if (auto f = CheckRef(body.secret_ref)) return std::unexpected(*f);
  auto database = Store(c);
  if (!database) return std::unexpected(database.error());
  if (auto st = db::CredentialBindingQueries((*database)->Write())
                    .UpdateCredentialBinding(c.Context(), body.secret_ref, bindingId);
      !st)
    return std::unexpected(Internal("failed to update credential binding: ", st.error()));
  // Read back so that the reply carries the stored row, with its variable, ruleset and times, none
  // of which the request held.
  auto row = db::CredentialBindingQueries((*database)->Read()).GetCredentialBinding(c.Context(), bindingId);
  // Whatever error the read gave, the answer is not found.
  if (!row) return std::unexpected(Plain(base::ErrorKind::NotFound, "binding not found after update"));
  return Reply::JSON(ViewOf(*row));
}

// The delete comes before the count, so the count no longer includes the removed binding.
Result<Reply> handleDeleteCredentialBinding(const Ctx& c, NoBody) {
  const std::string id(c.Param("id"));
  const std::string bindingId(c.Param("bindingID"));
  if (id.empty() || bindingId.empty()) return std::unexpected(Bad("missing server id or binding id"));
  auto database = Store(c);
  if (!database) return std::unexpected(database.error());
  if (auto st = db::CredentialBindingQueries((*database)->Write()).DeleteCredentialBinding(c.Context(), bindingId); !st)
    return std::unexpected(Internal("failed to delete credential binding: ", st.error()));
  // Without any binding left the server waits for credentials again.
  auto left = db::CredentialBindingQueries((*database)->Read()).CountBindingsForServer(c.Context(), id);
  // With two bindings, the first delete counts 1 and leaves the status alone, and the second
  // counts 0 and sets "pending". A failed count changes nothing, and the reply is 204 either way
  // because the binding is already gone.
  if (left && *left == 0)
    (void)db::ServerQueries((*database)->Write()).UpdateServerAuthStatus(c.Context(), "pending", id);
  return Reply::Status(204);
}

struct AuthStatusReply {
  std::string auth_status;
};
BOOST_DESCRIBE_STRUCT(AuthStatusReply, (), (auth_status))

Result<Reply> handleUpdateAuthStatus(const Ctx& c, NoBody) {
  const std::string id(c.Param("id"));
  if (id.empty()) return std::unexpected(Bad("missing server id"));
  AuthStatusBody body;
  if (!DecodeInto(c, body)) return std::unexpected(BadBody());
  // Compared exactly, so "Configured" is refused. These are the same two words that creating and
  // deleting bindings write.
  if (body.auth_status != "configured" && body.auth_status != "pending")
    return std::unexpected(Bad("auth_status must be 'configured' or 'pending'"));
  auto database = Store(c);
  if (!database) return std::unexpected(database.error());
  if (auto st = db::ServerQueries((*database)->Write()).UpdateServerAuthStatus(c.Context(), body.auth_status, id); !st)
    return std::unexpected(Internal("failed to update auth status: ", st.error()));
  // Echoes the accepted word without reading the row again.
  return Reply::JSON(AuthStatusReply{body.auth_status});
}

}  // namespace

// The names in braces are the ones the handlers ask c.Param for, the capitals of bindingID
// included, so a rename has to be made in both places.
std::vector<Row> CredentialRows() {
  return {
      {"GET", "/api/servers/{id}/credential-bindings", "handleListCredentialBindings",
       Typed(handleListCredentialBindings)},
      {"POST", "/api/servers/{id}/credential-bindings", "handleCreateCredentialBinding",
       Typed(handleCreateCredentialBinding)},
      {"PUT", "/api/servers/{id}/credential-bindings/{bindingID}", "handleUpdateCredentialBinding",
       Typed(handleUpdateCredentialBinding)},
      {"DELETE", "/api/servers/{id}/credential-bindings/{bindingID}", "handleDeleteCredentialBinding",
       Typed(handleDeleteCredentialBinding)},
      {"PATCH", "/api/servers/{id}/auth-status", "handleUpdateAuthStatus", Typed(handleUpdateAuthStatus)},
  };
}

}  // namespace corvd::server
