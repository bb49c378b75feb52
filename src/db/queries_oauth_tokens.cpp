/*
 * Stores and fetches the OAuth tokens of upstream servers through named statements. Access and
 * refresh tokens pass through as ciphertext and nonce pairs; nothing here seals or opens them, so
 * that is the caller's work. A token is updated and deleted by server id and ruleset id together.
 */
#include "db/queries_oauth_tokens.hpp"

#include "db/statements.hpp"

namespace corvd::db {

using typed::Exec;
using typed::Many;
using typed::One;

base::Result<OauthToken> OAuthTokenQueries::GetOAuthTokenByServerAndRuleset(const Ctx& ctx, sv serverId, sv rulesetId) {
  return One<OauthToken>(*db_, ctx, Sql("GetOAuthTokenByServerAndRuleset"), serverId, rulesetId);
}

base::Result<OauthToken> OAuthTokenQueries::GetOAuthTokenByServerName(const Ctx& ctx, sv serverName) {
  return One<OauthToken>(*db_, ctx, Sql("GetOAuthTokenByServerName"), serverName);
}

base::Status OAuthTokenQueries::InsertOAuthToken(const Ctx& ctx, const InsertOAuthTokenParams& p) {
  // Each ciphertext must be stored with the nonce it was sealed with, or it can't be opened again.
  return Exec(*db_, ctx, Sql("InsertOAuthToken"), p.id, p.server_id, p.ruleset_id, p.server_name, p.issuer, p.scope,
              p.token_type, p.client_id, p.token_endpoint, p.auth_endpoint, p.access_ciphertext, p.access_nonce,
              p.refresh_ciphertext, p.refresh_nonce, p.expires_at);
}

base::Status OAuthTokenQueries::UpdateOAuthToken(const Ctx& ctx, const UpdateOAuthTokenParams& p) {
  // The key, server_id and ruleset_id, comes last here, not near the front as in the insert.
  // Issuer, scope and token type are not bound, so an update can't give them new values from p.
  return Exec(*db_, ctx, Sql("UpdateOAuthToken"), p.client_id, p.token_endpoint, p.auth_endpoint, p.access_ciphertext,
              p.access_nonce, p.refresh_ciphertext, p.refresh_nonce, p.expires_at, p.server_id, p.ruleset_id);
}

base::Result<std::vector<ListOAuthTokensRow>> OAuthTokenQueries::ListOAuthTokens(const Ctx& ctx) {
  return Many<ListOAuthTokensRow>(*db_, ctx, Sql("ListOAuthTokens"));
}

base::Status OAuthTokenQueries::DeleteOAuthToken(const Ctx& ctx, sv serverId, sv rulesetId) {
  return Exec(*db_, ctx, Sql("DeleteOAuthToken"), serverId, rulesetId);
}

base::Status OAuthTokenQueries::DeleteOAuthTokensByServer(const Ctx& ctx, sv serverId) {
  // Only the server is bound, so its tokens go whatever ruleset they belong to.
  return Exec(*db_, ctx, Sql("DeleteOAuthTokensByServer"), serverId);
}

base::Result<int64_t> OAuthTokenQueries::CountOAuthTokens(const Ctx& ctx) {
  return One<int64_t>(*db_, ctx, Sql("CountOAuthTokens"));
}

}  // namespace corvd::db
