/*
 * Keeps OAuth tokens in the database with the secret parts encrypted and the descriptive parts as
 * plain columns. Save looks for a row by server and ruleset, then updates it or inserts a new one;
 * Load reads the same key and decrypts. The row id ties the two together, because the names handed
 * to the vault are built from it. Delete, DeleteByServer and List touch rows only and never call
 * the vault. The store holds plain pointers to the database and the vault, so both must outlive
 * it.
 */
#include "oauth/store.hpp"

#include "base/strings.hpp"
#include "base/uuid.hpp"
#include "db/conn.hpp"
#include "db/queries_oauth_tokens.hpp"
#include "db/queries_vaults.hpp"

namespace corvd::oauth {
namespace {

// Save passes this name when encrypting and Load passes it again when decrypting, so the text must
// stay the same for as long as stored rows are to be read.
std::string AccessItem(std::string_view id) {
  return "quillmere-secret-" + std::string(id) + "-access";
}
std::string RefreshItem(std::string_view id) {
  return "quillmere-secret-" + std::string(id) + "-refresh";
}

// Quotes ids for error texts, so that an empty ruleset id still shows up in the message.
std::string Q(std::string_view s) {
  return base::Quote(s);
}

// UTC with whole seconds and "Z"; NULL without an expiry.
db::NullString ExpiryText(const Token& t) {
  if (!t.Expiry) return db::NullString::Null();
  // Rounding down keeps the stored expiry from being later than the real one: 12:00:05.9 is
  // written as 12:00:05.
  return db::NullString::Of(base::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(*t.Expiry), true));
}

// refresh stays unset when the token came without one, which Save uses to decide whether to fill
// the refresh columns.
struct SealedTokens {
  secrets::Sealed access;
  std::optional<secrets::Sealed> refresh;
};

// Both values are sealed before anything is returned, so a failure on the refresh token never
// leaves a caller with half a pair to write.
base::Result<SealedTokens> Seal(const secrets::Vault& vault, std::string_view id, const Token& t) {
  SealedTokens out;
  auto access = vault.EncryptValue(AccessItem(id), t.AccessToken);
  if (!access) return base::WrapFail("oauth: encrypt access token", access.error());
  out.access = std::move(*access);
  if (!t.RefreshToken.empty()) {
    auto refresh = vault.EncryptValue(RefreshItem(id), t.RefreshToken);
    if (!refresh) return base::WrapFail("oauth: encrypt refresh token", refresh.error());
    out.refresh = std::move(*refresh);
  }
  return out;
}

// The fields are filled by position and are all strings, so a swapped pair would still compile.
// Keep the order in step with TokenMeta.
TokenMeta MetaOf(const db::OauthToken& r) {
  return TokenMeta{
      r.id,         r.server_id, r.ruleset_id,     r.server_name,   r.issuer,
      r.scope,      r.client_id, r.token_endpoint, r.auth_endpoint, r.expires_at.Valid ? r.expires_at.String : "",
      r.created_at, r.updated_at};
}

}  // namespace

// Only a "no rows" answer leads to the insert path. Any other lookup error ends the save, since it
// does not tell whether the row exists.
base::Status OAuthStore::Save(const base::Context& ctx, const TokenRecord& rec, const Token& token) {
  db::OAuthTokenQueries tokenQ(*db_);
  db::VaultQueries vaultQ(*db_);
  auto existing = tokenQ.GetOAuthTokenByServerAndRuleset(ctx, rec.serverID, rec.rulesetID);
  if (!existing && !db::IsNoRows(existing.error()))
    return base::WrapFail(
        fmt::format("oauth: check existing token for {} ruleset={}", Q(rec.serverID), Q(rec.rulesetID)),
        existing.error());
  if (existing) {
    // The existing row's id is reused because the update keeps that id, and Load derives the item
    // names from it.
    auto sealed = Seal(*vault_, existing->id, token);
    if (!sealed) return std::unexpected(sealed.error());
    db::UpdateOAuthTokenParams p;
    p.client_id = rec.clientID;
    p.token_endpoint = rec.tokenEndpoint;
    p.auth_endpoint = rec.authEndpoint;
    p.access_ciphertext = db::Bytes(sealed->access.ciphertext);
    p.access_nonce = db::Bytes(sealed->access.nonce);
    // Without a new refresh token the two refresh parameters keep their default-constructed
    // values.
    if (sealed->refresh) {
      p.refresh_ciphertext = db::Bytes(sealed->refresh->ciphertext);
      p.refresh_nonce = db::Bytes(sealed->refresh->nonce);
    }
    p.expires_at = ExpiryText(token);
    p.server_id = rec.serverID;
    p.ruleset_id = rec.rulesetID;
    return tokenQ.UpdateOAuthToken(ctx, p);
  }
  if (rec.rulesetID.empty()) {
    // A server registered again under a new id keeps one server-wide token per name.
    auto byName = tokenQ.GetOAuthTokenByServerName(ctx, rec.serverName);
    // This clean-up is best effort: a failed lookup counts as no such row, and the result of the
    // delete is dropped, so neither stops the insert.
    if (byName && byName->server_id != rec.serverID) (void)tokenQ.DeleteOAuthToken(ctx, byName->server_id, "");
  }
  // The id must exist before sealing, as it is part of both item names.
  std::string id = base::NewUUIDv4();
  auto sealed = Seal(*vault_, id, token);
  if (!sealed) return std::unexpected(sealed.error());
  // Tokens are filed under the default vault, which must exist first.
  if (auto st = vaultQ.EnsureDefaultVault(ctx); !st) return st;
  db::InsertOAuthTokenParams p;
  p.id = id;
  p.server_id = rec.serverID;
  p.ruleset_id = rec.rulesetID;
  p.server_name = rec.serverName;
  p.issuer = rec.issuer;
  p.scope = rec.scope;
  // Type() turns an empty type into "Bearer", so a token saved without a type is loaded with one.
  p.token_type = token.Type();
  p.client_id = rec.clientID;
  p.token_endpoint = rec.tokenEndpoint;
  p.auth_endpoint = rec.authEndpoint;
  p.access_ciphertext = db::Bytes(sealed->access.ciphertext);
  p.access_nonce = db::Bytes(sealed->access.nonce);
  if (sealed->refresh) {
    p.refresh_ciphertext = db::Bytes(sealed->refresh->ciphertext);
    p.refresh_nonce = db::Bytes(sealed->refresh->nonce);
  }
  p.expires_at = ExpiryText(token);
  return tokenQ.InsertOAuthToken(ctx, p);
}

