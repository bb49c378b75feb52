// Vaults: named folders of secrets and OAuth tokens. Listed with their counts, created and
// changed (personal ones only), shown with their items, and filled by moving items into them.
#include "base/strings.hpp"
#include "db/queries_secrets.hpp"
#include "db/queries_vaults.hpp"
#include "db/tx.hpp"
#include "server/api/credential_support.hpp"
#include "server/api/groups.hpp"
#include "server/helpers.hpp"
#include "server/server.hpp"
#include "server/vault_refs.hpp"

namespace corvd::server {

namespace {

// A secret as handleGetVault lists it: identity, times and server, without the secret's value.
struct VaultSecItem {
  std::string id;
  std::string name;
  std::string created_at;
  std::string updated_at;
  // Whatever the server reference table holds under the secret's name; empty when it has no entry
  // for it.
  std::string bound_to;
};
// A member added to one of these structs must be added to its description list as well, since
// reflection sees just the members named there.
BOOST_DESCRIBE_STRUCT(VaultSecItem, (), (id, name, created_at, updated_at, bound_to))

struct VaultOAuthItem {
  std::string server_id;
  std::string server_name;
  // This and expires_at are empty text when the database column is null.
  std::string ruleset_id;
  std::string expires_at;
  std::string auth_endpoint;
  // Computed by ExpiryColour from expires_at at the time of the request, not read from the row.
  std::string status;
};
BOOST_DESCRIBE_STRUCT(VaultOAuthItem, (), (server_id, server_name, ruleset_id, expires_at, auth_endpoint, status))

struct VaultResponse {
  std::string id;
  std::string name;
  std::string type;
  std::string source;
  std::string description;
  boost::json::value org_id;  // null when the column is
  std::string created_at;
  // Filled in differently by route: the list copies both counts from its query, the single view
  // counts the items it has gathered, and a new vault keeps the zeros.
  int64_t secret_count = 0;
  int64_t oauth_count = 0;
  std::optional<std::vector<VaultSecItem>> secrets;         // left out when empty
  std::optional<std::vector<VaultOAuthItem>> oauth_tokens;  // left out when empty
};
BOOST_DESCRIBE_STRUCT(VaultResponse, (),
                      (id, name, type, source, description, org_id, created_at, secret_count, oauth_count, secrets,
                       oauth_tokens))

struct VaultBody {
  // Create and update trim this and refuse it when nothing is left; the description is stored as
  // it came.
  std::string name;
  std::string description;
};
BOOST_DESCRIBE_STRUCT(VaultBody, (), (name, description))

template <class Row>
VaultResponse ResponseOf(const Row& v) {
  // A template because the plain vault row and the row with counts are separate types sharing
  // these columns. Counts and item lists are left for the caller to set.
  VaultResponse r;
  r.id = v.id;
  r.name = v.name;
  r.type = v.type;
  r.source = v.source;
  r.description = v.description;
  r.org_id = v.org_id.Valid ? boost::json::value(v.org_id.String) : boost::json::value(nullptr);
  r.created_at = v.created_at;
  return r;
}

// The prefix names the step that failed, so "get vault: " followed by the error's own message
// tells which query broke.
Failure Internal(std::string_view prefix, const base::Error& err) {
  return Plain(base::ErrorKind::Internal, std::string(prefix) + err.Message());
}

// Shared by create and update, so a name clash reads the same from both.
Failure TakenName() {
  return Plain(base::ErrorKind::AlreadyExists, "a vault with that name already exists");
}

// The vault named by the path, or the route's failure.
Result<db::Vault> VaultOf(const Ctx& c, db::DBTX& pool) {
  // Takes whichever connection the caller works on: the read side for most routes, the open
  // transaction for delete, so that its lookup belongs to the same unit as its checks.
  auto v = db::VaultQueries(pool).GetVault(c.Context(), c.Param("id"));
  if (v) return std::move(*v);
  if (v.error().Is(base::ErrorKind::NotFound))
    return std::unexpected(Plain(base::ErrorKind::NotFound, "vault not found"));
  return std::unexpected(Internal("get vault: ", v.error()));
}

Result<Reply> handleListVaults(const Ctx& c, NoBody) {
  auto database = Store(c);
  if (!database) return std::unexpected(database.error());
  auto rows = db::VaultQueries((*database)->Read()).ListVaultsWithCounts(c.Context());
  if (!rows) return std::unexpected(Internal("list vaults: ", rows.error()));
  std::vector<VaultResponse> out;
  // The query may succeed without holding a list; out then stays empty and the reply is an empty
  // array, not an error.
  if (*rows) {
    for (const auto& v : **rows) {
      VaultResponse r = ResponseOf(v);
      r.secret_count = v.secret_count;
      r.oauth_count = v.oauth_count;
      out.push_back(std::move(r));
    }
  }
  return Reply::JSON(out);
}

Result<Reply> handleCreateVault(const Ctx& c, NoBody) {
  VaultBody body;
  if (!DecodeInto(c, body)) return std::unexpected(BadBody());
  // With the trim, "  Work " is stored as "Work" and a name of blanks counts as missing.
  const std::string name(base::TrimSpace(body.name));
  if (name.empty()) return std::unexpected(Plain(base::ErrorKind::InvalidArgument, "name is required"));
  auto database = Store(c);
  if (!database) return std::unexpected(database.error());
  const std::string id = "vault_" + newUUID();
  // Type, source and the null organisation are fixed here, not taken from the body. Being
  // "personal" is what later lets handleUpdateVault and handleDeleteVault accept the vault.
  if (auto st = db::VaultQueries((*database)->Write())
                    .InsertVault(c.Context(), id, name, "personal", "local", body.description, db::NullString::Null());
      !st) {
    // A name clash is told from other failures by the text of the database's message alone.
    if (base::Contains(st.error().Message(), "UNIQUE")) return std::unexpected(TakenName());
    return std::unexpected(Internal("create vault: ", st.error()));
  }
  // Read back because the insert is given no creation time; the reply shows the row as stored.
  auto row = db::VaultQueries((*database)->Read()).GetVault(c.Context(), id);
  if (!row) return std::unexpected(Internal("get vault: ", row.error()));
  return Reply::JSON(ResponseOf(*row), 201);
}

Result<Reply> handleGetVault(const Ctx& c, NoBody) {
  auto database = Store(c);
  if (!database) return std::unexpected(database.error());
  db::DBTX& read = (*database)->Read();
  // Looked up before the items, so an unknown id answers "vault not found" instead of an empty
  // vault.
  auto vault = VaultOf(c, read);
  if (!vault) return std::unexpected(vault.error());
  db::VaultQueries q(read);
  auto secrets = q.ListSecretsByVault(c.Context(), vault->id);
  if (!secrets) return std::unexpected(Internal("list secrets: ", secrets.error()));
  auto tokens = q.ListOAuthTokensByVault(c.Context(), vault->id);
  if (!tokens) return std::unexpected(Internal("list oauth tokens: ", tokens.error()));

  // Without the server list the secrets show no server; the vault itself still answers.
  RefTable refs;
  if (auto servers = ServersRaw(c)) refs = RoutedServerRefs(*servers);

  VaultResponse r = ResponseOf(*vault);
  std::vector<VaultSecItem> secItems;
  if (*secrets) {
    for (const auto& s : **secrets) {
      // The table is keyed by secret name, not id. It is empty when the server list could not be
      // had, so every lookup then misses.
      auto it = refs.find(s.name);
      secItems.push_back({s.id, s.name, s.created_at, s.updated_at, it == refs.end() ? "" : it->second});
    }
  }
  std::vector<VaultOAuthItem> tokenItems;
  // Taken once, so that all tokens in one reply are judged against the same moment.
  const auto now = std::chrono::system_clock::now();
  if (*tokens) {
    for (const auto& t : **tokens) {
      const std::string expires = t.expires_at.Valid ? t.expires_at.String : "";
      tokenItems.push_back({t.server_id, t.server_name, t.ruleset_id.Valid ? t.ruleset_id.String : "", expires,
                            t.auth_endpoint, ExpiryColour(expires, now)});
    }
  }
  // The sizes must be read before the lists are moved into the reply below; afterwards the local
  // vectors no longer hold the items.
  r.secret_count = static_cast<int64_t>(secItems.size());
  r.oauth_count = static_cast<int64_t>(tokenItems.size());
  if (!secItems.empty()) r.secrets = std::move(secItems);
  if (!tokenItems.empty()) r.oauth_tokens = std::move(tokenItems);
  return Reply::JSON(r);
}

Result<Reply> handleUpdateVault(const Ctx& c, NoBody) {
  auto database = Store(c);
  if (!database) return std::unexpected(database.error());
  auto vault = VaultOf(c, (*database)->Read());
  if (!vault) return std::unexpected(vault.error());
  // Checked before the body is read: a vault of another type is refused whatever it holds.
  if (vault->type != "personal")
    return std::unexpected(Plain(base::ErrorKind::PermissionDenied, "only personal vaults can be renamed"));
  VaultBody body;
  if (!DecodeInto(c, body)) return std::unexpected(BadBody());
  const std::string name(base::TrimSpace(body.name));
  if (name.empty()) return std::unexpected(Plain(base::ErrorKind::InvalidArgument, "name is required"));
  // Name and description are written together; no path here changes just one, so a client should
  // send both.
  if (auto st = db::VaultQueries((*database)->Write()).UpdateVault(c.Context(), vault->id, name, body.description);
      !st) {
    if (base::Contains(base::ToLower(st.error().Message()), "unique constraint")) return std::unexpected(TakenName());
    return std::unexpected(Internal("update vault: ", st.error()));
  }
  return Reply::Status(204);
}

Result<Reply> handleDeleteVault(const Ctx& c, NoBody) {
  auto database = Store(c);
  if (!database) return std::unexpected(database.error());
  // The emptiness check and the delete run in one write transaction, so an item moved in
  // meanwhile keeps its vault.
  auto tx = (*database)->Write().BeginTx(c.Context());
  if (!tx) return std::unexpected(Internal("get vault: ", tx.error()));
  // Run on the transaction, like the counts and the delete below, so that all of them see one
  // state of the database.
  auto vault = VaultOf(c, **tx);
  if (!vault) return std::unexpected(vault.error());
  if (vault->type != "personal")
    return std::unexpected(Plain(base::ErrorKind::PermissionDenied, "only personal vaults can be deleted"));
  db::VaultQueries q(**tx);
  auto secrets = q.CountSecretsInVault(c.Context(), vault->id);
  if (!secrets) return std::unexpected(Internal("count secrets: ", secrets.error()));
  auto tokens = q.CountOAuthTokensInVault(c.Context(), vault->id);
  if (!tokens) return std::unexpected(Internal("count oauth tokens: ", tokens.error()));
  // One item of either kind is enough to refuse: 0 secrets and 1 token still blocks the delete.
  if (*secrets > 0 || *tokens > 0)
    return std::unexpected(
        Plain(base::ErrorKind::AlreadyExists, "vault is not empty — move items to another vault first"));
  if (auto st = q.DeleteVault(c.Context(), vault->id); !st)
    return std::unexpected(Internal("delete vault: ", st.error()));
  // The delete counts only once this succeeds; the refusals above return before reaching it.
  if (auto st = (*tx)->Commit(); !st) return std::unexpected(Internal("delete vault: ", st.error()));
  return Reply::Status(204);
}

Result<Reply> handleMoveSecretToVault(const Ctx& c, NoBody) {
  auto database = Store(c);
  if (!database) return std::unexpected(database.error());
  // Checks the target vault first, so an unknown id gives "not found" and no write is tried. The
  // vault's type is not looked at, unlike in update and delete.
  auto vault = VaultOf(c, (*database)->Read());
  if (!vault) return std::unexpected(vault.error());
  if (auto st = db::SecretQueries((*database)->Write()).MoveSecretToVault(c.Context(), vault->id, c.Param("secretID"));
      !st)
    return std::unexpected(Internal("move secret: ", st.error()));
  return Reply::Status(204);
}

Result<Reply> handleMoveOAuthToVault(const Ctx& c, NoBody) {
  auto database = Store(c);
  if (!database) return std::unexpected(database.error());
  auto vault = VaultOf(c, (*database)->Read());
  if (!vault) return std::unexpected(vault.error());
  // A token is addressed by the server it belongs to, so the path carries a server id where the
  // secret route carries a secret id.
  if (auto st =
          db::VaultQueries((*database)->Write()).MoveOAuthTokenToVault(c.Context(), vault->id, c.Param("serverID"));
      !st)
    return std::unexpected(Internal("move oauth token: ", st.error()));
  return Reply::Status(204);
}

}  // namespace

// The names in braces must match what the handlers pass to Param: "id", "secretID" and "serverID".
// Renaming one here without the other breaks the lookup.
std::vector<Row> VaultRows() {
  return {
      {"GET", "/api/vaults", "handleListVaults", Typed(handleListVaults)},
      {"POST", "/api/vaults", "handleCreateVault", Typed(handleCreateVault)},
      {"GET", "/api/vaults/{id}", "handleGetVault", Typed(handleGetVault)},
      {"PUT", "/api/vaults/{id}", "handleUpdateVault", Typed(handleUpdateVault)},
      {"DELETE", "/api/vaults/{id}", "handleDeleteVault", Typed(handleDeleteVault)},
      {"POST", "/api/vaults/{id}/secrets/{secretID}/move", "handleMoveSecretToVault", Typed(handleMoveSecretToVault)},
      {"POST", "/api/vaults/{id}/oauth/{serverID}/move", "handleMoveOAuthToVault", Typed(handleMoveOAuthToVault)},
  };
}

}  // namespace corvd::server
