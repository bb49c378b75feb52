// The operator API of the sign-in providers. Client secrets live in the vault; the rows keep a
// "$CORVD_SECRET:" reference, and no reply carries either.
#include "base/json.hpp"
#include "base/uuid.hpp"
#include "db/conn.hpp"
#include "db/queries_guard_oauth.hpp"
#include "guard/oauth_server.hpp"
#include "guard/oauth_util.hpp"
#include "secrets/store.hpp"

namespace corvd::guard {

namespace json = boost::json;

namespace {

// This is the JSON text form in which a row stores its scopes. It names the same three scopes
// ConfigureCustomOIDC falls back to, so a row created without scopes and the live configuration
// agree; change both together.
constexpr std::string_view kDefaultScopes = R"(["openid","email","profile"])";

// The reply lists its columns one by one, so client_secret_ref stays out because it is not named
// here. The scopes go out as the stored JSON text, a string and not an array.
json::object ProviderJSON(const db::GuardOIDCProviderRow& r) {
  return json::object{{"id", r.id},
                      {"provider_type", r.provider_type},
                      {"issuer_url", r.issuer_url},
                      {"client_id", r.client_id},
                      {"scopes", r.scopes},
                      {"enabled", r.enabled},
                      {"created_at", r.created_at}};
}

// An empty string or list stands for a field that was absent, null or empty, which is why an
// update cannot blank a field. Only enabled tells absent from zero.
struct ProviderRequest {
  std::string providerType, issuerURL, clientID, clientSecret;
  std::vector<std::string> scopes;
  std::optional<int64_t> enabled;
};

// Gives nullopt for a body that is no JSON object and for a known key of the wrong type. Null
// counts as absent and unknown keys are ignored; which fields are required is left to the
// handlers.
std::optional<ProviderRequest> ReadProvider(http::Request& r) {
  auto body = ReadJSONBody(r);
  if (!body || !body->is_object()) return std::nullopt;
  const auto& o = body->as_object();
  ProviderRequest p;
  for (auto [key, out] : {std::pair{"provider_type", &p.providerType}, std::pair{"issuer_url", &p.issuerURL},
                          std::pair{"client_id", &p.clientID}, std::pair{"client_secret", &p.clientSecret}}) {
    const auto* v = o.if_contains(key);
    if (!v || v->is_null()) continue;
    if (!v->is_string()) return std::nullopt;
    *out = v->as_string();
  }
  if (const auto* v = o.if_contains("scopes"); v && !v->is_null()) {
    if (!v->is_array()) return std::nullopt;
    for (const auto& s : v->as_array()) {
      if (!s.is_string()) return std::nullopt;
      p.scopes.emplace_back(s.as_string());
    }
  }
  // Booleans and fractions are refused: 1 is accepted, true makes the whole request invalid.
  if (const auto* v = o.if_contains("enabled"); v && !v->is_null()) {
    if (!v->is_int64() && !v->is_uint64()) return std::nullopt;
    p.enabled = v->to_number<int64_t>();
  }
  return p;
}

std::string ScopesJSON(const std::vector<std::string>& scopes) {
  if (scopes.empty()) return std::string(kDefaultScopes);
  json::array a;
  for (const auto& s : scopes) a.emplace_back(s);
  return base::json::Marshal(a);
}

// The reverse of ScopesJSON. Text that does not parse as an array yields an empty list, which
// ConfigureCustomOIDC replaces with its default scopes.
std::vector<std::string> ScopesList(std::string_view text) {
  std::vector<std::string> out;
  if (auto v = base::json::Parse(text, {.maxBytes = 1 << 16, .maxDepth = 4}); v && v->is_array())
    for (const auto& s : v->as_array())
      if (s.is_string()) out.emplace_back(s.as_string());
  return out;
}

// The name depends on the row id alone, so a new secret for the same provider overwrites the old
// one in the vault instead of adding an entry.
std::string SecretName(std::string_view rowID) {
  return "guard-oidc-provider-" + std::string(rowID);
}

}  // namespace

void OAuthAS::ListOIDCProviders(http::ResponseWriter& w, http::Request& r) {
  auto rows = db::GuardOAuthQueries(engine_.DB()).ListOIDCProviders(r.Context());
  if (!rows) return WriteJSONReply(w, 500, json::object{{"error", "query failed"}});
  json::array out;
  for (const auto& row : *rows) out.push_back(ProviderJSON(row));
  WriteJSONReply(w, 200, out);
}

// Checks, discovery, vault and row come in that order, so a refused request has written nothing.
// The row id is made here, before the insert, because the secret's name is built from it.
void OAuthAS::CreateOIDCProvider(http::ResponseWriter& w, http::Request& r) {
  auto p = ReadProvider(r);
  if (!p) return WriteTextError(w, 400, "invalid json");
  if (p->providerType.empty()) p->providerType = "oidc";
  if (p->clientID.empty()) return WriteTextError(w, 400, "client_id is required");
  if (p->providerType == "oidc") {
    if (p->issuerURL.empty()) return WriteTextError(w, 400, "issuer_url is required for oidc provider_type");
    // Besides testing the issuer, a successful call makes this the live custom provider. An issuer
    // whose discovery fails is answered with 422.
    if (auto st = ConfigureCustomOIDC(r.Context(), p->issuerURL, p->clientID, p->clientSecret, p->scopes); !st)
      return WriteJSONReply(w, 422, json::object{{"error", st.error().Message()}});
  }
  db::GuardOIDCProviderRow row;
  row.id = base::NewUUIDv4();
  row.provider_type = p->providerType;
  row.issuer_url = p->issuerURL;
  row.client_id = p->clientID;
  row.scopes = ScopesJSON(p->scopes);
  if (!p->clientSecret.empty()) {
    if (!secrets_) return WriteJSONReply(w, 500, json::object{{"error", "secret store not available"}});
    if (auto st = secrets_->Set(r.Context(), SecretName(row.id), p->clientSecret); !st)
      return WriteJSONReply(w, 500, json::object{{"error", st.error().Message()}});
    row.client_secret_ref = std::string(secrets::kRefPrefix) + SecretName(row.id);
  }
  db::GuardOAuthQueries q(engine_.DB());
  if (auto st = q.InsertOIDCProvider(r.Context(), row); !st) {
    // The secret would otherwise stay behind with no row naming it.
    if (secrets_ && !row.client_secret_ref.empty()) (void)secrets_->Delete(r.Context(), SecretName(row.id));
    return WriteJSONReply(w, 500, json::object{{"error", st.error().Message()}});
  }
  // The row is read back because enabled and created_at are not set above. If that read fails the
  // insert still stands, so the reply is 201 with the row as built.
  if (auto stored = q.GetOIDCProvider(r.Context(), row.id)) row = *stored;
  WriteJSONReply(w, 201, ProviderJSON(row));
}

// Merges the request into the stored row: a non-empty field replaces the stored one, an empty one
// keeps it. The row keeps the provider type it was created with.
void OAuthAS::UpdateOIDCProvider(http::ResponseWriter& w, http::Request& r) {
  auto p = ReadProvider(r);
  if (!p) return WriteTextError(w, 400, "invalid json");
  db::GuardOAuthQueries q(engine_.DB());
  auto row = q.GetOIDCProvider(r.Context(), r.Param("provider_id"));
  if (!row) {
    if (db::IsNoRows(row.error())) return WriteTextError(w, 404, "provider not found");
    return WriteJSONReply(w, 500, json::object{{"error", "query failed"}});
  }
  if (!p->issuerURL.empty()) row->issuer_url = p->issuerURL;
  if (!p->clientID.empty()) row->client_id = p->clientID;
  if (!p->scopes.empty()) row->scopes = ScopesJSON(p->scopes);
  if (p->enabled) row->enabled = *p->enabled;
  // ConfigureCustomOIDC replaces the whole live configuration, secret included. A request without
  // a new secret must therefore fetch the stored one, or the provider would go on with an empty
  // secret.
  std::string secret = p->clientSecret;
  if (secret.empty() && !row->client_secret_ref.empty()) {
    if (auto ref = secrets::ParseValueRef(row->client_secret_ref)) {
      if (!secrets_) return WriteJSONReply(w, 500, json::object{{"error", "secret store not available"}});
      auto stored = secrets_->Get(r.Context(), ref->name);
      if (!stored) return WriteJSONReply(w, 500, json::object{{"error", stored.error().Message()}});
      secret = stored->Value;
    } else {
      secret = row->client_secret_ref;  // written before references were used
    }
  }
  // Discovery uses the merged values and runs before the vault and the row are written, so a 422
  // leaves both as they were.
  if (row->provider_type == "oidc" && !row->issuer_url.empty())
    if (auto st = ConfigureCustomOIDC(r.Context(), row->issuer_url, row->client_id, secret, ScopesList(row->scopes));
        !st)
      return WriteJSONReply(w, 422, json::object{{"error", st.error().Message()}});
  // Storing a new secret also rewrites the column, which turns a row that still held the secret
  // itself into one that holds a reference.
  if (!p->clientSecret.empty()) {
    if (!secrets_) return WriteJSONReply(w, 500, json::object{{"error", "secret store not available"}});
    if (auto st = secrets_->Set(r.Context(), SecretName(row->id), p->clientSecret); !st)
      return WriteJSONReply(w, 500, json::object{{"error", st.error().Message()}});
    row->client_secret_ref = std::string(secrets::kRefPrefix) + SecretName(row->id);
  }
  if (auto st = q.UpdateOIDCProvider(r.Context(), *row); !st)
    return WriteJSONReply(w, 500, json::object{{"error", st.error().Message()}});
  WriteJSONReply(w, 200, ProviderJSON(*row));
}

// The delete hands back the removed row's secret reference, the last place it can be read from, so
// that the vault entry can be removed afterwards.
void OAuthAS::DeleteOIDCProvider(http::ResponseWriter& w, http::Request& r) {
  auto ref = db::GuardOAuthQueries(engine_.DB()).DeleteOIDCProvider(r.Context(), r.Param("provider_id"));
  if (!ref) {
    if (db::IsNoRows(ref.error())) return WriteTextError(w, 404, "provider not found");
    return WriteJSONReply(w, 500, json::object{{"error", "delete failed"}});
  }
  // The row is already gone, so a failed vault delete is ignored and does not change the reply. A
  // column that holds no reference has no vault entry to remove.
  if (auto name = secrets::ParseValueRef(*ref); name && secrets_) (void)secrets_->Delete(r.Context(), name->name);
  ClearOIDCConfig();
  w.WriteHeader(204);
}

}  // namespace corvd::guard