// A key without a row is an error here, not an empty token; the underlying error is wrapped with
// the key.
base::Result<std::pair<Token, TokenMeta>> OAuthStore::Load(const base::Context& ctx, std::string_view serverID,
                                                           std::string_view rulesetID) {
  auto row = db::OAuthTokenQueries(*db_).GetOAuthTokenByServerAndRuleset(ctx, serverID, rulesetID);
  if (!row)
    return base::WrapFail(fmt::format("oauth: load token for {} ruleset={}", Q(serverID), Q(rulesetID)), row.error());
  Token t;
  auto access = vault_->DecryptValue(AccessItem(row->id), row->access_ciphertext.View(), row->access_nonce.View());
  if (!access) return base::WrapFail("oauth: decrypt access token", access.error());
  t.AccessToken = std::move(*access);
  // Ciphertext and nonce are needed together. If either is empty the token is returned without a
  // refresh token, and Refresh will then refuse it.
  if (!row->refresh_ciphertext.empty() && !row->refresh_nonce.empty()) {
    auto refresh =
        vault_->DecryptValue(RefreshItem(row->id), row->refresh_ciphertext.View(), row->refresh_nonce.View());
    if (!refresh) return base::WrapFail("oauth: decrypt refresh token", refresh.error());
    t.RefreshToken = std::move(*refresh);
  }
  t.TokenType = row->token_type;
  if (row->expires_at.Valid && !row->expires_at.String.empty()) {
    // An expiry that does not parse leaves the token without one.
    if (auto e = base::ParseRFC3339(row->expires_at.String)) t.Expiry = *e;
  }
  return std::make_pair(std::move(t), MetaOf(*row));
}

// An empty rulesetID addresses the server-wide row alone; DeleteByServer is the call for all rows
// of a server.
base::Status OAuthStore::Delete(const base::Context& ctx, std::string_view serverID, std::string_view rulesetID) {
  if (auto st = db::OAuthTokenQueries(*db_).DeleteOAuthToken(ctx, serverID, rulesetID); !st)
    return base::WrapFail(fmt::format("oauth: delete token for server {} ruleset={}", Q(serverID), Q(rulesetID)),
                          st.error());
  return base::Ok();
}

base::Status OAuthStore::DeleteByServer(const base::Context& ctx, std::string_view serverID) {
  if (auto st = db::OAuthTokenQueries(*db_).DeleteOAuthTokensByServer(ctx, serverID); !st)
    return base::WrapFail(fmt::format("oauth: delete tokens for server {}", Q(serverID)), st.error());
  return base::Ok();
}

// Nothing is decrypted, so a row whose secrets can't be opened is still listed. The rows keep the
// order the query gave them.
base::Result<std::vector<TokenMeta>> OAuthStore::List(const base::Context& ctx) {
  auto rows = db::OAuthTokenQueries(*db_).ListOAuthTokens(ctx);
  if (!rows) return base::WrapFail("oauth: list tokens", rows.error());
  std::vector<TokenMeta> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) {
    // Same positional order as in MetaOf; a field added to TokenMeta has to be added in both
    // places.
    out.push_back(TokenMeta{r.id, r.server_id, r.ruleset_id, r.server_name, r.issuer, r.scope, r.client_id,
                            r.token_endpoint, r.auth_endpoint, r.expires_at.Valid ? r.expires_at.String : "",
                            r.created_at, r.updated_at});
  }
  return out;
}

}  // namespace corvd::oauth
